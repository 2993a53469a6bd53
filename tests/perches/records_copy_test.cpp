// The records copy behind `list`: its text read back exactly, anything else
// refused, and real listings that show what the records say after every
// change the program makes.

#include "perches/records_copy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/home/paths.h"
#include "common/home/record_changes.h"
#include "support/test_env.h"

namespace rook {
namespace {

namespace fs = std::filesystem;
using test::RunOptions;
using test::TempHomeTest;

constexpr std::string_view kMark = "00112233aabbccdd";

bool same(const std::vector<PerchRecordText>& a, const std::vector<PerchRecordText>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].text != b[i].text) return false;
    }
    return true;
}

TEST(RecordsCopyText, ReadsBackWhatItWrote) {
    const std::vector<std::vector<PerchRecordText>> sets = {
        {},
        {{"p1", R"({"rook_id":"p1"})"}},
        // Names and records as the scan may give them: a line feed, blanks,
        // digits, an empty record, non-ASCII.
        {{"a b", "{}"}, {"line\nfeed", "two\nlines\n"}, {"12 34", ""}, {"ü", "\"é\""}},
        // A backslash is no separator here: a directory name like any other.
        {{"back\\slash", "{}"}, {"\\", "{}"}},
    };
    for (const auto& records : sets) {
        const std::string text = format_records_copy(records, kMark, 1000);
        const auto back = parse_records_copy(text, kMark, 1000);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_TRUE(same(*back, records)) << text;
    }
}

TEST(RecordsCopyText, AnyOtherTextIsRefused) {
    const std::vector<PerchRecordText> records = {{"p1", "{}"}, {"p2", "{\"a\":1}"}};
    const std::string good = format_records_copy(records, kMark, 1000);
    auto edited = [&](const std::function<void(std::string&)>& edit) {
        std::string text = good;
        edit(text);
        return text;
    };
    struct Case {
        const char* label;
        std::string text;
        std::string_view mark;
        std::int64_t now;
    };
    const std::vector<Case> cases = {
        {"another mark", good, "00112233aabbccde", 1000},
        {"no mark", good, "", 1000},
        {"lapsed", good, kMark, 1060},
        {"made later than now", good, kMark, 999},
        {"empty", "", kMark, 1000},
        {"another first line", edited([](std::string& t) { t[0] = 'R'; }), kMark, 1000},
        {"cut short", good.substr(0, good.size() - 1), kMark, 1000},
        {"a byte more", good + "x", kMark, 1000},
        {"a count too high", edited([](std::string& t) { t.replace(t.find("\n2\n"), 3, "\n3\n"); }),
         kMark, 1000},
        {"a count too low", edited([](std::string& t) { t.replace(t.find("\n2\n"), 3, "\n1\n"); }),
         kMark, 1000},
        {"a size past the end",
         edited([](std::string& t) { t.replace(t.find("2 2\n"), 4, "2 99\n"); }), kMark, 1000},
        {"a size off by one",
         edited([](std::string& t) { t.replace(t.find("2 2\n"), 4, "2 1\n"); }), kMark, 1000},
        {"a name that leaves the rookery",
         format_records_copy({{"..", "{}"}}, kMark, 1000), kMark, 1000},
        {"a name with a slash", format_records_copy({{"a/b", "{}"}}, kMark, 1000), kMark, 1000},
        {"an empty name", format_records_copy({{"", "{}"}}, kMark, 1000), kMark, 1000},
        {"a huge count", edited([](std::string& t) {
             t.replace(t.find("\n2\n"), 3, "\n99999999999999999999999\n");
         }),
         kMark, 1000},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(parse_records_copy(c.text, c.mark, c.now).has_value()) << c.label;
    }
}

// `rook list` as users run it, in a home whose perches are set up by
// sessions: after each change the listing from the copy is the listing
// from the records themselves.
class RecordsCopyListing : public TempHomeTest {
  protected:
    fs::path copy() const { return rookery_dir() / ".records-copy"; }

    // `setup` as a session runs it, under its own assistant process (gone
    // afterwards: the perch is offline).
    void set_up(const std::string& id) {
        RunOptions opts;
        opts.env["ROOK_SESSION_ID"] = "s-" + id;
        const auto r = test::run_program(test::helper_path("claude"),
                                         {test::rook_binary().string(), "setup", id}, opts);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

    std::string listed(bool fresh = false) {
        RunOptions opts;
        if (fresh) opts.env["ROOK_TEST_KEPT_ANSWER_SECS"] = "0";
        const auto r = test::run_rook({"list", "--all"}, opts);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }

    // A record of `id` whose process is this test's: online while up.
    std::string running_record(const std::string& id) {
        return R"({"rook_id":")" + id +
               R"(","started":"2026-05-20 10:00:00 PDT","mode":"listen","pid":)" +
               std::to_string(::getpid()) + R"(,"session_id":"s-)" + id +
               R"(","state":"listener"})";
    }
};

