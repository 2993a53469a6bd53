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

std::vector<std::uint64_t> find_psyche_wrappers(std::string_view self_id) {
    const auto match = psyche_wrapper_match(self_id);
    if (auto hint = read_psyche_wrapper_pid(self_id);
        hint && platform::runs_this_program(*hint, match)) {
        return {*hint};
    }
    std::vector<std::uint32_t> candidates;
    for (std::uint32_t pid : platform::find_this_program(match)) {
        if (serves_this_home(pid)) candidates.push_back(pid);
    }
    // A wrapper's own forked child shows the same command line until it
    // runs another program: only the one whose parent is no candidate counts.
    std::vector<std::uint64_t> found;
    for (std::uint32_t pid : candidates) {
        auto entry = platform::read_proc_entry(pid);
        if (entry && std::find(candidates.begin(), candidates.end(), entry->ppid) !=
                         candidates.end()) {
            continue;
        }
        found.push_back(pid);
    }
    return found;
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
    for (std::uint64_t pid : find_psyche_wrappers(self_id)) {
        switch (platform::end_this_program_group(pid, match)) {
            case platform::EndResult::Ended:
            case platform::EndResult::Killed:
            case platform::EndResult::Gone:
                result.ended.push_back(pid);
                break;
            case platform::EndResult::Survived:
                result.survived.push_back(pid);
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
