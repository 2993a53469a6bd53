#pragma once
// The receiving end of one perch: a TCP listener on 127.0.0.1 with a
// system-assigned port, published in the agent registry, that hands over
// one frame per accepted connection.
//
// Only connections from processes of this user are read; those of another
// user are closed with a warning, those whose owner cannot be found (the
// peer has closed already) silently. Each accepted connection has
// FRAME_IO_TIMEOUT to deliver its frame, so a peer that sends nothing
// cannot hold the listener. After the answer (FRAME_ACK) the sender may still withdraw the frame
// (FRAME_NAK, within FRAME_VERDICT_TIMEOUT) because it gave up waiting and
// spooled the message; a withdrawn frame is not handed over.
//
// Shutting down (explicitly, or when the listener is destroyed) deletes the
// listener's own registry row (same id and address, never a newer
// listener's), then accepts every connection still queued without waiting
// and puts their frames into the perch's own spool so none is lost, then
// rewrites the perch's info.json with the pid "BUSY" unless another live
// listener now serves the perch (its registry row), and closes the socket.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.h"
#include "platform/tcp.h"

namespace rook {

class Listener {
  public:
    // Binds, reads the bound address and registers it. Errors:
    // "Failed to bind TCP listener: {}", "Failed to get local address: {}",
    // "Failed to register address: {}", or the refusal of a bad perch id.
    static Result<Listener> bind(std::string name, std::chrono::milliseconds accept_timeout);

    Listener(Listener&& other) noexcept = default;
    Listener& operator=(Listener&&) = delete;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    // Waits at most the accept time-out (and not past `deadline`) for one
    // connection and returns the text of its frame; none when nothing came
    // or the frame was refused.
    std::optional<std::string> blocking_until(platform::Clock::time_point deadline);

    // A detached listener's shutdown leaves the registry and info.json alone
    // (queued frames are still spooled).
    void set_detached(bool detached) { detached_ = detached; }

    // Idempotent; the destructor calls it.
    void shutdown();

    const std::string& name() const { return name_; }
    const std::string& address() const { return address_; }
    uint32_t accept_timeout_ms() const { return accept_timeout_ms_; }

  private:
    Listener() = default;
    // Reads the frame of one accepted connection (same-user peers only).
    std::optional<std::string> read_connection(platform::Socket conn);
    void spool_queued_frames();
    bool another_listener_serves() const;
    void mark_info_busy();

    std::string name_;
    std::filesystem::path rookery_;
    std::filesystem::path info_path_;
    uint32_t accept_timeout_ms_ = 500;
    platform::Socket socket_;
    std::string address_;
    bool detached_ = false;
};

}  // namespace rook
