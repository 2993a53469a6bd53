#pragma once
// The send path: push one message to the target's listener over TCP, or,
// when that is not possible, leave it in the target's spool.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace rook {

// How one send ended.
enum class SendRoute {
    Pushed,   // written to the target's listener
    Spooled,  // stored in the target's spool
    Failed,   // neither: the message is not stored anywhere
};

// Why a message was not pushed (meaningful when the route is not Pushed).
enum class PushMiss {
    NoListener,       // no registration, or nothing listens at its address
    ConnectTimedOut,  // the listener's port did not take the connection in time
    ConnectionBroke,  // the frame could not be written
    Refused,          // the listener closed the connection without taking the frame
    NoAnswer,         // the listener did not answer the frame in time
    TooLarge,         // over the frame limit: never put on the wire
    NotUtf8,          // not valid UTF-8, which a listener does not take
    ForeignListener,  // another user's socket listens on the registered port
    OwnerUnknown,     // the owner of the socket on that port could not be found
    // No process visible here holds the socket on the registered port (its
    // holder runs in another PID namespace): it cannot be checked, and its
    // registration is kept.
    ListenerNotVisible,
    // The listener connected to ended while it was checked (killed between
    // the connection and the check of its socket's holder).
    ListenerEnded,
    // The registration was stale: the socket on its port is not the perch's
    // listener in this home tree (another perch's, another home tree's, or
    // its process is not the registered one).
    StaleRegistration,
    // A process of this user holds the registered port that this release
    // cannot identify (perhaps the perch's listener of an older release).
    // The registration stays while its own process holds the port.
    UnidentifiedHolder,
};

struct SendOutcome {
    SendRoute route = SendRoute::Failed;
    std::string error;  // why the spool insert failed (Failed only)
    PushMiss missed = PushMiss::NoListener;
};

// The words `send` puts in parentheses after "Queued for {}" to say why the
// message was spooled: "no listener", "listener refused the message", ...
std::string_view push_miss_text(PushMiss missed);

// The whole path with its outcome: the listener's note or the registry,
// connect (2 s), a proof that the socket listening there is the target's
// listener in this home tree (this user's socket, held by the registered
// process, which started before it registered and runs this home's
// `poll <target>`; else nothing is written and the registration is removed
// as stale, or kept when the socket's owner or its holder cannot be
// found), frame write (2 s), removal of a dead registration,
// spool fallback. A payload over the frame limit, or a body that is not
// valid UTF-8, goes to the spool without a connection.
SendOutcome send_message(std::string_view target, std::string_view sender, std::string_view body);
// The same under a rookery the caller has already resolved (rookery_dir()).
SendOutcome send_message(std::string_view target, std::string_view sender, std::string_view body,
                         const std::filesystem::path& rookery);

// Fire-and-forget forms for the program's own senders: they never fail;
// a message that could be neither pushed nor spooled gets a warning on
// standard error.
void deliver_body(std::string_view target, std::string_view sender, std::string_view body);
void deliver_body_anonymous(std::string_view target, std::string_view body);

// The message body of `send` and `ring`: all of `in`, with one final line
// feed (or CR LF) removed so that `echo text | rook send ...` sends "text".
// An error when the input cannot be read or the message is empty.
Result<std::string> read_message_body(std::FILE* in = stdin);

// Checks an id given on the command line before it names a perch; the
// error text says what is wrong with it.
Status<> check_cli_perch_id(std::string_view what, std::string_view id);

// The warning beside a message queued for `target` whose perch no session
// shows: never set up (with the home tree looked in), or taken down, as
// the perch's folder under `rookery` shows it. Prints nothing for a perch
// that is up.
void warn_if_perch_not_up(const std::string& target, const std::filesystem::path& rookery);

}  // namespace rook
