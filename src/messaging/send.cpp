#include "messaging/send.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "cli/commands.h"
#include "cli/handlers.h"
#include "common/base/warn.h"
#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/process/process.h"
#include "common/records/time.h"
#include "common/spool/spool.h"
#include "common/transport/frame.h"
#include "common/transport/listener_note.h"
#include "common/transport/registry.h"
#include "common/transport/running_listener.h"
#include "platform/file_text.h"
#include "platform/peer_cred.h"
#include "platform/pid.h"
#include "platform/proc_file.h"
#include "platform/process_guard.h"
#include "platform/tcp.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kConnectTimeout{2000};

// What the socket listening at an address is, for a perch.
enum class ListenerProof {
    Listener,        // the perch's own listener: a frame may go there
    NotTheListener,  // another process of this user: nothing may go there
    OtherUser,       // another user's socket
    OwnerUnknown,    // the listening socket's owner could not be found
    NotVisible,      // no process visible here holds the socket
    // A process of this user holds the socket that this release cannot
    // identify (not this program listening for a perch): the registered
    // process itself, or another one.
    UnknownRegistered,
    UnknownHolder,
};

// What a note or a registry row claims about the listener at an address.
struct ListenerClaim {
    std::uint32_t pid = 0;
    int fd = -1;                 // its listening socket's descriptor, when known
    long long start_ticks = -1;  // its start time, when known
    // A registry row: when it was written (format_timestamp), which its
    // process must have started before; and whether the socket's holder
    // may be looked for among every process when `pid` does not hold it.
    std::optional<std::string> registered;
};

// The latest start, in milliseconds of the UNIX epoch, that the process of
// a row written at `registered` can have: the row's time (whole seconds,
// cut) plus a slack for coarse clocks. Nothing when the text cannot be read
// as that process wrote it: a "PT" time is local time, and is read only
// when the process's TZ is ours.
std::optional<std::int64_t> latest_start_of(const std::string& registered, std::uint32_t pid) {
    constexpr std::int64_t kRegisterSlackMs = 3000;
    if (!registered.ends_with(" PST") && !registered.ends_with(" PDT")) {
        const auto environ = platform::read_process_environ(pid);
        const char* ours = std::getenv("TZ");
        const auto theirs = environ ? platform::environ_value(*environ, "TZ") : std::nullopt;
        if (!environ || (ours == nullptr) != !theirs || (theirs && *theirs != ours)) {
            return std::nullopt;
        }
    }
    const auto when = parse_timestamp_text(registered);
    if (!when) return std::nullopt;
    return *when * 1000 + kRegisterSlackMs;
}

// Whether `pid` runs this program listening for a perch, as this release
// reads its command line (another perch's listener, or one of another home
// tree): a process this release knows.
bool known_listener(std::uint32_t pid) {
    return platform::is_this_program(
        pid, [](const std::vector<std::string>& args) { return listened_perch(args).has_value(); });
}

