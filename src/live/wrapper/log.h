#pragma once
// The wrapper log: a text file written only by appending, opened and closed
// for every write, mode 0600 (it holds message text). It stays bounded: a
// block body keeps only its first and last kLogBodyEdgeBytes, and a log that
// would grow past kLogRotateBytes is renamed to "<log>.1" (replacing the one
// before) and started afresh. A line is
// "[HH:MM:SS] message"; a block is a header line followed by one ">>>  "
// line per body line, or ">>>  (empty)" for a blank body. Failures to open
// or write are ignored: logging never stops the wrapper.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace rook::wrapper {

inline constexpr std::size_t kLogBodyEdgeBytes = 16 * 1024;
inline constexpr std::uint64_t kLogRotateBytes = 8ull * 1024 * 1024;

// The body as logged: whole up to twice kLogBodyEdgeBytes, else its first
// and last kLogBodyEdgeBytes (never splitting a UTF-8 sequence) around a line
// saying how many bytes were left out.
std::string bounded_body(std::string_view body);

// "[" time "] " message "\n".
std::string format_log_line(std::string_view time_text, std::string_view message);
// The ">>>  " lines of a block body: lines split at "\n" (a "\r" before it
// dropped, a last line without "\n" kept), or ">>>  (empty)\n" when the body
// holds nothing but white space.
std::string format_block_body(std::string_view body);

// Appends a line stamped with the local "%H:%M:%S".
void wrapper_log_line(const std::filesystem::path& log_path, std::string_view message);
// Appends the header as a log line, then the body's block lines.
void log_block(const std::filesystem::path& log_path, std::string_view header,
               std::string_view body);

}  // namespace rook::wrapper
