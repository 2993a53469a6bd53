/*
 * Gives tests what they need around a running program and its SQLite files: bounded waiting, a
 * disk that can be filled, child processes with captured output, and edits to write-ahead logs.
 * BackgroundProcess forks its child in the constructor, collects standard output from a pipe into
 * a buffer, sends standard error to a temporary file, and kills and reaps a child whose exit was
 * not yet seen when the object goes. The log helpers work on a log's bytes in a string, so a
 * caller can change the string, reseal it and write it back. The remaining helpers run a test
 * again in new namespaces and set up the network there.
 */
#include "support/msg_support.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/host.h"
#include "support/test_env.h"

extern char** environ;

namespace rook::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The limit is checked between calls of the condition, so a slow condition can overrun it. The
// steady clock keeps the limit independent of changes to the wall clock.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // With a limit of 0 the loop body never runs, and this is the one test of the condition.
    return condition();
}

SmallDisk::SmallDisk(fs::path dir, std::size_t bytes) : dir_(std::move(dir)) {
    if (::geteuid() != 0) {
        why_not_ = "needs root to mount a small file system";
        return;
    }
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        why_not_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
        return;
    }
    mounted_ = true;
}

SmallDisk::~SmallDisk() {
    // Only a mount made by this object is undone. The detach is lazy, so files still open below
    // the directory do not make it fail.
    if (mounted_) {
        (void)::umount2(dir_.c_str(), MNT_DETACH);
    }
}

void SmallDisk::fill() {
    const fs::path filler = dir_ / ".filler";
    // With O_APPEND a second call adds to the filler that is already there, taking space that came
    // free since.
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string block(65536, 'x');
    // A block that no longer fits whole is halved, from 65536 down to 1 byte, so the rest that is
    // too small for the large blocks is taken as well.
    for (std::size_t size = block.size(); size > 0; size /= 2) {
        while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
        }
    }
    ::close(fd);
}

void SmallDisk::free_space() {
    std::error_code ec;
    fs::remove(dir_ / ".filler", ec);
}

namespace {

// Lays `env` over the test's own environment: a value sets or replaces a variable, nullopt removes
// it. With HOME=/a inherited and HOME mapped to nullopt, the result has no HOME entry.
std::vector<std::string> merged_env(const std::map<std::string, std::optional<std::string>>& env) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) {
            vars[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
    }
    for (const auto& [k, v] : env) {
        if (v) {
            vars[k] = *v;
        } else {
            vars.erase(k);
        }
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : vars) {
        out.push_back(k + "=" + v);
    }
    return out;
}

// The process id separates test programs that run at once, the counter separates children of one
// program. Only the name is made here; the child creates the file.
fs::path fresh_err_file() {
    static std::atomic<int> counter{0};
    return fs::temp_directory_path() /
           ("rook-bg-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".err");
}

}  // namespace