TEST_F(RecordsCopyListing, ShowsWhatTheRecordsSayAfterEveryChangeOfTheProgram) {
    set_up("alpha");
    set_up("beta");
    EXPECT_EQ(listed(), "OFFLINE:alpha\nOFFLINE:beta\n");
    ASSERT_TRUE(fs::exists(copy()));
    EXPECT_EQ(listed(), "OFFLINE:alpha\nOFFLINE:beta\n");

    struct Case {
        const char* label;
        std::function<void()> change;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"a perch set up", [&] { set_up("gamma"); },
         "OFFLINE:alpha\nOFFLINE:beta\nOFFLINE:gamma\n"},
        {"a record rewritten by the program",
         [&] { ASSERT_TRUE(write_perch_record("beta", running_record("beta"))); },
         "OFFLINE:alpha\nONLINE:beta\nOFFLINE:gamma\n"},
        {"a perch taken down (its ready removed)",
         [&] { ASSERT_EQ(test::run_rook({"stop", "beta"}).exit_code, 0); },
         "OFFLINE:alpha\nOFFLINE:beta\nOFFLINE:gamma\n"},
        {"a perch directory removed", [&] { fs::remove_all(perch_dir("alpha")); },
         "OFFLINE:beta\nOFFLINE:gamma\n"},
        {"the copy damaged",
         [&] { test::write_file(copy(), "rook records copy\nnot a copy\n"); },
         "OFFLINE:beta\nOFFLINE:gamma\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.change();
        EXPECT_EQ(listed(), c.out);
        EXPECT_EQ(listed(), c.out);
        EXPECT_EQ(listed(true), c.out);
    }
    EXPECT_TRUE(test::read_file(copy()).starts_with("rook records copy\n"));
}

// A perch directory whose name holds a backslash is listed with every
// other perch, from the copy as from a fresh read.
TEST_F(RecordsCopyListing, ANameWithABackslashIsListedWithTheOthers) {
    set_up("alpha");
    const fs::path odd = rookery_dir() / "we\\ird";
    fs::create_directories(odd);
    test::write_file(odd / "info.json", R"({"rook_id":"weird","started":"2026-05-20 10:00:00 PDT",)"
                                        R"("mode":"listen","pid":"BUSY","session_id":"",)"
                                        R"("state":"listener"})");
    note_record_change(rookery_dir());
    const std::string expected = "OFFLINE:alpha\nOFFLINE:we\\ird\n";
    auto sorted = [](std::string out) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
            lines.push_back(out.substr(start, nl - start + 1));
        }
        std::sort(lines.begin(), lines.end());
        std::string joined;
        for (const auto& l : lines) joined += l;
        return joined;
    };
    EXPECT_EQ(sorted(listed()), expected);
    ASSERT_TRUE(fs::exists(copy()));
    EXPECT_EQ(sorted(listed()), expected);
    EXPECT_EQ(sorted(listed(true)), expected);
}

// A record is read whole: text after a NUL byte makes it no record, as any
// other text after the object does.
TEST_F(RecordsCopyListing, ARecordWithTextAfterANulIsNoRecord) {
    set_up("alpha");
    set_up("beta");
    RunOptions as_beta;
    as_beta.env["ROOK_SESSION_ID"] = "s-beta";
    ASSERT_EQ(test::run_rook({"whoami"}, as_beta).out, "beta\n");
    const std::string record = test::read_file(info_file("beta"));
    for (const std::string& tail : {std::string("x"), std::string("\0x", 2)}) {
        SCOPED_TRACE(tail.size());
        test::write_file(info_file("beta"), record + tail);
        note_record_change(rookery_dir());
        EXPECT_EQ(listed(), "OFFLINE:alpha\n");
        const auto who = test::run_rook({"whoami"}, as_beta);
        EXPECT_EQ(who.exit_code, 1) << who.out;
        EXPECT_EQ(who.out, "");
    }
}

// A record changed by other means than the program's (by hand) moves no
// mark: the copy lists it as it was until the copy lapses.
TEST_F(RecordsCopyListing, ARecordChangedByHandIsListedOnceTheCopyLapses) {
    set_up("alpha");
    EXPECT_EQ(listed(), "OFFLINE:alpha\n");
    test::write_file(info_file("alpha"), running_record("alpha"));
    EXPECT_EQ(listed(), "OFFLINE:alpha\n");
    EXPECT_EQ(listed(true), "ONLINE:alpha\n");
}

}  // namespace
}  // namespace rook
