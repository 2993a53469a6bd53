#include "live/wrapper_process.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/home/paths.h"
#include "common/process/process.h"
#include "platform/file_text.h"
#include "platform/process_tree.h"

namespace rook {

namespace fs = std::filesystem;

platform::ArgsMatch psyche_wrapper_match(std::string_view self_id) {
    return platform::command_with_first_positional("_psyche-wrapper", std::string(self_id), {});
}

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
    std::error_code ec;
    fs::remove(psyche_wrapper_pid_file(self_id), ec);
    return result;
}

}  // namespace rook