namespace {

// The caller makes sure that four bytes exist at `at`. Each byte passes through uint8_t first,
// since a signed char of 0x80 or more would spread its sign into the higher bits.
std::uint32_t be32_at(const std::string& b, std::size_t at) {
    return (std::uint32_t(std::uint8_t(b[at])) << 24) |
           (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

}  // namespace

std::size_t wal_page_size(const std::string& wal) {
    // A log shorter than its 32-byte header gives 0, which wal_frames_in_use turns into an empty
    // list.
    return wal.size() < 32 ? 0 : be32_at(wal, 8);
}

std::vector<WalFrame> wal_frames_in_use(const std::string& wal) {
    std::vector<WalFrame> out;
    const std::size_t page = wal_page_size(wal);
    if (page == 0) return out;
    // A step is the 24-byte frame header plus one page: with 4096-byte pages the frames start at
    // 32, 4152, 8272. A last frame that was cut short ends the walk.
    for (std::size_t at = 32; at + 24 + page <= wal.size(); at += 24 + page) {
        // The log header keeps its two salts at bytes 16 to 23, a frame at its bytes 8 to 15.
        // Frames of an earlier use are passed over and the walk goes on behind them.
        if (wal.compare(at + 8, 8, wal, 16, 8) != 0) continue;
        // The second word of a frame header is the database size after a commit, and is zero in a
        // frame that does not commit.
        out.push_back({be32_at(wal, at), be32_at(wal, at + 4) != 0, at});
    }
    return out;
}

// Needs at least the 32-byte log header in `wal`. Each checksum continues from the one before it,
// so after a change to one frame that frame and those behind it have to be resealed.
void reseal_wal(std::string& wal, std::size_t from) {
    const auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) wal[at + i] = char((v >> (24 - 8 * i)) & 0xff);
    };
    // The lowest bit of the log's first word tells in which byte order the words are summed. The
    // checksums themselves are stored big-endian either way.
    const bool big = (be32_at(wal, 0) & 1) != 0;
    const auto add = [&](std::size_t at, std::size_t n, std::uint32_t& s0, std::uint32_t& s1) {
        for (std::size_t i = at; i + 8 <= at + n; i += 8) {
            std::uint32_t x = be32_at(wal, i), y = be32_at(wal, i + 4);
            if (!big) {
                x = __builtin_bswap32(x);
                y = __builtin_bswap32(y);
            }
            // The sums wrap at 32 bits, as the format asks. From 0 and 0, the words 1 and 2 give
            // s0 = 1 and s1 = 3, because s1 already takes in the new s0.
            s0 += x + s1;
            s1 += y + s0;
        }
    };
    std::uint32_t s0 = 0, s1 = 0;
    add(0, 24, s0, s1);
    if (from == 0) {
        put(24, s0);
        put(28, s1);
    }
    // The chain starts from the header's stored checksum, whether it was just rewritten or left as
    // it was.
    s0 = be32_at(wal, 24);
    s1 = be32_at(wal, 28);
    const std::size_t page = wal_page_size(wal);
    std::size_t index = 0;
    for (std::size_t at = 32; at + 24 + page <= wal.size(); at += 24 + page) {
        if (wal.compare(at + 8, 8, wal, 16, 8) != 0) continue;
        // The index counts frames with the header's salts only. With `from` 2 the first two of
        // them keep their stored checksums.
        if (index++ >= from) {
            // Only the page number and commit size of the frame header are summed, then the page;
            // the salts and the checksum fields stay out.
            add(at, 8, s0, s1);
            add(at + 24, page, s0, s1);
            put(at + 16, s0);
            put(at + 20, s1);
        }
        // Loaded from the frame itself, so that the next one also continues correctly from a frame
        // that was not resealed.
        s0 = be32_at(wal, at + 16);
        s1 = be32_at(wal, at + 20);
    }
}

std::vector<std::string> bodies_sqlite_reads(const fs::path& db, const fs::path& wal,
                                             const fs::path& copy_dir, bool waiting_only) {
    fs::create_directories(copy_dir);
    // copy_file throws when the target exists, so each call needs a `copy_dir` without an earlier
    // copy. SQLite works on the copy because opening and closing can move the log into the file.
    fs::copy_file(db, copy_dir / "spool.db");
    if (fs::exists(wal)) fs::copy_file(wal, copy_dir / "spool.db-wal");
    const char* query = waiting_only
                            ? "SELECT body FROM messages WHERE delivered = 0 ORDER BY id"
                            : "SELECT body FROM messages ORDER BY id";
    std::vector<std::string> bodies;
    sqlite3* h = nullptr;
    EXPECT_EQ(sqlite3_open((copy_dir / "spool.db").c_str(), &h), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(h, query, -1, &st, nullptr), SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
        bodies.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return bodies;
}

void garble_file(const std::filesystem::path& file, std::size_t offset, std::size_t length) {
    std::string bytes = read_file(file);
    // The assertion leaves only this function: with a range past the end the file stays unchanged
    // and the caller goes on.
    ASSERT_GE(bytes.size(), offset + length) << file;
    for (std::size_t i = 0; i < length; ++i) bytes[offset + i] = char(bytes[offset + i] ^ 0x5a);
    write_file(file, bytes);
}

BackgroundProcess::BackgroundProcess(const fs::path& program, const std::vector<std::string>& args,
                                     const Options& opts, const std::optional<std::string>& argv0)
    : err_file_(fresh_err_file()) {
    int out_pipe[2];
    int in_pipe[2];
    // Close-on-exec keeps the pipes' own descriptors out of the program; dup2 clears the flag on
    // its copies. Otherwise the child would hold the write end of its own standard input and never
    // see it end.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> argv_s{argv0.value_or(program.string())};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    const std::string program_path = program.string();
    // These pointers lead into the strings of `argv_s`, which must not change any more before
    // execve.
    std::vector<char*> argv;
    for (auto& a : argv_s) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    auto env_s = merged_env(opts.env);
    std::vector<char*> envp;
    for (auto& e : env_s) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string err_path = err_file_.string();

    // The argument and environment arrays are ready by now, because the child of a process with
    // several threads should not allocate memory between fork and execve.
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        if (err_fd >= 0) {
            dup2(err_fd, 2);
        }
        if (opts.cwd && chdir(opts.cwd->c_str()) != 0) {
            _exit(127);
        }
        execve(program_path.c_str(), argv.data(), envp.data());
        // A program that cannot be started shows up as exit code 127, not as an exception. _exit
        // leaves the buffers and exit handlers copied from the test program alone.
        _exit(127);
    }
    ::close(out_pipe[1]);
    ::close(in_pipe[0]);
    // The parent's write end is closed by now, so the pipe can report its end once the child's
    // side is closed.
    out_fd_ = out_pipe[0];
    if (!opts.stdin_text.empty()) {
        (void)!::write(in_pipe[1], opts.stdin_text.data(), opts.stdin_text.size());
    }
    ::close(in_pipe[1]);
}

