#include "live/wrapper_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/home/paths.h"
#include "live/live_support.h"
#include "platform/pid.h"
#include "platform/spawn.h"
#include "support/msg_support.h"

namespace rook {
namespace {

using test::read_file;
using test::write_file;

class WrapperProcessTest : public test::TempHomeTest {
  protected:
    // Starts the fake wrapper for `self_id` in a session of its own, with a
    // child in its process group; the child's pid comes back in `child`.
    std::uint32_t start_wrapper(const std::string& self_id, std::uint32_t& child,
                                bool ignore_term = false) {
        return start_wrapper_of(program_, self_id, child, ignore_term);
    }

    // The same from `program`, in the home tree `tyx_home` (default: this
    // test's).
    std::uint32_t start_wrapper_of(const test::FakeWrapperProgram& program,
                                   const std::string& self_id, std::uint32_t& child,
                                   bool ignore_term = false,
                                   const std::string& tyx_home = std::string()) {
        const auto psyche = perch_dir(self_id + "-psyche");
        std::filesystem::create_directories(psyche);
        write_file(psyche / "ready", "");
        const auto child_file = home() / (self_id + ".child");
        platform::EnvPairs env = {{"FAKE_WRAPPER_STATE", "never"},
                                  {"FAKE_WRAPPER_CHILD", child_file.string()},
                                  {"FAKE_WRAPPER_IGNORE_TERM", ignore_term ? "1" : "0"}};
        if (!tyx_home.empty()) env.emplace_back("TYX_HOME", tyx_home);
        auto started = platform::start_detached(
            program.path(), {"_psyche-wrapper", self_id, "1200", "1", self_id + "-psyche-1-00-00"},
            env, platform::EnvMode::Overlay);
        EXPECT_TRUE(started) << (started ? "" : started.error());
        if (!started) return 0;
        EXPECT_TRUE(test::wait_until([&] { return std::filesystem::exists(child_file); }));
        child = static_cast<std::uint32_t>(std::stoul(read_file(child_file)));
        const std::uint32_t pid = started.value();
        EXPECT_TRUE(test::wait_until([&] {
            return platform::process_with_args(pid, psyche_wrapper_match(self_id)).has_value();
        }));
        return pid;
    }

