#include "common/tracked/seed.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/tracked/git.h"
#include "common/home/paths.h"
#include "common/tracked/commit.h"
#include "common/tracked/migrate.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

bool packed_refs_hold_main(const fs::path& seed) {
    std::ifstream in(seed / "packed-refs");
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > 16 && line.compare(line.size() - 16, 16, " refs/heads/main") == 0)
            return true;
    }
    return false;
}

Status<TrackedError> run_step(const std::vector<std::string>& args, std::string* out = nullptr,
                              const std::optional<std::string>& input = std::nullopt) {
    auto r = run_git_timeout(args, input, kGitCreateTimeout);
    if (!r) return err_of(tracked_error_from_git(r.error()));
    if (out) *out = r.value();
    return Unit{};
}

// The bootstrap of a bare seed in `dir`: init, configuration, the empty-tree
// commit on main, HEAD on main. Re-running it on a half-made seed finishes
// it (init on an existing repository only reinitialises it).
Status<TrackedError> bootstrap(const fs::path& dir) {
    const std::string d = git_path_arg(dir);
    std::string tree, commit;
    std::vector<std::vector<std::string>> config = {
        {"-C", d, "config", "gc.worktreePruneExpire", "never"},
        {"-C", d, "config", "core.autocrlf", "false"},
        {"-C", d, "config", "core.eol", "lf"},
    };
    if (auto s = run_step({"init", "--bare", d}); !s) return s;
    for (const auto& args : config) {
        if (auto s = run_step(args); !s) return s;
    }
    if (auto s = run_step({"-C", d, "hash-object", "-t", "tree", "--stdin"}, &tree, std::string());
        !s)
        return s;
    if (auto s = run_step({"-C", d, "-c", "user.name=" + std::string(kTrackedUserName), "-c",
                           "user.email=" + std::string(kTrackedUserEmail), "commit-tree", tree,
                           "-m", "init: tracked seed"},
                          &commit);
        !s) {
        return s;
    }
    if (auto s = run_step({"-C", d, "update-ref", "refs/heads/main", commit}); !s) return s;
    return run_step({"-C", d, "symbolic-ref", "HEAD", "refs/heads/main"});
}

constexpr std::string_view kStagingPrefix = ".seed-init-";

fs::path staging_dir(const fs::path& root) {
    static std::atomic<unsigned> counter{0};
    return root / (std::string(kStagingPrefix) + std::to_string(::getpid()) + "-" +
                   std::to_string(counter.fetch_add(1)));
}

// Staging directories of creations that died long ago (a creation takes a
// few seconds at most, so an hour-old one has no owner left).
void remove_stale_staging(const fs::path& root) {
    std::error_code ec;
    const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().native().starts_with(kStagingPrefix)) continue;
        std::error_code t_ec, rm_ec;
        auto when = fs::last_write_time(it->path(), t_ec);
        if (!t_ec && when < cutoff) fs::remove_all(it->path(), rm_ec);
    }
}

// Builds a new seed aside and renames it into place. Losing a race to
// another process that finished first is no failure.
Status<TrackedError> create_seed(const fs::path& seed) {
    std::error_code ec;
    remove_stale_staging(seed.parent_path());
    const fs::path stage = staging_dir(seed.parent_path());
    fs::remove_all(stage, ec);
    if (fs::create_directories(stage, ec); ec) return err_of(TrackedError::io_error(ec));
    if (auto s = bootstrap(stage); !s) {
        fs::remove_all(stage, ec);
        return s;
    }
    fs::rename(stage, seed, ec);
    if (!ec) return Unit{};
    std::error_code ignore;
    fs::remove_all(stage, ignore);
    if (seed_is_complete(seed)) return Unit{};
    // Something else occupies the seed's place: bootstrap it where it is;
    // a later call finishes it should this be cut short too.
    if (fs::create_directories(seed, ec); ec) return err_of(TrackedError::io_error(ec));
    return bootstrap(seed);
}

void prune(const std::string& seed) {
    (void)run_git_timeout({"-C", seed, "worktree", "prune"}, std::nullopt, kGitQuickTimeout);
}

enum class Scope { Agent, Project };

Result<fs::path, TrackedError> ensure_worktree(Scope scope, std::string_view name) {
    if (!validate_id_chars(name)) return err_of(TrackedError::invalid_id(std::string(name)));
    auto seeded = ensure_seed();
    if (!seeded) return err_of(seeded.error());
    const std::string seed = git_path_arg(seeded.value());
    prune(seed);

    const bool agent = scope == Scope::Agent;
    const fs::path wt = agent ? agent_worktree_path(name) : project_worktree_path(name);
    if (entry_exists(wt / ".git")) return wt;

    const std::string branch = agent ? agent_branch_name(name) : project_branch_name(name);
    const std::string rel =
        std::string("../") + (agent ? "agents" : "projects") + "/" + std::string(name);
    auto added = run_git_timeout({"-C", seed, "worktree", "add", rel, "-b", branch, "main"},
                                 std::nullopt, kGitCreateTimeout);
    if (added) return wt;
    const GitError& e = added.error();
    if (e.kind == GitError::Kind::TimedOut)
        return err_of(TrackedError::git_failed("worktree add timed out"));
    if (e.kind != GitError::Kind::NonZeroExit) return err_of(tracked_error_from_git(e));
    std::string lower = e.stderr_text;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower.find("already exists") == std::string::npos &&
        lower.find("already used by worktree") == std::string::npos) {
        return err_of(TrackedError::worktree_failed(e.stderr_text));
    }

    // The branch outlived its folder: check it out again with its history.
    prune(seed);
    auto again = run_git_timeout({"-C", seed, "worktree", "add", rel, branch}, std::nullopt,
                                 kGitCreateTimeout);
    if (again) return wt;
    const GitError& e2 = again.error();
    if (e2.kind == GitError::Kind::TimedOut) {
        return err_of(TrackedError::git_failed("worktree add (fallback) timed out"));
    }
    if (e2.kind == GitError::Kind::NonZeroExit)
        return err_of(TrackedError::worktree_failed(e2.stderr_text));
    return err_of(tracked_error_from_git(e2));
}

}  // namespace

bool seed_is_complete(const fs::path& seed) {
    if (!entry_exists(seed / "HEAD")) return false;
    return entry_exists(seed / "refs" / "heads" / "main") || entry_exists(seed / "reftable") ||
           packed_refs_hold_main(seed);
}

Result<fs::path, TrackedError> ensure_seed() {
    const fs::path seed = seed_path();
    if (seed_is_complete(seed)) {
        prune(git_path_arg(seed));
        (void)migrate_legacy(true);
        return seed;
    }
    // A seed/HEAD without main is a creation that was cut short: finish it
    // in place. Otherwise create the seed from scratch.
    auto made = entry_exists(seed / "HEAD") ? bootstrap(seed) : create_seed(seed);
    if (!made) return err_of(made.error());
    (void)migrate_legacy(false);
    return seed;
}

Result<fs::path, TrackedError> ensure_agent_worktree(std::string_view id) {
    return ensure_worktree(Scope::Agent, id);
}

Result<fs::path, TrackedError> ensure_project_worktree(std::string_view name) {
    return ensure_worktree(Scope::Project, name);
}

}  // namespace rook
