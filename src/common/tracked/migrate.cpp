/*
 * Moves agents' flat files out of the tracked root into their worktrees and commits them there,
 * one agent at a time. A pass lists the root for ids, finds the files to move for an id, ensures
 * its worktree, moves them in, adds an info.json if there is none, and commits the staged names.
 * Trouble with a single file or agent gives a warning and the pass goes on. Ensuring a worktree
 * ensures the seed, which calls back into this pass, so a thread-local flag stops the recursion.
 */
#include "common/tracked/migrate.h"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "common/base/json_text.h"
#include "common/home/atomic_write.h"
#include "platform/file_text.h"
#include "common/tracked/git.h"
#include "common/home/paths.h"
#include "common/records/time.h"
#include "common/tracked/commit.h"
#include "common/tracked/seed.h"
#include "common/base/text.h"
#include "common/records/types.h"
#include "platform/file_kind.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

thread_local bool t_migrating = false;

// The destructor clears the flag whatever it was before, so a guard may be made only once
// t_migrating was found false; a nested guard would switch the flag off while the outer pass still
// runs.
struct MigrationGuard {
    MigrationGuard() { t_migrating = true; }
    ~MigrationGuard() { t_migrating = false; }
};

struct LegacyKind {
    const char* suffix;
    const char* new_name;
};
// Table order is the order of handling and staging.
constexpr LegacyKind kLegacyKinds[] = {
    {".log", "daemon.log"},
    {".md", "live_context.md"},
    {"-memformat.xml", "memformat.xml"},
};

