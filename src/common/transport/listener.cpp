#include "common/transport/listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>

#include "common/base/warn.h"
#include "common/home/paths.h"
#include "common/home/record_changes.h"
#include "common/process/process.h"
#include "common/records/types.h"
#include "common/spool/spool.h"
#include "common/transport/frame.h"
#include "common/transport/peer_drop_warnings.h"
#include "common/transport/registry.h"
#include "common/transport/running_listener.h"
#include "platform/file_io.h"
#include "platform/file_text.h"
#include "platform/peer_cred.h"
#include "platform/pid.h"
#include "platform/proc_file.h"

namespace rook {

namespace {

// Connections served at once; more wait in the socket's queue.
constexpr std::size_t kMaxConnections = 64;

// Connections taken from the queue in one round at most (the queue's own
// length): another user's, closed at once, never fill the slots, and a
// peer that keeps connecting cannot hold the round.
constexpr int kMaxAcceptsPerRound = 128;

// The accept time-out in whole milliseconds, as a 32-bit value.
uint32_t to_timeout_ms(std::chrono::milliseconds t) {
    auto ms = t.count();
    if (ms < 0) {
        return 0;
    }
    return ms > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(ms);
}

int wait_ms(platform::Clock::time_point until) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - platform::Clock::now());
    if (left.count() <= 0) {
        return 0;
    }
    return left.count() > 2147483647 ? 2147483647 : static_cast<int>(left.count());
}

uint32_t frame_length(std::string_view head) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(head[0])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(head[1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(head[2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(head[3]));
}

// Reads whatever the socket holds now, without waiting. A read that does
// not fill the chunk has taken all there was: the next wait says when more
// (or the end of the stream) comes.
void read_available(int fd, std::string& buf, bool& eof) {
    char chunk[65536];
    while (!eof && buf.size() <= MAX_FRAME_BYTES + 5) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            buf.append(chunk, static_cast<std::size_t>(n));
            if (static_cast<std::size_t>(n) < sizeof chunk) {
                return;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        eof = true;  // end of stream or a broken connection
    }
}

// Reads whatever the socket of an unidentified sender holds now, keeping
// only the frame's 4-byte length in `head`, and the byte after the payload
// once it comes; the payload is counted in `skimmed`, never kept.
void skim_available(int fd, std::string& head, std::size_t& skimmed, bool& eof) {
    char chunk[65536];
    while (!eof) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (n <= 0) {
            eof = true;
            return;
        }
        std::string_view got(chunk, static_cast<std::size_t>(n));
        if (head.size() < 4) {
            const std::size_t take = std::min(got.size(), 4 - head.size());
            head.append(got.substr(0, take));
            got.remove_prefix(take);
        }
        if (head.size() < 4) {
            continue;
        }
        const std::size_t length = frame_length(head);
        if (length > MAX_FRAME_BYTES) {
            return;  // refused unread
        }
        const std::size_t take = std::min(got.size(), length - skimmed);
        skimmed += take;
        got.remove_prefix(take);
        if (!got.empty() && head.size() == 4) {
            head += got.front();
        }
        if (head.size() > 4) {
            return;  // the verdict byte: nothing more is wanted
        }
    }
}

}  // namespace

namespace {
// Holds each kept frame in memory until its verdict; a delivered one goes to
// `delivered`, a withdrawn one is dropped.
class HoldingStore : public FrameStore {
  public:
    std::optional<int64_t> keep(std::string_view text) override {
        held_.emplace(next_, std::string(text));
        return next_++;
    }
    void settle(int64_t handle, bool deliver) override {
        auto it = held_.find(handle);
        if (it == held_.end()) {
            return;
        }
        if (deliver) {
            delivered(std::move(it->second));
        }
        held_.erase(it);
    }

  protected:
    virtual void delivered(std::string text) = 0;
    std::map<int64_t, std::string> held_;

  private:
    int64_t next_ = 1;
};
}  // namespace

// Holds frames in memory for blocking_until.
class Listener::MemoryStore : public HoldingStore {
  protected:
    void delivered(std::string text) override { ready_.push_back(std::move(text)); }

