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
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace rook {

std::filesystem::path handed_over_path(std::string_view psyche_id);

// Appends one message (the text the poll printed for it) to the file.
Status<std::string> keep_handed_over(std::string_view psyche_id, std::string_view message);

// The messages in the file, oldest first; none when it is missing. A file
// that does not parse is set aside as handed-over.json.bad and `problem`
// says so.
std::vector<std::string> read_handed_over(std::string_view psyche_id, std::string* problem);

void clear_handed_over(std::string_view psyche_id);

}  // namespace rook
