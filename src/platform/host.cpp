/*
 * Finds the machine's name and the program's path from the environment and the kernel, giving an
 * empty value on failure.
 */
#include "platform/host.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace rook::platform {

std::string machine_name() {
    if (const char* name = std::getenv("COMPUTERNAME"); name != nullptr && *name != '\0') {
        return name;
    }
    // Zero-filled, with the last byte withheld from gethostname, so the name is terminated even if
    // it was cut.
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

std::filesystem::path exe_from_link_target(const std::filesystem::path& target) {
    static constexpr std::string_view kDeleted = " (deleted)";
    const std::string& text = target.native();
    if (!text.ends_with(kDeleted)) return target;
    // A file that really carries that name is taken as it stands.
    std::error_code ec;
    // Only a definite not_found drops the suffix, turning "/opt/app (deleted)" into "/opt/app"; if
    // the look fails otherwise, the target is kept.
    if (std::filesystem::symlink_status(target, ec).type() !=
        std::filesystem::file_type::not_found) {
        return target;
    }
    return text.substr(0, text.size() - kDeleted.size());
}

std::filesystem::path current_exe() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe_from_link_target(exe);
}

}  // namespace rook::platform
