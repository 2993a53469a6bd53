#include "platform/file_text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "support/test_env.h"

namespace rook::test {
namespace {

using namespace std::chrono_literals;

// Reads the FIFO `path` on another thread. A read that would block for ever
// is set free by opening its other end (or by closing `writer`, the one
// writer the test holds), and then counts as a failure.
std::optional<std::string> read_bounded(const fs::path& path, bool& finished_alone, int& writer) {
    auto reading = std::async(std::launch::async, [path] { return read_utf8_file(path); });
    finished_alone = reading.wait_for(20s) == std::future_status::ready;
    if (!finished_alone) {
        if (writer >= 0) {
            ::close(writer);
            writer = -1;
        } else {
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }
    return reading.get();
}

TEST(ReadUtf8File, RegularFilesOnly) {
    TempDir dir;
    const fs::path text = dir.path() / "info.json";
    write_file(text, "{\"rook_id\":\"b\u00e9\"}\n");
    EXPECT_EQ(read_utf8_file(text), "{\"rook_id\":\"b\u00e9\"}\n");

    const fs::path empty = dir.path() / "empty";
    write_file(empty, "");
    EXPECT_EQ(read_utf8_file(empty), "");

    const fs::path latin1 = dir.path() / "latin1";
    write_file(latin1, "caf\xe9");
    EXPECT_EQ(read_utf8_file(latin1), std::nullopt);
    EXPECT_EQ(read_utf8_file(dir.path() / "missing"), std::nullopt);
    EXPECT_EQ(read_utf8_file(dir.path()), std::nullopt);

    // A link to a regular file is read; one to an endless device is not.
    const fs::path to_text = dir.path() / "to-text";
    fs::create_symlink(text, to_text);
    EXPECT_EQ(read_utf8_file(to_text), read_utf8_file(text));
    const fs::path to_zero = dir.path() / "to-zero";
    fs::create_symlink("/dev/zero", to_zero);
    EXPECT_EQ(read_utf8_file(to_zero), std::nullopt);
}

TEST(ReadUtf8File, AFifoIsRefusedWithoutWaiting) {
    TempDir dir;
    const fs::path fifo = dir.path() / "info.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    bool finished_alone = false;
    int writer = -1;
    EXPECT_EQ(read_bounded(fifo, finished_alone, writer), std::nullopt);
    EXPECT_TRUE(finished_alone) << "the read waited for a writer";

    // Nor with a writer holding it open and nothing written.
    writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(read_bounded(fifo, finished_alone, writer), std::nullopt);
    EXPECT_TRUE(finished_alone) << "the read waited for data";
    if (writer >= 0) ::close(writer);
}

TEST(ReadUtf8File, SizeLimit) {
    TempDir dir;
    // Sparse files: zero bytes are valid UTF-8.
    const fs::path at_limit = dir.path() / "at-limit";
    const fs::path over = dir.path() / "over";
    write_file(at_limit, "");
    write_file(over, "");
    fs::resize_file(at_limit, kMaxTextFileBytes);
    fs::resize_file(over, kMaxTextFileBytes + 1);
    auto read = read_utf8_file(at_limit);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->size(), kMaxTextFileBytes);
    EXPECT_EQ(read_utf8_file(over), std::nullopt);
}

// Looking for the session's own perch reads every perch's info.json: one
// that is a FIFO or a link to /dev/zero is passed over.
class RecordFiles : public TempHomeTest {};

TEST_F(RecordFiles, PerchLookupPassesOverRecordsThatAreNoFiles) {
    const fs::path rookery = home() / "rookery";
    for (const char* id : {"fifo", "good", "zero"}) {
        fs::create_directories(rookery / id);
        write_file(rookery / id / "ready", "");
    }
    write_file(rookery / "good" / "info.json",
               R"({"rook_id":"good","started":"2026-05-20 10:00:00 PDT","mode":"listen",)"
               R"("pid":1,"session_id":"s1","state":"listener"})");
    ASSERT_EQ(::mkfifo((rookery / "fifo" / "info.json").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", rookery / "zero" / "info.json");

    RunOptions opts;
    opts.timeout_ms = 20000;
    // A session that owns no perch: every record is read.
    opts.env["ROOK_SESSION_ID"] = "nobody";
    auto r = run_rook({"whoami"}, opts);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.err, "No active perch belongs to this session\n");
    opts.env["ROOK_SESSION_ID"] = "s1";
    r = run_rook({"whoami"}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "good\n");
}

}  // namespace
}  // namespace rook::test
