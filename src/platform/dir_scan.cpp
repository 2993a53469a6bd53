/*
 * Walks a directory through one open stream and examines files below its entries with calls
 * relative to that descriptor. `next` moves the listing on and records what the entry's type
 * tells, so the two type questions concern the entry it gave last. Path queries share one buffer,
 * so each overwrites the text that `relative` returned before.
 */
#include "platform/dir_scan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace rook::platform {

DirScan::DirScan(const std::filesystem::path& dir) : dir_(::opendir(dir.c_str())) {
    if (dir_ == nullptr) error_ = std::error_code(errno, std::generic_category());
}

DirScan::~DirScan() {
    if (dir_ != nullptr) ::closedir(dir_);
}

std::optional<std::string_view> DirScan::next() {
    if (!ok()) return std::nullopt;
    for (;;) {
        // readdir returns null both at the end and on failure; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir_);
        if (entry == nullptr) {
            if (errno != 0) {
                failed_ = true;
                error_ = std::error_code(errno, std::generic_category());
            }
            return std::nullopt;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        directory_ = entry->d_type == DT_DIR;
        // Links and unknown types leave both flags false: the listing cannot settle what they are.
        not_directory_ = entry->d_type != DT_DIR && entry->d_type != DT_LNK &&
                         entry->d_type != DT_UNKNOWN;
        return std::string_view(name);
    }
}

bool DirScan::compose(std::string_view entry, std::string_view file) const {
    // The 2 is for the slash and the closing NUL, so the names may take 4094 bytes together.
    if (entry.size() + file.size() + 2 > sizeof buffer_) return false;
    std::memcpy(buffer_, entry.data(), entry.size());
    buffer_[entry.size()] = '/';
    std::memcpy(buffer_ + entry.size() + 1, file.data(), file.size());
    buffer_[entry.size() + 1 + file.size()] = '\0';
    return true;
}

int DirScan::fd() const {
    return dir_ == nullptr ? -1 : ::dirfd(dir_);
}

const char* DirScan::relative(std::string_view entry, std::string_view file) const {
    return compose(entry, file) ? buffer_ : nullptr;
}

bool DirScan::exists_no_follow(std::string_view entry, std::string_view file) const {
    struct stat st {};
    return dir_ != nullptr && compose(entry, file) &&
           ::fstatat(::dirfd(dir_), buffer_, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool DirScan::exists(std::string_view entry, std::string_view file) const {
    struct stat st {};
    return dir_ != nullptr && compose(entry, file) &&
           ::fstatat(::dirfd(dir_), buffer_, &st, 0) == 0;
}

}  // namespace rook::platform
