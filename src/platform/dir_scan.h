#pragma once
// A directory read through one open descriptor: its entries in listing
// order, and files inside each entry examined relative to the directory, so
// that a scan of many entries builds no path for each.

#include <dirent.h>

#include <filesystem>
#include <system_error>
#include <optional>
#include <string>
#include <string_view>

namespace rook::platform {

class DirScan {
  public:
    // Opens `dir` (symbolic links followed); `ok()` says whether it could.
    explicit DirScan(const std::filesystem::path& dir);
    ~DirScan();
    DirScan(const DirScan&) = delete;
    DirScan& operator=(const DirScan&) = delete;

    bool ok() const { return dir_ != nullptr && !failed_; }
    // Why the directory could not be opened or listed; none while ok().
    std::error_code error() const { return error_; }

    // The next entry's name ("." and ".." passed over); nothing at the end
    // of the listing or when reading it failed (then `ok()` turns false).
    std::optional<std::string_view> next();
    // Whether the entry `next` gave is surely not a directory nor a link to
    // one, as the listing tells without asking the file system again.
    bool surely_not_directory() const { return not_directory_; }
    // Whether the listing tells that entry is a directory itself (not a
    // link to one).
    bool surely_directory() const { return directory_; }

    // The open directory, and "entry/file" relative to it (valid until the
    // next call of `relative`); nothing when the name does not fit.
    int fd() const;
    const char* relative(std::string_view entry, std::string_view file) const;

    // Whether something (a link too, even a dangling one) is at `file` in
    // the entry `entry`.
    bool exists_no_follow(std::string_view entry, std::string_view file) const;
    // Whether `file` in the entry `entry` exists, links followed (a dangling
    // link is nothing).
    bool exists(std::string_view entry, std::string_view file) const;

  private:
    // "entry/file" in `buffer_`; false when it does not fit.
    bool compose(std::string_view entry, std::string_view file) const;

    DIR* dir_ = nullptr;
    mutable char buffer_[4096];
    bool failed_ = false;
    std::error_code error_;
    bool not_directory_ = false;
    bool directory_ = false;
};

}  // namespace rook::platform
