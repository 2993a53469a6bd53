#pragma once
// Messages the psyche wrapper's inner poll has printed, kept in the
// Psyche's perch until the wrapper has taken them. The poll writes a
// message here before it marks its spool row delivered; the wrapper reads
// the poll's output only after the poll has exited, so without this a
// wrapper killed in between would lose the message. The wrapper clears the
// file once the message is in its own pending list (or was a control
// message it acted on); a wrapper that finds the file at its start takes
// what it holds.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace rook {

std::filesystem::path handed_over_path(std::string_view psyche_id);

// Appends one message (the text the poll printed for it) to the file.
Status<std::string> record_handed_over(std::string_view psyche_id, std::string_view message);

// The messages in the file, oldest first, read at any size; none when it
// is missing. A file that cannot be used (not UTF-8, unreadable, does not
// parse) is set aside as handed-over.json.bad-<UTC time> and `problem` says
// so in one line; nothing (and `problem` says why) when it could not be
// moved, so that no caller writes over it.
std::optional<std::vector<std::string>> read_handed_over_if_usable(std::string_view psyche_id,
                                                              std::string* problem);
// The same, with an unusable file that could not be moved read as empty.
std::vector<std::string> read_handed_over(std::string_view psyche_id, std::string* problem);

// The messages of the file's text; nothing when it is not one JSON object
// of that form (a NUL byte included).
std::optional<std::vector<std::string>> parse_handed_over(std::string_view text);
// The file's text for the messages: what parse_handed_over reads back.
std::string render_handed_over(const std::vector<std::string>& messages);

void clear_handed_over(std::string_view psyche_id);

}  // namespace rook