    test::FakeWrapperProgram program_;
};

TEST_F(WrapperProcessTest, EndsTheWrapperAndItsChildrenFoundThroughThePidFile) {
    std::uint32_t child = 0;
    const auto pid = start_wrapper("alpha", child);
    ASSERT_NE(pid, 0u);
    write_file(psyche_wrapper_pid_file("alpha"), std::to_string(pid));
    EXPECT_EQ(find_psyche_wrappers("alpha"), std::vector<std::uint64_t>{pid});
    EXPECT_TRUE(psyche_wrapper_running("alpha"));

    auto ended = end_psyche_wrapper("alpha");
    EXPECT_EQ(ended.ended, std::vector<std::uint64_t>{pid});
    EXPECT_TRUE(ended.survived.empty());
    EXPECT_FALSE(platform::pid_alive(pid));
    EXPECT_FALSE(platform::pid_alive(child));
    EXPECT_FALSE(std::filesystem::exists(psyche_wrapper_pid_file("alpha")));
    EXPECT_FALSE(psyche_wrapper_running("alpha"));
}

TEST_F(WrapperProcessTest, AGroupThatIgnoresSigtermIsKilled) {
    std::uint32_t child = 0;
    const auto pid = start_wrapper("alpha", child, true);
    ASSERT_NE(pid, 0u);
    write_file(psyche_wrapper_pid_file("alpha"), std::to_string(pid));
    auto ended = end_psyche_wrapper("alpha");
    EXPECT_EQ(ended.ended, std::vector<std::uint64_t>{pid});
    EXPECT_FALSE(platform::pid_alive(pid));
    EXPECT_FALSE(platform::pid_alive(child));
}

TEST_F(WrapperProcessTest, APidFileNamingAnotherProcessIsOnlyAHint) {
    // The recorded pid is now an unrelated process: it survives, and the
    // wrapper is found by its command line instead.
    test::BackgroundProcess unrelated("/bin/sh", {"-c", "exec sleep 60"}, {});
    std::uint32_t child = 0;
    const auto pid = start_wrapper("alpha", child);
    ASSERT_NE(pid, 0u);
    std::uint32_t other_child = 0;
    const auto other = start_wrapper("beta", other_child);
    ASSERT_NE(other, 0u);
    write_file(psyche_wrapper_pid_file("alpha"), std::to_string(unrelated.pid()));

    auto ended = end_psyche_wrapper("alpha");
    EXPECT_EQ(ended.ended, std::vector<std::uint64_t>{pid});
    EXPECT_TRUE(unrelated.running());
    EXPECT_FALSE(platform::pid_alive(pid));
    EXPECT_FALSE(platform::pid_alive(child));
    // Another Self's wrapper is left alone.
    EXPECT_TRUE(platform::pid_alive(other));
    EXPECT_TRUE(platform::pid_alive(other_child));
    EXPECT_FALSE(std::filesystem::exists(psyche_wrapper_pid_file("alpha")));

    EXPECT_EQ(end_psyche_wrapper("beta").ended, std::vector<std::uint64_t>{other});
    EXPECT_FALSE(platform::pid_alive(other_child));
}

TEST_F(WrapperProcessTest, NothingRunningLeavesNothingButThePidFileGone) {
    const std::string cases[] = {"", "garbage", "0", "4294967295", "99999999999",
                                 std::to_string(::getpid()), std::to_string(::getppid())};
    for (const auto& text : cases) {
        write_file(psyche_wrapper_pid_file("alpha"), text);
        EXPECT_FALSE(psyche_wrapper_running("alpha")) << text;
        auto ended = end_psyche_wrapper("alpha");
        EXPECT_TRUE(ended.ended.empty()) << text;
        EXPECT_TRUE(ended.survived.empty()) << text;
        EXPECT_FALSE(std::filesystem::exists(psyche_wrapper_pid_file("alpha"))) << text;
    }
}

TEST_F(WrapperProcessTest, AWrapperOfAnotherHomeTreeIsNotFoundWithoutThePidFile) {
    std::uint32_t child = 0;
    const auto pid = start_wrapper("alpha", child);
    ASSERT_NE(pid, 0u);
    {
        test::TempDir other_home;
        test::ScopedEnv env("TYX_HOME", other_home.path().string());
        EXPECT_TRUE(find_psyche_wrappers("alpha").empty());
        EXPECT_TRUE(end_psyche_wrapper("alpha").ended.empty());
    }
    EXPECT_TRUE(platform::pid_alive(pid));
    EXPECT_EQ(find_psyche_wrappers("alpha"), std::vector<std::uint64_t>{pid});
    EXPECT_EQ(end_psyche_wrapper("alpha").ended, std::vector<std::uint64_t>{pid});
}

// A wrapper is found by what it runs, whatever its program's file name (a
// copy of the program under another name, another release's): through the
// pid file, and without it among this home tree's processes.
TEST_F(WrapperProcessTest, FindsAndEndsAWrapperWhateverItsProgramIsCalled) {
    const test::FakeWrapperProgram renamed("rook-renamed");
    for (const bool with_pid_file : {true, false}) {
        SCOPED_TRACE(with_pid_file ? "through the pid file" : "without the pid file");
        std::uint32_t child = 0;
        const auto pid = start_wrapper_of(renamed, "alpha", child);
        ASSERT_NE(pid, 0u);
        ASSERT_FALSE(platform::runs_this_program(pid, psyche_wrapper_match("alpha")));
        if (with_pid_file) write_file(psyche_wrapper_pid_file("alpha"), std::to_string(pid));
        EXPECT_EQ(find_psyche_wrappers("alpha"), std::vector<std::uint64_t>{pid});
        EXPECT_TRUE(is_psyche_wrapper_of(pid, "alpha"));

        auto ended = end_psyche_wrapper("alpha");
        EXPECT_EQ(ended.ended, std::vector<std::uint64_t>{pid});
        EXPECT_FALSE(test::process_runs(static_cast<pid_t>(pid)));
        EXPECT_FALSE(test::process_runs(static_cast<pid_t>(child)));
        EXPECT_FALSE(std::filesystem::exists(psyche_wrapper_pid_file("alpha")));
    }
}

// The pid file names the process that had its pid when the file was
// written: a process that started after that (the pid reused) is not taken
// from it. Here the wrapper serves another home tree, where only the pid
// file could lead to it.
TEST_F(WrapperProcessTest, APidFileOlderThanTheProcessDoesNotNameIt) {
    test::TempDir other_home;
    // The stand-in runs while its Psyche's perch there is up.
    const auto other_psyche = other_home.path() / "rookery" / "alpha-psyche";
    std::filesystem::create_directories(other_psyche);
    write_file(other_psyche / "ready", "");
    std::uint32_t child = 0;
    const auto pid = start_wrapper_of(program_, "alpha", child, false, other_home.path().string());
    ASSERT_NE(pid, 0u);
    const auto file = psyche_wrapper_pid_file("alpha");
    write_file(file, std::to_string(pid));
    std::filesystem::last_write_time(
        file, std::filesystem::last_write_time(file) - std::chrono::hours(1));
    EXPECT_TRUE(find_psyche_wrappers("alpha").empty());
    EXPECT_FALSE(psyche_wrapper_running("alpha"));
    EXPECT_TRUE(end_psyche_wrapper("alpha").ended.empty());
    EXPECT_TRUE(test::process_runs(static_cast<pid_t>(pid)));

    // Written again now, after the process started, it names it.
    write_file(file, std::to_string(pid));
    EXPECT_EQ(find_psyche_wrappers("alpha"), std::vector<std::uint64_t>{pid});
    EXPECT_EQ(end_psyche_wrapper("alpha").ended, std::vector<std::uint64_t>{pid});
    EXPECT_FALSE(test::process_runs(static_cast<pid_t>(pid)));
    EXPECT_FALSE(test::process_runs(static_cast<pid_t>(child)));
}

}  // namespace
}  // namespace rook
