/*
 * Checks that a file is replaced as a whole: a reader finds the old text or the new one, and the
 * directory keeps no temporary file. Single calls cover contents and failures, then threads and
 * forked processes race on one target while a reader compares what it sees with the two possible
 * texts. The cursor tests at the end apply the same check for leftovers to the epoch file in an
 * agent's perch.
 */
#include "common/home/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

#include "common/home/paths.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

// Directory iteration has no fixed order, so the names are sorted before comparison. Listing every
// entry lets a test notice a leftover temporary whatever it is called.
std::vector<std::string> dir_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporary) {
    TempDir dir;
    const fs::path target = dir.path() / "cursor";
    ASSERT_TRUE(atomic_write_string(target, "123").ok());
    ASSERT_TRUE(atomic_write_string(target, "456").ok());
    EXPECT_EQ(read_file(target), "456");
    // Empty text must leave an empty file, not remove the target.
    ASSERT_TRUE(atomic_write_string(target, "").ok());
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(read_file(target), "");
    // The length of 6 is given because the text holds a NUL; without it the string would end after
    // the first letter.
    const std::string bytes("a\0b\n\xC3\xA9", 6);
    ASSERT_TRUE(atomic_write_string(target, bytes).ok());
    EXPECT_EQ(read_file(target), bytes);
    EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"cursor"});
}

TEST(AtomicWrite, FailuresAreReportedAndCleanedUp) {
    TempDir dir;
    // Missing directory: nothing is created.
    auto missing = atomic_write_string(dir.path() / "nope" / "file", "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(dir.path() / "nope"));

    // The rename fails because a directory stands at the target; its
    // temporary file goes away again.
    fs::create_directory(dir.path() / "target");
    write_file(dir.path() / "target" / "keep", "k");
    auto onto_dir = atomic_write_string(dir.path() / "target", "x");
    ASSERT_FALSE(onto_dir.ok());
    // With a trailing slash the parent path is the target directory itself, so a temporary could
    // end up inside it. That is why both directories are listed below.
    auto trailing = atomic_write_string(dir.path() / "target/", "x");
    ASSERT_FALSE(trailing.ok());
    EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"target"});
    EXPECT_EQ(dir_names(dir.path() / "target"), std::vector<std::string>{"keep"});
}

TEST(AtomicWrite, SymlinkedTemporaryNameIsNeverFollowed) {
    // A link planted where an old fixed temporary name would be is left
    // alone, and its destination is not written through.
    TempDir dir;
    write_file(dir.path() / "victim", "original");
    fs::create_symlink(dir.path() / "victim", dir.path() / "info.json.tmp");
    ASSERT_TRUE(atomic_write_string(dir.path() / "info.json", "{}").ok());
    EXPECT_EQ(read_file(dir.path() / "victim"), "original");
    // The planted link must not make the write fail either.
    EXPECT_EQ(read_file(dir.path() / "info.json"), "{}");
}

// Two writers replace one target over and over while a reader watches it:
// every write succeeds, and the reader only ever sees one writer's complete
// text, never a torn or mixed file.
TEST(AtomicWrite, ConcurrentWritersNeverTearTheTarget) {
    TempDir dir;
    const fs::path target = dir.path() / "shared.json";
    // Each text repeats one letter and the lengths differ, so a shortened, mixed or overlong
    // result equals neither.
    const std::string a(64 * 1024, 'a');
    const std::string b(96 * 1024, 'b');
    // The target must exist before the reader starts, as the reader has no case for a missing
    // file.
    ASSERT_TRUE(atomic_write_string(target, a).ok());

    std::atomic<bool> stop{false};
    // The threads share these counters and assert nothing themselves; the totals are judged after
    // the joins.
    std::atomic<int> failures{0};
    std::atomic<int> bad_reads{0};
    auto writer = [&](const std::string& text) {
        for (int i = 0; i < 300; ++i) {
            if (!atomic_write_string(target, text).ok()) ++failures;
        }
    };
    std::thread reader([&] {
        while (!stop) {
            const std::string seen = read_file(target);
            if (seen != a && seen != b) ++bad_reads;
        }
    });
    std::thread wa(writer, a), wb(writer, b);
    wa.join();
    wb.join();
    // Set only after both writers have finished, so the reader watches through all 600
    // replacements.
    stop = true;
    reader.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(bad_reads.load(), 0);
    EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"shared.json"});
}

// The same between processes: the temporary names differ by process too.
TEST(AtomicWrite, ConcurrentProcessesNeverTearTheTarget) {
    TempDir dir;
    const fs::path target = dir.path() / "shared";
    const std::string a(32 * 1024, 'a');
    const std::string b(48 * 1024, 'b');
    std::vector<pid_t> kids;
    for (const std::string* text : {&a, &b}) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child reports through its exit status, since a failed check in it would not reach
        // the parent. It leaves by _exit, which runs no destructors, so it cannot remove the
        // directory that the others still use.
        if (pid == 0) {
            int failed = 0;
            for (int i = 0; i < 300; ++i) failed += atomic_write_string(target, *text).ok() ? 0 : 1;
            ::_exit(failed == 0 ? 0 : 1);
        }
        kids.push_back(pid);
    }
    int bad_reads = 0;
    for (int i = 0; i < 2000; ++i) {
        // Nothing is written before the fork, so the target may not exist yet. Once it does, a
        // replacement must not make it vanish, and each read has to match.
        if (!fs::exists(target)) continue;
        const std::string seen = read_file(target);
        if (seen != a && seen != b) ++bad_reads;
    }
    // Both children must have ended before the directory is listed, or a temporary still in use
    // would count as a leftover. A child killed by a signal fails the WIFEXITED check.
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(bad_reads, 0);
    EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"shared"});
}

class CommuneCursorTest : public TempHomeTest {};

TEST_F(CommuneCursorTest, WritesDecimalWithoutNewline) {
    // The perch has to be made here, because the cursor write does not create it.
    fs::create_directories(perch_dir("alpha"));
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {1713600000, "1713600000"},
        {0, "0"},
        {-42, "-42"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
    };
    // The comparison of the whole file rules out a newline; the conversion back shows that even
    // the two extreme values survive.
    for (const auto& [epoch, text] : cases) {
        write_last_commune_epoch("alpha", epoch);
        const std::string stored = read_file(last_commune_epoch_path("alpha"));
        EXPECT_EQ(stored, text);
        EXPECT_EQ(std::stoll(stored), epoch);
    }
    EXPECT_EQ(dir_names(perch_dir("alpha")), std::vector<std::string>{".last-commune-epoch"});
}

TEST_F(CommuneCursorTest, MissingPerchGetsNothing) {
    write_last_commune_epoch("ghost", 1713600000);
    // Looking up the path creates the rookery, but the missing perch is neither created nor
    // replaced by a stray file.
    EXPECT_TRUE(fs::is_directory(home() / "rookery"));
    EXPECT_FALSE(fs::exists(perch_dir("ghost")));
    EXPECT_TRUE(dir_names(home() / "rookery").empty());
}

}  // namespace
}  // namespace rook::test
