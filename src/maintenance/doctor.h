#pragma once
// `doctor`: the health of what the program keeps on disk, as rows of a name,
// a status and a one-line detail, and with --fix the repairs it can make.
//
// Checks, in the order they are printed:
// - rookery: a perch whose `ready` file says it is up while it is not (no
//   listener of it runs, and neither the process its record names nor the
//   one that set it up runs: perch_up) is stale; --fix soft-stops it (its
//   record and spool stay), never a perch whose listener runs, and counts
//   only the perches it took down, a Fail row for each it could not; a
//   rookery that cannot be listed (a plain file, say) is a Fail;
// - registry: an agent-registry row whose pid runs no process is stale;
//   --fix deletes the row, only while it still holds the address it was
//   reported with;
// - tracked: git, the seed repository, every tracked worktree with the
//   agent's last activity below it, orphaned worktrees (--fix prunes them);
//   a git that fails or hangs where the summary needs it (a seed repository
//   it cannot read, for one) adds a Fail row;
// - user: a Psyche cannot run for the root user.

#include <string>
#include <string_view>
#include <vector>

namespace rook {

enum class DiagStatus { Pass, Warn, Fail };

// "Pass", "Warn", "Fail".
std::string_view diag_status_name(DiagStatus status);

struct DiagRow {
    std::string name;
    DiagStatus status = DiagStatus::Pass;
    std::string detail;

    bool operator==(const DiagRow&) const = default;
};

std::vector<DiagRow> check_rookery(bool fix);
std::vector<DiagRow> check_registry(bool fix);
std::vector<DiagRow> check_tracked_layout(bool fix);
// One Warn row when the program runs as root, else none.
std::vector<DiagRow> check_user();

// Every row of every check, in print order.
std::vector<DiagRow> run_doctor(bool fix);

// "<status>  <name>  <detail>" (two blanks between the fields).
std::string format_diag_row(const DiagRow& row);

}  // namespace rook
