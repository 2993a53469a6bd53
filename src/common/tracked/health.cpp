/*
 * Builds the doctor's summary by turning the text of a few git runs into rows, orphans and flags.
 * doctor_status checks first that git starts, then that the seed has a HEAD, and lists the
 * worktrees only after both. The parsers run no git and work on text alone, so a failed listing
 * reaches them as empty text and yields no rows. For each listed branch that maps to an agent or
 * project, state_of asks git again inside that worktree. A dry-run prune comes last and adds
 * orphan names the listing did not give.
 */
#include "common/tracked/health.h"

#include <algorithm>
#include <filesystem>

#include "common/tracked/git.h"
#include "common/tracked/sessions.h"
#include "common/home/paths.h"
#include "common/base/text.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

namespace tt = text;

// Drops the error, so a failed run looks like one that printed nothing. Use it only where that
// difference need not reach the status.
std::string quick_output(const std::vector<std::string>& args) {
    auto r = run_git_timeout(args, std::nullopt, kGitQuickTimeout);
    return r ? r.value() : std::string();
}

// Uncommitted changes win over local commits: the commit count is asked for only when nothing is
// modified. A status run that fails counts as zero changes, and a missing count ends as Clean.
WorktreeState state_of(const std::string& path) {
    // Untrimmed: a status whose first letter is a blank (" M": changed in
    // the worktree only) keeps it, so every entry reads alike.
    auto status = run_git_timeout_untrimmed({"-C", path, "status", "--porcelain", "-z"},
                                            std::nullopt, kGitQuickTimeout);
    const std::uint64_t modified = status ? count_status_changes(status.value()) : 0;
    if (modified > 0) return WorktreeState::dirty(modified);
    auto count = tt::parse_count(quick_output({"-C", path, "rev-list", "--count", "HEAD"}));
    // The bootstrap commit is always in the count, so 1 means no work of its own and 4 gives
    // local_only(3).
    if (count && *count >= 2) return WorktreeState::local_only(*count - 1);
    return WorktreeState::clean();
}

// The listing and the dry-run prune can name the same worktree; the search keeps one copy, in the
// order first seen.
void add_orphan(std::vector<std::string>& orphans, std::string name) {
    if (std::find(orphans.begin(), orphans.end(), name) == orphans.end())
        orphans.push_back(std::move(name));
}

}  // namespace

// Reads NUL-ended fields. "R  new\0old\0 M a.txt\0" gives 2: the rename takes two fields but
// counts once.
std::uint64_t count_status_changes(std::string_view status_z) {
    std::uint64_t changes = 0;
    while (!status_z.empty()) {
        const auto end = status_z.find('\0');
        const std::string_view entry = status_z.substr(0, end);
        // A last field without its NUL must empty the view by hand: npos + 1 wraps to 0, and
        // substr(0) would give the same text again without end.
        status_z = end == std::string_view::npos ? std::string_view() : status_z.substr(end + 1);
        if (entry.empty()) continue;
        // "XY path": two status letters, a blank, the path as it is.
        const bool moved = entry.size() >= 2 && (entry[0] == 'R' || entry[0] == 'C' ||
                                                 entry[1] == 'R' || entry[1] == 'C');
        // Left in place, the source path would be read as an entry of its own. It is dropped
        // before the sessions log test, so that the `continue` there cannot leave it behind.
        if (moved) {
            // A rename or copy names its source in the next field.
            const auto source_end = status_z.find('\0');
            status_z = source_end == std::string_view::npos ? std::string_view()
                                                            : status_z.substr(source_end + 1);
        }
        // The sessions log's rows wait in the working file for their seal
        // by design: a change to it alone leaves a worktree clean.
        if (entry.size() > 3 && entry.substr(3) == kSessionsLogName) continue;
        ++changes;
    }
    return changes;
}

// Records end at a blank line. CRLF is folded to LF first, because "\r\n\r\n" holds no "\n\n" to
// cut at; a lone '\r' stays.
std::vector<RawWorktreeEntry> parse_worktree_porcelain(std::string_view text) {
    std::string norm;
    norm.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        norm += text[i];
    }
    std::vector<RawWorktreeEntry> entries;
    std::string_view rest = norm;
    while (true) {
        auto cut = rest.find("\n\n");
        std::string_view record = rest.substr(0, cut);
        RawWorktreeEntry e;
        bool has_path = false;
        for (auto raw : tt::split_lines(record)) {
            auto line = tt::trim_end(raw);
            if (line.empty()) continue;
            if (line.starts_with("worktree ")) {
                e.path = std::string(line.substr(9));
                has_path = true;
            } else if (line.starts_with("branch ")) {
                e.branch = std::string(line.substr(7));
            } else if (line == "bare") {
                e.bare = true;
            } else if (line == "prunable" || line.starts_with("prunable ")) {
                e.prunable = true;
            }
        }
        // The text after the closing blank line forms an empty record; without a "worktree" line
        // it is dropped here.
        if (has_path) entries.push_back(std::move(e));
        if (cut == std::string_view::npos) break;
        rest = rest.substr(cut + 2);
    }
    return entries;
}

