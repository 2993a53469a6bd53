/*
 * Exercises the platform file calls against real files, links, FIFOs, devices and pipes, checking
 * both the bytes that arrive and the error given on refusal. The write tests share one table,
 * writers(), which puts each write call behind a common signature, and run its entries through
 * write_bounded(), so that a blocked open becomes a failed test and not a hang. The read tests use
 * text of known length and compare whole, cut and refused reads at limits around that length.
 * Results are checked for success first, because value() belongs to one outcome and error() to the
 * other.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace rook::test {
namespace {

using namespace std::chrono_literals;
using platform::FileRefusal;
using platform::WriteMode;

// Every way the program writes a file by name, each told to put "new" there.
struct Writer {
    // Serves as trace label and as the key by which the table of expected contents finds its
    // writer.
    const char* name;
    std::function<std::error_code(const fs::path&)> write;
};

std::vector<Writer> writers() {
    // Reduces a result to an error code, empty on success, so that all the calls fit one
    // std::function type. The lambdas below copy it, since they outlive this function.
    auto status = [](auto result) { return result ? std::error_code() : result.error(); };
    return {
        {"truncate",
         [=](const fs::path& p) {
             return status(platform::write_file_nofollow(p, "new", WriteMode::Truncate));
         }},
        {"append",
         [=](const fs::path& p) {
             return status(platform::write_file_nofollow(p, "new", WriteMode::Append));
         }},
        {"append whole",
         [=](const fs::path& p) {
             return status(platform::append_whole(p, "new", platform::LastLink::Refuse));
         }},
        {"copy",
         [=](const fs::path& p) {
             // The source is a regular file in a directory of its own, so a refusal can only
             // concern the destination `p`.
             TempDir src;
             write_file(src.path() / "from", "new");
             return status(platform::copy_file_nofollow(src.path() / "from", p));
         }},
        {"copy with a head",
         [=](const fs::path& p) {
             TempDir src;
             write_file(src.path() / "from", "old");
             // Replacing the first byte of "old" and keeping length 3 gives "nld", so this writer
             // takes part in the refusal test and has no row in the table of expected contents.
             return status(platform::copy_file_with_head_nofollow(src.path() / "from", p, "n", 3));
         }},
    };
}

// Runs `write` on another thread; a write that blocks for ever (a FIFO with
// no reader) is set free by opening the FIFO's other end, and fails the test.
std::error_code write_bounded(const Writer& w, const fs::path& path) {
    // The lambda refers to `w` and `path`, which is sound because both ways out of this function
    // wait for the thread with get().
    auto writing = std::async(std::launch::async, [&] { return w.write(path); });
    if (writing.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << w.name << " waited on " << path;
        // O_NONBLOCK lets the read end open at once even with no writer there. The descriptor is
        // closed only after get(), so that the freed writer still has a reader while it finishes.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        auto result = writing.get();
        if (fd >= 0) ::close(fd);
        return result;
    }
    return writing.get();
}

TEST(WriteByName, ALinkOrASpecialFileInPlaceIsRefusedAndLeftAlone) {
    for (const Writer& w : writers()) {
        SCOPED_TRACE(w.name);
        TempDir dir;
        const fs::path victim = dir.path() / "victim";
        write_file(victim, "precious\n");

        // The link leads to a writable file, so a writer that followed it would succeed and change
        // the victim's text.
        const fs::path link = dir.path() / "link";
        fs::create_symlink(victim, link);
        EXPECT_EQ(write_bounded(w, link), FileRefusal::SymbolicLink);
        EXPECT_EQ(read_file(victim), "precious\n");
        EXPECT_TRUE(fs::is_symlink(link));

        // A create that followed this link would make "nowhere", hence the check that it still
        // does not exist.
        const fs::path dangling = dir.path() / "dangling";
        fs::create_symlink(dir.path() / "nowhere", dangling);
        EXPECT_EQ(write_bounded(w, dangling), FileRefusal::SymbolicLink);
        EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));

        // Opening a FIFO for writing normally blocks until a reader comes; none does here, so the
        // refusal has to come without waiting.
        const fs::path fifo = dir.path() / "fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        EXPECT_EQ(write_bounded(w, fifo), FileRefusal::NotRegular);

        EXPECT_EQ(write_bounded(w, dir.path()), std::errc::is_a_directory);
    }
}

TEST(WriteByName, RegularFilesAreCreatedReplacedOrExtended) {
    struct Case {
        const char* writer;
        // The content expected when the file already holds "old\n": an appending writer gives
        // "old\nnew", a replacing one just "new".
        std::string want_over_old;
    };
    const Case cases[] = {{"truncate", "new"},
                          {"append", "old\nnew"},
                          {"append whole", "old\nnew"},
                          {"copy", "new"}};
    const auto all = writers();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.writer);
        // The result of the search is used unchecked, so each name in `cases` must be spelled as
        // in writers(). Wrapping one side in std::string compares the text and not the pointers.
        const Writer& w = *std::find_if(all.begin(), all.end(),
                                        [&](const Writer& x) { return x.name == std::string(c.writer); });
        TempDir dir;
        // An error code converts to true when it holds an error, so false here means the write
        // succeeded.
        EXPECT_FALSE(write_bounded(w, dir.path() / "fresh"));
        EXPECT_EQ(read_file(dir.path() / "fresh"), "new");
        write_file(dir.path() / "old", "old\n");
        EXPECT_FALSE(write_bounded(w, dir.path() / "old"));
        EXPECT_EQ(read_file(dir.path() / "old"), c.want_over_old);
    }
}

TEST(ReadRegularFile, LimitsLinksAndSpecialFiles) {
    TempDir dir;
    const fs::path file = dir.path() / "file";
    write_file(file, "0123456789");
    const fs::path link = dir.path() / "link";
    fs::create_symlink(file, link);
    const fs::path to_zero = dir.path() / "to-zero";
    fs::create_symlink("/dev/zero", to_zero);
    using platform::LastLink;
    using platform::OverLimit;

    // The limit is inclusive: ten bytes pass under a limit of 10 and count as uncut, while a limit
    // of 9 refuses the same file.
    auto whole = platform::read_regular_file(file, 10, LastLink::Refuse);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole.value().bytes, "0123456789");
    EXPECT_FALSE(whole.value().cut);

    auto over = platform::read_regular_file(file, 9, LastLink::Refuse);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), FileRefusal::TooLarge);
    // With KeepHead an oversized file is no error: the first four of the ten bytes come back and
    // `cut` tells the caller that more was there.
    auto head = platform::read_regular_file(file, 4, LastLink::Refuse, OverLimit::KeepHead);
    ASSERT_TRUE(head);
    EXPECT_EQ(head.value().bytes, "0123");
    EXPECT_TRUE(head.value().cut);

    // The limit of 100 is well above the file's size, so only the link itself can cause this
    // refusal.
    auto refused = platform::read_regular_file(link, 100, LastLink::Refuse);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), FileRefusal::SymbolicLink);
    auto followed = platform::read_regular_file(link, 100, LastLink::Follow);
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed.value().bytes, "0123456789");

    // An endless device is never read, whatever the limit.
    auto zero = platform::read_regular_file(to_zero, platform::kNoSizeLimit, LastLink::Follow);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error(), FileRefusal::NotRegular);
}

// A file is read straight into its text with one read when the size it had
// when opened holds; every size around the read's growth steps, and files
// that report no size at all (as the kernel's own files do), read whole.
TEST(ReadRegularFile, EverySizeReadsWholeAndWithinItsLimit) {
    TempDir dir;
    using platform::LastLink;
    using platform::OverLimit;
    for (const std::size_t size : {0, 1, 4095, 4096, 4097, 8193, 70000}) {
        SCOPED_TRACE(size);
        std::string text(size, 'x');
        // The letters repeat every 26 bytes, which does not divide 4096, so a block lost or read
        // twice shows: offset 0 holds 'a' and offset 4096 holds 'o'.
        for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
        const fs::path file = dir.path() / "file";
        write_file(file, text);
        // Covers a limit met exactly, one with a byte to spare, and none. For the empty file the
        // first is a limit of 0, which must still succeed.
        for (const std::size_t limit : {size, size + 1, platform::kNoSizeLimit}) {
            auto whole = platform::read_regular_file(file, limit, LastLink::Refuse);
            ASSERT_TRUE(whole) << limit;
            EXPECT_EQ(whole.value().bytes, text) << limit;
            EXPECT_FALSE(whole.value().cut);
        }
        auto at = platform::read_regular_file_at(AT_FDCWD, file.c_str(), size, LastLink::Follow);
        ASSERT_TRUE(at);
        EXPECT_EQ(at.value().bytes, text);
        // An empty file has no smaller limit to try, and `size - 1` would wrap round to the
        // largest std::size_t.
        if (size == 0) continue;
        auto over = platform::read_regular_file(file, size - 1, LastLink::Refuse);
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error(), FileRefusal::TooLarge);
        auto head = platform::read_regular_file(file, size - 1, LastLink::Refuse,
                                                OverLimit::KeepHead);
        ASSERT_TRUE(head);
        EXPECT_EQ(head.value().bytes, text.substr(0, size - 1));
        EXPECT_TRUE(head.value().cut);
    }

    // A regular file whose size reads as 0 but which has content.
    const fs::path status = "/proc/self/status";
    auto proc = platform::read_regular_file(status, platform::kNoSizeLimit, LastLink::Follow);
    ASSERT_TRUE(proc);
    // This content can differ between reads, so only its two ends are checked: the first field
    // name and the closing line feed.
    EXPECT_EQ(proc.value().bytes.rfind("Name:", 0), 0u) << proc.value().bytes;
    EXPECT_EQ(proc.value().bytes.back(), '\n');
    // The reported size of 0 lies under the limit of 5, so the cut here, and the refusal below,
    // must follow from the bytes actually read.
    auto proc_head = platform::read_regular_file(status, 5, LastLink::Follow, OverLimit::KeepHead);
    ASSERT_TRUE(proc_head);
    EXPECT_EQ(proc_head.value().bytes, "Name:");
    EXPECT_TRUE(proc_head.value().cut);
    auto proc_over = platform::read_regular_file(status, 5, LastLink::Follow);
    ASSERT_FALSE(proc_over);
    EXPECT_EQ(proc_over.error(), FileRefusal::TooLarge);
}

// A copy with its first bytes replaced, cut or padded with zeros to its
// length; a link in the place of the file copied is not followed.
TEST(CopyWithHead, ReplacesTheHeadAndCutsOrPadsTheRest) {
    TempDir dir;
    const fs::path from = dir.path() / "from";
    const fs::path to = dir.path() / "to";
    write_file(from, "abcdefgh");
    struct Case {
        std::string head;
        std::uint64_t length;
        std::string copied;
    };
    // With head "XY" and length 5, the copy takes "cde" from offset 2 on; length 10 uses up all
    // eight source bytes and adds two zeros. An empty head at full length is a plain copy, and a
    // length of 2 cuts even the head "XYZ".
    for (const Case& c : std::vector<Case>{{"XY", 5, "XYcde"},
                                           {"XY", 10, std::string("XYcdefgh\0\0", 10)},
                                           {"", 8, "abcdefgh"},
                                           {"XYZ", 2, "XY"}}) {
        SCOPED_TRACE(c.copied);
        // The same destination serves every case, so later copies also have to shorten what is
        // there: the last leaves 2 bytes where 8 stood.
        ASSERT_TRUE(platform::copy_file_with_head_nofollow(from, to, c.head, c.length));
        EXPECT_EQ(read_file(to), c.copied);
    }
    fs::create_symlink(from, dir.path() / "link");
    auto refused = platform::copy_file_with_head_nofollow(dir.path() / "link", to, "", 8);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), FileRefusal::SymbolicLink);
}

// Pieces read at an offset: whole inside the file, cut at its end, none
// past it; a link or a special file is refused before any read.
TEST(ReadAt, ReadsPiecesOfARegularFileOnly) {
    TempDir dir;
    const fs::path file = dir.path() / "file";
    write_file(file, "0123456789");
    const fs::path link = dir.path() / "link";
    fs::create_symlink(file, link);
    using platform::LastLink;

    auto fd = platform::open_regular_for_read(file, LastLink::Refuse);
    ASSERT_TRUE(fd);
    std::string piece(4, '?');
    // Offset 8 leaves only two of the four bytes asked for. At the end (10) and far past it (99)
    // the read still succeeds, with a count of 0.
    for (const auto& [offset, expected] : std::vector<std::pair<std::uint64_t, std::string>>{
             {0, "0123"}, {6, "6789"}, {8, "89"}, {10, ""}, {99, ""}}) {
        SCOPED_TRACE(offset);
        auto got = platform::read_at(fd.value().get(), offset, piece.data(), piece.size());
        ASSERT_TRUE(got);
        // The buffer is reused, so only the first got.value() bytes belong to this read; those
        // behind them may be left from the one before.
        EXPECT_EQ(piece.substr(0, got.value()), expected);
    }
    auto refused = platform::open_regular_for_read(link, LastLink::Refuse);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), FileRefusal::SymbolicLink);
    EXPECT_TRUE(platform::open_regular_for_read(link, LastLink::Follow));
    auto device = platform::open_regular_for_read("/dev/zero", LastLink::Follow);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error(), FileRefusal::NotRegular);
}

TEST(ReadToEnd, StopsAtItsLimit) {
    const std::string text(5000, 'x');
    // One limit is a byte short of the text and the other fits it exactly, so the limit is
    // inclusive here too.
    for (const std::size_t limit : {std::size_t{4999}, std::size_t{5000}}) {
        SCOPED_TRACE(limit);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // The whole text is written before anyone reads, which works because 5000 bytes fit in a
        // pipe's buffer. Closing the write end afterwards is what lets the reader see an end.
        ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fds[1]);
        auto read = platform::read_to_end(fds[0], limit);
        ::close(fds[0]);
        if (limit < text.size()) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), FileRefusal::TooLarge);
        } else {
            ASSERT_TRUE(read);
            EXPECT_EQ(read.value(), text);
        }
    }
}

}  // namespace
}  // namespace rook::test
