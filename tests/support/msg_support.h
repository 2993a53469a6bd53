#pragma once
// Test support for the message transport: a child process that runs in the
// background (a streaming `rook poll`, for example) whose standard output
// the test reads line by line, and bounded waiting for a condition.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rook::test {

// Generous bound for anything a test waits for; never reached when the
// code works, however loaded the machine (a sanitized build on two busy
// cores is many times slower than a plain one on a quiet machine).
inline constexpr std::chrono::milliseconds kPatience{60000};

// The line a listener prints for a message `body` from `from`.
inline std::string msg_line(const std::string& from, const std::string& body) {
    return "<EVENT type=\"msg\" from=\"" + from + "\">" + body + "</EVENT>";
}

// Polls `condition` every few milliseconds until it holds or `limit` runs out.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = kPatience);

// A small tmpfs mounted over an existing directory for the object's life,
// to run out of disk space on purpose. Mounting needs root (and a machine
// that allows it): `mounted()` says whether it worked, `why_not()` why not.
class SmallDisk {
  public:
    SmallDisk(std::filesystem::path dir, std::size_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }
    // Takes every free byte with a filler file; `free_space` removes it.
    void fill();
    void free_space();

  private:
    std::filesystem::path dir_;
    bool mounted_ = false;
    std::string why_not_;
};

// One frame of a SQLite write-ahead log whose salts are the log's (a frame
// in use, not one left from an earlier use of the file).
struct WalFrame {
    std::uint32_t page = 0;
    bool commits = false;
    std::size_t offset = 0;  // of its 24-byte header in the file
};
// The frames in use of the log `wal` (its bytes), in file order.
std::vector<WalFrame> wal_frames_in_use(const std::string& wal);
// The page size of the log `wal`.
std::size_t wal_page_size(const std::string& wal);
// Writes into the log `wal` (its bytes) the checksums a writer would have
// written: the header's, then the chain of every frame with the header's
// salts, from frame `from` (0-based) on.
void reseal_wal(std::string& wal, std::size_t from = 0);
// The bodies that SQLite itself reads, in id order, from a copy made in
// `copy_dir` of the spool file `db` and its log `wal` (when there is one):
// every row, or with `waiting_only` the rows not yet delivered.
std::vector<std::string> bodies_sqlite_reads(const std::filesystem::path& db,
                                             const std::filesystem::path& wal,
                                             const std::filesystem::path& copy_dir,
                                             bool waiting_only = false);
// Flips the bits of `length` bytes of `file` from `offset` on.
void garble_file(const std::filesystem::path& file, std::size_t offset, std::size_t length);

// Runs the test `test` ("Suite.Name") of this test program again under
// `unshare` with `flags` (new namespaces), with `variable` set to 1 so that
// it knows it runs there, and expects it to pass. The caller first skips
// where those namespaces are refused.
void run_test_in_namespaces(const std::vector<std::string>& flags, const std::string& test,
                            const std::string& variable);

// Brings the loopback interface of this network namespace up (a private
// namespace starts with it down); false with the reason otherwise.
bool bring_loopback_up(std::string& why);

// Writes one value to a setting under /proc/sys (a private namespace's own).
void write_proc_setting(const std::string& file, const std::string& value);

class BackgroundProcess {
  public:
    struct Options {
        std::map<std::string, std::optional<std::string>> env;
        std::optional<std::filesystem::path> cwd;
        std::string stdin_text;  // written, then standard input is closed
    };

    // With `argv0`, the child gets it as its first argument in place of the
    // program's path (the name its command line shows).
    BackgroundProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const Options& opts, const std::optional<std::string>& argv0 = std::nullopt);
    // Runs the built `rook`.
    static BackgroundProcess rook(const std::vector<std::string>& args, const Options& opts = {});

    BackgroundProcess(BackgroundProcess&& other) noexcept;
    BackgroundProcess& operator=(BackgroundProcess&&) = delete;
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    // Kills the child (SIGKILL) when it still runs.
    ~BackgroundProcess();

    pid_t pid() const { return pid_; }

    // The next whole line of standard output (without its line feed), or
    // none when none arrives within `limit` or the output has ended.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = kPatience);
    // Everything still to come on standard output until it ends (bounded).
    std::string read_rest(std::chrono::milliseconds limit = kPatience);

    // SIGTERM, then waits for the exit (SIGKILL after `limit`); the exit
    // code, or -1 when a signal ended it.
    int stop(std::chrono::milliseconds limit = kPatience);
    // Waits for the child to end by itself; none when it is still running.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = kPatience);
    bool running();

    std::string stderr_text() const;

  private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string buffer_;
    bool eof_ = false;
    std::optional<int> exit_code_;
    std::filesystem::path err_file_;
};

}  // namespace rook::test
