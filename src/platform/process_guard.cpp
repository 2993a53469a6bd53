#include "platform/process_guard.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <set>
#include <thread>
#include <utility>

#include "platform/host.h"
#include "platform/pid.h"
#include "platform/proc_file.h"
#include "platform/process_tree.h"

namespace rook::platform {

namespace fs = std::filesystem;

namespace {

// The real user id of a process from /proc/<pid>/status; nothing when
// unreadable.
std::optional<uid_t> process_real_uid(pid_t pid) {
    // Read without a string stream: the first stream of a run sets up the
    // standard locale, several times the cost of this whole check.
    const std::string status = read_proc_file("/proc/" + std::to_string(pid) + "/status");
    std::string_view rest(status);
    const auto line = rest.starts_with("Uid:") ? 0 : rest.find("\nUid:");
    if (line == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(line + (line == 0 ? 4 : 5));
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    unsigned long long real = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), real);
    if (ec != std::errc() || end == rest.data() || real > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uid_t>(real);
}

// What every check compares against, computed once per caller.
struct Self {
    std::string program;                 // this program's file name
    uid_t uid = 0;                       // this user
    std::set<std::uint32_t> protected_;  // this process and its ancestors

    // `protect` false leaves the ancestors out (and so accepts them): for a
    // caller that only talks to the process and never signals it.
    explicit Self(bool protect = true)
        : program(current_exe().filename().string()), uid(::getuid()) {
        if (!protect) return;
        std::uint32_t pid = current_pid();
        for (int step = 0; step < 256 && pid > 0; ++step) {
            if (!protected_.insert(pid).second) break;
            auto entry = read_proc_entry(pid);
            if (!entry) break;
            pid = entry->ppid;
        }
    }

    bool accepts(std::uint64_t pid, const ArgsMatch& match) const {
        return passes(pid, match, Naming::ThisProgram);
    }

    // Alive, this user's, not protected and its arguments matching,
    // whatever its program is called.
    bool accepts_args(std::uint64_t pid, const ArgsMatch& match) const {
        return passes(pid, match, Naming::Any);
    }

    // accepts_args, and it is still the process found (same start time).
    bool still_found(const FoundProcess& found, const ArgsMatch& match) const {
        const auto stat = read_proc_stat(std::to_string(found.pid));
        return stat && stat->start_ticks == found.start_ticks && accepts_args(found.pid, match);
    }

  private:
    enum class Naming { ThisProgram, Any };

    bool passes(std::uint64_t pid, const ArgsMatch& match, Naming naming) const {
        auto p = usable_pid(pid);
        if (!p || (naming == Naming::ThisProgram && program.empty())) return false;
        if (protected_.count(static_cast<std::uint32_t>(*p)) != 0) return false;
        if (!pid_alive(pid)) return false;
        if (process_real_uid(*p) != uid) return false;
        auto argv = process_argv(pid);
        if (!argv) return false;
        if (naming == Naming::ThisProgram) {
            bool named = base_name((*argv)[0]) == program;
            if (!named) {
                auto entry = read_proc_entry(static_cast<std::uint32_t>(*p));
                named = entry && entry->exe_base == program;
            }
            if (!named) return false;
        }
        std::vector<std::string> args(argv->begin() + 1, argv->end());
        return match(args);
    }
};

// A pid file descriptor (pidfd_open): it keeps naming the same process even
// when the pid is reused, so a check made through it cannot be outdated by
// the time the signal is sent. Closed on destruction.
class PidFd {
  public:
    explicit PidFd(pid_t pid) {
#ifdef SYS_pidfd_open
        fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd_ < 0) errno_ = errno;
#else
        (void)pid;
        errno_ = ENOSYS;
#endif
    }
    PidFd(const PidFd&) = delete;
    PidFd& operator=(const PidFd&) = delete;
    ~PidFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool valid() const {
        return fd_ >= 0;
    }
    // The process had ended before the descriptor could be opened.
    bool process_gone() const {
        return fd_ < 0 && errno_ == ESRCH;
    }