  public:
    std::optional<std::string> take() {
        if (ready_.empty()) {
            return std::nullopt;
        }
        std::string text = std::move(ready_.front());
        ready_.pop_front();
        return text;
    }
    // Everything answered and not handed out yet (ready first).
    std::vector<std::string> take_all() {
        std::vector<std::string> out(std::make_move_iterator(ready_.begin()),
                                     std::make_move_iterator(ready_.end()));
        ready_.clear();
        for (auto& [id, text] : held_) {
            out.push_back(std::move(text));
        }
        held_.clear();
        return out;
    }

  private:
    std::deque<std::string> ready_;
};

Result<Listener> Listener::bind(std::string name, std::chrono::milliseconds accept_timeout) {
    if (auto ok = check_spool_perch_id(name); !ok) {
        return err(ok.error());
    }
    Listener l;
    l.rookery_ = rookery_dir();
    l.info_path_ = info_file(name);
    l.name_ = std::move(name);
    l.accept_timeout_ms_ = to_timeout_ms(accept_timeout);
    l.memory_ = std::make_unique<MemoryStore>();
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
    if (auto hold = open_registry(l.rookery_)) {
        l.registry_hold_ = std::move(hold).value();
    }
    return l;
}

Status<> Listener::publish_note() {
    auto note = write_listener_note(rookery_, name_, address_, socket_.fd());
    if (!note) {
        return err(note.error());
    }
    note_ = std::move(note).value();
    note_path_ = listener_note_path(rookery_, name_);
    note_seen_ = platform::file_identity(note_path_);
    other_note_.reset();
    return ok_status();
}

namespace {

// Whether the process that wrote `note` still runs (the same start time).
bool note_writer_runs(const ListenerNote& note) {
    const auto stat = platform::read_proc_stat(std::to_string(note.pid));
    return stat && stat->state != 'Z' && stat->state != 'X' &&
           stat->start_ticks == note.start_ticks;
}

}  // namespace

void Listener::keep_published() {
    if (!note_ || detached_ || !socket_.valid()) {
        return;
    }
    const auto seen = platform::file_identity(note_path_);
    if (seen && seen == note_seen_ && (!other_note_ || note_writer_runs(*other_note_))) {
        return;  // ours in place, or a running listener's
    }
    const auto now = platform::Clock::now();
    if (now < next_registry_look_) {
        return;
    }
    next_registry_look_ = now + std::chrono::milliseconds(accept_timeout_ms_);
    const auto found = read_listener_note(rookery_, name_);
    if (found && *found == *note_) {
        note_seen_ = seen;
        other_note_.reset();
        return;
    }
    if (found && note_writer_runs(*found)) {
        // A newer listener serves the perch: it is left alone.
        note_seen_ = seen;
        other_note_ = found;
        return;
    }
    const auto row = registry_row(name_, rookery_);
    if (row && row->address != address_ &&
        platform::usable_pid(static_cast<std::uint64_t>(row->pid))) {
        const auto pid = static_cast<std::uint64_t>(row->pid);
        if (is_home_listener_process(pid, name_)) {
            return;  // another listener of the perch holds the row; asked again later
        }
    }
    if (!row || row->address != address_) {
        std::optional<std::string> stale;
        if (row) stale = row->address;
        if (auto r = reclaim_agent_row(name_, stale, address_, rookery_); !r) {
            return;  // tried again after the next accept time-out
        }
    }
    (void)publish_note();
}

Listener::Listener(Listener&& other) noexcept = default;

Listener::~Listener() {
    shutdown();
}

void Listener::accept_pending() {
    for (int taken = 0; taken < kMaxAcceptsPerRound && conns_.size() < kMaxConnections; ++taken) {
        // The listening socket does not block: with nothing queued the
        // accept fails at once.
        auto conn = platform::accept_pending(socket_);
        if (!conn) {
            return;
        }
        Connection c;
        c.sock = std::move(conn).value();
        // Who is at the other end is asked before anything is read: another
        // user's connection is closed unread, so that it holds no memory and
        // no slot.
        const auto uid = platform::tcp_peer_uid(c.sock);
        if (uid && *uid != ::geteuid()) {
            if (auto line = drop_warnings_.dropped(name_, *uid, platform::Clock::now())) {
                warn(*line);
            }
            continue;
        }
        c.unidentified = !uid;
        c.deadline = platform::Clock::now() + FRAME_IO_TIMEOUT;
        conns_.push_back(std::move(c));
    }
}

