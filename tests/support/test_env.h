#pragma once
// Shared test support: temporary directories, scoped environment changes,
// a temporary home tree, and a runner for child processes (the built `rook`
// and the helper programs under test-helpers/).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rook::test {

namespace fs = std::filesystem;

// Every test runs in a fresh, empty working directory of its own, removed
// after it (not a git repository: a test that needs one makes one); it is
// entered before the test's fixture is made and left after it is gone.

// The whole test program, and every child it starts, runs with
// ROOK_TEST_ALLOW_ROOT_PSYCHE=1 (set before the first test): the suite may
// run as root (CI does), and its stand-in assistant accepts a Psyche's runs
// there, as the real host does not. A test of the root refusal removes it.

// A fresh directory under the system temporary directory, removed with its
// contents when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Sets (or, with nullopt, removes) one environment variable and restores the
// previous value on destruction.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Fixes the program's clock (unix_now, now_secs) at `epoch` in this process
// and sets the system clock back on destruction.
class FixedClock {
public:
    explicit FixedClock(std::int64_t epoch);
    ~FixedClock();
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;
};

// Fixture: every test gets its own home tree in TYX_HOME, and TYX_TRACE off.
class TempHomeTest : public ::testing::Test {
protected:
    TempHomeTest();
    const fs::path& home() const { return dir_.path(); }
    TempDir dir_;
    ScopedEnv home_env_;
    ScopedEnv trace_env_;
};

struct ProcResult {
    int exit_code = -1;  // -1 when a signal ended the child
    std::string out;
    std::string err;
    // The child's peak resident memory, in KiB. The child starts as a copy
    // of this process, so it includes this process's peak up to the spawn
    // (writing "5" to /proc/self/clear_refs resets that peak).
    long max_rss_kb = 0;
};

struct RunOptions {
    std::string stdin_text;
    // Variables set (value) or removed (nullopt) on top of this process's
    // environment for the child only.
    std::map<std::string, std::optional<std::string>> env;
    std::optional<fs::path> cwd;
    int timeout_ms = 30000;  // the child is killed after this
};

// Runs `program` with `args` (not including argv[0]), feeding stdin_text and
// capturing both outputs.
ProcResult run_program(const fs::path& program, const std::vector<std::string>& args,
                       const RunOptions& opts = {});

// Runs the built `rook` binary.
ProcResult run_rook(const std::vector<std::string>& args, const RunOptions& opts = {});

fs::path rook_binary();
fs::path source_dir();  // the project's source tree
// README.md and every page of docs/, by their path from the source tree.
std::map<std::string, std::string> doc_pages();
fs::path helper_path(const std::string& name);  // a program from tests/helpers

// The id of a process that has ended and been reaped.
std::uint32_t gone_pid();

std::string read_file(const fs::path& p);
// The lines of a file another process appends to, each without its line
// feed. A last line with no line feed yet is still being written and is left
// out; empty lines are skipped. A missing file has no lines.
std::vector<std::string> complete_lines(const fs::path& p);
void write_file(const fs::path& p, const std::string& text);

}  // namespace rook::test
