#pragma once
// The answer to the assistant host's Stop event that carries the plugin
// notices: the first-run primer once per machine, and the changelog notice
// once per update. The hidden command `hook-stop` serves the Stop event with
// it (handle_hook_stop): silent in the program's own headless runs (a
// Psyche's or an echo commune's), where a blocking answer would replace the
// run's last text, which is its reply, and in a user's own headless
// `claude -p` runs, which offer the assistant no way to ask the user; the
// notice then stays due for the next attended session.
//
// The last-seen-version record decides:
// - stop_hook_active in the input (the host is already continuing because of
//   a Stop hook), or input that is no JSON object: no answer;
// - a home tree that cannot be made: no answer, and a warning that names
//   the directory, the cause and the variable (`hook-stop` still ends with
//   status 0, where the other hooks stop with 1);
// - no usable record (a first installation or a damaged file): the primer;
// - a record older than the running version: the changelog notice;
// - the same or a newer version: no answer.
// Before a block is answered, the running version is recorded; when that
// write fails there is no answer, so a record that cannot be written never
// makes every Stop block again.

#include <optional>
#include <string>
#include <string_view>

namespace rook {

// `stop_input` is the Stop hook's standard input. The answer is one line of
// compact JSON, {"decision":"block","reason":<block>}, followed by a line
// feed; nothing when there is nothing to say.
std::optional<std::string> stop_hook_answer(std::string_view stop_input);

}  // namespace rook
