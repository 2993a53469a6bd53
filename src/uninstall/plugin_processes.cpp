#include "uninstall/plugin_processes.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include "cli/commands.h"
#include "cli/handlers.h"
#include "common/home/paths.h"
#include "common/process/process.h"
#include "common/records/id_validate.h"
#include "common/transport/running_listener.h"
#include "live/maintenance.h"
#include "platform/path_inside.h"
#include "platform/proc_file.h"
#include "uninstall/plugin_files.h"

namespace rook {

namespace {

constexpr std::chrono::seconds kEndGraceDefault{10};

// A command word as this program's command line has them.
bool is_command_word(std::string_view word) {
    if (word.empty() || word.size() > 64 ||
        !(word[0] == '_' || (word[0] >= 'a' && word[0] <= 'z'))) {
        return false;
    }
    return std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// A perch id as it may be printed: one that passes the id check.
std::optional<std::string> valid_id(std::optional<std::string> id) {
    if (!id || !validate_agent_id(*id)) return std::nullopt;
    return id;
}

std::string pid_text(std::uint32_t pid) {
    return std::to_string(pid);
}

enum class Fate {
    Pending,      // SIGTERM sent, not yet seen to end
    Ended,        // ended after SIGTERM
    Gone,         // had ended before it was signalled
    WithWrapper,  // ended with the psyche wrapper whose group it was in
    WithAgent,    // ended once its live agent's perches were taken down
    Stopped,      // a psyche wrapper stopped as `live stop` stops it
    Survived,     // still running
    Elsewhere,    // started from a path outside the directories: left running
};

struct Found {
    platform::ExeProcess process;
    ProcessName name;
    Fate fate = Fate::Pending;
    std::uint32_t wrapper = 0;  // WithWrapper: the wrapper's pid
    std::string agent;          // WithAgent: the Self stopped
    std::string survived_how;   // Survived: what was tried
    std::string ran_with;       // a psyche wrapper: what ran with it, for its line
};

// Stops a psyche wrapper of `self` as `live stop` does: the whole live
// agent when the wrapper serves this home tree, else the wrapper with its
// process group (the rest of `live stop` needs the wrapper's own home).
// Fate::Gone when the pid is no longer the process found; Fate::Pending
// when the guard does not take it for the wrapper of `self` while it still
// is, so that the plain SIGTERM path judges it.
// `taken_down` is set when the agent's perches were taken down.
Fate stop_wrapper(const Found& f, const std::string& self, bool& taken_down) {
    const std::uint32_t pid = f.process.pid;
    if (!platform::still_that_process(f.process)) return Fate::Gone;
    if (serves_this_home(pid)) {
        const EndWrapperResult r = take_live_agent_down(self);
        taken_down = true;
        if (std::find(r.survived.begin(), r.survived.end(), pid) != r.survived.end()) {
            return Fate::Survived;
        }
        if (std::find(r.ended.begin(), r.ended.end(), pid) != r.ended.end()) return Fate::Stopped;
    }
    const platform::FoundProcess found{pid, f.process.start_ticks};
    switch (platform::end_found_group(found, psyche_wrapper_match(self))) {
        case platform::EndResult::Ended:
        case platform::EndResult::Killed:
        case platform::EndResult::Gone:
            return Fate::Stopped;
        case platform::EndResult::Survived:
            return Fate::Survived;
        case platform::EndResult::NotOurs:
            break;
    }
    return platform::still_that_process(f.process) ? Fate::Pending : Fate::Gone;
}

// What runs with the psyche wrapper `wrapper` as it is found, for its
// line: its inner poll (a `poll` of the plugin in its process group) and
// its assistant run (a child that leads a process group of its own).
std::string ran_with(const Found& wrapper, const std::vector<Found>& found) {
    const auto pid = static_cast<long long>(wrapper.process.pid);
    const bool poll = std::any_of(found.begin(), found.end(), [&](const Found& f) {
        return f.process.pgrp == pid && f.process.pid != wrapper.process.pid &&
               f.name.command.ends_with(" poll");
    });
    bool run = false;
    platform::for_each_proc_pid([&](pid_t child) {
        const auto stat = platform::read_proc_stat(std::to_string(child));
        run = stat && stat->ppid == pid && stat->pgrp == static_cast<long long>(child);
        return !run;
    });
    if (poll && run) return ", with its inner poll and assistant run";
    if (poll) return ", with its inner poll";
    if (run) return ", with its assistant run";
    return "";
}

std::string fate_text(const Found& f, bool purge) {
    const std::string& command = f.name.command;
    const bool poll = command.ends_with(" poll");
    const bool ring = command.ends_with(" ring") || command.ends_with(" ask");
    switch (f.fate) {
        case Fate::Ended: {
            std::string text = "ended by SIGTERM";
            if (poll) text += ", which took its row out of the registry";
            if (!purge && f.name.perch && poll) {
                text += "; messages to " + *f.name.perch + " now wait in its spool";
            } else if (!purge && f.name.perch && ring) {
                text += "; a reply to " + *f.name.perch + " now waits in its spool";
            }
            return text;
        }
        case Fate::Gone:
            return "had already ended";
        case Fate::WithAgent:
            return "ended once `rook live stop " + f.agent + "` took its perch down";
        case Fate::WithWrapper:
            return "ended with its psyche wrapper (pid " + pid_text(f.wrapper) + ")";
        case Fate::Stopped:
            return "stopped as `rook live stop " + f.name.wrapper_self.value_or("") + "` stops it" +
                   f.ran_with;
        case Fate::Survived:
            return f.survived_how + "; end it with: kill -KILL " + pid_text(f.process.pid);
        case Fate::Elsewhere:
            return "runs the same program from " + f.process.exe_path + "; left running";
        case Fate::Pending:
            break;
    }
    return "";
}

// The line of one process: pid, command, perch, and what became of it.
std::string process_line(const Found& f, bool purge) {
    std::string line = "  pid " + pid_text(f.process.pid) + ", " + f.name.command;
    if (f.name.perch) line += ", perch " + *f.name.perch;
    if (f.fate != Fate::Elsewhere) line += " (" + f.process.exe_path + ")";
    return line + ": " + fate_text(f, purge) + "\n";
}

}  // namespace

ProcessName name_process(const platform::ExeProcess& process) {
    ProcessName name;
    name.command = platform::base_name(process.exe_path);
    // Not assigned from a literal: GCC 12 at -O3 warns falsely (-Wrestrict)
    // on that here.
    if (name.command.empty()) name.command.push_back('?');
    if (process.argv.size() < 2 || !is_command_word(process.argv[1])) return name;
    const std::vector<std::string> args(process.argv.begin() + 1, process.argv.end());
    const std::string& word = args[0];
    name.command += " " + word;
    if (word == "live" && args.size() > 1 && is_command_word(args[1]))
        name.command += " " + args[1];
    if (word == "poll" || word == "ring" || word == "ask") {
        name.perch = listened_perch(args);
    } else if (word == "_psyche-wrapper") {
        name.wrapper_self = valid_id(platform::positional_argument(args, 1));
        if (name.wrapper_self) name.perch = psyche_id_for(*name.wrapper_self);
    } else if (word == "_spine-wrapper") {
        name.perch = valid_id(platform::positional_argument(args, 1));
    } else if (word == "_touch-wrapper") {
        name.perch = valid_id(platform::positional_argument(args, 2));
    } else if (word == "_echo-commune") {
        name.perch = valid_id(platform::positional_argument(args, 3));
    }
    return name;
}

std::chrono::milliseconds end_grace() {
    const char* v = std::getenv("ROOK_TEST_END_GRACE_SECS");
    if (v == nullptr || *v == '\0') return kEndGraceDefault;
    const std::string_view text(v);
    unsigned secs = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
    if (ec != std::errc() || end != text.data() + text.size() || secs > 3600) {
        return kEndGraceDefault;
    }
    return std::chrono::seconds(secs);
}

int handle_plugin_end_processes(const cli::PluginEndProcesses& args) {
    // Every directory is checked before anything is looked for.
    bool refused = false;
    for (const std::string& dir : args.plugin_dir) {
        if (auto why = plugin_dir_refusal(dir)) {
            const std::string line = "plugin-end-processes: " + *why + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            refused = true;
        }
    }
    if (refused) {
        std::fputs("plugin-end-processes: nothing was ended\n", stderr);
        return 2;
    }
    // A process is the plugin's when it was started from a path in the
    // directories; one started from another path that runs the same file
    // (a hard link to it) is named and left running.
    const std::vector<std::string> dirs = resolved_dirs(args.plugin_dir);
    const std::vector<platform::PathIdentity> files = files_under(args.plugin_dir);
    const auto counts = [&](const std::string& path, const platform::PathIdentity& exe) {
        return platform::path_inside_any(path, dirs) ||
               std::find(files.begin(), files.end(), exe) != files.end();
    };
    std::vector<Found> found;
    for (platform::ExeProcess& p : platform::find_processes_by_exe(counts)) {
        ProcessName name = name_process(p);
        Found f;
        if (!platform::path_inside_any(p.exe_path, dirs)) f.fate = Fate::Elsewhere;
        f.process = std::move(p);
        f.name = std::move(name);
        found.push_back(std::move(f));
    }
    if (found.empty()) return 0;
    const auto grace = end_grace();
    const std::string grace_text =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(grace).count()) + " s";

