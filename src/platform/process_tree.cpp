/*
 * Reads processes out of /proc and climbs the tree by parent id. A process's parent comes from its
 * stat file and its names from comm, the exe link and cmdline. The host search takes the next
 * step's parent from the same entry whose names it tested, while the plain ancestor test reads
 * stat alone. Nothing is kept between calls, so an answer describes the moment of reading, and a
 * process may have ended since. Both walks are bounded by a step limit and by a set of ids already
 * seen.
 */
#include "platform/process_tree.h"

#include <unistd.h>

#include <filesystem>
#include <set>
#include <system_error>

#include "platform/host.h"
#include "platform/pid.h"
#include "platform/proc_file.h"

namespace rook::platform {

namespace {

// The parent id from /proc/<pid>/stat.
std::optional<std::uint32_t> parent_from_stat(const std::string& stat) {
    const auto fields = parse_proc_stat(stat, StatFields::UpToGroup);
    // A negative parent id is refused, since the cast would turn it into a large unsigned pid. A
    // parent id of 0 passes, and the walks below stop on it.
    if (!fields || fields->ppid < 0) return std::nullopt;
    return static_cast<std::uint32_t>(fields->ppid);
}

// The parent id of the process whose /proc directory is `dir`.
std::optional<std::uint32_t> parent_in(const std::string& dir) {
    return parent_from_stat(read_proc_file(dir + "/stat"));
}

std::string proc_dir(std::uint32_t pid) {
    return "/proc/" + std::to_string(pid);
}

// Only `name` is folded, and only its ASCII letters, so a prefix holding a capital letter can
// never match: "Claude" matches "claude", but not the reverse.
bool starts_with_folded(const std::string& name, const std::string& prefix) {
    if (name.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::uint32_t current_pid() {
    return static_cast<std::uint32_t>(::getpid());
}

std::optional<ProcEntry> read_proc_entry(std::uint32_t pid) {
    if (!usable_pid(pid)) return std::nullopt;
    const std::string dir = proc_dir(pid);
    // The parent id alone decides whether there is an entry; the three names are filled in
    // afterwards without making the call fail.
    auto ppid = parent_in(dir);
    if (!ppid) return std::nullopt;
    ProcEntry e;
    e.pid = pid;
    e.ppid = *ppid;
    e.comm = read_proc_file(dir + "/comm");
    while (!e.comm.empty() && e.comm.back() == '\n') e.comm.pop_back();
    // The link read in one call (a link's own size reads 0 under /proc).
    char target[4096];
    const ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target);
    // A link that fills the whole buffer may have been cut short, so it counts as unreadable and
    // exe_base stays empty.
    if (n > 0 && static_cast<std::size_t>(n) < sizeof target) {
        const std::filesystem::path exe(std::string(target, static_cast<std::size_t>(n)));
        e.exe_base = base_name(exe_from_link_target(exe).native());
    }
    std::string cmdline = read_proc_file(dir + "/cmdline");
    // The arguments in cmdline are separated by NUL bytes, so c_str() ends at the first one and
    // only the first argument is used.
    e.argv0_base = base_name(std::string_view(cmdline.c_str()));
    return e;
}

bool entry_name_starts_with(const ProcEntry& entry, const std::string& prefix) {
    return starts_with_folded(entry.comm, prefix) || starts_with_folded(entry.exe_base, prefix) ||
           starts_with_folded(entry.argv0_base, prefix);
}

bool is_ancestor(std::uint32_t ancestor, std::uint32_t pid, int max_steps) {
    if (ancestor == 0 || !usable_pid(pid)) return false;
    std::set<std::uint32_t> visited;
    std::uint32_t parent = parent_in(proc_dir(pid)).value_or(0);
    for (int step = 1; step <= max_steps && parent != 0; ++step) {
        if (parent == ancestor) return true;
        // An id met twice would mean a loop, which can appear when a pid is reused while the walk
        // is under way.
        if (!visited.insert(parent).second || !usable_pid(parent)) break;
        parent = parent_in(proc_dir(parent)).value_or(0);
    }
    return false;
}

bool is_host_process(std::uint32_t pid) {
    const auto entry = read_proc_entry(pid);
    return entry && entry_name_starts_with(*entry, "claude");
}

std::optional<std::uint32_t> find_host_ancestor(std::uint32_t start, int max_steps) {
    std::optional<std::uint32_t> fallback;
    std::set<std::uint32_t> visited;
    std::uint32_t current = start;
    // The start's own names are never tested: only its parent is read. The
    // entry of each ancestor is read once, for the name test, and gives the
    // next step's parent. 0 stands for no parent, or none that could be read.
    std::uint32_t parent = usable_pid(start) ? parent_in(proc_dir(start)).value_or(0) : 0;
    for (int step = 1; step <= max_steps; ++step) {
        if (!visited.insert(current).second) break;
        if (parent == 0) break;
        // The direct parent is kept even if its own entry turns out to be unreadable, so a walk
        // that finds no host still has an answer.
        if (step == 1) fallback = parent;
        const std::optional<ProcEntry> parent_entry = read_proc_entry(parent);
        if (parent_entry && entry_name_starts_with(*parent_entry, "claude")) return parent;
        current = parent;
        parent = parent_entry ? parent_entry->ppid : 0;
    }
    return fallback;
}

}  // namespace rook::platform
