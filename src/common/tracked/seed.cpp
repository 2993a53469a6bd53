#include "common/tracked/seed.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/warn.h"
#include "common/home/paths.h"
#include "common/tracked/commit.h"
#include "common/tracked/git.h"
#include "common/tracked/migrate.h"
#include "platform/dir_lock.h"
#include "platform/file_kind.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

// Whether the seed's packed-refs file lists `ref` ("refs/heads/main").
bool packed_refs_hold(const fs::path& seed, std::string_view ref) {
    std::ifstream in(seed / "packed-refs");
    std::string tail = " ";
    tail += ref;
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > tail.size() && line.ends_with(tail)) return true;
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

// How long adoption waits for writers of the plain directory to finish.
constexpr std::chrono::milliseconds kAdoptLockWait{15000};

bool is_nonempty_real_directory(const fs::path& p) {
    if (!platform::is_real_directory(p)) return false;
    std::error_code ec;
    fs::directory_iterator it(p, ec);
    return !ec && it != fs::directory_iterator();
}

std::optional<std::string> whole_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

bool same_regular_content(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(a, ec)) ||
        !fs::is_regular_file(fs::symlink_status(b, ec))) {
        return false;
    }
    auto ta = whole_file(a);
    auto tb = whole_file(b);
    return ta && tb && *ta == *tb;
}

// Moves everything in `from` into `to`. An entry `to` lacks is renamed in;
// directories present in both are merged; a file present in both keeps the
// copy in `to`, and the copy from `from` goes beside it under a free
// ".recovered" name (unless the two are identical). True when `from` was
// emptied and removed.
bool merge_directory(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(it->path());
    }
    if (ec) return false;
    bool all_moved = true;
    for (const fs::path& src : entries) {
        const fs::path dest = to / src.filename();
        std::error_code mv;
        if (!platform::exists_no_follow(dest)) {
            fs::rename(src, dest, mv);
            if (mv) all_moved = false;
            continue;
        }
        if (platform::is_real_directory(src) && platform::is_real_directory(dest)) {
            if (!merge_directory(src, dest)) all_moved = false;
            continue;
        }
        if (same_regular_content(src, dest)) {
            fs::remove(src, mv);
            if (mv) all_moved = false;
            continue;
        }
        fs::path kept = dest;
        kept += ".recovered";
        for (int n = 2; platform::exists_no_follow(kept); ++n) {
            kept = dest;
            kept += ".recovered-" + std::to_string(n);
        }
        fs::rename(src, kept, mv);
        if (mv) {
            all_moved = false;
            continue;
        }
        warn(dest.string() + " is also on the branch; keeping the copy found before the " +
             "worktree existed beside it as " + kept.string());
    }
    if (!all_moved) return false;
    fs::remove(from, ec);
    return !ec;
}

// A plain directory standing where a worktree belongs (files written while
// the worktree could not be made) blocks `git worktree add` for good. It is
// set aside under a name no id can have, so the worktree can be added, and
// its files are moved in afterwards (finish_adoption) or the directory is
// put back (undo_adoption). The lock keeps writers of the directory out
// while it moves.
struct Adoption {
    fs::path target;
    fs::path aside;
    std::unique_ptr<platform::DirLock> lock;
};

std::optional<Adoption> begin_adoption(const fs::path& wt) {
    if (!is_nonempty_real_directory(wt)) return std::nullopt;
    static std::atomic<unsigned> counter{0};
    Adoption a;
    a.target = wt;
    a.lock = std::make_unique<platform::DirLock>(wt, kAdoptLockWait);
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
    // a literal joined to a string with operator+.
    std::string aside_name = ".";
    aside_name += wt.filename().string();
    aside_name += ".adopt-";
    aside_name += std::to_string(::getpid());
    aside_name += "-";
    aside_name += std::to_string(counter.fetch_add(1));
    a.aside = wt.parent_path() / aside_name;
    std::error_code ec;
    fs::rename(wt, a.aside, ec);
    if (ec) return std::nullopt;
    return a;
}

void undo_adoption(const Adoption& a) {
    std::error_code ec;
    if (platform::is_real_directory(a.target)) fs::remove(a.target, ec);  // only when empty
    fs::rename(a.aside, a.target, ec);
    if (ec) {
        warn("could not put " + a.aside.string() + " back at " + a.target.string() + ": " +
             ec.message() + " (its files are kept there)");
    }
}

void finish_adoption(const Adoption& a) {
    if (!merge_directory(a.aside, a.target)) {
        warn("could not move everything from " + a.aside.string() + " into " +
             a.target.string() + " (what is left stays there)");
    }
}

Result<fs::path, TrackedError> add_worktree(const std::string& seed, const fs::path& wt,
                                            const std::string& rel, const std::string& branch);

Result<fs::path, TrackedError> ensure_worktree(Scope scope, std::string_view name) {
    if (!validate_id_chars(name)) return err_of(TrackedError::invalid_id(std::string(name)));
    auto seeded = ensure_seed();
    if (!seeded) return err_of(seeded.error());
    const std::string seed = git_path_arg(seeded.value());
    prune(seed);

    const bool agent = scope == Scope::Agent;
    const fs::path wt = agent ? agent_worktree_path(name) : project_worktree_path(name);
    if (platform::exists_no_follow(wt / ".git")) return wt;

    const std::string branch = agent ? agent_branch_name(name) : project_branch_name(name);
    const std::string rel =
        std::string("../") + (agent ? "agents" : "projects") + "/" + std::string(name);
    std::optional<Adoption> adoption = begin_adoption(wt);
    auto result = add_worktree(seed, wt, rel, branch);
    if (adoption) {
        if (result) {
            finish_adoption(*adoption);
        } else {
            undo_adoption(*adoption);
        }
    }
    return result;
}

Result<fs::path, TrackedError> add_worktree(const std::string& seed, const fs::path& wt,
                                            const std::string& rel, const std::string& branch) {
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
    if (!platform::exists_no_follow(seed / "HEAD")) return false;
    return platform::exists_no_follow(seed / "refs" / "heads" / "main") || platform::exists_no_follow(seed / "reftable") ||
           packed_refs_hold(seed, "refs/heads/main");
}

bool agent_context_may_exist(std::string_view id) {
    if (!validate_id_chars(id)) return false;
    const fs::path root = tracked_root();
    if (platform::exists_no_follow(agent_worktree_path(id) / "live_context.md")) return true;
    // The old flat layout, which ensuring the worktree moves in.
    if (platform::exists_no_follow(root / (std::string(id) + ".md"))) return true;
    const fs::path seed = seed_path();
    if (!platform::exists_no_follow(seed / "HEAD")) return false;
    const std::string branch = agent_branch_name(id);
    // A ref store read only through git (reftable) cannot be asked here.
    return platform::exists_no_follow(seed / "reftable") ||
           platform::exists_no_follow(seed / "refs" / "heads" / branch) ||
           packed_refs_hold(seed, "refs/heads/" + branch);
}

bool agent_branch_holds(std::string_view id, std::string_view file) {
    if (!validate_id_chars(id)) return false;
    const fs::path seed = seed_path();
    if (!seed_is_complete(seed)) return false;
    const std::string object = "refs/heads/" + agent_branch_name(id) + ":" + std::string(file);
    return run_git_timeout({"-C", git_path_arg(seed), "cat-file", "-e", object}, std::nullopt,
                           kGitQuickTimeout)
        .ok();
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
    auto made = platform::exists_no_follow(seed / "HEAD") ? bootstrap(seed) : create_seed(seed);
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
