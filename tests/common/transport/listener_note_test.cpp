/*
 * Checks the one-line text form of a listener note and the life of its file in a perch directory.
 * One test round-trips a note through format and parse, then feeds parse near misses. The other
 * writes a note for the running process, overwrites it as a second listener would, and removes
 * both; each step relies on the file the previous one left.
 */
#include "common/transport/listener_note.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/home/paths.h"
#include "platform/proc_file.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

TEST(ListenerNoteText, ReadsBackOnlyWhatItWrites) {
    const ListenerNote note{"127.0.0.1:40123", 4242, 987654, 7};
    EXPECT_EQ(format_listener_note(note), "127.0.0.1:40123 4242 987654 7\n");
    EXPECT_EQ(parse_listener_note(format_listener_note(note)), note);
    // Spacing and the final newline are strict, pid 0 and negative numbers are refused, and
    // 99999999999 does not fit the 32-bit pid.
    for (const char* bad : {"", "\n", "127.0.0.1:1 2 3 4", "127.0.0.1:1 2 3 4\n\n", " 2 3 4\n",
                            "127.0.0.1:1 0 3 4\n", "127.0.0.1:1 2 -3 4\n", "127.0.0.1:1 2 3 -4\n",
                            "127.0.0.1:1 2 3\n", "127.0.0.1:1 2 3 4 5\n", "127.0.0.1:1  2 3 4\n",
                            "127.0.0.1:1 x 3 4\n", "127.0.0.1:1 99999999999 3 4\n"}) {
        EXPECT_EQ(parse_listener_note(bad), std::nullopt) << bad;
    }
}

class ListenerNoteFile : public TempHomeTest {
  protected:
    fs::path rookery() const { return rookery_dir(); }
};

// The note names this process by pid and start time; a listener removes
// the note only while it is its own, never a newer listener's.
TEST_F(ListenerNoteFile, WrittenForThisProcessAndRemovedOnlyByItsWriter) {
    EXPECT_FALSE(write_listener_note(rookery(), "bob", "127.0.0.1:1000", 5))
        << "no perch directory, no note";
    fs::create_directories(perch_dir("bob"));
    auto mine = write_listener_note(rookery(), "bob", "127.0.0.1:1000", 5);
    ASSERT_TRUE(mine) << mine.error();
    // Read separately, so the expected start time does not come from the writer under test.
    const auto self = platform::read_proc_stat(std::to_string(::getpid()));
    ASSERT_TRUE(self);
    EXPECT_EQ(mine.value(), (ListenerNote{"127.0.0.1:1000", static_cast<std::uint32_t>(::getpid()),
                                          self->start_ticks, 5}));
    EXPECT_EQ(read_listener_note(rookery(), "bob"), mine.value());

    // Only the address differs, port 2000 against 1000; a removal comparing just pid and start
    // time would delete the newer note.
    ListenerNote newer = mine.value();
    newer.address = "127.0.0.1:2000";
    write_file(listener_note_path(rookery(), "bob"), format_listener_note(newer));
    remove_listener_note(rookery(), "bob", mine.value());
    EXPECT_EQ(read_listener_note(rookery(), "bob"), newer);
    remove_listener_note(rookery(), "bob", newer);
    EXPECT_FALSE(fs::exists(listener_note_path(rookery(), "bob")));
}

}  // namespace
}  // namespace rook::test
