/*
 * Starts a helper probe program in three ways, capturing its output, leaving it detached, or
 * sharing the caller's streams, and checks both what the child saw and what the caller got back.
 * The probe's first argument picks what it does, such as exiting with a code or dumping its
 * environment. Lists come back as NUL-terminated entries, on stdout or in a file, and are split
 * before they are compared. A detached child cannot be waited for, so those tests poll for a file
 * it writes. Several checks rely on /proc and on the test process having no other children.
 */
#include "common/process/win_spawn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "common/process/handoff.h"
#include "common/process/process.h"
#include "support/test_env.h"

namespace rook {
namespace {

namespace fs = std::filesystem;
using test::helper_path;

fs::path probe() {
    return helper_path("rook_spawn_probe");
}

// Only a NUL ends an entry, so bytes after the last NUL are dropped and empty entries are kept:
// "a\0\0b" gives {"a", ""}.
std::vector<std::string> split_nul(const std::string& bytes) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\0') {
            out.push_back(bytes.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// A failed start becomes an exception, so tests that expect the child to run can use the result
// directly. An empty env lets the child inherit the caller's environment.
CapturedOutput capture(const std::vector<std::string>& args, const EnvList& env = {}) {
    auto r = spawn_capture_no_inherit(probe(), args, env);
    if (!r) throw std::runtime_error(r.error());
    return std::move(r.value());
}

TEST(CaptureSpawn, SilentChild) {
    auto out = capture({"exit", "0"});
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_TRUE(out.stdout_bytes.empty());
    EXPECT_TRUE(out.stderr_bytes.empty());
}

TEST(CaptureSpawn, ExitCodes) {
    EXPECT_EQ(capture({"exit", "2"}).exit_code, 2);
    EXPECT_EQ(capture({"exit", "255"}).exit_code, 255);
    // A child ended by a signal has no exit code; -1 stands apart from every real one, which lies
    // in 0 to 255.
    EXPECT_EQ(capture({"signal"}).exit_code, -1);
}

TEST(CaptureSpawn, LargeOutputOnBothStreams) {
    // Far more than a pipe holds, on both streams at once.
    constexpr std::size_t kSize = 6 * 1024 * 1024;
    // Both pipes have to be drained together: a parent reading one to its end first could wait
    // forever on a child blocked writing to the other.
    auto out = capture({"flood", std::to_string(kSize)});
    EXPECT_EQ(out.exit_code, 0);
    ASSERT_EQ(out.stdout_bytes.size(), kSize);
    ASSERT_EQ(out.stderr_bytes.size(), kSize);
    // Each stream has its own letter, so a byte that strayed from the other stream is found here.
    EXPECT_EQ(out.stdout_bytes.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(out.stderr_bytes.find_first_not_of('e'), std::string::npos);
}

TEST(CaptureSpawn, ArgumentsArriveWhole) {
    const std::vector<std::string> args = {
        "with blanks", "say \"hi\"",          "ends\\", "",
        "a\\\\\"b",    "$HOME; rm -rf x | y", "*",      "\xC3\xA9\n\ttab"};
    // "args" only selects the probe's mode and is not echoed, so the output is compared with args
    // and not with full.
    std::vector<std::string> full = {"args"};
    full.insert(full.end(), args.begin(), args.end());
    auto out = capture(full);
    EXPECT_EQ(split_nul(out.stdout_bytes), args);
}

TEST(CaptureSpawn, EnvironmentReplacedOrInherited) {
    test::ScopedEnv marker("ROOK_SPAWN_TEST_MARKER", std::string("inherited"));
    // A non-empty list is the child's whole environment, so the marker set above must be missing.
    // "x=y" shows that a value may itself contain '='.
    auto replaced = split_nul(capture({"env"}, {{"ONLY", "one"}, {"SECOND", "x=y"}}).stdout_bytes);
    EXPECT_EQ(replaced, (std::vector<std::string>{"ONLY=one", "SECOND=x=y"}));

    auto inherited = split_nul(capture({"env"}).stdout_bytes);
    // The count catches variables added or lost on the way, which looking for the marker alone
    // would miss.
    EXPECT_EQ(inherited.size(), current_env_list().size());
    EXPECT_NE(std::find(inherited.begin(), inherited.end(), "ROOK_SPAWN_TEST_MARKER=inherited"),
              inherited.end());
}

TEST(CaptureSpawn, NoStandardInputAndOnlyItsOwnDescriptors) {
    EXPECT_EQ(capture({"stdin"}).stdout_bytes, "0 eof\n");
    // A descriptor of ours without close-on-exec must not reach the child.
    int leaked = dup(1);
    ASSERT_GE(leaked, 0);
    auto fds = capture({"fds"}).stdout_bytes;
    close(leaked);
    std::istringstream lines(fds);
    std::string line;
    std::vector<int> numbers;
    while (std::getline(lines, line)) {
        // stoi stops at the blank after the number, so a line such as "1 pipe:[77]" gives 1.
        numbers.push_back(std::stoi(line));
        if (numbers.back() == 0) {
            EXPECT_EQ(line, "0 /dev/null");
        } else {
            EXPECT_NE(line.find("pipe:"), std::string::npos) << line;
        }
    }
    // Comparing the whole list makes any extra descriptor fail, even one that is itself a pipe and
    // passed the check in the loop.
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2})) << fds;
}

// The iterator's own descriptor is counted too, which cancels out when two counts are compared.
std::size_t open_descriptor_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(CaptureSpawn, MissingProgramIsAnError) {
    test::TempDir dir;
    const std::size_t fds_before = open_descriptor_count();
    auto r = spawn_capture_no_inherit(dir.path() / "no-such-program", {}, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "CreateProcessW failed");
    // A file that is not executable cannot start either.
    test::write_file(dir.path() / "plain.txt", "text");
    auto plain = spawn_capture_no_inherit(dir.path() / "plain.txt", {}, {});
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error(), "CreateProcessW failed");
    // No child is left behind to reap, and no descriptor stays open.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(open_descriptor_count(), fds_before);
}