    // 0 on success, else the errno of the failure.
    int send(int sig) const {
#ifdef SYS_pidfd_send_signal
        if (::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0) return 0;
        return errno;
#else
        (void)sig;
        return ENOSYS;
#endif
    }

    // Waits until the process ends or `limit` passes; true when it ended.
    bool wait_end(std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            struct pollfd p {};
            p.fd = fd_;
            p.events = POLLIN;
            int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (n > 0) return true;
            if (n == 0) return false;
            if (errno != EINTR) return false;
        }
    }

  private:
    int fd_ = -1;
    int errno_ = 0;
};

// Without pid descriptors: watch the pid itself.
bool wait_pid_end(std::uint64_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_alive(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// How long a process gets to disappear after SIGKILL.
constexpr std::chrono::milliseconds kKillWait{2000};

EndResult end_with_pidfd(const PidFd& fd, std::chrono::milliseconds grace) {
    int e = fd.send(SIGTERM);
    if (e == ESRCH) return EndResult::Gone;
    if (e != 0) return EndResult::Survived;
    if (fd.wait_end(grace)) return EndResult::Ended;
    e = fd.send(SIGKILL);
    if (e == ESRCH) return EndResult::Ended;
    if (e != 0) return EndResult::Survived;
    return fd.wait_end(kKillWait) ? EndResult::Killed : EndResult::Survived;
}

// `still` checks again that the pid names the process asked to end.
EndResult end_with_pid(std::uint64_t pid, const std::function<bool()>& still,
                       std::chrono::milliseconds grace) {
    if (!signal_pid(pid, SIGTERM)) return pid_alive(pid) ? EndResult::Survived : EndResult::Gone;
    if (wait_pid_end(pid, grace)) return EndResult::Ended;
    // The pid is checked again: it must still be the process asked to end.
    if (!still()) return EndResult::Ended;
    if (!signal_pid(pid, SIGKILL)) return pid_alive(pid) ? EndResult::Survived : EndResult::Ended;
    return wait_pid_end(pid, kKillWait) ? EndResult::Killed : EndResult::Survived;
}

}  // namespace

ArgsMatch command_with_arg(std::string command, std::string value) {
    return [command = std::move(command), value = std::move(value)](const auto& args) {
        if (args.empty() || args[0] != command) return false;
        return std::find(args.begin() + 1, args.end(), value) != args.end();
    };
}

std::optional<std::string> positional_argument(const std::vector<std::string>& args,
                                               std::size_t position,
                                               const std::vector<std::string>& value_options) {
    bool options_end = false;
    std::size_t rank = 0;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!options_end && a == "--") {
            options_end = true;
            continue;
        }
        if (!options_end && a.size() > 1 && a[0] == '-') {
            bool takes_value =
                std::find(value_options.begin(), value_options.end(), a) != value_options.end();
            if (takes_value) ++i;
            continue;
        }
        if (++rank == position) return a;
    }
    return std::nullopt;
}

ArgsMatch command_with_positional(std::vector<std::string> commands, std::size_t position,
                                  std::string value, std::vector<std::string> value_options) {
    return [commands = std::move(commands), position, value = std::move(value),
            value_options = std::move(value_options)](const auto& args) {
        if (args.empty() || position == 0 ||
            std::find(commands.begin(), commands.end(), args[0]) == commands.end()) {
            return false;
        }
        return positional_argument(args, position, value_options) == value;
    };
}

ArgsMatch command_with_first_positional(std::string command, std::string value,
                                        std::vector<std::string> value_options) {
    return command_with_positional({std::move(command)}, 1, std::move(value),
                                   std::move(value_options));
}

