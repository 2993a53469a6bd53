#include "perches/stop.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "common/base/warn.h"
#include "cli/commands.h"
#include "cli/handlers.h"
#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/process/process.h"
#include "common/records/types.h"
#include "common/transport/listener_note.h"
#include "common/transport/registry.h"
#include "common/transport/running_listener.h"
#include "platform/process_guard.h"
#include "messaging/send.h"
#include "messaging/whoami.h"

namespace rook {

namespace fs = std::filesystem;

ListenerEnd end_perch_listener(std::string_view perch_id, const fs::path& rookery) {
    const platform::ArgsMatch is_listener = poll_listener_args(std::string(perch_id));
    std::set<std::uint32_t> candidates;
    if (auto pid = get_pid_from_info(perch_dir(perch_id))) candidates.insert(*pid);
    if (auto note = read_listener_note(rookery, perch_id)) candidates.insert(note->pid);
    const auto row = registry_row(perch_id, rookery);
    if (row && row->pid > 0 && row->pid <= UINT32_MAX) {
        candidates.insert(static_cast<std::uint32_t>(row->pid));
    }

    ListenerEnd result;
    for (std::uint32_t pid : candidates) {
        // Only this home tree's listener: a pid left in a record or row may
        // now be the `poll` of a perch of the same name in another home.
        if (!serves_this_home(pid)) continue;
        switch (platform::end_this_program(pid, is_listener)) {
            case platform::EndResult::Ended:
            case platform::EndResult::Killed:
                result.ended.push_back(pid);
                break;
            case platform::EndResult::Survived:
                result.survived.push_back(pid);
                break;
            case platform::EndResult::NotOurs:
            case platform::EndResult::Gone:
                break;
        }
    }
    // No wider search of the process table: a `poll <id>` found there may
    // serve the perch of the same name in another home tree.

    // A listener that shuts down removes its own row; one ended by SIGKILL,
    // or gone earlier, leaves it behind. Only that very row is removed,
    // never a newer listener's.
    if (row && !platform::runs_this_program(static_cast<std::uint64_t>(row->pid), is_listener)) {
        (void)unregister_agent_at(perch_id, row->address, rookery);
    }
    return result;
}

std::string stop_report(std::string_view id, const std::vector<std::uint32_t>& ended,
                        bool was_ready) {
    const std::string name(id);
    const std::string again =
        "; messages to it wait in its spool (receive them again with `" +
        rook_command("setup " + name) + "` or `" + rook_command("poll " + name) + "`)";
    if (!ended.empty()) {
        std::string pids;
        for (std::uint32_t pid : ended) pids += (pids.empty() ? "" : ", ") + std::to_string(pid);
        return "Stopped " + name + ": ended its listener" + (ended.size() > 1 ? "s (pids " : " (pid ") +
               pids + ") and took the perch down" + again;
    }
    if (was_ready) {
        return "Stopped " + name +
               ": it had no listener; took the perch down, so the hooks of its session no longer "
               "show its messages" + again;
    }
    return "Stopped " + name + ": it was already down (no listener, no ready file)" + again;
}

namespace {

// Ends the perch's listener and soft-stops the perch; says what it did. A
// perch whose directory this user cannot write is left as it is, listener
// and all: its `ready` could not be removed.
int stop_perch(const std::string& id, const fs::path& rookery) {
    const fs::path dir = perch_dir(id);
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        const std::string why = std::strerror(errno);
        std::fprintf(stderr,
                     "stop: cannot take '%s' down: its perch directory %s cannot be written "
                     "(%s); nothing was stopped\n",
                     id.c_str(), dir.c_str(), why.c_str());
        return 1;
    }
    const bool was_ready = perch_ready(id);
    ListenerEnd ended = end_perch_listener(id, rookery);
    std::error_code why_up;
    const bool down = soft_stop_perch(dir, &why_up);
    for (std::uint32_t pid : ended.survived) {
        std::fprintf(stderr, "stop: the listener of '%s' (pid %u) did not end\n", id.c_str(), pid);
    }
    if (!down) {
        std::string line = "stop: cannot take '" + id + "' down: " + (dir / "ready").string() +
                           " cannot be removed (" + why_up.message() + ")";
        for (std::size_t i = 0; i < ended.ended.size(); ++i) {
            line +=
                (i == 0 ? "; its listener was ended (pid " : ", ") + std::to_string(ended.ended[i]);
        }
        line += ended.ended.empty() ? "\n" : ")\n";
        std::fputs(line.c_str(), stderr);
        return 1;
    }
    std::printf("%s\n", stop_report(id, ended.ended, was_ready).c_str());
    std::fflush(stdout);
    return ended.survived.empty() ? 0 : 1;
}

}  // namespace

int handle_stop(const cli::Stop& args) {
    if (args.id && args.all) {
        std::fprintf(stderr, "stop: give either an ID or --all, not both; nothing was stopped\n");
        return 2;
    }
    const fs::path rookery = rookery_dir();
    if (args.all) {
        auto perches = enumerate_perches();
        std::sort(perches.begin(), perches.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        int code = 0;
        for (const auto& [id, info] : perches) {
            if (stop_perch(id, rookery) != 0) code = 1;
        }
        return code;
    }
    std::optional<std::string> id = args.id;
    if (!id) {
        id = whoami_perch();
        if (!id) {
            std::fprintf(stderr, "stop: no perch belongs to this session; give an ID or --all\n");
            return 1;
        }
    }
    if (auto ok = check_cli_perch_id("ID", *id); !ok) {
        std::fprintf(stderr, "stop: %s\n", ok.error().c_str());
        return 1;
    }
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(perch_dir(*id), ec);
    if (!fs::status_known(status)) {
        // The rookery may not be searched: whether the perch is there
        // cannot be told.
        std::fprintf(stderr, "stop: cannot read the perch directory %s: %s; nothing was stopped\n",
                     perch_dir(*id).c_str(), ec.message().c_str());
        return 1;
    }
    const bool has_dir = fs::exists(status);
    if (has_dir && !perch_dir_within_rookery(*id)) {
        std::fprintf(stderr, "stop: the perch directory of '%s' leads out of the rookery\n",
                     id->c_str());
        return 1;
    }
    if (!perch_info_exists(*id) && !existing_registry_row(*id, rookery)) {
        std::fprintf(stderr, "stop: no perch '%s'\n", id->c_str());
        return 1;
    }
    return stop_perch(*id, rookery);
}

}  // namespace rook
