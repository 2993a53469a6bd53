#pragma once
// Reading the small text files of /proc. A process can end while one of its
// files is read, and the read then fails (ESRCH); that must end the read,
// not the program, so these files are read with plain system calls rather
// than file streams (whose buffer throws on a failed read).

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace rook::platform {

// Everything read from the file until its end or the first error; the empty
// text when it cannot be opened.
std::string read_proc_file(const std::string& path);

// The last component of a path as /proc shows it (an executable's path, a
// command line's first word): the text after the last '/'.
std::string base_name(std::string_view path);

// The fields of /proc/<pid>/stat that this program reads.
struct ProcStat {
    char state = 0;       // R, S, D, Z, X, ...
    long long ppid = -1;  // the parent's pid
    long long pgrp = -1;  // the process group
    // When the process started, in clock ticks after boot (field 22); with
    // the pid it names one process for the whole uptime, even when the pid
    // is reused. -1 when the text ends before it.
    long long start_ticks = -1;
};

// How much of the stat text a reader needs: the start time lies 16 fields
// beyond the process group.
enum class StatFields { UpToGroup, WithStart };

// The fields of a /proc/<pid>/stat text ("pid (comm) S ppid pgrp ..."; the
// name may hold blanks and parentheses, so the fields follow the last
// closing parenthesis); nothing when they cannot be read. With UpToGroup
// the start time is not read (it stays -1).
std::optional<ProcStat> parse_proc_stat(std::string_view stat,
                                        StatFields fields = StatFields::WithStart);

// /proc/<pid_text>/stat read and parsed; nothing for a process that is gone.
std::optional<ProcStat> read_proc_stat(const std::string& pid_text);

// The inode of the socket that descriptor `fd` of process `pid` refers to
// (/proc/<pid>/fd/<fd> reads "socket:[<inode>]"); nothing when the process
// or the descriptor cannot be read, or the descriptor is not a socket.
std::optional<std::uint64_t> fd_socket_inode(std::uint64_t pid, int fd);

// Whether process `pid` holds the socket whose inode is `inode` at any of
// its descriptors (a scan of /proc/<pid>/fd); false when the process or its
// descriptors cannot be read.
bool process_holds_socket(std::uint64_t pid, std::uint64_t inode);

// The environment a process started with (/proc/<pid>/environ, its
// "NAME=value" entries each ended by a NUL byte); nothing when it cannot be
// read (another user's process, or one that is gone).
std::optional<std::string> read_process_environ(std::uint64_t pid);
// The value of `name` in such a text; nothing when it is not set there.
std::optional<std::string> environ_value(std::string_view environ, std::string_view name);

// What names one directory or file for as long as it exists: its device
// and inode, whatever path leads to it.
struct PathIdentity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;

    bool operator==(const PathIdentity&) const = default;
};

// The identity of `path` (links followed) as this process sees it; nothing
// when it cannot be examined.
std::optional<PathIdentity> path_identity(const std::string& path);
// The identity of `path` as process `pid` sees it: a relative path from its
// working directory, an absolute one from its root directory (both read
// through /proc/<pid>, so another mount namespace or a chroot is taken
// into account). Nothing when that cannot be examined.
std::optional<PathIdentity> path_identity_seen_by(std::uint64_t pid, const std::string& path);

// When a process started (its stat's start time) as milliseconds of the
// UNIX epoch: the boot time of /proc/stat plus the start ticks. Nothing
// when either cannot be read. Exact to about a second (the boot time is
// whole seconds, rounded down, so it never reads later than the truth while
// the clock is not set forward).
std::optional<std::int64_t> start_ticks_to_epoch_ms(long long start_ticks);

// Calls `visit` with the pid of each process listed in /proc (each entry
// whose name is a number that usable_pid accepts), in listing order, until
// `visit` returns false. False when /proc could not be listed that far.
bool for_each_proc_pid(const std::function<bool(pid_t pid)>& visit);

// The first process visible here (in this PID namespace's /proc) that
// holds the socket whose inode is `inode`, scanning every process whose
// descriptors can be read; nothing when none does (the socket's holder
// runs in another PID namespace, or cannot be read).
std::optional<std::uint64_t> socket_holder(std::uint64_t inode);

}  // namespace rook::platform
