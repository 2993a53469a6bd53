#pragma once
// A private scratch directory (mode 0700) made under a given parent, removed
// with everything in it when the object goes away.

#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace rook::platform {

class TempDir {
  public:
    // A new directory named `prefix` followed by six random characters.
    static Result<TempDir> create(const std::filesystem::path& parent, std::string_view prefix);
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&&) = delete;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }

  private:
    explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace rook::platform
