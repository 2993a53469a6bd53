/*
 * Builds one line, flushes earlier standard output ahead of it and exits.
 */
#include "common/base/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace rook {

void stop_command(std::string_view message, std::string_view detail) {
    std::string line(message);
    if (!detail.empty()) {
        line += ": ";
        line += detail;
    }
    line += '\n';
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // Static destructors run; those of the callers' locals do not.
    std::exit(1);
}

}  // namespace rook
