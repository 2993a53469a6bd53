#include "maintenance/doctor.h"

#include <cstdio>
#include <filesystem>
#include <optional>

#include "cli/handlers.h"
#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/process/process.h"
#include "common/process/psyche_user.h"
#include "common/records/types.h"
#include "common/tracked/git.h"
#include "common/tracked/health.h"
#include "common/tracked/info.h"
#include "common/base/text.h"
#include "common/transport/registry.h"
#include "common/transport/running_listener.h"
#include "maintenance/store_check.h"
#include "platform/file_kind.h"
#include "platform/file_text.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

using text::kArrow;

// What became of a process a record names, once it is known not to run as
// the record meant: it ended, or its pid now names a process that started
// after the record was written.
constexpr std::string_view kNotRunning = "is not running";
std::string_view fate_of(std::uint32_t pid) {
    return is_process_alive(pid) ? "is another process now (started after the record was written)"
                                 : kNotRunning;
}

// What is gone of a perch that is not up: the process its record names,
// the one that set it up, and any listener of it.
std::string gone_text(const InfoJson& info) {
    const auto pid = info.pid.number();
    const auto parent = info.parent_pid != pid ? info.parent_pid : std::nullopt;
    const std::string_view parent_fate = parent ? fate_of(*parent) : std::string_view();
    const std::string set_up_by =
        parent ? "the process that set it up (" + std::to_string(*parent) + ")" : "";
    std::string gone;
    if (pid) {
        const std::string_view own_fate = fate_of(*pid);
        gone = "its process " + std::to_string(*pid);
        if (parent && own_fate == kNotRunning && parent_fate == kNotRunning) {
            return gone + " and " + set_up_by + " are not running, and no listener of it runs";
        }
        gone.append(" ").append(own_fate);
    } else {
        gone = "its listener ended (pid \"" + info.pid.text().value_or("") + "\")";
    }
    if (parent) gone += " and " + set_up_by + " " + std::string(parent_fate);
    return gone + ", and no listener of it runs";
}

// A perch that says it is up (`ready` present) while it is not (perch_up:
// no listener of it runs and the process that owns it is gone) is stale:
// what is gone, as gone_text says it; nothing for any other perch. A
// repair soft-stops the perch only while the same text still holds.
std::optional<std::string> stale_perch(const fs::path& dir, ListenerFinder& listeners) {
    if (!platform::exists_no_follow(dir / "ready")) return std::nullopt;
    const auto text = read_utf8_file(dir / "info.json");
    if (!text) return std::nullopt;
    const auto info = InfoJson::from_json(*text);
    if (!info) return std::nullopt;
    if (perch_up(
            dir.filename().string(), info.value(),
            [&] { return record_written_at(dir / "info.json"); }, [] { return true; }, listeners)) {
        return std::nullopt;
    }
    return gone_text(info.value());
}

bool registry_pid_alive(std::int64_t pid) {
    return pid > 0 && pid <= std::int64_t{0xFFFFFFFF} &&
           is_process_alive(static_cast<std::uint32_t>(pid));
}

std::string_view scope_word(WorktreeScope scope) {
    return scope == WorktreeScope::Agent ? "agent" : "project";
}

std::string state_text(const WorktreeState& state) {
    switch (state.kind) {
        case WorktreeState::Kind::Dirty:
            return "dirty (" + std::to_string(state.modified) + " modified)";
        case WorktreeState::Kind::LocalOnly:
            return std::to_string(state.commits) + " local";
        case WorktreeState::Kind::Clean:
            break;
    }
    return "clean";
}

}  // namespace

std::string_view diag_status_name(DiagStatus status) {
    switch (status) {
        case DiagStatus::Warn:
            return "Warn";
        case DiagStatus::Fail:
            return "Fail";
        case DiagStatus::Pass:
            break;
    }
    return "Pass";
}

