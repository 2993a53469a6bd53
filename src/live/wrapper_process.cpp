#include "live/wrapper_process.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/base/json_text.h"
#include "common/home/atomic_write.h"
#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/process/process.h"
#include "platform/file_text.h"
#include "platform/process_tree.h"

namespace rook {

namespace fs = std::filesystem;

std::optional<std::uint64_t> read_psyche_wrapper_pid(std::string_view self_id) {
    std::error_code ec;
    const fs::path file = psyche_wrapper_pid_file(self_id);
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    auto text = read_utf8_file(file);
    if (!text) return std::nullopt;
    std::string t = *text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
    if (t.empty() || t.size() > 10) return std::nullopt;
    std::uint64_t pid = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return pid;
}

namespace {

// The wrapper the pid file names: the process at its pid, found by its
// command line (`_psyche-wrapper <self_id>`, whatever the program's file
// name) and started no later than the pid file was written (a pid reused
// since names a process that started after it). Nothing when the file
// names no such process.
std::optional<platform::FoundProcess> wrapper_of_pid_file(std::string_view self_id,
                                                          const platform::ArgsMatch& match) {
    const auto pid = read_psyche_wrapper_pid(self_id);
    if (!pid) return std::nullopt;
    const auto written = record_written_at(psyche_wrapper_pid_file(self_id));
    if (!written) return std::nullopt;
    const auto found = platform::process_with_args(*pid, match);
    // Asked after the command line, of the same pid: a process that took
    // the pid in between started later still, and fails here.
    if (!found || !recorded_process_runs(found->pid, written)) return std::nullopt;
    return found;
}

// The running wrappers of `self_id` (see find_psyche_wrappers), each with
// its start time.
std::vector<platform::FoundProcess> find_wrapper_processes(std::string_view self_id) {
    const auto match = psyche_wrapper_match(self_id);
    if (auto hinted = wrapper_of_pid_file(self_id, match)) return {*hinted};
    std::vector<platform::FoundProcess> candidates;
    for (const platform::FoundProcess& p : platform::find_processes_with_args(match)) {
        if (serves_this_home(p.pid)) candidates.push_back(p);
    }
    // A wrapper's own forked child shows the same command line until it
    // runs another program: only the one whose parent is no candidate counts.
    std::vector<platform::FoundProcess> found;
    for (const platform::FoundProcess& p : candidates) {
        auto entry = platform::read_proc_entry(p.pid);
        if (entry && std::any_of(candidates.begin(), candidates.end(),
                                 [&](const auto& c) { return c.pid == entry->ppid; })) {
            continue;
        }
        found.push_back(p);
    }
    return found;
}

}  // namespace

std::vector<std::uint64_t> find_psyche_wrappers(std::string_view self_id) {
    std::vector<std::uint64_t> pids;
    for (const platform::FoundProcess& p : find_wrapper_processes(self_id)) pids.push_back(p.pid);
    return pids;
}

bool psyche_wrapper_running(std::string_view self_id) {
    return !find_psyche_wrappers(self_id).empty();
}

fs::path run_group_path(std::string_view psyche_id) {
    return perch_dir(psyche_id) / "run-group.json";
}

void record_run_group(std::string_view psyche_id, const platform::RecordedGroup& group) {
    const nlohmann::json doc = {{"pgid", group.pgid},
                                {"leader_start_ticks", group.leader_start_ticks}};
    (void)atomic_write_string(run_group_path(psyche_id), doc.dump() + "\n");
}

void clear_run_group(std::string_view psyche_id) {
    std::error_code ec;
    fs::remove(run_group_path(psyche_id), ec);
}

std::optional<platform::RecordedGroup> read_run_group(std::string_view psyche_id) {
    const auto text = read_utf8_file(run_group_path(psyche_id));
    if (!text) return std::nullopt;
    const nlohmann::json doc = parse_json_text(*text);
    if (!doc.is_object()) return std::nullopt;
    auto number = [&](const char* key) -> std::optional<long long> {
        auto it = doc.find(key);
        if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<long long>();
    };
    const auto pgid = number("pgid");
    const auto ticks = number("leader_start_ticks");
    if (!pgid || !ticks) return std::nullopt;
    return platform::RecordedGroup{*pgid, *ticks};
}

std::optional<long long> end_left_run(std::string_view self_id) {
    const std::string psyche = psyche_id_for(self_id);
    std::error_code ec;
    if (!fs::exists(run_group_path(psyche), ec)) return std::nullopt;
    const auto group = read_run_group(psyche);
    if (!group) {
        clear_run_group(psyche);  // unreadable: it names nothing that may be signalled
        return std::nullopt;
    }
    const platform::EndResult result = platform::end_recorded_group(*group);
    if (result == platform::EndResult::Survived) return group->pgid;
    clear_run_group(psyche);
    if (result == platform::EndResult::NotOurs || result == platform::EndResult::Gone) {
        return std::nullopt;
    }
    return group->pgid;
}

void print_left_run_ended(std::string_view self_id, long long pgid) {
    std::fprintf(stderr,
                 "the assistant run left by a killed psyche wrapper of %s (process group %lld) "
                 "was ended\n",
                 std::string(self_id).c_str(), pgid);
}

EndWrapperResult end_psyche_wrapper(std::string_view self_id) {
    EndWrapperResult result;
    const auto match = psyche_wrapper_match(self_id);
    for (const platform::FoundProcess& wrapper : find_wrapper_processes(self_id)) {
        switch (platform::end_found_group(wrapper, match)) {
            case platform::EndResult::Ended:
            case platform::EndResult::Killed:
            case platform::EndResult::Gone:
                result.ended.push_back(wrapper.pid);
                break;
            case platform::EndResult::Survived:
                result.survived.push_back(wrapper.pid);
                break;
            case platform::EndResult::NotOurs:
                break;
        }
    }
    result.left_run = end_left_run(self_id);
    std::error_code ec;
    fs::remove(psyche_wrapper_pid_file(self_id), ec);
    return result;
}

}  // namespace rook
