#pragma once
// The room left on the file system that holds a path.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace rook::platform {

// Tests set this to a whole number of bytes to stand for the free space of
// every file system (a full disk without filling one).
inline constexpr std::string_view FREE_BYTES_TEST_ENV = "ROOK_TEST_FREE_BYTES";

// The bytes an unprivileged writer may still use on the file system that
// holds `path` (statvfs: free blocks for unprivileged users times their
// size), or FREE_BYTES_TEST_ENV when it is set to a whole number. Nothing
// when it cannot be told.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path);

}  // namespace rook::platform
