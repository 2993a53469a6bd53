#pragma once
// Post-signoff amendments: a dated "## Post-Signoff Amendment" section,
// with the front matter of the project the command runs in, appended to a
// signed-off agent's stored context and committed to its worktree. The head
// block of the file stays byte-identical.

#include <string>
#include <string_view>

#include "platform/result.h"

namespace rook {

struct AmendSignoffOutcome {
    bool amended = true;
};

// Appends the section for the trimmed `body`, moves the perch's commune
// cursor, records a "signoff" in the tracked agent info and commits. Errors,
// in the order checked: "empty amendment body", "amendment body is not valid
// UTF-8", "INVALID_ID:<id>", "failed to create worktree dir: {}",
// "NO-CONTEXT:<id> (nothing to amend — no stored context)", "failed to read
// context file: {}", "failed to write amended context: {}" (also for a file
// that would grow past kMaxContextFileBytes, naming it). The stored bytes are
// kept as they are, even bytes that are not UTF-8. The file is replaced
// through a temporary sibling (keeping its mode), so a failed write leaves
// the old content whole. After the write nothing fails: a failed worktree or
// commit prints one warning per process.
Result<AmendSignoffOutcome> amend_signoff_result(std::string_view id, std::string_view body);

// The new file content: `existing` end-trimmed, a blank line, the heading
// with `when`, `front_matter`, `body` and a line feed.
std::string amended_content(std::string_view existing, std::string_view when,
                            std::string_view front_matter, std::string_view body);

}  // namespace rook