std::optional<std::pair<WorktreeScope, std::string>> reverse_map_branch(std::string_view ref) {
    constexpr std::string_view kHeads = "refs/heads/";
    // The extra 2 covers "a-" or "p-", so the id is never empty: "refs/heads/a-" has 13 characters
    // and is refused, "refs/heads/a-x" has 14 and passes.
    if (!ref.starts_with(kHeads) || ref.size() <= kHeads.size() + 2) return std::nullopt;
    auto rest = ref.substr(kHeads.size());
    if (rest.starts_with("a-"))
        return std::make_pair(WorktreeScope::Agent, std::string(rest.substr(2)));
    if (rest.starts_with("p-"))
        return std::make_pair(WorktreeScope::Project, std::string(rest.substr(2)));
    return std::nullopt;
}

// The name starts 10 characters after the marker, the length of "worktrees/". Lines of another
// shape are skipped, and repeated names are kept for the caller to sort out.
std::vector<std::string> parse_prune_orphans(std::string_view text) {
    std::vector<std::string> names;
    for (auto raw : tt::split_lines(text)) {
        auto line = tt::trim(raw);
        if (line.size() < 8 || !line.starts_with("Removing")) continue;
        auto at = line.find("worktrees/");
        if (at == std::string_view::npos) continue;
        auto name = tt::take_until_space(line.substr(at + 10), ":");
        if (!name.empty()) names.emplace_back(name);
    }
    return names;
}

TrackedStatus doctor_status() {
    TrackedStatus status;
    auto probe = run_git_timeout({"--version"}, std::nullopt, kGitQuickTimeout);
    // Only a failed start means that git is missing. A time-out or an error exit goes on, to be
    // reported once the seed is known to exist.
    if (!probe && probe.error().kind == GitError::Kind::SpawnFailed) {
        status.git_missing = true;
        return status;
    }
    const fs::path seed = tracked_root() / "seed";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(seed / "HEAD", ec))) return status;
    status.seed_initialized = true;
    if (!probe) {
        status.git_failure = "git --version: " + probe.error().display();
        status.git_timed_out = probe.error().kind == GitError::Kind::TimedOut;
    }
    const std::string seed_text = git_path_arg(seed);

    auto listing =
        run_git_timeout({"-C", seed_text, "worktree", "list", "--porcelain"}, std::nullopt,
                        kGitQuickTimeout);
    // The first failure is kept: a listing that also fails does not replace the probe's reason.
    if (!listing && !status.git_failure) {
        status.git_failure = "git worktree list: " + listing.error().display();
        status.git_timed_out = listing.error().kind == GitError::Kind::TimedOut;
    }
    for (const auto& e : parse_worktree_porcelain(listing ? listing.value() : std::string())) {
        if (e.bare) {
            status.rows.push_back({WorktreeScope::Bare, "", "", WorktreeState::clean()});
        } else if (e.prunable) {
            // Prunable is tested before the branch, since such an entry may name one too and
            // state_of would then run git in a folder that is gone.
            auto name = fs::path(e.path).filename().native();
            if (!name.empty() && tt::is_valid_utf8(name)) add_orphan(status.orphans, name);
        } else if (e.branch) {
            auto mapped = reverse_map_branch(*e.branch);
            if (!mapped) continue;
            std::string_view branch = *e.branch;
            // 11 is the length of "refs/heads/": for "refs/heads/a-x" the row has the name "x" and
            // the branch "a-x".
            if (branch.starts_with("refs/heads/")) branch.remove_prefix(11);
            status.rows.push_back(
                {mapped->first, mapped->second, std::string(branch), state_of(e.path)});
        }
    }
    for (auto& name : parse_prune_orphans(
             quick_output({"-C", seed_text, "worktree", "prune", "--dry-run", "--verbose"}))) {
        add_orphan(status.orphans, std::move(name));
    }
    return status;
}

}  // namespace rook
