#pragma once
// Where an agent's stored context lives in the tracked store, how much of
// it the program reads and writes, and the lock that orders the writers of
// its live_context.md: the amendment's read-modify-write and each
// pending-section fold hold an exclusive lock on the agent's directory, so
// neither loses the other's text and no note is folded in twice.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rook {

inline constexpr std::string_view kContextFileName = "live_context.md";
inline constexpr std::string_view kMemformatFileName = "memformat.xml";

// How long a writer waits for another writer of the same context file.
inline constexpr std::chrono::milliseconds kContextLockWait{15000};

// The most a stored context file may hold, far above what an agent keeps:
// readers take a file whole up to this size, and a write that would make
// live_context.md larger is refused.
inline constexpr std::size_t kMaxContextFileBytes = std::size_t{16} << 20;

// <tracked root>/agents/<id>/live_context.md and memformat.xml; nothing is
// created but the tracked root.
std::filesystem::path context_file_path(std::string_view agent_id);
std::filesystem::path memformat_file_path(std::string_view agent_id);

// A stored context file as text: its bytes, every ill-formed UTF-8 sequence
// replaced by U+FFFD, so that one bad byte never hides the rest. A file over
// kMaxContextFileBytes gives its first kMaxContextFileBytes bytes, with a
// warning on standard error. Nothing when it is missing, not a regular file
// or cannot be read.
std::optional<std::string> read_stored_text(const std::filesystem::path& path);

// Why a write that would make a context file `new_size` bytes long is
// refused: "would grow to <n> bytes, over the 16 MiB a context file may hold".
std::string context_too_large_text(std::size_t new_size);

}  // namespace rook
