// The notices a sender gets about a message with no answer yet: each fits
// one EVENT line at the sender's listener, whatever the ids, the message
// and the error, and names the message by its first words.

#include "live/wrapper/notices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "messaging/event_chunks.h"

namespace rook::wrapper {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;

// Long enough that the ids alone take up much of a line: it serves as the first id, as the stem of
// the second and as the sender inside the envelope.
const std::string kLongId(64, 'p');

TEST(WrapperNotices, EveryNoticeFitsOneEventLine) {
    const std::string psyche = kLongId + "-psyche";
    // Ampersands and quotes are chosen because they grow when escaped: in XML one & becomes the
    // five characters of &amp;. A length limit counted before escaping could pass with plain
    // letters and still overflow here.
    const std::string envelope =
        "<EVENT type=\"msg\" from=\"" + kLongId + "\">" + std::string(500, '&') + "<br>" +
        std::string(500, '"') + "</EVENT>\n";
    const std::string error = "API Error: 529 " + std::string(600, '"') + "\nsecond line";
    const std::vector<std::string> notices = {
        unanswered_notice(kLongId, psyche, envelope, 6, error, 6, milliseconds(90'000),
                          minutes(54), minutes(60)),
        dropped_notice(kLongId, psyche, envelope, 12, error, true, minutes(60)),
        waiting_notice(kLongId, psyche, envelope, 3, error, minutes(174), minutes(60)),
    };
    // One size is not enough: the newline after the envelope and the one inside the error must
    // both stay out of the notice, and the error's second line must be dropped, not joined on.
    for (const std::string& notice : notices) {
        EXPECT_EQ(event_lines_for(kLongId, psyche, notice, false).size(), 1u) << notice;
        EXPECT_EQ(notice.find("second line"), std::string::npos) << notice;
        EXPECT_EQ(notice.find('\n'), std::string::npos) << notice;
    }
}

TEST(WrapperNotices, MessageIsNamedByItsFirstWords) {
    struct Case {
        std::string message;
        std::size_t max;
        std::string words;
    };
    // Tags are stripped, <br> and runs of blanks become one space, and entities are decoded. The
    // limit counts the words without the ellipsis: ten letters with a limit of 4 give four letters
    // plus the mark. A limit of 0 gives nothing, not even the mark.
    const std::vector<Case> cases = {
        {"<EVENT type=\"msg\" from=\"bob\">q-bob</EVENT>\n", 40, "q-bob"},
        {"<EVENT type=\"msg\" from=\"bob\">one<br>two &amp; &lt;three&gt;</EVENT>", 40,
         "one two & <three>"},
        {"<EVENT type=\"msg\" from=\"bob\">  lots   of\tspace  </EVENT>", 40, "lots of space"},
        {"<EVENT type=\"msg\" from=\"bob\">abcdefghij</EVENT>", 4, "abcd\u2026"},
        {"plain text, no envelope", 10, "plain text\u2026"},
        {"<EVENT type=\"msg\" from=\"bob\">x</EVENT>", 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(message_first_words(c.message, c.max), c.words) << c.message;
}

// Rounding goes up: 3,599,000 ms is 59.98 minutes and reads as 60 min, while 90,000 ms stays in
// seconds.
TEST(WrapperNotices, DurationsAreSaidInTheirUnit) {
    EXPECT_EQ(duration_text(milliseconds(100)), "100 ms");
    EXPECT_EQ(duration_text(milliseconds(5'000)), "5 s");
    EXPECT_EQ(duration_text(milliseconds(90'000)), "90 s");
    EXPECT_EQ(duration_text(minutes(60)), "60 min");
    EXPECT_EQ(duration_text(milliseconds(3'599'000)), "60 min");  // a bound is never said shorter
}

}  // namespace
}  // namespace rook::wrapper
