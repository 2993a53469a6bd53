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
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

std::filesystem::path current_exe() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe;
}

}  // namespace rook::platform
