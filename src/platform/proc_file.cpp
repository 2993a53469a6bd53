/*
 * Turns the text files and links of /proc into typed values: stat fields, socket inodes,
 * environments, path identities and start times. Failures end as an empty text, false or no value,
 * so a process that ends midway looks like one that cannot be read. Finding a socket's holder
 * stacks three scans: the pids of /proc, the descriptors of each, and the link behind each
 * descriptor. Nothing pins a process between two reads, so an answer describes the moment it was
 * read.
 */
#include "platform/proc_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "platform/dir_scan.h"
#include "platform/pid.h"

namespace rook::platform {

std::string read_proc_file(const std::string& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // End of file and a failed read both leave the loop here, so text gathered before an error
        // is still returned.
        break;
    }
    ::close(fd);
    return text;
}

namespace {

void skip_blanks(std::string_view& text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
}

std::optional<long long> take_number(std::string_view& text) {
    skip_blanks(text);
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // From " 12 7" this takes 12 and leaves " 7" for the next call; a number too large for long
    // long fails like a missing one.
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view stat, StatFields wanted) {
    // For "12 (a) b) S 1 12" the search from the right leaves " S 1 12", where a search from the
    // left would stop inside the name.
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    skip_blanks(rest);
    if (rest.empty()) return std::nullopt;
    ProcStat fields;
    fields.state = rest.front();
    rest.remove_prefix(1);
    const auto ppid = take_number(rest);
    const auto pgrp = ppid ? take_number(rest) : std::nullopt;
    if (!ppid || !pgrp) return std::nullopt;
    fields.ppid = *ppid;
    fields.pgrp = *pgrp;
    if (wanted == StatFields::UpToGroup) return fields;
    // Fields 6 to 21 (session ... itrealvalue) lie before the start time.
    for (int field = 6; field <= 21; ++field) {
        if (!take_number(rest)) return fields;
    }
    // The loop has passed 16 numbers, so this one is field 22. A missing or negative value leaves
    // the -1 default.
    if (const auto start = take_number(rest); start && *start >= 0) {
        fields.start_ticks = *start;
    }
    return fields;
}

std::optional<ProcStat> read_proc_stat(const std::string& pid_text) {
    return parse_proc_stat(read_proc_file("/proc/" + pid_text + "/stat"));
}

namespace {

// The socket inode a descriptor link names ("socket:[<inode>]"), read at
// `path` relative to the directory `dir_fd` (AT_FDCWD: an absolute path).
std::optional<std::uint64_t> linked_socket_inode(int dir_fd, const char* path) {
    char target[64];
    const ssize_t n = ::readlinkat(dir_fd, path, target, sizeof target);
    // readlinkat cuts a long target silently and adds no NUL, so a result that fills all 64 bytes
    // may be incomplete and is refused.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
    std::string_view text(target, static_cast<std::size_t>(n));
    constexpr std::string_view kPrefix = "socket:[";
    if (!text.starts_with(kPrefix) || !text.ends_with(']')) return std::nullopt;
    // "socket:[4026]" has 13 characters; without the 8 of the prefix and the closing bracket, the
    // 4 digits remain.
    text = text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1);
    std::uint64_t inode = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), inode);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return inode;
}

}  // namespace

std::optional<std::uint64_t> fd_socket_inode(std::uint64_t pid, int fd) {
    if (!usable_pid(pid) || fd < 0) return std::nullopt;
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    return linked_socket_inode(AT_FDCWD, link.c_str());
}

bool process_holds_socket(std::uint64_t pid, std::uint64_t inode) {
    if (!usable_pid(pid) || inode == 0) return false;
    DirScan fds("/proc/" + std::to_string(pid) + "/fd");
    while (auto name = fds.next()) {
        // The link is read relative to the open directory, and the string copy supplies the NUL
        // that readlinkat needs. A descriptor that is no socket gives no value, which never equals
        // an inode.
        if (linked_socket_inode(fds.fd(), std::string(*name).c_str()) == inode) return true;
    }
    return false;
}