std::vector<DiagRow> check_rookery(bool fix) {
    std::vector<DiagRow> rows;
    const fs::path rookery = rookery_dir();
    ListenerFinder listeners(rookery);
    std::vector<std::pair<fs::path, std::string>> stale;
    std::error_code ec;
    fs::directory_iterator it(rookery, ec);
    if (ec) {
        // No perch can be set up, found or reached: nothing works.
        return {{"rookery", DiagStatus::Fail, "cannot list " + rookery.string() + ": " + ec.message()}};
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (!platform::is_real_directory(it->path())) continue;  // files, and links (not perches)
        if (auto gone = stale_perch(it->path(), listeners)) stale.emplace_back(it->path(), *gone);
    }
    for (const auto& [dir, gone] : stale) {
        rows.push_back({"rookery:" + text::utf8_lossy(dir.filename().string()), DiagStatus::Warn,
                        "stale perch: ready, but " + gone +
                            (fix ? std::string() : " (run --fix to soft-stop)")});
    }
    if (stale.empty()) {
        rows.push_back({"rookery", DiagStatus::Pass, "no stale perches"});
    } else if (fix) {
        std::size_t stopped = 0;
        for (const auto& [dir, gone] : stale) {
            // Only while the perch is still stale for the same reason: a
            // perch set up again, or listened for, meanwhile is left alone
            // (removing `ready` would end its listener). Its record, its
            // `ready` and its listener's note are asked afresh; the
            // registry's rows as this run read them (a listener writes its
            // note as soon as it has registered).
            if (stale_perch(dir, listeners) != gone) continue;
            if (soft_stop_perch(dir)) {
                ++stopped;
                continue;
            }
            rows.push_back({"rookery:" + text::utf8_lossy(dir.filename().string()),
                            DiagStatus::Fail,
                            "could not soft-stop the stale perch: its ready file could not be "
                            "removed"});
        }
        rows.push_back({"rookery", DiagStatus::Pass,
                        "soft-stopped " + std::to_string(stopped) + " stale perch(es)"});
    }
    return rows;
}

std::vector<DiagRow> check_registry(bool fix) {
    const fs::path rookery = rookery_dir();
    if (!platform::exists_no_follow(rookery / ".registry")) {
        return {{"registry", DiagStatus::Pass, "no stale entries"}};  // nothing registered yet
    }
    auto listed = list_registry_rows(rookery);
    if (!listed) {
        return {{"registry", DiagStatus::Warn,
                 "cannot read the agent registry: " + listed.error()}};
    }
    std::vector<DiagRow> rows;
    std::vector<RegistryRow> stale;
    for (const auto& row : listed.value()) {
        if (registry_pid_alive(row.pid)) continue;
        stale.push_back(row);
        rows.push_back({"registry:" + row.id, DiagStatus::Warn,
                        "stale entry " + row.address + ": its process " + std::to_string(row.pid) +
                            " is not running" + (fix ? "" : " (run --fix to remove)")});
    }
    if (stale.empty()) {
        rows.push_back({"registry", DiagStatus::Pass, "no stale entries"});
    } else if (fix) {
        // A listener that registered an id anew meanwhile keeps its row.
        auto removed = unregister_agents_at(stale, rookery);
        if (!removed) {
            rows.push_back({"registry", DiagStatus::Warn,
                            "could not remove the stale entries: " + removed.error()});
        } else {
            rows.push_back({"registry", DiagStatus::Pass,
                            "removed " + std::to_string(removed.value()) + " stale entry(ies)"});
        }
    }
    return rows;
}

namespace {

// The rows of a summary that git could not give whole: what it has, then
// the row that names what went wrong: a Fail for a failing git or a seed
// repository git cannot read, a Warn for a git that ran out of time (a
// busy machine), naming the variable that gives git longer.
std::vector<DiagRow> with_git_failure(std::vector<DiagRow> rows, const TrackedStatus& status) {
    if (status.git_failure && status.git_timed_out) {
        rows.push_back({"tracked", DiagStatus::Warn,
                        "cannot read the tracked store: " + *status.git_failure +
                            " (a busy machine? ROOK_GIT_TIMEOUT_SCALE=N, 1 to 100, gives every "
                            "git run N times longer)"});
    } else if (status.git_failure) {
        rows.push_back({"tracked", DiagStatus::Fail,
                        "cannot read the tracked store: " + *status.git_failure});
    }
    return rows;
}

}  // namespace