// Proves, once connected to `addr`, that the socket listening there is the
// listener of `target` that the claim names: the socket is this user's, the
// claimed process holds it (at the claimed descriptor, else at any), and it
// runs this home tree's `poll <target>` of this program (or a `ring`
// waiting as `target`). For a registry row whose process does not hold the
// socket, the process that does is looked for among those visible here:
// none is NotVisible; one is held to the same proof. The process must be
// one throughout: its start time is read before anything else (or is the
// claimed one) and again after the last check, and for a row it started
// before the row was written. A connection made while another socket
// listened there is never used: a socket that took the port since cannot
// hold that connection. A holder that is not the perch's listener is
// either one this release knows (this program listening for another perch
// or in another home tree, or a process that started after the row) or
// one it cannot identify, which is said as such.
ListenerProof prove_listener(const platform::SocketAddress& addr, std::string_view target,
                             ListenerClaim claim, unsigned long long* owner_inode = nullptr) {
    auto owner = platform::listening_socket_owner(addr);
    if (!owner) {
        return ListenerProof::OwnerUnknown;
    }
    if (owner_inode != nullptr) {
        *owner_inode = owner->inode;
    }
    if (owner->uid != ::geteuid()) {
        return ListenerProof::OtherUser;
    }
    std::uint32_t pid = claim.pid;
    long long start_ticks = claim.start_ticks;
    bool holds = claim.fd >= 0 ? platform::fd_socket_inode(pid, claim.fd) == owner->inode
                               : platform::process_holds_socket(pid, owner->inode);
    if (!holds && claim.registered) {
        const auto holder = platform::socket_holder(owner->inode);
        if (!holder) {
            return ListenerProof::NotVisible;
        }
        pid = static_cast<std::uint32_t>(*holder);
        start_ticks = -1;
        holds = true;
    }
    if (!holds) {
        return ListenerProof::NotTheListener;
    }
    const std::string pid_text = std::to_string(pid);
    if (start_ticks < 0) {
        auto stat = platform::read_proc_stat(pid_text);
        if (!stat || stat->start_ticks < 0) {
            return ListenerProof::NotTheListener;
        }
        start_ticks = stat->start_ticks;
    }
    if (claim.registered) {
        const auto latest = latest_start_of(*claim.registered, pid);
        const auto started = platform::start_ticks_to_epoch_ms(start_ticks);
        if (latest && started && *started > *latest) {
            return ListenerProof::NotTheListener;  // the pid was given to it after the row
        }
    }
    ListenerProof proof = ListenerProof::Listener;
    if (!is_home_listener_process(pid, target)) {
        if (known_listener(pid)) {
            proof = ListenerProof::NotTheListener;
        } else {
            proof =
                pid == claim.pid ? ListenerProof::UnknownRegistered : ListenerProof::UnknownHolder;
        }
    }
    auto stat = platform::read_proc_stat(pid_text);
    if (!stat || stat->start_ticks != start_ticks) {
        return ListenerProof::NotTheListener;
    }
    return proof;
}

// The perch's own listener as its note names it, connected and proven;
// nothing when there is no note or it cannot be proven, and the registry
// decides.
std::optional<platform::Socket> connect_by_note(std::string_view target, const fs::path& rookery) {
    auto note = read_listener_note(rookery, target);
    if (!note) {
        return std::nullopt;
    }
    auto addr = platform::parse_socket_address(note->address);
    if (!addr) {
        return std::nullopt;
    }
    auto conn = platform::connect_with_timeout(*addr, kConnectTimeout);
    if (!conn) {
        return std::nullopt;
    }
    if (prove_listener(*addr, target, ListenerClaim{note->pid, note->fd, note->start_ticks, {}}) !=
        ListenerProof::Listener) {
        return std::nullopt;
    }
    return std::move(conn).value();
}

