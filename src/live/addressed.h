#pragma once
// The Self a live command addresses: the id given on its command line, else
// the perch of the calling session; checked before it names any file.

#include <optional>
#include <string>

namespace rook {

// The Self id `given`, else the calling session's perch. On a refusal
// (neither, or an invalid id) prints "<command>: ..." naming `what` (the
// argument, such as "SELF_ID") to standard error and gives nothing.
std::optional<std::string> addressed_self(const char* command, const char* what,
                                          const std::optional<std::string>& given);

}  // namespace rook
