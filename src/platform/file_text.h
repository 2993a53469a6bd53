#pragma once
// Reading a whole small file as UTF-8 text, the way the program's own state
// files are read: a missing, unreadable or non-UTF-8 file gives nothing.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rook {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Far above any record the program keeps; a larger file is not read.
inline constexpr std::size_t kMaxTextFileBytes = std::size_t{16} << 20;

// The whole file, or nothing when it is not a regular file (a FIFO, a
// device, a directory: never opened so as to wait, never read), is larger
// than kMaxTextFileBytes, cannot be opened or read, or is not valid UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);
// The same for `relative` under the open directory `dir_fd`.
std::optional<std::string> read_utf8_file_at(int dir_fd, const char* relative);

}  // namespace rook