// Whether the listener connected to ended while its socket was checked
// (the check found no owner, or no visible holder, of that socket): the
// connection was closed or reset from the other end (a listening socket
// that closes resets the connections still queued for it; a listener never
// writes before it has read a frame), or no socket listens at the address
// any more (`inode`, when not null, is the one the check found). A killed
// process lets go of its descriptors a moment before its sockets close, so
// the reset is waited for a little (kEndedWait; only this rare case pays
// it). Nothing here asks after the listener's pid: a sender in another PID
// namespace cannot see a listener that runs.
bool listener_ended_meanwhile(const platform::Socket& conn, const platform::SocketAddress& addr,
                              const unsigned long long* inode) {
    constexpr int kEndedWaitMs = 100;
    pollfd watch{conn.fd(), POLLIN | POLLRDHUP, 0};
    int ready = 0;
    do {
        ready = ::poll(&watch, 1, kEndedWaitMs);
    } while (ready < 0 && errno == EINTR);
    if (ready > 0) {
        char byte = 0;
        ssize_t n = 0;
        do {
            n = ::recv(conn.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
    if (inode == nullptr) {
        return false;
    }
    const auto owner = platform::listening_socket_owner(addr);
    return !owner || owner->inode != *inode;
}

// The listener the registry names, connected and proven; else why no frame
// can go to it. A registration is removed on the way when its process is
// gone, or when the socket on its port is not its listener's (a listener
// killed without shutting down leaves its row behind, and any process may
// bind the port it freed: another perch's listener, the same perch's in
// another home tree, another user's).
Result<platform::Socket, PushMiss> connect_by_registry(std::string_view target,
                                                       const fs::path& rookery) {
    auto row = registry_row(target, rookery);
    if (!row) {
        return Err<PushMiss>{PushMiss::NoListener};
    }
    auto addr = platform::parse_socket_address(row->address);
    if (!addr) {
        return Err<PushMiss>{PushMiss::NoListener};
    }
    const bool pid_usable = platform::usable_pid(static_cast<std::uint64_t>(row->pid)).has_value();
    const auto pid = static_cast<std::uint32_t>(pid_usable ? row->pid : 0);
    const auto connect_deadline = platform::Clock::now() + kConnectTimeout;
    auto conn = platform::connect_with_timeout(*addr, kConnectTimeout);
    if (!conn) {
        // A registration whose process is gone is dead: remove it, but only
        // while it still holds the address that failed.
        if (pid_usable && !is_process_alive(pid)) {
            (void)unregister_agent_at(target, row->address, rookery);
        }
        return Err<PushMiss>{platform::Clock::now() >= connect_deadline ? PushMiss::ConnectTimedOut
                                                                        : PushMiss::NoListener};
    }
    // The row's own time tells when its process had started by: a note
    // (only a hint, perhaps a stale one) decides nothing here.
    const ListenerClaim claim{pid, -1, -1, row->started};
    unsigned long long owner_inode = 0;
    const ListenerProof proof = pid_usable ? prove_listener(*addr, target, claim, &owner_inode)
                                           : ListenerProof::NotTheListener;
    switch (proof) {
        case ListenerProof::Listener:
            return std::move(conn).value();
        case ListenerProof::OwnerUnknown:
        case ListenerProof::NotVisible: {
            // A listener killed after the connection was made leaves neither
            // an owner nor a holder to find: that is no unknown listener.
            const unsigned long long* inode =
                proof == ListenerProof::NotVisible ? &owner_inode : nullptr;
            if (listener_ended_meanwhile(conn.value(), *addr, inode)) {
                // Its row, if dead, goes with the next send that finds the
                // port closed.
                return Err<PushMiss>{PushMiss::ListenerEnded};
            }
            return Err<PushMiss>{proof == ListenerProof::OwnerUnknown
                                     ? PushMiss::OwnerUnknown
                                     : PushMiss::ListenerNotVisible};
        }
        case ListenerProof::OtherUser:
            (void)unregister_agent_at(target, row->address, rookery);
            return Err<PushMiss>{PushMiss::ForeignListener};
        case ListenerProof::UnknownRegistered:
            // Perhaps the perch's listener of an older release: its
            // registration stays, and it takes the message from the spool.
            return Err<PushMiss>{PushMiss::UnidentifiedHolder};
        case ListenerProof::UnknownHolder:
            // The registered process does not hold its port: the row is stale.
            (void)unregister_agent_at(target, row->address, rookery);
            return Err<PushMiss>{PushMiss::UnidentifiedHolder};
        case ListenerProof::NotTheListener:
            break;
    }
    (void)unregister_agent_at(target, row->address, rookery);
    return Err<PushMiss>{PushMiss::StaleRegistration};
}

// Tries the TCP push; nothing when the listener took the frame, else why not.
std::optional<PushMiss> try_push(std::string_view target, std::string_view sender,
                                 std::string_view body, const fs::path& rookery) {
    if (frame_payload(sender, body).size() > MAX_FRAME_BYTES) {
        return PushMiss::TooLarge;
    }
    // A listener refuses such a frame; the spool takes it, and the listener
    // prints it from there with the same replacement characters.
    if (!is_valid_utf8(sender) || !is_valid_utf8(body)) {
        return PushMiss::NotUtf8;
    }
    // The note spares the registry's open (most of a send's work) when it
    // holds; the registry is asked whenever it does not.
    std::optional<platform::Socket> connected = connect_by_note(target, rookery);
    if (!connected) {
        auto conn = connect_by_registry(target, rookery);
        if (!conn) {
            return conn.error();
        }
        connected = std::move(conn).value();
    }
    platform::Socket& socket = *connected;
    auto written = write_frame(socket, sender, body, platform::Clock::now() + FRAME_IO_TIMEOUT);
    if (!written) {
        return PushMiss::ConnectionBroke;
    }
    // The socket stays open until the listener answers: it checks that the
    // connection comes from this user's process while the socket is ours.
    const auto ack_deadline = platform::Clock::now() + FRAME_IO_TIMEOUT;
    if (wait_for_ack(socket, ack_deadline)) {
        return std::nullopt;
    }
    // No answer: the message goes to the spool, so a listener that reads
    // this frame late must not deliver it too.
    withdraw_frame(socket);
    return platform::Clock::now() >= ack_deadline ? PushMiss::NoAnswer : PushMiss::Refused;
}

}  // namespace

SendOutcome send_message(std::string_view target, std::string_view sender, std::string_view body) {
    return send_message(target, sender, body, rookery_dir());
}

SendOutcome send_message(std::string_view target, std::string_view sender, std::string_view body,
                         const fs::path& rookery) {
    auto missed = try_push(target, sender, body, rookery);
    if (!missed) {
        return SendOutcome{SendRoute::Pushed, {}, PushMiss::NoListener};
    }
    auto spooled = spool_message(target, sender, body, rookery);
    if (spooled) {
        return SendOutcome{SendRoute::Spooled, {}, *missed};
    }
    return SendOutcome{SendRoute::Failed, spooled.error(), *missed};
}

std::string_view push_miss_text(PushMiss missed) {
    switch (missed) {
        case PushMiss::NoListener:
            return "no listener";
        case PushMiss::ConnectTimedOut:
            return "listener did not take the connection in time";
        case PushMiss::ConnectionBroke:
            return "connection to the listener broke";
        case PushMiss::Refused:
            return "listener refused the message";
        case PushMiss::NoAnswer:
            return "listener did not answer in time";
        case PushMiss::TooLarge:
            return "too large to push";
        case PushMiss::NotUtf8:
            return "not valid UTF-8, not pushed";
        case PushMiss::ForeignListener:
            return "another user's process holds the listener's port; not pushed";
        case PushMiss::OwnerUnknown:
            return "the owner of the listener's port could not be checked; not pushed";
        case PushMiss::ListenerNotVisible:
            return "the listener could not be checked: no process visible here holds its port; "
                   "not pushed";
        case PushMiss::StaleRegistration:
            return "no listener; another process holds its registered port";
        case PushMiss::ListenerEnded:
            return "its listener ended while it was checked";
        case PushMiss::UnidentifiedHolder:
            return "its registered port is held by a process this release cannot identify (a "
                   "listener of an older release?)";
    }
    return "no listener";
}

void deliver_body(std::string_view target, std::string_view sender, std::string_view body) {
    auto outcome = send_message(target, sender, body);
    if (outcome.route == SendRoute::Failed) {
        warn("message to '" + std::string(target) +
             "' was lost: no listener took it and the spool insert failed: " + outcome.error);
    }
}

void deliver_body_anonymous(std::string_view target, std::string_view body) {
    deliver_body(target, "", body);
}

// ---------------------------------------------------------------------------
// The `send` command.

Result<std::string> read_message_body(std::FILE* in) {
    std::string body;
    char buf[65536];
    for (;;) {
        std::size_t n = std::fread(buf, 1, sizeof buf, in);
        body.append(buf, n);
        if (n < sizeof buf) {
            if (std::ferror(in)) {
                return err(std::string("cannot read the message from standard input: ") +
                           std::strerror(errno));
            }
            break;
        }
    }
    if (body.ends_with('\n')) {
        body.pop_back();
        if (body.ends_with('\r')) {
            body.pop_back();
        }
    }
    if (body.empty()) {
        return err("no message: the message text is read from standard input");
    }
    return body;
}

Status<> check_cli_perch_id(std::string_view what, std::string_view id) {
    if (auto ok = check_spool_perch_id(id); !ok) {
        return err(std::string(what) + ": " + ok.error());
    }
    return ok_status();
}

// A queued message for a perch that nobody has set up waits where no
// listing shows it (perhaps in another home tree than the one meant), and
// one for a perch taken down (`rook stop`, a session's cleanup) where its
// session's hooks do not look: say so, beside the "Queued" line.
void warn_if_perch_not_up(const std::string& target, const fs::path& rookery) {
    if (!perch_info_exists(target, rookery)) {
        warn(perch_not_set_up_text(target) + ": the message waits in its spool until a "
             "listener of '" + target + "' takes it, or the hooks of the session that sets '" +
             target + "' up (`" + rook_command("setup " + target) + "`); `" +
             rook_command("list --all") + "` does not show it");
        return;
    }
    if (!perch_ready(target, rookery)) {
        warn("perch '" + target +
             "' is down (it was stopped): the message waits in its spool, "
             "and its session's hooks will not show it until the perch is set up again (`" +
             rook_command("setup " + target) + "`) or a listener takes it (`" +
             rook_command("poll " + target) + "`)");
    }
}

int handle_send(const cli::Send& args) {
    std::string sender = args.from.value_or("");
    for (auto [what, id] :
         {std::pair<std::string_view, std::optional<std::string>>{"TARGET", args.target},
          {"FROM", args.from},
          {"--reply-to", args.reply_to}}) {
        if (!id) {
            continue;
        }
        if (auto ok = check_cli_perch_id(what, *id); !ok) {
            std::fprintf(stderr, "send: %s\n", ok.error().c_str());
            return 1;
        }
    }
    // --reply-to names the sender being answered, which is the target.
    if (args.reply_to && *args.reply_to != args.target) {
        std::fprintf(stderr,
                     "send: --reply-to '%s' names the sender being answered, but the message "
                     "goes to '%s'; give the same id to both\n",
                     args.reply_to->c_str(), args.target.c_str());
        return 1;
    }
    auto body = read_message_body();
    if (!body) {
        std::fprintf(stderr, "send: %s\n", body.error().c_str());
        return 1;
    }
    // Resolved once: the send and the warning beside its "Queued" line look
    // under the same rookery.
    const fs::path rookery = rookery_dir();
    if (args.deferred) {
        auto s = spool_message_deferred(args.target, sender, body.value(), rookery);
        if (!s) {
            std::fprintf(stderr, "send: could not queue the message for '%s': %s\n",
                         args.target.c_str(), s.error().c_str());
            return 1;
        }
        std::printf("Queued for %s (deferred)\n", args.target.c_str());
        warn_if_perch_not_up(args.target, rookery);
        return 0;
    }
    auto outcome = send_message(args.target, sender, body.value(), rookery);
    switch (outcome.route) {
        case SendRoute::Pushed:
            std::printf("Delivered to %s\n", args.target.c_str());
            return 0;
        case SendRoute::Spooled:
            std::printf("Queued for %s (%.*s)\n", args.target.c_str(),
                        static_cast<int>(push_miss_text(outcome.missed).size()),
                        push_miss_text(outcome.missed).data());
            warn_if_perch_not_up(args.target, rookery);
            return 0;
        case SendRoute::Failed:
            break;
    }
    std::fprintf(stderr,
                 "send: the message for '%s' was not delivered: no listener took it and it "
                 "could not be queued: %s\n",
                 args.target.c_str(), outcome.error.c_str());
    return 1;
}

}  // namespace rook
