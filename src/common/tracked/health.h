#pragma once
// The health summary of the tracked directory, for the doctor: is git there,
// is the seed bootstrapped, the state of every registered worktree, and the
// worktrees whose folders are gone. It changes no repository.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rook {

enum class WorktreeScope { Agent, Project, Bare };

struct WorktreeState {
    enum class Kind { Clean, Dirty, LocalOnly };
    Kind kind = Kind::Clean;
    std::uint64_t modified = 0;  // Dirty: changed paths, the sessions log aside
    std::uint64_t commits = 0;   // LocalOnly: commits after the bootstrap commit

    static WorktreeState clean() { return {}; }
    static WorktreeState dirty(std::uint64_t n) { return {Kind::Dirty, n, 0}; }
    static WorktreeState local_only(std::uint64_t n) { return {Kind::LocalOnly, 0, n}; }
    bool operator==(const WorktreeState&) const = default;
};

struct WorktreeRow {
    WorktreeScope scope = WorktreeScope::Bare;
    std::string name;    // agent id or project name; empty for the seed
    std::string branch;  // without "refs/heads/"; empty for the seed
    WorktreeState state;
    bool operator==(const WorktreeRow&) const = default;
};

struct TrackedStatus {
    std::vector<WorktreeRow> rows;
    std::vector<std::string> orphans;
    bool seed_initialized = false;
    bool git_missing = false;
    // Why the summary is not whole: the first of the git runs that the
    // summary cannot do without (the version probe, the worktree listing)
    // that timed out or failed, as "<what>: <git error>".
    // Only for a seed repository that is there: without one there is
    // nothing to read.
    std::optional<std::string> git_failure;
    // That failure was a time-out (a slow or loaded machine), not an error
    // of git's.
    bool git_timed_out = false;
};

struct RawWorktreeEntry {
    std::string path;
    std::optional<std::string> branch;  // the full ref, e.g. refs/heads/a-<id>
    bool bare = false;
    bool prunable = false;
    bool operator==(const RawWorktreeEntry&) const = default;
};

// Never fails; every git run is capped at 500 ms and a failed run counts as
// empty output. With a seed repository, a failed version probe or worktree
// listing is also named in `git_failure`.
TrackedStatus doctor_status();

// The changed paths that `git status --porcelain -z` lists (its output as
// git wrote it), the worktree's sessions log aside: its rows wait in the
// working file for their seal, so a change to it, untracked or tracked,
// leaves the worktree clean. A rename or copy counts once.
std::uint64_t count_status_changes(std::string_view status_z);

// Records of `git worktree list --porcelain`, in input order.
std::vector<RawWorktreeEntry> parse_worktree_porcelain(std::string_view text);

// refs/heads/a-<id> -> (Agent, id); refs/heads/p-<name> -> (Project, name).
std::optional<std::pair<WorktreeScope, std::string>> reverse_map_branch(std::string_view ref);

// Worktree names from `git worktree prune --dry-run --verbose` output.
std::vector<std::string> parse_prune_orphans(std::string_view text);

}  // namespace rook