    // Psyche wrappers first, each with its process group (its inner poll
    // and assistant run), so that none of them starts another child from
    // the file about to be deleted.
    std::vector<std::uint32_t> stopped;
    std::vector<std::pair<std::string, std::string>> down;  // (perch, Self) taken down
    for (Found& f : found) {
        if (f.name.wrapper_self) f.ran_with = ran_with(f, found);
    }
    for (Found& f : found) {
        if (!f.name.wrapper_self || f.fate != Fate::Pending) continue;
        const std::string& self = *f.name.wrapper_self;
        bool taken_down = false;
        f.fate = stop_wrapper(f, self, taken_down);
        if (taken_down) {
            down.emplace_back(self, self);
            down.emplace_back(psyche_id_for(self), self);
        }
        if (f.fate == Fate::Stopped) stopped.push_back(f.process.pid);
        if (f.fate == Fate::Survived)
            f.survived_how = "still running after `rook live stop`'s SIGKILL";
    }
    auto gone_fate = [&](Found& f) {
        const auto pgrp = static_cast<std::uint32_t>(f.process.pgrp);
        if (f.process.pgrp > 0 &&
            std::find(stopped.begin(), stopped.end(), pgrp) != stopped.end()) {
            f.fate = Fate::WithWrapper;
            f.wrapper = pgrp;
            return;
        }
        const auto agent = std::find_if(down.begin(), down.end(), [&](const auto& d) {
            return f.name.perch == d.first;
        });
        if (agent != down.end() && f.name.command.ends_with(" poll")) {
            f.fate = Fate::WithAgent;
            f.agent = agent->second;
        } else {
            f.fate = Fate::Gone;
        }
    };
    // Then SIGTERM to every other one, all at once.
    std::vector<Found*> waiting;
    for (Found& f : found) {
        if (f.fate != Fate::Pending) continue;
        switch (platform::terminate_if_still(f.process)) {
            case platform::TermResult::Gone:
                gone_fate(f);
                break;
            case platform::TermResult::Refused:
                f.fate = Fate::Survived;
                f.survived_how = "SIGTERM could not be sent to it";
                break;
            case platform::TermResult::Sent:
                waiting.push_back(&f);
                break;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        bool left = false;
        for (Found* f : waiting) {
            if (f->fate != Fate::Pending) continue;
            if (platform::still_that_process(f->process)) {
                left = true;
            } else {
                f->fate = Fate::Ended;
            }
        }
        if (!left || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (Found* f : waiting) {
        if (f->fate != Fate::Pending) continue;
        f->fate = Fate::Survived;
        f->survived_how = "still running " + grace_text + " after SIGTERM";
    }

    std::string ended;
    std::string elsewhere;
    bool survivor = false;
    for (const Found& f : found) {
        survivor = survivor || f.fate == Fate::Survived;
        (f.fate == Fate::Elsewhere ? elsewhere : ended) += process_line(f, args.purge);
    }
    std::string out;
    if (!ended.empty()) {
        out +=
            "processes of this user running from the plugin's executable, each sent SIGTERM "
            "(a psyche wrapper is stopped as `rook live stop` stops it):\n" +
            ended;
    }
    if (!elsewhere.empty()) {
        out +=
            "processes of this user running a file of the plugin from another path (a hard "
            "link to it), which stays after the uninstall:\n" +
            elsewhere;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (std::fflush(stdout) != 0) return 1;
    return survivor ? 1 : 0;
}

}  // namespace rook