bool Listener::advance_unidentified(Connection& c) const {
    // A sender that closed before it was taken cannot be traced to a user
    // any more: its frame is never kept. One that gave up withdrew it and
    // spooled the message; any other is told of on standard error.
    if (c.buf.size() >= 4 && frame_length(c.buf) > MAX_FRAME_BYTES) {
        return false;
    }
    const bool whole = c.buf.size() >= 4 && c.skimmed == frame_length(c.buf);
    if (!whole || c.buf.size() == 4) {
        // Still coming, or the byte after the frame not yet read.
        if (!(c.eof || platform::Clock::now() >= c.deadline)) {
            return true;
        }
        if (!whole) {
            return false;  // dropped without a word, as any partial frame
        }
    }
    const bool withdrawn = c.buf.size() > 4 && c.buf[4] == FRAME_NAK;
    if (!withdrawn && c.skimmed > 0) {
        warn("refused a message for perch '" + name_ +
             "': its sender had closed the connection before the listener took it, so it "
             "cannot be identified (a sender must keep the connection open until the one-byte "
             "answer)");
    }
    return false;
}

bool Listener::advance(Connection& c, FrameStore& store, int& settled) {
    if (c.unidentified) {
        return advance_unidentified(c);
    }
    const auto now = platform::Clock::now();
    if (!c.answered) {
        if (c.buf.size() >= 4 && frame_length(c.buf) > MAX_FRAME_BYTES) {
            return false;  // refused unread, as the sender was told it would be
        }
        const bool whole = c.buf.size() >= 4 && c.buf.size() - 4 >= frame_length(c.buf);
        if (!whole) {
            // A peer that closes early or sends nothing in time is dropped
            // without a word: a sender that gave up keeps its message.
            return !(c.eof || now >= c.deadline);
        }
        const std::size_t n = frame_length(c.buf);
        std::string text = c.buf.substr(4, n);
        c.buf.erase(0, 4 + n);
        // An empty payload carries no message at all (a sender writes at
        // least the body's line feed, and refuses an empty body): it is
        // refused like a bad frame rather than printed as an empty message.
        if (n == 0 || !is_valid_utf8(text)) {
            return false;
        }
        // Its sender was found to be this user's when it was accepted.
        auto handle = store.keep(text);
        if (!handle) {
            return false;  // unanswered: the sender keeps the message
        }
        send_ack(c.sock);
        c.answered = true;
        c.store = &store;
        c.handle = *handle;
        c.deadline = now + FRAME_VERDICT_TIMEOUT;
    }
    if (!c.buf.empty()) {
        c.store->settle(c.handle, c.buf[0] != FRAME_NAK);
        ++settled;
        return false;
    }
    if (c.eof || now >= c.deadline) {
        // Closed, failed or silent: the sender did not withdraw.
        c.store->settle(c.handle, true);
        ++settled;
        return false;
    }
    return true;
}

