#pragma once
// The head-of-line policy of the Psyche's unanswered messages (the list
// itself is pending.h). Messages are answered one at a time, in order, and
// a pulse waits behind every message that came before it. The head that
// fails is tried again on a back-off, and no other message is given to the
// assistant meanwhile: the host sends the text of each failed turn again
// with the next run's input, so only the head's own run may carry it (a
// pulse that failed therefore keeps the head too, and is retried at once
// when a message comes in behind it). After kMaxRunTries tries without an
// answer, or a try that ran into the run limit, its sender is told, and so
// is every sender waiting behind it; after kMaxRunsInAll tries, or once it
// has held the head for kMaxHeadHold, it is dropped (its sender told
// again) and the session it failed in is replaced. The fresh session after
// a drop is started as part of the next head's first try, in its hold. A
// pulse at the head is told about like a message (it has no sender, but
// those behind it do). Every bound told to a waiting sender is an upper
// bound: its first try comes within it.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "live/wrapper/drops.h"
#include "live/wrapper/line_bounds.h"

namespace rook::wrapper {

struct WrapperState;

// An ordinary message (or pulse) from the inner poll: kept in the backlog
// (and only then cleared from the perch's hand-over file), then answered in
// order with the messages before it. A pulse while the backlog holds
// anything is skipped: the runs of what waits keep the session busy.
void take_ordinary_message(WrapperState& state, std::string_view message);

// Runs the backlog's head while it is due, until one fails (it then waits
// out its back-off) or none is left. A message counts as answered only when
// its run exited 0 and its markers were routed. After kMaxRunTries tries, or
// a try ended at the run limit, its sender is told it has not been answered
// and it keeps its place, and every sender waiting behind it is told (once)
// how long its own wait may last; after kMaxRunsInAll tries, or once it has
// held the head for max_head_hold() (no run lasts past that), it is dropped,
// its sender told, and a fresh session replaces the one that holds its
// failed turns. A pulse that keeps failing ends in the recovery, and is
// dropped the same way when that fails too.
void answer_due_messages(WrapperState& state);

// A commune drop of the Self joins the line like a message (kept in the
// pending list as its file_drop event, behind the messages and in front of
// the pulses not tried yet) and is run when it reaches the head, under the
// same hold, tries and back-off; nobody is told about it. So no commune run
// is made while a head holds the line: it would outlast the bounds told to
// the senders behind that head, and the host would send the head's failed
// turns with it. Its file stays where it is until a run exited 0; one given
// up, or still in line when the wrapper ends, is announced again by the
// next wrapper.
void take_commune_drop(WrapperState& state, const std::string& path);
// Whether a line entry is a commune drop's event.
bool is_commune_drop_message(std::string_view message);
// The paths of the commune drops in line.
std::vector<std::string> commune_drops_in_line(const WrapperState& state);
// What consuming a drop file needs of this wrapper, without its runs.
DropConsumer drop_consumer_for(WrapperState& state);

// At a signoff the line is answered as far as the final session can. The
// messages still in line (pulses aside) go into the final session's input,
// in their order, with how to answer one there: a REPLY that names its
// sender first, "@<sender id>:". Empty when none is in line.
std::string line_for_final_session(const WrapperState& state);
// The reply of a final session that exited 0: each REPLY that names a
// sender whose message is still in line is delivered to that sender from
// the Psyche, and the earliest such message of that sender is answered
// (removed from the line). Other markers of a final session go nowhere.
void answer_line_in_final_reply(WrapperState& state, std::string_view reply);
// The wrapper ends for good (a signoff, or the orphan rule; not a handoff
// or the daily refresh): every sender whose message is still in line is
// told, once over the generations, that it waits for the agent's next
// start. The messages stay in line for it.
void tell_line_of_next_start(WrapperState& state);

}  // namespace rook::wrapper
