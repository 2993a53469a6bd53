#include "messaging/send.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "cli/commands.h"
#include "cli/handlers.h"
#include "common/transport/frame.h"
#include "common/home/paths.h"
#include "common/process/process.h"
#include "common/transport/listener_note.h"
#include "common/transport/registry.h"
#include "common/transport/spool.h"
#include "common/base/warn.h"
#include "platform/file_text.h"
#include "platform/peer_cred.h"
#include "platform/proc_file.h"
#include "platform/process_guard.h"
#include "platform/tcp.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kConnectTimeout{2000};

// The perch's own listener as its note names it, connected; nothing when
// there is no note or the note is stale or foreign, and the registry
// decides. The note is believed only once the connection stands: the
// socket listening at its address must be this user's and must be the very
// socket that the noted process holds at the noted descriptor, and that
// process must still be the one that wrote the note (same pid, same start
// time: checked last, so the pid cannot have changed hands since the
// descriptor was read) and must run this program's `poll` for the perch.
// A connection made while some other socket listened there is never used.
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
    auto owner = platform::listening_socket_owner(*addr);
    if (!owner || owner->uid != ::geteuid()) {
        return std::nullopt;
    }
    auto held = platform::fd_socket_inode(note->pid, note->fd);
    if (!held || *held != owner->inode) {
        return std::nullopt;
    }
    auto stat = platform::read_proc_stat(std::to_string(note->pid));
    if (!stat || stat->start_ticks != note->start_ticks) {
        return std::nullopt;
    }
    if (!platform::is_this_program(note->pid,
                                   platform::command_with_arg("poll", std::string(target)))) {
        return std::nullopt;
    }
    return std::move(conn).value();
}

// The listener the registry names, connected and checked to be this
// user's; else why no frame can go to it. A registration whose process is
// gone, or whose port another user holds, is removed on the way.
Result<platform::Socket, PushMiss> connect_by_registry(std::string_view target,
                                                       const fs::path& rookery) {
    auto address = registry_address(target, rookery);
    if (!address) {
        return Err<PushMiss>{PushMiss::NoListener};
    }
    auto addr = platform::parse_socket_address(*address);
    if (!addr) {
        return Err<PushMiss>{PushMiss::NoListener};
    }
    const auto connect_deadline = platform::Clock::now() + kConnectTimeout;
    auto conn = platform::connect_with_timeout(*addr, kConnectTimeout);
    if (!conn) {
        // A registration whose process is gone is dead: remove it, but only
        // while it still holds the address that failed.
        if (auto pid = registry_pid(target, rookery); pid && !is_process_alive(*pid)) {
            (void)unregister_agent_at(target, *address, rookery);
        }
        return Err<PushMiss>{platform::Clock::now() >= connect_deadline ? PushMiss::ConnectTimedOut
                                                                        : PushMiss::NoListener};
    }
    // The frame carries the sender and the body: it goes only to a socket
    // of this user. A listener killed without shutting down leaves its row
    // behind, and any local user may bind the port it freed.
    auto owner = platform::listening_socket_uid(*addr);
    if (!owner) {
        return Err<PushMiss>{PushMiss::OwnerUnknown};
    }
    if (*owner != ::geteuid()) {
        (void)unregister_agent_at(target, *address, rookery);
        return Err<PushMiss>{PushMiss::ForeignListener};
    }
    return std::move(conn).value();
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
    fs::path rookery = rookery_dir();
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
    if (args.deferred) {
        auto s = spool_message_deferred(args.target, sender, body.value(), rookery_dir());
        if (!s) {
            std::fprintf(stderr, "send: could not queue the message for '%s': %s\n",
                         args.target.c_str(), s.error().c_str());
            return 1;
        }
        std::printf("Queued for %s (deferred)\n", args.target.c_str());
        return 0;
    }
    auto outcome = send_message(args.target, sender, body.value());
    switch (outcome.route) {
        case SendRoute::Pushed:
            std::printf("Delivered to %s\n", args.target.c_str());
            return 0;
        case SendRoute::Spooled:
            std::printf("Queued for %s (%.*s)\n", args.target.c_str(),
                        static_cast<int>(push_miss_text(outcome.missed).size()),
                        push_miss_text(outcome.missed).data());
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
