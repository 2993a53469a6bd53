#pragma once
// Pending commune and signoff notes: drop files <id>-commune.md and
// <id>-signoff.md that a session left in the project's .claude directory and
// no Psyche picked up. Downloading the agent's context folds each into the
// stored live_context.md as a dated "Pending" section, shows it in the
// payload, and deletes the drop file.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace rook {

// "\n## {title} (written {written})\n{content}" plus a line feed when the
// content does not end with one.
std::string pending_section(std::string_view title, std::string_view written,
                            std::string_view content);

// For the commune note, then the signoff note, of `cwd`/.claude: appends its
// section to the agent's live_context.md (creating the agent's directory
// when the worktree cannot be made), then deletes the drop file and appends
// the section to `out` (after a line feed when `out` does not end with one).
// Each note is read, appended and deleted under the agent directory's lock,
// so downloads running at once fold it in once. Only regular UTF-8 files are
// taken; a symbolic link, a FIFO or an unreadable file stays where it is. A
// failed append, a context file that would grow past kMaxContextFileBytes
// and a note larger than that print one red line on standard error and leave
// `out`, the context file and the drop file as they were. A symbolic link
// in place of live_context.md is not followed. True when at least one
// section was appended. An id that fails validate_agent_id appends nothing
// and touches nothing.
bool append_pending_sections(std::string& out, const std::filesystem::path& cwd,
                             std::string_view id);

// Commits the agent's live_context.md after sections were folded into it,
// with the subject "pending-fold: {id} live_context — sections folded in
// by psyche-download"; a failure is one "WARNING: " line on standard error.
void commit_folded_sections(std::string_view id);

// One file of `kind` folded into the payload as append_pending_sections
// folds a note: "commune" or "signoff" for a drop file, kFinalWordsKind for
// pending final words (pending_final_words.h). True when its section was appended.
bool fold_into_payload(std::string& out, const std::filesystem::path& file, std::string_view kind,
                       std::string_view id);

// One drop file of `kind` ("commune" or "signoff"; or kFinalWordsKind) folded the same way,
// under the agent directory's lock: its section appended to the agent's
// live_context.md, then the file deleted. `section` is empty when the file
// is missing or not a regular UTF-8 file (it stays); `error` says why the
// fold failed (the lock, a context file that would grow past
// kMaxContextFileBytes, a note larger than that, a failed append: the file
// stays, the context file is as it was).
struct PendingFold {
    std::string section;
    std::string error;
};
PendingFold fold_pending_drop(const std::filesystem::path& drop, std::string_view kind,
                              std::string_view id);

}  // namespace rook
