#include "platform/dir_scan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace rook::platform {

DirScan::DirScan(const std::filesystem::path& dir) : dir_(::opendir(dir.c_str())) {}

DirScan::~DirScan() {
    if (dir_ != nullptr) ::closedir(dir_);
}

std::optional<std::string_view> DirScan::next() {
    if (!ok()) return std::nullopt;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir_);
        if (entry == nullptr) {
            if (errno != 0) failed_ = true;
            return std::nullopt;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        not_directory_ = entry->d_type != DT_DIR && entry->d_type != DT_LNK &&
                         entry->d_type != DT_UNKNOWN;
        return std::string_view(name);
    }
}

std::optional<FileStamp> DirScan::stamp(const std::string& relative) const {
    if (dir_ == nullptr) return std::nullopt;
    return file_stamp_at(::dirfd(dir_), relative.c_str());
}

bool DirScan::exists_no_follow(const std::string& relative) const {
    struct stat st {};
    return dir_ != nullptr &&
           ::fstatat(::dirfd(dir_), relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace rook::platform
