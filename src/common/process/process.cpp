#include "common/process/process.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "common/records/types.h"
#include "platform/pid.h"
#include "platform/proc_file.h"
#include "platform/process_tree.h"

namespace rook {

namespace {

std::optional<InfoJson> read_dir_info(const std::filesystem::path& perch_dir) {
    std::ifstream in(perch_dir / "info.json", std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    auto info = InfoJson::from_json(text);
    if (!info) return std::nullopt;
    return std::move(info.value());
}

}  // namespace

std::optional<std::uint32_t> get_parent_pid() {
    return platform::find_host_ancestor(platform::current_pid(), 10);
}

std::optional<std::uint32_t> get_pid_from_info(const std::filesystem::path& perch_dir) {
    auto info = read_dir_info(perch_dir);
    if (!info) return std::nullopt;
    return info->pid.number();
}

std::optional<std::uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch_dir) {
    auto info = read_dir_info(perch_dir);
    if (!info) return std::nullopt;
    return info->parent_pid;
}

bool is_process_alive(std::uint32_t pid) {
    return platform::pid_alive(pid);
}

bool serves_this_home(std::uint64_t pid) {
    const char* ours = std::getenv("TYX_HOME");
    bool readable = false;
    auto theirs = platform::read_process_env(pid, "TYX_HOME", readable);
    if (!readable) return false;
    if (ours == nullptr || *ours == '\0') return !theirs || theirs->empty();
    return theirs && *theirs == ours;
}

platform::ArgsMatch psyche_wrapper_match(std::string_view self_id) {
    return platform::command_with_first_positional("_psyche-wrapper", std::string(self_id), {});
}

bool is_psyche_wrapper_of(std::uint64_t pid, std::string_view self_id) {
    return platform::runs_this_program(pid, psyche_wrapper_match(self_id)) && serves_this_home(pid);
}

bool terminate_process(std::uint32_t pid) {
    return platform::signal_pid(pid, SIGKILL);
}

}  // namespace rook
