// The frame decoder, fed the fuzzer's bytes as the stream a listener reads:
// it takes exactly the announced payload when it is whole, at most 16 MiB and
// valid UTF-8, and refuses everything else; the payload splits into sender
// and body that rejoin to it; the byte after the frame is read as the
// sender's verdict.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "common/base/text.h"
#include "common/transport/frame.h"
#include "fuzz_check.h"
#include "repeatable.h"
#include "platform/file_text.h"
#include "platform/tcp.h"

using rook::fuzz::utf8_ok;

namespace {

// A socketpair's buffer takes this much without a reader; longer inputs are
// passed over (the decoder's large-frame path is reached by the announced
// length, not by the input's size).
constexpr std::size_t kMaxInput = 64 * 1024;

constexpr std::string_view kReplyPrefix = "__REPLY_TO__:";

void check_split(const std::string& payload) {
    std::string_view text = payload;
    if (text.ends_with('\n')) text.remove_suffix(1);
    const auto msg = rook::split_frame_text(payload);
    FUZZ_CHECK(msg.from.find('\n') == std::string::npos);
    if (text.starts_with(kReplyPrefix)) {
        const bool has_body = text.find('\n') != std::string_view::npos;
        std::string joined = std::string(kReplyPrefix) + msg.from;
        if (has_body) joined += "\n" + msg.body;
        FUZZ_CHECK(joined == text);
        FUZZ_CHECK(has_body || msg.body.empty());
        // What a sender writes for that message is the payload again.
        if (!msg.from.empty() && has_body && payload.ends_with('\n')) {
            FUZZ_CHECK(rook::frame_payload(msg.from, msg.body) == payload);
        }
    } else {
        FUZZ_CHECK(msg.from.empty());
        FUZZ_CHECK(msg.body == text);
    }
    // A drained spool row carries the same form without the final line feed.
    const auto row = rook::split_spool_text(text);
    FUZZ_CHECK(row.from == msg.from && row.body == msg.body);
}

// The reader sizes its buffer by the announced length before reading, so a
// short stream announcing megabytes costs a large allocation per run and
// slows the fuzzer a hundredfold. Such a header is brought down to at most
// 64 KiB past the bytes that follow: the same short-read path, cheaply.
// Lengths over the limit are kept as they are (refused before any read).
std::string shrink_announced(std::string_view input) {
    std::string out(input);
    if (out.size() < 4) return out;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(out[i]);
    const std::size_t following = out.size() - 4;
    if (n > rook::MAX_FRAME_BYTES || n <= following + 65536) return out;
    n = static_cast<uint32_t>(following + n % 65536);
    for (int i = 3; i >= 0; --i, n >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(n);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    rook::fuzz::repeatable_start(*argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t raw_size) {
    if (raw_size > kMaxInput) return 0;
    const std::string stream = shrink_announced(rook::fuzz::as_text(raw, raw_size));
    const std::string_view input = stream;
    const auto* data = reinterpret_cast<const uint8_t*>(stream.data());
    const std::size_t size = stream.size();

    // The program's two UTF-8 checks agree with each other and with ours.
    FUZZ_CHECK(rook::is_valid_utf8(input) == utf8_ok(input));
    FUZZ_CHECK(rook::text::is_valid_utf8(input) == utf8_ok(input));

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    rook::platform::Socket reader(fds[0]);
    rook::platform::Socket writer(fds[1]);
    const auto deadline = rook::platform::Clock::now() + std::chrono::seconds(5);
    if (!rook::platform::write_all(writer, input, deadline)) return 0;
    ::shutdown(writer.fd(), SHUT_WR);

    auto got = rook::read_frame(reader, deadline);
    if (size < 4) {
        FUZZ_CHECK(!got);
        return 0;
    }
    const uint32_t announced = (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) |
                               (uint32_t{data[2]} << 8) | uint32_t{data[3]};
    if (announced > rook::MAX_FRAME_BYTES) {
        FUZZ_CHECK(!got);
        FUZZ_CHECK(got.error() == "Message too large: " + std::to_string(announced) + " bytes");
        return 0;
    }
    if (size - 4 < announced) {
        FUZZ_CHECK(!got);
        return 0;
    }
    const auto expected = input.substr(4, announced);
    if (!utf8_ok(expected)) {
        FUZZ_CHECK(!got);
        return 0;
    }
    FUZZ_CHECK(got.ok());
    const std::string& payload = got.value();
    FUZZ_CHECK(payload == expected);
    FUZZ_CHECK(rook::encode_frame(payload) == input.substr(0, 4 + announced));
    check_split(payload);

    // The byte after the frame is the sender's verdict: only FRAME_NAK
    // withdraws it; a confirmation, anything else or the end keeps it.
    rook::send_ack(reader);
    const bool kept = rook::sender_keeps_frame_pushed(reader, deadline);
    const bool withdrawn = size > 4 + announced && input[4 + announced] == rook::FRAME_NAK;
    FUZZ_CHECK(kept == !withdrawn);
    return 0;
}