void say(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Cuts a known suffix off to get the id: "fox-memformat.xml" and "fox.log" both give "fox". A bare
// ".log" fails the size test and leaves the id empty, which is refused, as are the names of the
// store's own directories in the root.
std::optional<std::string> id_from_file_name(std::string_view name) {
    if (!text::is_valid_utf8(name)) return std::nullopt;
    // The Psyche's instruction file lives in the tracked root: no agent's.
    if (name == "psyche.md") return std::nullopt;
    std::string_view id;
    for (std::string_view suffix : {"-memformat.xml", ".log", ".md"}) {
        if (name.size() > suffix.size() && name.ends_with(suffix)) {
            id = name.substr(0, name.size() - suffix.size());
            break;
        }
    }
    if (id.empty() || id == "seed" || id == "agents" || id == "projects" ||
        !validate_id_chars(id)) {
        return std::nullopt;
    }
    return std::string(id);
}

// Ids of the flat files in the tracked root, ascending byte order.
Result<std::set<std::string>, TrackedError> collect_ids(const fs::path& root) {
    // A set, so that fox.log and fox.md give one id and therefore one commit.
    std::set<std::string> ids;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return err_of(TrackedError::io_error(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code st_ec;
        auto st = it->symlink_status(st_ec);
        // The status is that of the link itself, so a link to a directory gets past this test and
        // is left for legacy_moves to refuse with a warning.
        if (st_ec || fs::is_directory(st)) continue;
        if (auto id = id_from_file_name(it->path().filename().native())) ids.insert(*id);
    }
    return ids;
}

struct Move {
    fs::path from;
    std::string new_name;
};

// Lists what can be moved for one id, in table order. Links and special files stay in the root,
// and an id that has nothing else yields an empty list.
std::vector<Move> legacy_moves(const fs::path& root, const std::string& id) {
    std::vector<Move> moves;
    for (const auto& kind : kLegacyKinds) {
        fs::path p = root / (id + kind.suffix);
        std::error_code ec;
        if (!fs::exists(p, ec)) continue;  // a dangling link counts as absent
        auto st = fs::symlink_status(p, ec);
        if (ec) {
            say("WARNING: cannot stat legacy file " + p.string() + ": " + ec.message());
        } else if (fs::is_symlink(st)) {
            say("WARNING: skipping symlinked legacy file " + p.string());
        } else if (!fs::is_regular_file(st)) {
            say("WARNING: skipping non-regular legacy file " + p.string());
        } else {
            moves.push_back({p, kind.new_name});
        }
    }
    return moves;
}

// The worktree name a flat file goes to: its new name, or, when a current
// file already has that name, a free ".legacy" name beside it.
std::string destination_name(const fs::path& wt, const Move& m) {
    if (!platform::exists_no_follow(wt / m.new_name)) return m.new_name;
    std::string kept = m.new_name + ".legacy";
    // With daemon.log taken, the names tried are daemon.log.legacy, then daemon.log.legacy-2,
    // daemon.log.legacy-3 and so on until one is free.
    for (int n = 2; platform::exists_no_follow(wt / kept); ++n)
        kept = m.new_name + ".legacy-" + std::to_string(n);
    say("WARNING: " + (wt / m.new_name).string() + " already exists; keeping legacy file " +
        m.from.string() + " beside it as " + (wt / kept).string());
    return kept;
}

// Moves one flat file into the worktree; the staged name on success.
std::optional<std::string> move_into(const fs::path& wt, const Move& m) {
    const std::string name = destination_name(wt, m);
    const fs::path dest = wt / name;
    std::error_code ec;
    fs::rename(m.from, dest, ec);
    if (!ec) return name;
    std::error_code copy_ec;
    // A rename cannot cross file systems, so a copy followed by a removal stands in for it. With
    // copy_options::none the copy fails rather than overwrite an existing file.
    fs::copy_file(m.from, dest, fs::copy_options::none, copy_ec);
    if (copy_ec) {
        say("WARNING: cannot migrate " + m.from.string() + ": rename failed and copy failed (" +
            copy_ec.message() + ")");
        return std::nullopt;
    }
    std::error_code rm_ec;
    // The copy is already in the worktree, so a flat file that cannot be removed costs only a
    // warning and the name is still staged.
    if (!fs::remove(m.from, rm_ec) || rm_ec) {
        say("WARNING: copied " + m.from.string() + " to " + dest.string() +
            " but could not remove legacy: " +
            (rm_ec ? rm_ec.message() : std::string("not found")));
    }
    return name;
}

bool migrate_agent(const fs::path& root, const std::string& id, bool orphan) {
    auto moves = legacy_moves(root, id);
    // Leaving before the worktree is ensured keeps an id without movable files from getting a
    // branch and a folder.
    if (moves.empty()) return false;
    auto wt = ensure_agent_worktree(id);
    if (!wt) {
        say("WARNING: cannot create worktree for " + id + ": " + wt.error().display() +
            " (skipping migration for this agent)");
        return false;
    }
    std::vector<std::string> staged;
    for (const auto& m : moves) {
        if (auto name = move_into(wt.value(), m)) staged.push_back(*name);
    }
    if (staged.empty()) return false;
    // The second test stages an info.json that was there before, for which synthesize_tracked_info
    // returns false.
    if (synthesize_tracked_info(id) || platform::exists_no_follow(wt.value() / "info.json"))
        staged.push_back("info.json");

    std::string subject = "migrate: " + id + " \xE2\x80\x94 import legacy flat layout";
    if (orphan) subject += " (orphan recovery)";
    auto again = ensure_agent_worktree(id);
    auto committed =
        again ? commit_agent_payload_with_timeout(again.value(), staged, subject, kGitCreateTimeout)
              : Status<TrackedError>(err_of(again.error()));
    if (!committed) {
        say("WARNING: migration commit failed for " + id + ": " + committed.error().display() +
            " (files moved on disk but not committed)");
        return false;
    }
    return true;
}

std::optional<std::int64_t> mtime_epoch(const fs::path& p) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

}  // namespace

Result<std::size_t, TrackedError> migrate_legacy(bool orphan_recovery) {
    // migrate_agent gets back here through ensure_agent_worktree and ensure_seed; that inner call
    // must leave before a guard is made.
    if (t_migrating) return std::size_t{0};
    MigrationGuard guard;
    const fs::path root = tracked_root();
    std::error_code ec;
    if (!fs::exists(root, ec)) return std::size_t{0};
    auto ids = collect_ids(root);
    if (!ids) return err_of(ids.error());
    std::size_t count = 0;
    for (const auto& id : ids.value()) {
        // Counts agents whose commit succeeded; one whose files were moved but not committed is
        // not included.
        if (migrate_agent(root, id, orphan_recovery)) ++count;
    }
    if (count > 0) say("migrated " + std::to_string(count) + " agents to forked layout");
    return count;
}

bool synthesize_tracked_info(std::string_view id) {
    if (!validate_id_chars(id)) return false;
    const fs::path target = agent_worktree_path(id) / "info.json";
    if (platform::exists_no_follow(target)) return false;

    const fs::path perch = info_file(id);
    auto epoch = mtime_epoch(perch);
    // The perch file's modification time serves as the last start, or the current time when it
    // cannot be had. The same value fills both times of the single machine_history entry and is
    // passed along with each project element.
    const std::string last_started = epoch ? format_utc_iso(*epoch) : now_iso_utc();

    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    // Without a perch record that parses to an object, the record stays empty and info.json is
    // still written, just with no project history.
    if (auto text = read_utf8_file(perch)) {
        auto parsed = parse_json_text<nlohmann::ordered_json>(*text);
        if (parsed.is_object()) record = std::move(parsed);
    }

    TrackedAgentInfo info;
    info.agent_id = std::string(id);
    info.last_started = last_started;
    info.last_machine_name = hostname();
    info.machine_history.push_back({info.last_machine_name, last_started, last_started});
    if (auto it = record.find("project_history"); it != record.end() && it->is_array()) {
        for (const auto& element : *it) {
            if (auto entry = ProjectHistoryEntry::from_legacy_value(element, last_started)) {
                info.project_history.push_back(std::move(*entry));
            }
        }
    }
    if (!info.project_history.empty()) info.last_project_name = info.project_history.front().name;
    std::string text;
    // Nothing further up in the pass catches exceptions, so one thrown while serialising is turned
    // into false here and the other agents still get their turn.
    try {
        text = info.to_json();
    } catch (const std::exception&) {
        return false;
    }
    return atomic_write_string(target, text).ok();
}

}  // namespace rook
