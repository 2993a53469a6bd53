/*
 * Prints warnings to standard error, remembering the keys already used for the life of the
 * process, and words `rook` command lines for messages.
 */
#include "common/base/warn.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace rook {

void warn(std::string_view message) {
    std::string line = "WARNING: ";
    line += message;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void warn_once(std::string_view key, std::string_view message) {
    static std::mutex mu;
    static std::set<std::string, std::less<>> seen;
    {
        std::lock_guard<std::mutex> lock(mu);
        // Inserting and testing in one step under the lock lets just one of several threads print.
        if (!seen.emplace(key).second) return;
    }
    warn(message);
}

std::string rook_command(std::string_view args) {
    const char* session = std::getenv("ROOK_SESSION_ID");
    std::string line = session != nullptr && *session != '\0' ? "$ROOK " : "rook ";
    line += args;
    return line;
}

}  // namespace rook