bool for_each_proc_pid(const std::function<bool(pid_t pid)>& visit) {
    DirScan procs("/proc");
    while (auto name = procs.next()) {
        std::uint64_t number = 0;
        const auto [end, ec] = std::from_chars(name->data(), name->data() + name->size(), number);
        // The whole name has to be digits, which passes over entries such as "self".
        if (ec != std::errc() || end != name->data() + name->size()) continue;
        const auto pid = usable_pid(number);
        // A visitor that stops early counts as success, because the listing got as far as it was
        // wanted.
        if (pid && !visit(*pid)) return true;
    }
    return procs.ok();
}

std::optional<std::uint64_t> socket_holder(std::uint64_t inode) {
    if (inode == 0) return std::nullopt;
    std::optional<std::uint64_t> holder;
    for_each_proc_pid([&](pid_t pid) {
        if (process_holds_socket(static_cast<std::uint64_t>(pid), inode)) holder = pid;
        // Returning false once a holder is set ends the walk at the first match.
        return !holder;
    });
    return holder;
}

std::optional<std::string> read_process_environ(std::uint64_t pid) {
    if (!usable_pid(pid)) return std::nullopt;
    std::string raw = read_proc_file("/proc/" + std::to_string(pid) + "/environ");
    // An empty environment cannot be told from a failed read, so both give nothing.
    if (raw.empty()) return std::nullopt;
    return raw;
}

std::optional<std::string> environ_value(std::string_view raw, std::string_view name) {
    std::size_t start = 0;
    while (start < raw.size()) {
        const std::size_t nul = raw.find('\0', start);
        const std::string_view entry =
            raw.substr(start, (nul == std::string_view::npos ? raw.size() : nul) - start);
        // The '=' directly after the name keeps "AB" from matching "ABC=1", and the size test
        // makes that index valid. The first matching entry wins.
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
            return std::string(entry.substr(name.size() + 1));
        }
        // A last entry without a closing NUL has been compared by now, so the search can end.
        if (nul == std::string_view::npos) break;
        start = nul + 1;
    }
    return std::nullopt;
}

std::optional<PathIdentity> path_identity(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return PathIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<PathIdentity> path_identity_seen_by(std::uint64_t pid, const std::string& path) {
    if (!usable_pid(pid) || path.empty()) return std::nullopt;
    const std::string base = "/proc/" + std::to_string(pid);
    // For pid 7, "/etc/x" becomes "/proc/7/root/etc/x" and "x" becomes "/proc/7/cwd/x".
    return path_identity(path.front() == '/' ? base + "/root" + path : base + "/cwd/" + path);
}

namespace {

// The boot time of /proc/stat ("btime"), UNIX seconds.
std::optional<std::int64_t> read_boot_time() {
    const std::string stat = read_proc_file("/proc/stat");
    // The leading newline ties the key to the start of a line, so the same letters inside another
    // line do not match.
    constexpr std::string_view kKey = "\nbtime ";
    const auto at = stat.find(kKey);
    if (at == std::string::npos) return std::nullopt;
    std::int64_t boot = 0;
    const char* first = stat.data() + at + kKey.size();
    const auto [end, ec] = std::from_chars(first, stat.data() + stat.size(), boot);
    if (ec != std::errc() || end == first) return std::nullopt;
    return boot;
}

}  // namespace

std::optional<std::int64_t> start_ticks_to_epoch_ms(long long start_ticks) {
    // Read once a process: it moves only when the clock is set.
    static const std::optional<std::int64_t> boot = read_boot_time();
    static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (!boot || start_ticks < 0 || ticks_per_second <= 0) return std::nullopt;
    // Multiplying before dividing keeps the part below a second: boot 1000 with 250 ticks at 100 a
    // second gives 1000000 + 2500 = 1002500.
    return *boot * 1000 + static_cast<std::int64_t>(start_ticks) * 1000 / ticks_per_second;
}

std::string base_name(std::string_view path) {
    auto slash = path.rfind('/');
    // "a/b" gives "b", a path ending in '/' gives the empty text, and one without a slash comes
    // back whole.
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace rook::platform