std::vector<DiagRow> check_tracked_layout(bool fix) {
    const TrackedStatus status = doctor_status();
    if (status.git_missing) {
        return {{"tracked", DiagStatus::Fail,
                 "git missing -- tracked-dir not versioned (commune/signoff still functional)"}};
    }
    if (!status.seed_initialized) {
        return {{"tracked", DiagStatus::Pass,
                 "not yet initialized (will auto-init on first commune/signoff)"}};
    }
    std::vector<DiagRow> rows;
    const fs::path seed = seed_path();
    for (const auto& wt : status.rows) {
        if (wt.scope == WorktreeScope::Bare) {
            rows.push_back({"tracked", DiagStatus::Pass, "seed initialized at " + seed.string()});
            continue;
        }
        const bool dirty = wt.state.kind == WorktreeState::Kind::Dirty;
        rows.push_back({"tracked:" + std::string(scope_word(wt.scope)) + ":" + wt.name,
                        dirty ? DiagStatus::Warn : DiagStatus::Pass,
                        wt.name + std::string(kArrow) + wt.branch + std::string(kArrow) +
                            state_text(wt.state)});
        if (wt.scope != WorktreeScope::Agent) continue;
        const auto summary = read_tracked_agent_info_or_fallback(wt.name);
        if (!summary) continue;
        rows.push_back({"tracked", DiagStatus::Pass,
                        "  last_started=" + summary->last_started +
                            ", last_machine=" + summary->last_machine_name +
                            ", last_project=" + summary->last_project_name.value_or("-")});
        rows.push_back({"tracked", DiagStatus::Pass,
                        "  path=" + tracked_agent_info_path(wt.name).string()});
    }
    for (const auto& orphan : status.orphans) {
        rows.push_back(
            {"tracked", DiagStatus::Warn,
             "orphan worktree at seed/worktrees/" + orphan + (fix ? "" : " (run --fix to prune)")});
    }
    if (fix && !status.orphans.empty()) {
        auto pruned = run_git_timeout({"-C", git_path_arg(seed), "worktree", "prune", "--expire=now"},
                                      std::nullopt, kGitQuickTimeout);
        if (pruned) {
            rows.push_back({"tracked", DiagStatus::Pass,
                            "pruned " + std::to_string(status.orphans.size()) +
                                " orphan worktree(s)"});
        } else {
            rows.push_back({"tracked", DiagStatus::Warn, "prune failed: " + pruned.error().display()});
        }
    }
    return with_git_failure(std::move(rows), status);
}

std::vector<DiagRow> check_user() {
    auto refusal = psyche_user_refusal();
    if (!refusal) return {};
    return {{"user", DiagStatus::Warn, *refusal + " (messaging still works)"}};
}

std::vector<DiagRow> run_doctor(bool fix) {
    std::vector<DiagRow> rows;
    for (auto check : {check_rookery, check_registry, check_stores, check_tracked_layout}) {
        auto part = check(fix);
        rows.insert(rows.end(), part.begin(), part.end());
    }
    auto user = check_user();
    rows.insert(rows.end(), user.begin(), user.end());
    return rows;
}

std::string format_diag_row(const DiagRow& row) {
    return std::string(diag_status_name(row.status)) + "  " + row.name + "  " + row.detail;
}

int handle_doctor(const cli::Doctor& args) {
    bool failed = false;
    for (const auto& row : run_doctor(args.fix)) {
        std::printf("%s\n", format_diag_row(row).c_str());
        failed = failed || row.status == DiagStatus::Fail;
    }
    std::fflush(stdout);
    return failed ? 1 : 0;
}

}  // namespace rook
