#pragma once
// Home trees for the benchmarks, built directly on disk.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace rook::bench {

// A ready perch in `rookery` with the given session id and owner pid.
void make_perch(const std::filesystem::path& rookery, const std::string& id,
                const std::string& session_id, std::uint32_t parent_pid);

// Twenty ready perches p01..p20 (session ids sess-01..sess-20, owners that
// are no running process). p07 has a spool whose messages were all
// delivered, as after a drain: the state of an idle session's perch.
void prepare_hook_home(const std::filesystem::path& home);

// Adds `count` waiting messages to the perch's spool in one transaction.
void fill_spool(const std::filesystem::path& rookery, const std::string& id, std::size_t count);

}  // namespace rook::bench
