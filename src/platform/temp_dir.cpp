/*
 * Ties a uniquely named directory to one owning object, where an empty path means there is nothing
 * to remove.
 */
#include "platform/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace rook::platform {

Result<TempDir> TempDir::create(const std::filesystem::path& parent, std::string_view prefix) {
    std::string name = (parent / std::string(prefix)).string() + "XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated copy.
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
        return err("cannot make a directory in " + parent.string() + ": " + std::strerror(errno));
    }
    return TempDir(std::filesystem::path(buf.data()));
}

// A moved-from path has no promised value, so it is emptied explicitly.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);  // removes links inside, never their targets
}

}  // namespace rook::platform