BackgroundProcess BackgroundProcess::rook(const std::vector<std::string>& args,
                                          const Options& opts) {
    return BackgroundProcess(rook_binary(), args, opts);
}

// The source is left with pid and descriptor -1, so its destructor neither kills the child nor
// closes the pipe.
BackgroundProcess::BackgroundProcess(BackgroundProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      buffer_(std::move(other.buffer_)),
      eof_(other.eof_),
      exit_code_(other.exit_code_),
      err_file_(std::move(other.err_file_)) {}

BackgroundProcess::~BackgroundProcess() {
    // Once an exit code is known the child has been reaped, and its pid may belong to another
    // process.
    if (pid_ > 0 && !exit_code_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (out_fd_ >= 0) {
        ::close(out_fd_);
    }
    if (!err_file_.empty()) {
        std::error_code ec;
        fs::remove(err_file_, ec);
    }
}

std::optional<std::string> BackgroundProcess::read_line(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    for (;;) {
        // Lines already received come first, also after the end of the output and without a look
        // at the time.
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        // A last piece without a line feed stays in the buffer, where read_rest picks it up.
        if (eof_) {
            return std::nullopt;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd p{out_fd_, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc <= 0) {
            continue;
        }
        char buf[65536];
        ssize_t n = ::read(out_fd_, buf, sizeof buf);
        // 0 means that the pipe has no writer left; a read error counts as the end too.
        if (n <= 0) {
            eof_ = true;
            continue;
        }
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

std::string BackgroundProcess::read_rest(std::chrono::milliseconds limit) {
    std::string out;
    // The limit holds for each line anew, not for the whole of the output.
    while (auto line = read_line(limit)) {
        out += *line + "\n";
    }
    out += buffer_;
    buffer_.clear();
    return out;
}

std::optional<int> BackgroundProcess::wait_exit(std::chrono::milliseconds limit) {
    if (exit_code_) {
        return exit_code_;
    }
    auto end = Clock::now() + limit;
    for (;;) {
        int status = 0;
        // waitpid has no time limit of its own, so it is asked without blocking every 10 ms. A
        // child can be reaped only once, hence the stored exit code.
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return exit_code_;
        }
        // Tested after waitpid, so a limit of 0 still asks once, which running() depends on.
        if (Clock::now() >= end) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool BackgroundProcess::running() {
    return !wait_exit(std::chrono::milliseconds(0));
}

int BackgroundProcess::stop(std::chrono::milliseconds limit) {
    if (exit_code_) {
        return *exit_code_;
    }
    ::kill(pid_, SIGTERM);
    if (auto code = wait_exit(limit)) {
        return *code;
    }
    ::kill(pid_, SIGKILL);
    // -1 also stands for a child whose exit is not seen within kPatience after the SIGKILL.
    return wait_exit(kPatience).value_or(-1);
}

std::string BackgroundProcess::stderr_text() const {
    return read_file(err_file_);
}

void run_test_in_namespaces(const std::vector<std::string>& flags, const std::string& test,
                            const std::string& variable) {
    RunOptions opts;
    opts.env[variable] = "1";
    opts.timeout_ms = 240000;
    std::vector<std::string> args = flags;
    args.push_back(platform::current_exe().string());
    args.push_back("--gtest_filter=" + test);
    const ProcResult inner = run_program("/usr/bin/unshare", args, opts);
    EXPECT_EQ(inner.exit_code, 0) << inner.out << inner.err;
    // Exit code 0 is not enough: a filter that matches no test, or a test that skips itself, ends
    // with 0 too.
    EXPECT_NE(inner.out.find("[  PASSED  ] 1 test"), std::string::npos) << inner.out;
}

bool bring_loopback_up(std::string& why) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first so that the ones already set are kept when the two are added.
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    if (ok) {
        req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    }
    // Taken before the close, which may change errno.
    if (!ok) why = std::string("bringing lo up: ") + std::strerror(errno);
    ::close(fd);
    return ok;
}

void write_proc_setting(const std::string& file, const std::string& value) {
    std::ofstream out(file);
    out << value << '\n';
}

}  // namespace rook::test
