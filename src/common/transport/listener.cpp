#include "common/transport/listener.h"

#include <unistd.h>

#include <fstream>

#include "platform/file_text.h"
#include "common/transport/frame.h"
#include "common/process/process.h"
#include "common/home/paths.h"
#include "common/transport/registry.h"
#include "common/transport/spool.h"
#include "common/records/types.h"
#include "common/base/warn.h"
#include "platform/peer_cred.h"

namespace rook {

namespace {

// The accept time-out in whole milliseconds, as a 32-bit value.
uint32_t to_timeout_ms(std::chrono::milliseconds t) {
    auto ms = t.count();
    if (ms < 0) {
        return 0;
    }
    return ms > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(ms);
}

}  // namespace

Result<Listener> Listener::bind(std::string name, std::chrono::milliseconds accept_timeout) {
    if (auto ok = check_spool_perch_id(name); !ok) {
        return err(ok.error());
    }
    Listener l;
    l.rookery_ = rookery_dir();
    l.info_path_ = info_file(name);
    l.name_ = std::move(name);
    l.accept_timeout_ms_ = to_timeout_ms(accept_timeout);
    auto sock = platform::listen_loopback();
    if (!sock) {
        return err("Failed to bind TCP listener: " + sock.error());
    }
    auto addr = platform::local_address(sock.value());
    if (!addr) {
        return err("Failed to get local address: " + addr.error());
    }
    std::string address = platform::format_socket_address(addr.value());
    if (auto r = register_agent(l.name_, address, l.rookery_); !r) {
        return err("Failed to register address: " + r.error());
    }
    l.socket_ = std::move(sock).value();
    l.address_ = std::move(address);
    return l;
}

Listener::~Listener() {
    shutdown();
}

std::optional<std::string> Listener::blocking_until(platform::Clock::time_point deadline) {
    if (!socket_.valid()) {
        return std::nullopt;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - platform::Clock::now());
    int64_t left_ms = left.count() < 0 ? 0 : left.count();
    if (left_ms > 2147483647) {
        left_ms = 2147483647;
    }
    int64_t wait = std::min<int64_t>(accept_timeout_ms_, left_ms);
    if (wait < 0) {
        wait = 0;
    }
    if (!platform::wait_acceptable(socket_, static_cast<int>(wait))) {
        return std::nullopt;
    }
    auto conn = platform::accept_pending(socket_);
    if (!conn) {
        return std::nullopt;
    }
    return read_connection(std::move(conn).value());
}

std::optional<std::string> Listener::read_connection(platform::Socket conn) {
    auto uid = platform::tcp_peer_uid(conn);
    if (!uid) {
        // The peer has closed already (a sender that gave up waiting keeps
        // its message in the spool) or cannot be identified: not read.
        return std::nullopt;
    }
    if (*uid != ::geteuid()) {
        warn("dropped a connection to perch '" + name_ + "' from a process of another user");
        return std::nullopt;
    }
    auto text = read_frame(conn, platform::Clock::now() + FRAME_IO_TIMEOUT);
    if (!text) {
        return std::nullopt;
    }
    send_ack(conn);
    // A sender that gave up waiting for the answer has spooled the message
    // and says so; the frame is then not delivered a second time.
    if (!sender_keeps_frame_pushed(conn, platform::Clock::now() + FRAME_VERDICT_TIMEOUT)) {
        return std::nullopt;
    }
    return std::move(text).value();
}

void Listener::spool_queued_frames() {
    while (platform::wait_acceptable(socket_, 0)) {
        auto conn = platform::accept_pending(socket_);
        if (!conn) {
            break;
        }
        auto text = read_connection(std::move(conn).value());
        if (!text) {
            continue;
        }
        DeliveredMessage msg = split_frame_text(*text);
        if (auto s = spool_message(name_, msg.from, msg.body, rookery_); !s) {
            warn("could not keep a message for perch '" + name_ +
                 "' that arrived while its listener was closing: " + s.error());
        }
    }
}

bool Listener::another_listener_serves() const {
    auto row = registry_row(name_, rookery_);
    return row && row->address != address_ && row->pid > 0 && row->pid <= int64_t{0xFFFFFFFF} &&
           is_process_alive(static_cast<uint32_t>(row->pid));
}

void Listener::mark_info_busy() {
    auto text = read_utf8_file(info_path_);
    if (!text) {
        return;
    }
    auto info = InfoJson::from_json(*text);
    if (!info) {
        return;
    }
    // A newer listener that serves the perch now owns the record: an older
    // listener closing late leaves it alone. The recorded pid cannot tell,
    // since `setup` records the owning session, not a listener.
    if (another_listener_serves()) {
        return;
    }
    info.value().pid = PidValue::Text("BUSY");
    std::ofstream out(info_path_, std::ios::binary | std::ios::trunc);
    out << info.value().to_json();
}

void Listener::shutdown() {
    if (!socket_.valid()) {
        return;
    }
    if (!detached_) {
        (void)unregister_agent_at(name_, address_, rookery_);
    }
    spool_queued_frames();
    if (!detached_) {
        mark_info_busy();
    }
    socket_.close();
}

}  // namespace rook
