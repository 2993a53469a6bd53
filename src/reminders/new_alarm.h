#pragma once
// `new-alarm`: schedules a one-shot reminder for a live Self by adding one
// entry to its pulse file (rook/pulse.h), which the Self's listener fires.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace rook::new_alarm {

// Prefix of every refusal the command prints.
inline constexpr std::string_view kInvalidPrefix = "NEW-ALARM-INVALID: ";

// The largest body read from a message file or standard input: a reminder
// is a note, and every reminder of a Self shares one pulse file.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{1} << 20;

// The due time in UNIX seconds of "+Nm", "+Nh", "+NhMm" (signed whole
// numbers, from now), an RFC 3339 instant, or a local
// "YYYY-MM-DDTHH:MM:SS"; else the reason. A relative time beyond 64 bits is
// refused with the hours or minutes error; a local time that names two
// instants or none is refused as ambiguous.
Result<int64_t> parse_time_spec(std::string_view spec);

// The reminder body: the words joined by blanks when they hold more than
// white space; else the message file, else all of standard input, each with
// the line ends at its end stripped. The message file must be a regular
// file (a link to one is followed; a FIFO or a device is refused without
// being read), and neither it nor standard input may hold more than
// kMaxBodyBytes. Errors begin "NEW-ALARM-INVALID: ".
Result<std::string> resolve_body(const std::vector<std::string>& words,
                                 const std::optional<std::filesystem::path>& message_file);

// Whether the text looks like a slash command that a Git Bash shell turned
// into a file path ("C:/Program Files/Git/…", "/usr/…", "/c/…", …).
bool is_msys_mangled(std::string_view body);

}  // namespace rook::new_alarm
