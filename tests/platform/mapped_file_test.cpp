/*
 * Maps files by name relative to an open directory descriptor and compares either the bytes or the
 * exact refusal. Both tests share a fixture whose temporary directory is opened once per test.
 */
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

using platform::FileRefusal;
using platform::MappedFile;

class MappedFileTest : public ::testing::Test {
  protected:
    // Declared before the descriptor, whose initializer needs the directory's path.
    TempDir dir_;
    platform::UniqueFd fd_{::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};

    std::error_code refusal(const char* name, std::size_t limit = 1024) {
        auto mapped = MappedFile::open_at(fd_.get(), name, limit);
        EXPECT_FALSE(mapped) << name;
        // An unexpected success yields an empty code, so the caller's comparison fails as well.
        return mapped ? std::error_code() : mapped.error();
    }
};

TEST_F(MappedFileTest, GivesTheBytesAndKeepsThemWhenTheFileIsReplaced) {
    for (const std::string& text : {std::string(), std::string("x"), std::string(70000, 'r')}) {
        write_file(dir_.path() / "copy", text);
        // The limit is inclusive: each text is exactly as long as allowed, down to 0 bytes with
        // limit 0.
        auto mapped = MappedFile::open_at(fd_.get(), "copy", text.size());
        ASSERT_TRUE(mapped) << mapped.error().message();
        EXPECT_EQ(mapped.value().bytes(), text);
        // Replaced by a rename, as its writers do: the mapping is unchanged.
        write_file(dir_.path() / "next", "other");
        fs::rename(dir_.path() / "next", dir_.path() / "copy");
        EXPECT_EQ(mapped.value().bytes(), text);
        // The bytes must outlive the move, with the file's name already pointing to other content.
        MappedFile moved = std::move(mapped).value();
        EXPECT_EQ(moved.bytes(), text);
    }
}

TEST_F(MappedFileTest, RefusesWhatIsNoSmallRegularFile) {
    // One byte over the default limit of 1024. The link below leads to this file, yet is refused
    // as a link, not for its target's size.
    write_file(dir_.path() / "big", std::string(1025, 'b'));
    fs::create_directory(dir_.path() / "dir");
    ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir_.path() / "big", dir_.path() / "link");
    EXPECT_EQ(refusal("big"), make_error_code(FileRefusal::TooLarge));
    EXPECT_EQ(refusal("dir"), make_error_code(FileRefusal::NotRegular));
    EXPECT_EQ(refusal("fifo"), make_error_code(FileRefusal::NotRegular));
    EXPECT_EQ(refusal("link"), make_error_code(FileRefusal::SymbolicLink));
    EXPECT_EQ(refusal("missing"), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace rook::test
