#include "common/home/record_changes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "common/home/atomic_write.h"
#include "common/home/paths.h"
#include "platform/unique_fd.h"
#include "support/test_env.h"

namespace rook {
namespace {

namespace fs = std::filesystem;
using test::TempHomeTest;
using test::write_file;

class RecordChangesTest : public TempHomeTest {
  protected:
    fs::path rookery() const { return rookery_dir(); }

    std::string mark() const {
        platform::UniqueFd fd(::open(rookery().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return fd.valid() ? record_changes_mark(fd.get()) : std::string();
    }
};

// Every way the program changes what a record lookup could find moves the
// mark; the files written beside the perches all the time do not.
TEST_F(RecordChangesTest, MovesWithRecordsAndPerchDirectoriesOnly) {
    struct Case {
        const char* label;
        std::function<void()> change;
        bool moves;
    };
    const std::vector<Case> cases = {
        {"a record written", [&] { ASSERT_TRUE(write_perch_record("p", "{}")); }, true},
        {"a record rewritten with the same text",
         [&] { ASSERT_TRUE(write_perch_record("p", "{}")); }, true},
        {"a change noted", [&] { note_record_change(rookery()); }, true},
        {"a perch directory made", [&] { fs::create_directory(rookery() / "q"); }, true},
        {"a perch directory removed", [&] { fs::remove_all(rookery() / "q"); }, true},
        {"the session cache written",
         [&] { ASSERT_TRUE(atomic_write_string(rookery() / ".session-cache", "{}")); }, false},
        {"a perch's other files", [&] { write_file(rookery() / "p" / ".has-messages", ""); },
         false},
    };
    fs::create_directories(rookery() / "p");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string before = mark();
        ASSERT_EQ(before.size(), 16u);
        c.change();
        EXPECT_EQ(mark() != before, c.moves);
    }
}

// The file grows by a byte a change and is started again, as a new file,
// once it is large: the mark still moves.
TEST_F(RecordChangesTest, AGrownFileIsReplaced) {
    const fs::path file = rookery() / ".records-changed";
    note_record_change(rookery());
    EXPECT_EQ(fs::file_size(file), 1u);
    write_file(file, std::string(64 * 1024, '.'));
    const std::string before = mark();
    note_record_change(rookery());
    EXPECT_EQ(fs::file_size(file), 1u);
    EXPECT_NE(mark(), before);
}

TEST_F(RecordChangesTest, NoRookeryDirectoryGivesNoMark) {
    EXPECT_EQ(record_changes_mark(-1), "");
}

}  // namespace
}  // namespace rook