std::optional<std::vector<std::string>> process_argv(std::uint64_t pid) {
    auto p = usable_pid(pid);
    if (!p) return std::nullopt;
    std::string raw = read_proc_file("/proc/" + std::to_string(*p) + "/cmdline");
    if (raw.empty()) return std::nullopt;
    if (raw.back() == '\0') raw.pop_back();
    std::vector<std::string> argv;
    std::size_t start = 0;
    for (;;) {
        std::size_t nul = raw.find('\0', start);
        argv.push_back(
            raw.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
        if (nul == std::string::npos) break;
        start = nul + 1;
    }
    return argv;
}

bool runs_this_program(std::uint64_t pid, const ArgsMatch& match) {
    return Self().accepts(pid, match);
}

bool is_this_program(std::uint64_t pid, const ArgsMatch& match) {
    return Self(false).accepts(pid, match);
}

std::vector<std::uint32_t> find_this_program(const ArgsMatch& match) {
    const Self self;
    std::vector<std::uint32_t> found;
    for_each_proc_pid([&](pid_t pid) {
        if (self.accepts(static_cast<std::uint64_t>(pid), match)) {
            found.push_back(static_cast<std::uint32_t>(pid));
        }
        return true;
    });
    std::sort(found.begin(), found.end());
    return found;
}

EndResult end_this_program(std::uint64_t pid, const ArgsMatch& match,
                           std::chrono::milliseconds grace) {
    auto p = usable_pid(pid);
    if (!p) return EndResult::NotOurs;
    const Self self;
    // The descriptor is opened before the check, so the process checked is
    // the one signalled (or, when it ends meanwhile, none).
    PidFd fd(*p);
    if (fd.process_gone()) return EndResult::NotOurs;
    if (!self.accepts(pid, match)) return EndResult::NotOurs;
    if (fd.valid()) return end_with_pidfd(fd, grace);
    const auto still = [&] { return self.accepts(pid, match); };
    return end_with_pid(pid, still, grace);
}

std::optional<FoundProcess> process_with_args(std::uint64_t pid, const ArgsMatch& match) {
    const auto p = usable_pid(pid);
    if (!p) return std::nullopt;
    const auto stat = read_proc_stat(std::to_string(*p));
    if (!stat || stat->start_ticks < 0) return std::nullopt;
    const FoundProcess found{static_cast<std::uint32_t>(*p), stat->start_ticks};
    // Read again with the checks: the arguments are those of the process
    // whose start time was read.
    if (!Self().still_found(found, match)) return std::nullopt;
    return found;
}

std::vector<FoundProcess> find_processes_with_args(const ArgsMatch& match) {
    const Self self;
    std::vector<FoundProcess> found;
    for_each_proc_pid([&](pid_t pid) {
        const auto stat = read_proc_stat(std::to_string(pid));
        if (!stat || stat->start_ticks < 0) return true;
        const FoundProcess p{static_cast<std::uint32_t>(pid), stat->start_ticks};
        if (self.still_found(p, match)) found.push_back(p);
        return true;
    });
    std::sort(found.begin(), found.end(),
              [](const FoundProcess& a, const FoundProcess& b) { return a.pid < b.pid; });
    return found;
}

namespace {

// Whether a process of group `pgid` that has not ended is left. Zombies do
// not count: nobody may be there to reap them.
bool group_exists(pid_t pgid) {
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
    bool found = false;
    const bool listed = for_each_proc_pid([&](pid_t pid) {
        const auto stat = read_proc_stat(std::to_string(pid));
        found = stat && stat->pgrp == pgid && stat->state != 'Z' && stat->state != 'X';
        return !found;
    });
    // When /proc could not be listed the group may still be there.
    return found || !listed;
}

bool wait_group_end(pid_t pgid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (group_exists(pgid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    return true;
}

// SIGTERM to every process of group `pgid`, SIGKILL to what is left once
// `grace` has passed. The caller has made sure the group is the one meant.
EndResult end_group(pid_t pgid, std::chrono::milliseconds grace) {
    if (::kill(-pgid, SIGTERM) != 0) return errno == ESRCH ? EndResult::Gone : EndResult::Survived;
    if (wait_group_end(pgid, grace)) return EndResult::Ended;
    if (::kill(-pgid, SIGKILL) != 0 && errno != ESRCH) return EndResult::Survived;
    return wait_group_end(pgid, kKillWait) ? EndResult::Killed : EndResult::Survived;
}

}  // namespace

EndResult end_this_program_group(std::uint64_t pid, const ArgsMatch& match,
                                 std::chrono::milliseconds grace) {
    auto p = usable_pid(pid);
    if (!p || *p <= 1) return EndResult::NotOurs;
    const Self self;
    PidFd fd(*p);
    if (fd.process_gone()) return EndResult::NotOurs;
    if (!self.accepts(pid, match)) return EndResult::NotOurs;
    // A group of its own, and not the group of this process.
    if (::getpgid(*p) != *p || ::getpgid(0) == *p) return end_this_program(pid, match, grace);
    // While the leader has not been reaped its pid cannot be reused, so the
    // group signalled is the one checked; after that the group id stays
    // reserved for as long as a member is left.
    return end_group(*p, grace);
}

EndResult end_found_group(const FoundProcess& found, const ArgsMatch& match,
                          std::chrono::milliseconds grace) {
    const auto p = usable_pid(found.pid);
    if (!p || *p <= 1) return EndResult::NotOurs;
    const Self self;
    // Opened before the check: the process checked is the one signalled.
    PidFd fd(*p);
    if (fd.process_gone()) return EndResult::NotOurs;
    if (!self.still_found(found, match)) return EndResult::NotOurs;
    // A group of its own, and not the group of this process: see
    // end_this_program_group.
    if (::getpgid(*p) == *p && ::getpgid(0) != *p) return end_group(*p, grace);
    if (fd.valid()) return end_with_pidfd(fd, grace);
    const auto still = [&] { return self.still_found(found, match); };
    return end_with_pid(found.pid, still, grace);
}

std::optional<RecordedGroup> record_group_of(std::uint64_t pid) {
    auto p = usable_pid(pid);
    if (!p || *p <= 1) return std::nullopt;
    const auto stat = read_proc_stat(std::to_string(*p));
    if (!stat || stat->pgrp != *p || stat->start_ticks < 0) return std::nullopt;
    return RecordedGroup{*p, stat->start_ticks};
}

EndResult end_recorded_group(const RecordedGroup& group, std::chrono::milliseconds grace) {
    if (group.pgid <= 1 || group.leader_start_ticks < 0) return EndResult::NotOurs;
    auto p = usable_pid(static_cast<std::uint64_t>(group.pgid));
    if (!p) return EndResult::NotOurs;
    const pid_t pgid = *p;
    const Self self;
    // Never this process's group or an ancestor's.
    for (std::uint32_t kept : self.protected_) {
        const auto stat = read_proc_stat(std::to_string(kept));
        if (kept == static_cast<std::uint32_t>(pgid) || (stat && stat->pgrp == pgid)) {
            return EndResult::NotOurs;
        }
    }
    // Opened before the checks below, so a leader that had already ended
    // shows as gone here. It does not keep the pid from being reused, and
    // the signal goes to the group id, not through it: the leader may end
    // and be reaped between the checks and the signal. While any member of
    // the checked group is left, the kernel gives its id to no new process,
    // so the signal reaches that group, or nobody once all of it has ended;
    // only a process that got this id after the whole group ended and made
    // itself a group leader within that short window could be reached.
    PidFd fd(pgid);
    if (fd.process_gone()) return EndResult::NotOurs;
    const auto stat = read_proc_stat(std::to_string(pgid));
    if (!stat || stat->pgrp != pgid || stat->start_ticks != group.leader_start_ticks) {
        return EndResult::NotOurs;
    }
    if (process_real_uid(pgid) != self.uid) return EndResult::NotOurs;
    // A leader not yet reaped and nothing else left: nothing to end.
    if (!group_exists(pgid)) return EndResult::Gone;
    return end_group(pgid, grace);
}

namespace {

// The device and inode of the file a process runs; nothing when its
// executable link cannot be followed (another user's, or it has ended).
std::optional<PathIdentity> exe_identity(std::uint32_t pid) {
    return path_identity("/proc/" + std::to_string(pid) + "/exe");
}

// The identity of what `path` itself names, a link not followed.
std::optional<PathIdentity> own_identity(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return PathIdentity{static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_ino)};
}

// started_from, for a process whose executable is `exe`.
std::optional<std::string> started_from(std::uint32_t pid, const PathIdentity& exe) {
    std::error_code ec;
    std::string link = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    if (ec || link.empty()) return std::nullopt;
    constexpr std::string_view kDeleted = " (deleted)";
    // The suffix is the system's only when the path as read does not name
    // the file the process runs.
    if (link.ends_with(kDeleted) && own_identity(link) != exe) {
        link.resize(link.size() - kDeleted.size());
    }
    return link;
}

std::optional<ExeProcess> exe_process(std::uint32_t pid, const Self& self, const ExeFilter& keep) {
    if (self.protected_.count(pid) != 0) return std::nullopt;
    const auto exe = exe_identity(pid);
    if (!exe) return std::nullopt;
    auto path = started_from(pid, *exe);
    if (!path || !keep(*path, *exe)) return std::nullopt;
    const auto p = usable_pid(pid);
    if (!p || process_real_uid(*p) != self.uid) return std::nullopt;
    const auto stat = read_proc_stat(std::to_string(pid));
    if (!stat || stat->start_ticks < 0 || stat->state == 'Z' || stat->state == 'X') {
        return std::nullopt;
    }
    ExeProcess found;
    found.pid = pid;
    found.start_ticks = stat->start_ticks;
    found.pgrp = stat->pgrp;
    found.exe = *exe;
    found.exe_path = std::move(*path);
    found.argv = process_argv(pid).value_or(std::vector<std::string>{});
    return found;
}

bool same_process(const ExeProcess& found, uid_t uid) {
    const auto p = usable_pid(found.pid);
    if (!p) return false;
    const auto stat = read_proc_stat(std::to_string(found.pid));
    if (!stat || stat->start_ticks != found.start_ticks || stat->state == 'Z' ||
        stat->state == 'X') {
        return false;
    }
    return process_real_uid(*p) == uid && exe_identity(found.pid) == found.exe;
}

}  // namespace

std::optional<std::string> started_from(std::uint32_t pid) {
    const auto exe = exe_identity(pid);
    if (!exe) return std::nullopt;
    return started_from(pid, *exe);
}

std::vector<ExeProcess> find_processes_by_exe(const ExeFilter& keep) {
    std::vector<ExeProcess> found;
    const Self self;
    for_each_proc_pid([&](pid_t pid) {
        if (auto p = exe_process(static_cast<std::uint32_t>(pid), self, keep)) {
            found.push_back(std::move(*p));
        }
        return true;
    });
    std::sort(found.begin(), found.end(),
              [](const ExeProcess& a, const ExeProcess& b) { return a.pid < b.pid; });
    return found;
}

bool still_that_process(const ExeProcess& found) {
    return same_process(found, ::getuid());
}

TermResult terminate_if_still(const ExeProcess& found) {
    const auto p = usable_pid(found.pid);
    if (!p) return TermResult::Gone;
    const Self self;
    if (self.protected_.count(found.pid) != 0) return TermResult::Gone;
    // Opened before the check: the process checked is the one signalled.
    PidFd fd(*p);
    if (fd.process_gone()) return TermResult::Gone;
    if (!same_process(found, self.uid)) return TermResult::Gone;
    if (fd.valid()) {
        const int e = fd.send(SIGTERM);
        if (e == 0) return TermResult::Sent;
        return e == ESRCH ? TermResult::Gone : TermResult::Refused;
    }
    if (signal_pid(found.pid, SIGTERM)) return TermResult::Sent;
    return pid_alive(found.pid) ? TermResult::Refused : TermResult::Gone;
}

}  // namespace rook::platform
