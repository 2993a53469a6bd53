#pragma once
// Reading the process tree from /proc: a process's parent, its executable
// name and the base name of its first argument, and the walk up the tree to
// the assistant host's process.

#include <cstdint>
#include <optional>
#include <string>

namespace rook::platform {

struct ProcEntry {
    std::uint32_t pid = 0;
    std::uint32_t ppid = 0;
    std::string comm;        // /proc/<pid>/comm (the kernel's short name)
    std::string exe_base;    // base name of /proc/<pid>/exe, when readable
    std::string argv0_base;  // base name of the first argument, when readable
};

// The entry of one process; nothing when its /proc entry cannot be read.
std::optional<ProcEntry> read_proc_entry(std::uint32_t pid);

// Whether the entry's executable name, its exe base name or its first
// argument's base name, lower-cased, begins with `prefix` (lower case).
bool entry_name_starts_with(const ProcEntry& entry, const std::string& prefix);

// Walks at most `max_steps` ancestors up from `start`: the first ancestor
// whose name begins with "claude", else the direct parent of `start`;
// nothing when `start` cannot be read or has no parent.
std::optional<std::uint32_t> find_host_ancestor(std::uint32_t start, int max_steps = 10);

// Whether `ancestor` is found among the at most `max_steps` ancestors of
// `pid` (its parent, the parent's parent, ...); false when `pid` cannot be
// read.
bool is_ancestor(std::uint32_t ancestor, std::uint32_t pid, int max_steps = 32);

// Whether the process's name begins with "claude", as find_host_ancestor
// tests its ancestors: an assistant host's process.
bool is_host_process(std::uint32_t pid);

// The current process's id.
std::uint32_t current_pid();

}  // namespace rook::platform
