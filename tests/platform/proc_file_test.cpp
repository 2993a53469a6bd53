#include "platform/proc_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/pid.h"
#include "platform/process_tree.h"

namespace rook::platform {
namespace {

TEST(ProcFile, ReadsWholeFilesAndSurvivesFailedReads) {
    const std::string self = "/proc/" + std::to_string(::getpid());
    EXPECT_NE(read_proc_file(self + "/cmdline").find("rook_tests"), std::string::npos);
    EXPECT_EQ(read_proc_file(self + "/no-such-file"), "");
    // A read that fails after the open (here: a directory; for a process
    // that ends meanwhile: ESRCH) ends the read instead of throwing, as a
    // file stream's buffer would.
    EXPECT_EQ(read_proc_file(self), "");
    EXPECT_EQ(process_state(static_cast<std::uint64_t>(::getpid())), 'R');
    EXPECT_TRUE(read_proc_entry(current_pid()).has_value());
}

TEST(ProcFile, ListsTheUsablePidsOfProc) {
    const auto self = static_cast<pid_t>(::getpid());
    bool seen = false;
    EXPECT_TRUE(for_each_proc_pid([&](pid_t pid) {
        EXPECT_TRUE(usable_pid(static_cast<std::uint64_t>(pid)));
        seen = seen || pid == self;
        return true;
    }));
    EXPECT_TRUE(seen);
    // The visit ends where the visitor says so.
    std::size_t stopped_after = 0;
    EXPECT_TRUE(for_each_proc_pid([&](pid_t) { return ++stopped_after < 1; }));
    EXPECT_EQ(stopped_after, 1u);
}

TEST(ProcFile, StatFieldsFollowTheLastParenthesis) {
    const auto fields = parse_proc_stat("42 (a (b) c) S 7 9 9 0 -1");
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->state, 'S');
    EXPECT_EQ(fields->ppid, 7);
    EXPECT_EQ(fields->pgrp, 9);
    for (const char* broken : {"", "42 no-parenthesis S 1 1", "42 (x)", "42 (x) S", "42 (x) S 1",
                               "42 (x) S one 2"}) {
        EXPECT_FALSE(parse_proc_stat(broken)) << broken;
    }
    const auto self = read_proc_stat(std::to_string(::getpid()));
    ASSERT_TRUE(self);
    EXPECT_EQ(self->ppid, ::getppid());
    EXPECT_EQ(self->pgrp, ::getpgrp());
    EXPECT_GT(self->start_ticks, 0);
    // The start time is field 22; a text that ends before it has none.
    const auto full = parse_proc_stat(
        "42 (a) b) S 7 9 9 0 -1 4194560 100 0 0 0 5 6 0 0 20 0 1 0 123456 1000 10");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->start_ticks, 123456);
    EXPECT_EQ(fields->start_ticks, -1);
    // A reader of the parent alone stops at the group.
    const auto parent =
        parse_proc_stat("42 (a) b) S 7 9 9 0 -1 4194560 100 0 0 0 5 6 0 0 20 0 1 0 123456 1000 10",
                        StatFields::UpToGroup);
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->ppid, 7);
    EXPECT_EQ(parent->pgrp, 9);
    EXPECT_EQ(parent->start_ticks, -1);
}

}  // namespace
}  // namespace rook::platform
