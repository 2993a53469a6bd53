#pragma once
// Reading a whole small file as UTF-8 text, the way the program's own state
// files are read: a missing, unreadable or non-UTF-8 file gives nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rook {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The whole file, or nothing when it cannot be opened or read or is not
// valid UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace rook
