#pragma once
// A directory read through one open descriptor: its entries in listing
// order, and files inside each entry examined relative to the directory, so
// that a scan of many entries builds no path for each.

#include <dirent.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_stamp.h"

namespace rook::platform {

class DirScan {
  public:
    // Opens `dir` (symbolic links followed); `ok()` says whether it could.
    explicit DirScan(const std::filesystem::path& dir);
    ~DirScan();
    DirScan(const DirScan&) = delete;
    DirScan& operator=(const DirScan&) = delete;

    bool ok() const { return dir_ != nullptr && !failed_; }

    // The next entry's name ("." and ".." passed over); nothing at the end
    // of the listing or when reading it failed (then `ok()` turns false).
    std::optional<std::string_view> next();
    // Whether the entry `next` gave is surely not a directory nor a link to
    // one, as the listing tells without asking the file system again.
    bool surely_not_directory() const { return not_directory_; }

    // The stamp of `relative` (links followed), or nothing when it cannot be
    // examined.
    std::optional<FileStamp> stamp(const std::string& relative) const;
    // Whether something (a link too, even a dangling one) is at `relative`.
    bool exists_no_follow(const std::string& relative) const;

  private:
    DIR* dir_ = nullptr;
    bool failed_ = false;
    bool not_directory_ = false;
};

}  // namespace rook::platform