int Listener::serve_round(platform::Clock::time_point until, FrameStore& store, int wake_fd,
                          bool accepting, bool& woken) {
    std::vector<pollfd> fds;
    fds.reserve(conns_.size() + 2);
    auto wait_until = until;
    for (const auto& c : conns_) {
        fds.push_back(pollfd{c.sock.fd(), POLLIN, 0});
        wait_until = std::min(wait_until, c.deadline);
    }
    const bool listen = accepting && socket_.valid() && conns_.size() < kMaxConnections;
    if (listen) {
        fds.push_back(pollfd{socket_.fd(), POLLIN, 0});
    }
    if (wake_fd >= 0) {
        fds.push_back(pollfd{wake_fd, POLLIN, 0});
    }
    int rc = ::poll(fds.data(), fds.size(), wait_ms(wait_until));
    if (rc < 0) {
        return -1;  // interrupted: the caller looks at why
    }
    if (wake_fd >= 0 && (fds.back().revents & POLLIN) != 0) {
        woken = true;
    }
    if (listen && fds[conns_.size()].revents != 0) {
        accept_pending();
    }
    int settled = 0;
    for (std::size_t i = 0; i < conns_.size();) {
        Connection& c = conns_[i];
        if (c.unidentified) {
            skim_available(c.sock.fd(), c.buf, c.skimmed, c.eof);
        } else {
            read_available(c.sock.fd(), c.buf, c.eof);
        }
        if (advance(c, store, settled)) {
            ++i;
        } else {
            conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    return settled;
}

void Listener::serve(platform::Clock::time_point until, FrameStore& store, int wake_fd) {
    if (!socket_.valid()) {
        return;
    }
    for (;;) {
        bool woken = false;
        int settled = serve_round(until, store, wake_fd, true, woken);
        if (settled != 0 || woken || platform::Clock::now() >= until) {
            return;
        }
    }
}

std::optional<std::string> Listener::blocking_until(platform::Clock::time_point deadline) {
    if (auto text = memory_->take()) {
        return text;
    }
    if (!socket_.valid()) {
        return std::nullopt;
    }
    auto until = std::min(deadline, platform::Clock::now() +
                                        std::chrono::milliseconds(accept_timeout_ms_));
    for (;;) {
        bool woken = false;
        const int settled = serve_round(until, *memory_, -1, true, woken);
        if (auto text = memory_->take()) {
            return text;
        }
        if (settled < 0) {
            return std::nullopt;  // a signal: let the caller look
        }
        if (platform::Clock::now() < until) {
            continue;
        }
        // A frame already answered is waited for until its verdict, which
        // a real sender gives at once; others wait for the next call.
        auto answered = std::find_if(conns_.begin(), conns_.end(), [&](const Connection& c) {
            return c.answered && c.store == memory_.get();
        });
        if (answered == conns_.end()) {
            return std::nullopt;
        }
        until = answered->deadline;
    }
}

// Keeps frames that arrive while closing in the perch's spool.
namespace {
class SpoolingStore : public HoldingStore {
  public:
    SpoolingStore(std::string name, std::filesystem::path rookery)
        : name_(std::move(name)), rookery_(std::move(rookery)) {}
    void spool(const std::string& text) {
        DeliveredMessage msg = split_frame_text(text);
        if (auto s = spool_message(name_, msg.from, msg.body, rookery_); !s) {
            warn("could not keep a message for perch '" + name_ +
                 "' that arrived while its listener was closing: " + s.error());
        }
    }
    ~SpoolingStore() override {
        for (auto& [id, text] : held_) {
            spool(text);
        }
    }

  protected:
    void delivered(std::string text) override { spool(text); }

  private:
    std::string name_;
    std::filesystem::path rookery_;
};
}  // namespace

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
    // Rewritten in place, but never through a symbolic link in its place.
    if (platform::write_file_nofollow(info_path_, info.value().to_json(),
                                      platform::WriteMode::Truncate)) {
        note_record_change(rookery_);
    }
}

void Listener::shutdown(FrameStore* store) {
    if (!socket_.valid()) {
        return;
    }
    // The note goes first: no sender takes this listener for the perch's
    // once it stops serving.
    if (note_) {
        remove_listener_note(rookery_, name_, *note_);
        note_.reset();
    }
    if (!detached_) {
        (void)unregister_agent_at(name_, address_, rookery_);
    }
    {
        SpoolingStore spooling(name_, rookery_);
        FrameStore& target = store != nullptr ? *store : spooling;
        // Every connection already queued, and every one in progress, is
        // finished: a sender that was answered must find its frame kept.
        const auto give_up = platform::Clock::now() + FRAME_IO_TIMEOUT + FRAME_VERDICT_TIMEOUT;
        accept_pending();
        while (!conns_.empty() && platform::Clock::now() < give_up) {
            bool woken = false;
            (void)serve_round(give_up, target, -1, true, woken);
        }
        for (auto& c : conns_) {
            if (c.answered) {
                c.store->settle(c.handle, true);
            }
        }
        conns_.clear();
        if (memory_) {
            for (const auto& text : memory_->take_all()) {
                spooling.spool(text);
            }
        }
    }
    if (!detached_) {
        mark_info_busy();
    }
    socket_.close();
    registry_hold_.reset();
}

}  // namespace rook