TEST(CaptureSpawn, ProgramNameSearchedInPath) {
    // PATH holds just the probe's directory, so the bare name below can be found only there.
    test::ScopedEnv path("PATH", test::helper_path("x").parent_path().string());
    auto r = spawn_capture_no_inherit("rook_spawn_probe", {"args", "ok"}, {});
    ASSERT_TRUE(r.ok()) << r.error();
    // The length 3 keeps the final NUL, which the probe writes after each argument and a plain
    // literal would lose.
    EXPECT_EQ(r.value().stdout_bytes, std::string("ok\0", 3));
}

// ---- detached start ---------------------------------------------------------------

// Waits (bounded) until the file exists and returns its text.
std::string wait_for_file(const fs::path& p) {
    // The steady clock keeps changes of the system time from stretching or cutting the wait.
    // Existence is the only signal, so callers depend on the file appearing complete.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(p) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return test::read_file(p);
}

TEST(DetachedSpawn, OwnSessionNullStreamsNotOurChild) {
    test::TempDir dir;
    const fs::path report = dir.path() / "report.txt";
    int leaked = dup(1);
    auto r = spawn_detached_no_inherit(probe(), {"report", report.string()}, {});
    close(leaked);
    ASSERT_TRUE(r.ok()) << r.error();
    const std::uint32_t pid = r.value();

    std::istringstream in(wait_for_file(report));
    std::uint32_t reported_pid = 0, sid = 0, ppid = 0;
    in >> reported_pid >> sid >> ppid;
    EXPECT_EQ(reported_pid, pid);
    EXPECT_EQ(sid, pid);  // leads its own session
    // The exact parent is not checked, since an orphan may go to init or to a nearer subreaper.
    EXPECT_NE(ppid, static_cast<std::uint32_t>(getpid()));
    // Reading stopped right after the parent pid, so the rest begins with a newline. The exact
    // match also shows that the leaked descriptor did not get through.
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest, "\n0 /dev/null\n1 /dev/null\n2 /dev/null\n");
    // Never our child, so never our zombie.
    EXPECT_EQ(waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(DetachedSpawn, EnvironmentReplacedOrInherited) {
    test::TempDir dir;
    test::ScopedEnv marker("ROOK_SPAWN_TEST_MARKER", std::string("inherited"));
    auto replaced = spawn_detached_no_inherit(probe(), {"envfile", (dir.path() / "a").string()},
                                              {{"ONLY", "one"}});
    ASSERT_TRUE(replaced.ok()) << replaced.error();
    EXPECT_EQ(split_nul(wait_for_file(dir.path() / "a")), (std::vector<std::string>{"ONLY=one"}));

    auto inherited =
        spawn_detached_no_inherit(probe(), {"envfile", (dir.path() / "b").string()}, {});
    ASSERT_TRUE(inherited.ok()) << inherited.error();
    auto vars = split_nul(wait_for_file(dir.path() / "b"));
    EXPECT_NE(std::find(vars.begin(), vars.end(), "ROOK_SPAWN_TEST_MARKER=inherited"), vars.end());
}

TEST(DetachedSpawn, StartFailureIsReported) {
    test::TempDir dir;
    auto missing = spawn_detached_no_inherit(dir.path() / "no-such-program", {}, {});
    EXPECT_FALSE(missing.ok());
    test::write_file(dir.path() / "plain.txt", "text");
    auto plain = spawn_detached_no_inherit(dir.path() / "plain.txt", {}, {});
    ASSERT_FALSE(plain.ok());
    // The program is replaced only once a new process exists, so this failure has to travel back
    // to the caller.
    EXPECT_NE(plain.error().find("exec failed"), std::string::npos) << plain.error();
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

// ---- start sharing the caller's streams ---------------------------------------

TEST(InheritSpawn, ExitCodeOverlayAndFailure) {
    test::TempDir dir;
    auto code = spawn_and_wait_inherit_stdio(probe(), {"exit", "7"}, {});
    ASSERT_TRUE(code.ok()) << code.error();
    EXPECT_EQ(code.value(), 7);

    auto killed = spawn_and_wait_inherit_stdio(probe(), {"signal"}, {});
    ASSERT_TRUE(killed.ok());
    EXPECT_EQ(killed.value(), -1);

    // A failed start is an error, unlike a child killed by a signal, which is a successful result
    // holding -1.
    EXPECT_FALSE(spawn_and_wait_inherit_stdio(dir.path() / "missing", {}, {}).ok());
}

TEST(InheritSpawn, VariablesSetOnTopOfTheEnvironment) {
    test::TempDir dir;
    test::ScopedEnv marker("ROOK_SPAWN_TEST_MARKER", std::string("inherited"));
    test::ScopedEnv changed("ROOK_SPAWN_TEST_CHANGED", std::string("old"));
    const fs::path file = dir.path() / "env";
    // Here the list is laid over the inherited environment, whereas for the other two starts a
    // non-empty list replaces it.
    auto code = spawn_and_wait_inherit_stdio(
        probe(), {"envfile", file.string()},
        {{"ROOK_SPAWN_TEST_CHANGED", "new"}, {"ROOK_SPAWN_TEST_ADDED", "1"}});
    ASSERT_TRUE(code.ok()) << code.error();
    EXPECT_EQ(code.value(), 0);
    auto vars = split_nul(test::read_file(file));
    // Counting instead of finding makes a duplicated entry fail as well.
    auto count = [&](const std::string& entry) {
        return std::count(vars.begin(), vars.end(), entry);
    };
    EXPECT_EQ(count("ROOK_SPAWN_TEST_MARKER=inherited"), 1);
    EXPECT_EQ(count("ROOK_SPAWN_TEST_CHANGED=new"), 1);
    EXPECT_EQ(count("ROOK_SPAWN_TEST_CHANGED=old"), 0);
    EXPECT_EQ(count("ROOK_SPAWN_TEST_ADDED=1"), 1);
    // Of the two variables passed, one replaces and one is new, hence one more than here; two more
    // would mean the old value stayed beside the new.
    EXPECT_EQ(vars.size(), current_env_list().size() + 1);
}

}  // namespace
}  // namespace rook
