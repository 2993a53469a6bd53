/*
 * Builds, sends, reads and splits the length-prefixed frames of pushed messages, and carries the
 * one-byte handshake that follows each. A sender calls write_frame, then wait_for_ack, and
 * withdraw_frame if no answer came. A listener calls read_frame, send_ack, then
 * sender_keeps_frame_pushed before it delivers the text through split_frame_text. No state is kept
 * between calls, so callers must hold to this order themselves.
 */
#include "common/transport/frame.h"

#include "platform/file_text.h"

namespace rook {

namespace {

// Only a prefix at the very start counts, and only the first line feed after it separates:
// "__REPLY_TO__:ann\nhi\nyou" gives from "ann" and body "hi\nyou".
DeliveredMessage split_text(std::string_view text) {
    DeliveredMessage msg;
    if (text.starts_with(REPLY_PREFIX)) {
        std::string_view rest = text.substr(REPLY_PREFIX.size());
        auto nl = rest.find('\n');
        // Without a line feed the whole rest is the sender and the body stays empty.
        if (nl == std::string_view::npos) {
            msg.from = std::string(rest);
            return msg;
        }
        msg.from = std::string(rest.substr(0, nl));
        msg.body = std::string(rest.substr(nl + 1));
        return msg;
    }
    msg.body = std::string(text);
    return msg;
}

}  // namespace

std::string frame_payload(std::string_view sender, std::string_view body) {
    std::string payload;
    if (!sender.empty()) {
        payload.reserve(REPLY_PREFIX.size() + sender.size() + body.size() + 2);
        payload.append(REPLY_PREFIX);
        payload.append(sender);
        payload.push_back('\n');
    }
    payload.append(body);
    payload.push_back('\n');
    return payload;
}

// A payload of 258 bytes gets the length bytes 00 00 01 02. The cast to 32 bits loses nothing for
// payloads within the limit write_frame checks.
std::string encode_frame(std::string_view payload) {
    auto n = static_cast<uint32_t>(payload.size());
    std::string out;
    out.reserve(4 + payload.size());
    out.push_back(static_cast<char>((n >> 24) & 0xFF));
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
    out.append(payload);
    return out;
}

Status<> write_frame(const platform::Socket& sock, std::string_view sender, std::string_view body,
                     platform::Clock::time_point deadline) {
    std::string payload = frame_payload(sender, body);
    // The limit covers the prefix, the sender and the added line feeds as well as the body, but
    // not the 4 length bytes.
    if (payload.size() > MAX_FRAME_BYTES) {
        return err("Message too large: " + std::to_string(payload.size()) + " bytes");
    }
    return platform::write_all(sock, encode_frame(payload), deadline);
}

bool wait_for_ack(const platform::Socket& sock, platform::Clock::time_point deadline) {
    auto byte = platform::read_exact(sock, 1, deadline);
    if (!byte.ok() || byte.value()[0] != FRAME_ACK) {
        return false;
    }
    // The result is ignored because the listener takes silence as confirmation too.
    const char confirm = FRAME_ACK;
    (void)platform::write_all(sock, std::string_view(&confirm, 1), platform::Clock::now());
    return true;
}

void withdraw_frame(const platform::Socket& sock) {
    const char nak = FRAME_NAK;
    (void)platform::write_all(sock, std::string_view(&nak, 1), platform::Clock::now());
}

void send_ack(const platform::Socket& sock) {
    const char ack = FRAME_ACK;
    (void)platform::write_all(sock, std::string_view(&ack, 1), platform::Clock::now());
}

bool sender_keeps_frame_pushed(const platform::Socket& sock, platform::Clock::time_point deadline) {
    auto byte = platform::read_exact(sock, 1, deadline);
    // Only a FRAME_NAK that was really read drops the frame; a timeout, a close or another byte
    // keeps it.
    return !(byte.ok() && byte.value()[0] == FRAME_NAK);
}

Result<std::string> read_frame(const platform::Socket& sock, platform::Clock::time_point deadline) {
    auto head = platform::read_exact(sock, 4, deadline);
    if (!head) {
        return err(head.error());
    }
    const auto& h = head.value();
    // Going through unsigned char stops a byte such as 0x80 from being sign-extended, which would
    // set all the higher bits of the length.
    uint32_t n = (static_cast<uint32_t>(static_cast<unsigned char>(h[0])) << 24) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(h[1])) << 16) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(h[2])) << 8) |
                 static_cast<uint32_t>(static_cast<unsigned char>(h[3]));
    // Checked before the payload is read, so an oversized length never becomes a read of that
    // size.
    if (n > MAX_FRAME_BYTES) {
        return err("Message too large: " + std::to_string(n) + " bytes");
    }
    auto payload = platform::read_exact(sock, n, deadline);
    if (!payload) {
        return err(payload.error());
    }
    if (!is_valid_utf8(payload.value())) {
        return err("stream did not contain valid UTF-8");
    }
    return std::move(payload).value();
}

DeliveredMessage split_frame_text(std::string_view text) {
    // Removes just the one line feed frame_payload added, so a body that itself ends in one keeps
    // it: "hi\n\n" gives "hi\n".
    if (text.ends_with('\n')) {
        text.remove_suffix(1);
    }
    return split_text(text);
}

// Nothing is stripped here, as a final line feed in a spool row belongs to the body.
DeliveredMessage split_spool_text(std::string_view text) {
    return split_text(text);
}

}  // namespace rook
