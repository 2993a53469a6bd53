#pragma once
// The receiving end of one perch: a TCP listener on 127.0.0.1 with a
// system-assigned port, published in the agent registry, that takes one
// frame per accepted connection.
//
// Connections are served concurrently over non-blocking sockets, so a peer
// that sends nothing, or sends slowly, delays no other sender. Each one has
// FRAME_IO_TIMEOUT to deliver its whole frame. Its sender is identified as
// the connection is accepted, before anything is read from it: a process of
// another user has its connection closed at once (with a warning), so it
// holds neither memory nor one of the listener's connection slots; the
// warning comes at most once a minute per such user, with the count dropped
// since the last one (peer_drop_warnings.h). A sender
// that can no longer be identified then (it had closed already) has its
// frame read but not kept, only counted, and refused with a warning, unless
// the sender withdrew it. A frame that passes is given to a `FrameStore` to keep, and
// only once it is kept does the listener answer (FRAME_ACK). After the
// answer the sender may still withdraw it (FRAME_NAK, within
// FRAME_VERDICT_TIMEOUT) because it gave up waiting and spooled the message
// itself; the store then hears the frame's verdict.
//
// Shutting down (explicitly, or when the listener is destroyed) deletes the
// listener's own registry row (same id and address, never a newer
// listener's), then takes every connection still queued or in progress and
// keeps their frames, so that none whose sender was answered is lost, then
// rewrites the perch's info.json with the pid "BUSY" unless another live
// listener now serves the perch (its registry row), and closes the socket.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/spool/sqlite_conn.h"
#include "common/transport/listener_note.h"
#include "common/transport/peer_drop_warnings.h"
#include "platform/file_io.h"
#include "platform/result.h"
#include "platform/tcp.h"

namespace rook {

// Where a listener keeps the frames it takes.
class FrameStore {
  public:
    virtual ~FrameStore() = default;
    // Keeps a whole frame's text before its sender is answered. Returns a
    // handle, or none when it cannot be kept now: the connection is then
    // closed unanswered and the sender spools the message itself.
    virtual std::optional<int64_t> keep(std::string_view text) = 0;
    // The sender's verdict on a kept frame: `deliver` false when it
    // withdrew the frame (it keeps the message itself).
    virtual void settle(int64_t handle, bool deliver) = 0;
};

class Listener {
  public:
    // Binds, reads the bound address and registers it. Errors:
    // "Failed to bind TCP listener: {}", "Failed to get local address: {}",
    // "Failed to register address: {}", or the refusal of a bad perch id.
    static Result<Listener> bind(std::string name, std::chrono::milliseconds accept_timeout);

    Listener(Listener&& other) noexcept;
    Listener& operator=(Listener&&) = delete;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    // Serves connections until `until`, until `wake_fd` (when not -1)
    // becomes readable, or until a frame has been settled, whichever comes
    // first. Frames go to `store`.
    void serve(platform::Clock::time_point until, FrameStore& store, int wake_fd = -1);

    // Waits at most the accept time-out (and not past `deadline`) for a
    // frame and returns its text; none when nothing came or the frame was
    // refused or withdrawn. Frames are held in memory until returned; a frame
    // already answered is waited for until its verdict.
    std::optional<std::string> blocking_until(platform::Clock::time_point deadline);

    // Writes the perch's listener note (see listener_note.h), so that
    // senders can reach this listener without opening the registry. For
    // the perch's own streaming listener only; shutdown removes the note
    // while it is still this listener's.
    Status<> publish_note();

    // Keeps a listener that published its note findable while it runs:
    // when its note is gone, or is another listener's that names a process
    // no longer running (a second `poll` of the perch that ended, or was
    // killed, took both and left none or a dead one), it writes its note
    // and its registry row again, the row only while none is there or the
    // one there names no running listener of the perch in this home. While
    // its own note is in place this costs one stat; the registry is read
    // at most once per accept time-out. Call it on every wake.
    void keep_published();

    // A detached listener's shutdown leaves the registry and info.json alone
    // (queued frames are still kept).
    void set_detached(bool detached) { detached_ = detached; }

    // Idempotent; the destructor calls it. Frames still arriving go to
    // `store`, or without one into the perch's spool.
    void shutdown(FrameStore* store = nullptr);

    const std::string& name() const { return name_; }
    const std::string& address() const { return address_; }
    uint32_t accept_timeout_ms() const { return accept_timeout_ms_; }

  private:
    // One accepted connection: reading its frame, then (once the frame is
    // kept and answered) waiting for the sender's verdict.
    struct Connection {
        platform::Socket sock;
        std::string buf;
        platform::Clock::time_point deadline;
        bool eof = false;
        bool answered = false;
        // Its sender could not be identified on accept: the frame is
        // skimmed (`buf` holds only its length and the byte after it) and
        // refused.
        bool unidentified = false;
        std::size_t skimmed = 0;      // payload bytes passed over
        FrameStore* store = nullptr;  // the store that kept the frame
        int64_t handle = 0;
    };
    class MemoryStore;

    Listener() = default;
    // One round of waiting (at most until `until`) and handling; returns the
    // number of frames settled, or -1 when a signal interrupted the wait.
    int serve_round(platform::Clock::time_point until, FrameStore& store, int wake_fd,
                    bool accepting, bool& woken);
    void accept_pending();
    // Handles what the connection's buffer holds; false when it is done.
    bool advance(Connection& c, FrameStore& store, int& settled);
    // The same for a connection whose sender could not be identified.
    bool advance_unidentified(Connection& c) const;
    bool another_listener_serves() const;
    void mark_info_busy();

    std::string name_;
    std::filesystem::path rookery_;
    std::filesystem::path info_path_;
    uint32_t accept_timeout_ms_ = 500;
    platform::Socket socket_;
    std::string address_;
    bool detached_ = false;
    std::vector<Connection> conns_;
    // A registry connection held for the listener's run: while one is open
    // the registry's shared WAL index stays built, so a sender's open skips
    // rebuilding it under an exclusive lock.
    std::optional<sql::Connection> registry_hold_;
    // The note this listener published, if any, and the stamp of the note
    // file last found in place (ours, or another running listener's note).
    std::optional<ListenerNote> note_;
    std::filesystem::path note_path_;
    std::optional<platform::FileIdentity> note_seen_;
    std::optional<ListenerNote> other_note_;
    platform::Clock::time_point next_registry_look_{};
    // Frames taken by blocking_until and not yet returned.
    std::unique_ptr<MemoryStore> memory_;
    // Connections of other users dropped, and when each was last told of.
    PeerDropWarnings drop_warnings_;
};

}  // namespace rook
