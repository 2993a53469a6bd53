#pragma once
// Where an agent's stored context lives in the tracked store, and the lock
// that orders the writers of its live_context.md: the amendment's
// read-modify-write and each pending-section append hold an exclusive lock
// on the agent's directory, so neither loses the other's text.

#include <chrono>
#include <filesystem>
#include <string_view>

namespace rook {

inline constexpr std::string_view kContextFileName = "live_context.md";
inline constexpr std::string_view kMemformatFileName = "memformat.xml";

// How long a writer waits for another writer of the same context file.
inline constexpr std::chrono::milliseconds kContextLockWait{15000};

// <tracked root>/agents/<id>/live_context.md and memformat.xml; nothing is
// created but the tracked root.
std::filesystem::path context_file_path(std::string_view agent_id);
std::filesystem::path memformat_file_path(std::string_view agent_id);

}  // namespace rook
