#include "common/process/process.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "common/records/types.h"
#include "platform/pid.h"
#include "platform/proc_file.h"
#include "platform/process_tree.h"
#include "platform/user_dirs.h"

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

bool recorded_process_runs(std::uint32_t pid, std::optional<std::int64_t> record_written_ms) {
    // File times and the boot time are coarse, and a writer may record its
    // own pid just before it writes.
    constexpr std::int64_t kStartSlackMs = 2000;
    if (record_written_ms) *record_written_ms += kStartSlackMs;
    return platform::pid_alive_started_by(pid, record_written_ms);
}

namespace {

// The rookery of the home tree that these variables name, as text.
std::optional<std::string> rookery_text(const platform::HomeVariables& vars) {
    auto home = platform::home_tree_text(vars);
    if (!home) return std::nullopt;
    if (!home->empty() && home->back() != '/') *home += '/';
    *home += "rookery";
    return home;
}

// The identity of our own rookery: the home tree's path worked out by the
// same rule as for any other process. Remembered for the path it was found
// at (the environment is read on every call, as the home tree's paths are).
// Several threads of one process may send at once.
std::optional<platform::PathIdentity> own_rookery_identity() {
    static std::mutex guard;
    static std::string known_path;
    static std::optional<platform::PathIdentity> known;
    auto path = rookery_text(platform::own_home_variables());
    if (!path) return std::nullopt;
    const std::lock_guard lock(guard);
    if (known && *path == known_path) return known;
    auto identity = platform::path_identity(*path);
    if (identity) {
        known_path = std::move(*path);
        known = identity;
    }
    return identity;
}

}  // namespace

bool serves_this_home(std::uint64_t pid) {
    // Paths as text, never split into components: this runs on every send
    // to a listener.
    const auto environ = platform::read_process_environ(pid);
    if (!environ) return false;
    const auto theirs = rookery_text(platform::home_variables_in(*environ));
    if (!theirs) return false;
    const auto ours = own_rookery_identity();
    return ours && platform::path_identity_seen_by(pid, *theirs) == ours;
}

platform::ArgsMatch psyche_wrapper_match(std::string_view self_id) {
    return platform::command_with_first_positional("_psyche-wrapper", std::string(self_id), {});
}

bool is_psyche_wrapper_of(std::uint64_t pid, std::string_view self_id) {
    return platform::process_with_args(pid, psyche_wrapper_match(self_id)).has_value() &&
           serves_this_home(pid);
}

bool terminate_process(std::uint32_t pid) {
    return platform::signal_pid(pid, SIGKILL);
}

}  // namespace rook
