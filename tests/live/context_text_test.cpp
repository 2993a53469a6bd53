// The text rules of the agent context: front matter, the Pulse Log cut, the
// drift directive, amendment layout, the psyche status file and the drift
// suppression markers.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "common/records/id_validate.h"
#include "live/context/amend.h"
#include "live/context/front_matter.h"
#include "live/context/payload.h"
#include "live/context/status.h"
#include "live/context/suppress.h"
#include "support/test_env.h"

namespace rook {
namespace {

namespace fs = std::filesystem;

// One input goes through both the parser and the stripper, so stamp and stripped are separate
// expectations: a block can be removed from the text and still yield no stamp.
struct FrontMatterCase {
    const char* name;
    std::string text;
    std::optional<Stamp> stamp;
    std::string stripped;
};

// Only machine and project are required for a stamp, so branch, head_sha and head_subject stay
// unset here. An unset field differs from an empty one, and the comparison would notice.
Stamp mp(std::string machine = "m", std::string project = "p") {
    return Stamp{std::move(machine), std::move(project), std::nullopt, std::nullopt, std::nullopt};
}

// Two decisions are tested on each text. The first is whether a head block exists, which needs an
// opening fence line, at most ten lines and a closing fence line. The second is whether that block
// gives a stamp. If the first fails, the text comes back whole; if only the second fails, the
// block is still stripped.
TEST(FrontMatter, ParseAndStripAgreeOnTheHeadBlock) {
    std::string eleven = "---\n";
    // The loop runs from 0 to 10 and writes eleven lines, one above the limit, so no closing fence
    // is accepted. The digits in the keys would prevent a stamp anyway, so it is the unchanged
    // stripped text that proves the limit.
    for (int i = 0; i <= 10; ++i) eleven += "k" + std::to_string(i) + ": v\n";
    eleven += "---\nbody\n";
    std::string ten = "---\nmachine: m\nproject: p\n";
    for (int i = 0; i < 8; ++i) ten += "extra_key: v\n";
    // Two required lines and eight extra ones make exactly ten. The line feed removed here is put
    // back by the next append, so no empty eleventh line slips in.
    ten.pop_back();
    ten += "\n---\nbody\n";
    Stamp full{"m", "p", "b", "abc", "s"};
    // Shared by two rows: the subject reads the same with or without surrounding quotes, because
    // only the first colon separates key from value.
    Stamp quoted = mp();
    quoted.head_subject = "feat: refactor";
    Stamp empty_machine = mp("");
    Stamp two_machines = mp("second");
    // A pair of quotes around nothing gives an empty value, while a single quote mark has no
    // partner and stays as the value itself.
    Stamp quotes = mp("", "\"");
    // Only one blank after the colon belongs to the separator; with two blanks, the second becomes
    // part of the value.
    Stamp blank_lead = mp(" m");
    // Inside quotes, a doubled backslash gives one backslash and a backslash before a quote gives
    // the quote. The project value has both in a row, so three backslashes and a quote must read
    // as one backslash and a quote.
    Stamp escapes = mp("a\\b\"c", "x\\\"y");
    // Fences must end in a bare line feed, but the values between them are not trimmed, so a
    // carriage return before the line feed survives in the stamp.
    Stamp cr = mp("m\r", "p\r");

    // The closing fence needs its own line feed on both sides. That is why two fences in direct
    // succession form no block, while a single empty line between them does. One line that is not
    // a valid pair, or a key with a digit or hyphen, voids the whole stamp, whereas a well-formed
    // unknown key is skipped.
    const FrontMatterCase cases[] = {
        {"minimal", "---\nmachine: m\nproject: p\n---\nbody\n", mp(), "body\n"},
        {"all five in any order",
         "---\nhead_subject: s\nbranch: b\nproject: p\nhead_sha: abc\nmachine: m\n---\nx", full,
         "x"},
        {"quoted subject", "---\nmachine: m\nproject: p\nhead_subject: \"feat: refactor\"\n---\n",
         quoted, ""},
        {"unquoted subject keeps its inner colon",
         "---\nmachine: m\nproject: p\nhead_subject: feat: refactor\n---\n", quoted, ""},
        {"prose line", "---\nmachine: m\nrandom prose text\nproject: p\n---\nbody\n", std::nullopt,
         "body\n"},
        {"no opening fence", "# Heading\nbody\n", std::nullopt, "# Heading\nbody\n"},
        {"no closing fence", "---\nmachine: m\nproject: p\nno-closing-fence\n", std::nullopt,
         "---\nmachine: m\nproject: p\nno-closing-fence\n"},
        {"fence at end without line feed", "---\nmachine: m\nproject: p\n---", std::nullopt,
         "---\nmachine: m\nproject: p\n---"},
        {"required keys missing", "---\nm: a\nb: c\n---\nbody\n", std::nullopt, "body\n"},
        {"eleven lines", eleven, std::nullopt, eleven},
        {"ten lines", ten, mp(), "body\n"},
        {"crlf fence", "---\r\nmachine: m\r\nproject: p\r\n---\r\nbody\r\n", std::nullopt,
         "---\r\nmachine: m\r\nproject: p\r\n---\r\nbody\r\n"},
        {"values keep carriage returns", "---\nmachine: m\r\nproject: p\r\n---\nb", cr, "b"},
        {"empty block", "---\n\n---\nbody", std::nullopt, "body"},
        {"second fence right after the first", "---\n---\nbody\n", std::nullopt,
         "---\n---\nbody\n"},
        {"colon without blank", "---\nmachine:m\nproject: p\n---\n", std::nullopt, ""},
        {"empty value is present", "---\nmachine: \nproject: p\n---\n", empty_machine, ""},
        {"upper-case key", "---\nMachine: m\nproject: p\n---\n", std::nullopt, ""},
        {"digit in key", "---\nmachine: m\nproject: p\nk1: v\n---\n", std::nullopt, ""},
        {"hyphen in key", "---\nmachine: m\nproject: p\nhead-sha: v\n---\n", std::nullopt, ""},
        {"unknown key ignored", "---\nmachine: m\nproject: p\nother_key: v\n---\n", mp(), ""},
        {"last line wins", "---\nmachine: first\nproject: p\nmachine: second\n---\n", two_machines,
         ""},
        {"two quotes and one quote", "---\nmachine: \"\"\nproject: \"\n---\n", quotes, ""},
        {"leading blank kept", "---\nmachine:  m\nproject: p\n---\n", blank_lead, ""},
        {"unescaping", "---\nmachine: \"a\\\\b\\\"c\"\nproject: \"x\\\\\\\"y\"\n---\n", escapes,
         ""},
        {"empty lines skipped", "---\nmachine: m\n\nproject: p\n---\nb", mp(), "b"},
        {"second block stays in the body",
         "---\nmachine: m\nproject: p\n---\n## Amendment\n---\nmachine: x\nproject: y\n---\nz\n",
         mp(), "## Amendment\n---\nmachine: x\nproject: y\n---\nz\n"},
    };
    for (const auto& c : cases) {
        // The row name is printed on failure, since the texts differ by single characters and are
        // hard to tell apart in the output.
        EXPECT_EQ(parse_yaml_frontmatter_text(c.text), c.stamp) << c.name;
        EXPECT_EQ(std::string(strip_frontmatter(c.text)), c.stripped) << c.name;
    }
}

TEST(FrontMatter, ReadsBackWhatTheStampWrites) {
    // The subject combines a colon, quotes, a hash sign, a backslash and a trailing blank, so
    // losing any escaping or trimming the value breaks the round trip. Appending the body directly
    // also requires the written block to end with a line feed, because a closing fence without one
    // is not recognised.
    Stamp s{"box", "proj", "feature/x", "0123abcd", "fix: quote \"this\" # now \\ ok "};
    EXPECT_EQ(parse_yaml_frontmatter_text(s.yaml_frontmatter() + "body"), s);
}

TEST(FrontMatter, FileThatCannotBeReadGivesNothing) {
    test::TempDir dir;
    EXPECT_EQ(parse_yaml_frontmatter(dir.path() / "missing.md"), std::nullopt);
    // The directory exists but has no text to read, and it must give the same empty result as a
    // missing file.
    EXPECT_EQ(parse_yaml_frontmatter(dir.path()), std::nullopt);
    // The byte 0xff cannot occur in UTF-8. The same block with a plain value parses below, so the
    // byte alone causes the refusal.
    test::write_file(dir.path() / "bad.md", "---\nmachine: \xff\nproject: p\n---\n");
    EXPECT_EQ(parse_yaml_frontmatter(dir.path() / "bad.md"), std::nullopt);
    test::write_file(dir.path() / "ok.md", "---\nmachine: m\nproject: p\n---\n");
    EXPECT_EQ(parse_yaml_frontmatter(dir.path() / "ok.md"), mp());
}

// The heading counts only at the start of a line and in this exact case; an indented or lower-case
// one is ordinary text. Everything after it goes, including a Pending Commune section, but such a
// section in front of the log is kept.
TEST(PulseLog, CutBeforeTheFirstHeading) {
    const std::pair<std::string, std::string> cases[] = {
        {"## Status\nrunning\n", "## Status\nrunning\n"},
        {"## Status\nrunning\n\n## Pulse Log (gen3)\npulse 1\npulse 2\n", "## Status\nrunning\n"},
        {"## Status\nrunning\n## Pulse Log (gen1)\n", "## Status\nrunning\n"},
        {"## Pulse Log (gen 5)\nx\n", "\n"},
        {"a\n## Pulse Log (gen2)\nb\n## Pending Commune (written t)\nc\n", "a\n"},
        {"## Pending Commune (written t)\nnote\n\n## Pulse Log (gen2)\n",
         "## Pending Commune (written t)\nnote\n"},
        {"a\n ## Pulse Log (gen2)\n", "a\n ## Pulse Log (gen2)\n"},
        {"a\n## pulse log (gen2)\n", "a\n## pulse log (gen2)\n"},
        {"a \t\r\n\n## Pulse Log (gen", "a\n"},
        {"", ""},
        {"no line feed", "no line feed"},
    };
    // When a cut happens, trailing white space before it shrinks to one line feed, so a log at the
    // very start leaves just that line feed. Text without the heading comes back byte for byte,
    // even if it lacks a final line feed.
    for (const auto& [in, want] : cases) EXPECT_EQ(strip_pulse_log(in), want) << in;
}

TEST(DriftDirective, TwelveLinesOf472Bytes) {
    // The size counts bytes, including the twelve line feeds, so any edit to the directive's
    // wording that changes its length has to update this number.
    EXPECT_EQ(kDriftDirective.size(), 472u);
    EXPECT_EQ(std::count(kDriftDirective.begin(), kDriftDirective.end(), '\n'), 12);
    EXPECT_TRUE(kDriftDirective.ends_with("-->\n"));
    EXPECT_NE(kDriftDirective.find("    - \"Don't ask again\"\n"), std::string_view::npos);
    // The search pattern stops after the first word, so an option starting with it is caught
    // whatever follows.
    EXPECT_EQ(kDriftDirective.find("    - \"Peek"), std::string_view::npos);
}

// Trailing white space of the stored text is dropped and one blank line set before the heading.
// With an empty context nothing stands before that gap, so the result begins with two line feeds.
TEST(Amendment, LayoutOfTheNewContent) {
    const std::string fm = "---\nmachine: m\nproject: p\n---\n";
    const std::pair<std::string, std::string> cases[] = {
        {"---\nmachine: a\nproject: b\n---\n\ninitial body\n",
         "---\nmachine: a\nproject: b\n---\n\ninitial body\n\n## Post-Signoff Amendment (T)\n" +
             fm + "note\n"},
        {"text\n\n\n   \n", "text\n\n## Post-Signoff Amendment (T)\n" + fm + "note\n"},
        {"", "\n\n## Post-Signoff Amendment (T)\n" + fm + "note\n"},
    };
    // The old front matter must remain the first block in the text, since a later block counts as
    // body and the amendment's own stamp is never taken for the head.
    for (const auto& [existing, want] : cases) {
        EXPECT_EQ(amended_content(existing, "T", fm, "note"), want) << existing;
    }
}

class StatusFileTest : public test::TempHomeTest {};

// The comparison is on bytes: key order, two-space indent and no line feed after the closing
// brace.
TEST_F(StatusFileTest, WrittenFormIsExact) {
    write_psyche_status("self", {3, "s", "t"});
    EXPECT_EQ(test::read_file(home() / "status" / "self.json"),
              "{\n  \"generation\": 3,\n  \"session_name\": \"s\",\n  \"last_started\": \"t\"\n}");
    // This write lowers the generation from 3 to 2 and still replaces the record, so the writer
    // itself does not enforce a rising number.
    write_psyche_status("self", {2, "self-psyche-2-00-00", "2026-05-20T08:00:00-07:00"});
    EXPECT_EQ(read_psyche_status("self"),
              (PsycheStatus{2, "self-psyche-2-00-00", "2026-05-20T08:00:00-07:00"}));
    // The period key appears only when a period is set; the three-value records above are written
    // without it.
    EXPECT_EQ(render_psyche_status({1, "s", "t", 600}),
              "{\n  \"generation\": 1,\n  \"session_name\": \"s\",\n  \"last_started\": \"t\",\n"
              "  \"period\": 600\n}");
    // The session name holds a quote and a line feed, which must be escaped for the text to stay
    // valid JSON and read back unchanged.
    EXPECT_EQ(render_psyche_status({1, "q\"\n", "x"}).back(), '}');
    EXPECT_EQ(parse_psyche_status(render_psyche_status({1, "q\"\n", "x"})),
              (PsycheStatus{1, "q\"\n", "x"}));
    // Only the status file is left behind by the replacement.
    EXPECT_EQ(std::distance(fs::directory_iterator(home() / "status"), fs::directory_iterator()),
              1);
}

// The three required keys may come in any order and unknown keys are ignored. The generation must
// be a plain unsigned integer of 32 bits: 4294967295 passes, one more is refused, and so are -0,
// 3.0 and 3e0. A bad period is merely dropped, but a repeated key refuses the whole record, even
// when both values agree.
TEST_F(StatusFileTest, ReaderAcceptsAndRefuses) {
    const std::pair<std::string, std::optional<PsycheStatus>> cases[] = {
        {R"({"generation": 3, "session_name": "s", "last_started": "t"})",
         PsycheStatus{3, "s", "t"}},
        {R"({"last_started": "t", "generation": 3, "session_name": "s"})",
         PsycheStatus{3, "s", "t"}},
        {" \n{\"generation\":0,\"session_name\":\"\",\"last_started\":\"\",\"x\":[1,{}]}\n\t",
         PsycheStatus{0, "", ""}},
        {R"({"generation": 4294967295, "session_name": "s", "last_started": "t"})",
         PsycheStatus{4294967295u, "s", "t"}},
        {R"({"generation": 4294967296, "session_name": "s", "last_started": "t"})", std::nullopt},
        {R"({"generation": -1, "session_name": "s", "last_started": "t"})", std::nullopt},
        {R"({"generation": -0, "session_name": "s", "last_started": "t"})", std::nullopt},
        {R"({"generation": 2.5, "session_name": "s", "last_started": "t"})", std::nullopt},
        {R"({"generation": 3.0, "session_name": "s", "last_started": "t"})", std::nullopt},
        {R"({"generation": 3e0, "session_name": "s", "last_started": "t"})", std::nullopt},
        {R"({"generation": "3", "session_name": "s", "last_started": "t"})", std::nullopt},
        {R"({"generation": null, "session_name": "s", "last_started": "t"})", std::nullopt},
        {R"({"generation": 3, "session_name": null, "last_started": "t"})", std::nullopt},
        {R"({"generation": 3, "session_name": "s"})", std::nullopt},
        {R"({"generation": 3, "generation": 3, "session_name": "s", "last_started": "t"})",
         std::nullopt},
        {R"({"generation": 3, "session_name": "s", "last_started": "t"} x)", std::nullopt},
        // The period the generation ran with, when it is a usable one.
        {R"({"generation": 3, "session_name": "s", "last_started": "t", "period": 77})",
         PsycheStatus{3, "s", "t", 77}},
        {R"({"generation": 3, "session_name": "s", "last_started": "t", "period": 0})",
         PsycheStatus{3, "s", "t"}},
        {R"({"generation": 3, "session_name": "s", "last_started": "t", "period": 604801})",
         PsycheStatus{3, "s", "t"}},
        {R"({"generation": 3, "session_name": "s", "last_started": "t", "period": "77"})",
         PsycheStatus{3, "s", "t"}},
        {R"({"generation": 3, "session_name": "s", "last_started": "t", "period": 7, "period": 7})",
         std::nullopt},
        {R"([3, "s", "t"])", std::nullopt},
        {"", std::nullopt},
        {R"({"generation": 3, "session_name": "s", "last_started": "t")", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        test::write_file(home() / "status" / "a.json", text);
        EXPECT_EQ(read_psyche_status("a"), want) << text;
    }
    // An ordinary literal is needed here, because a raw one would store the escape as four
    // characters instead of the single invalid byte.
    test::write_file(home() / "status" / "a.json",
                     "{\"generation\": 3, \"session_name\": \"\xff\", \"last_started\": \"t\"}");
    EXPECT_EQ(read_psyche_status("a"), std::nullopt);
}

TEST_F(StatusFileTest, MissingDirectoryIsCreatedAndBadIdsAreRefused) {
    // Reading alone creates the status directory, yet it must not leave a file for the unknown
    // agent.
    EXPECT_EQ(read_psyche_status("nobody"), std::nullopt);
    EXPECT_TRUE(fs::is_directory(home() / "status"));
    EXPECT_TRUE(fs::is_empty(home() / "status"));

    // A well-formed record is planted where the path would lead, so the read below can fail only
    // because the id is refused, not because the file is absent or broken.
    fs::create_directories(home() / "x");
    test::write_file(home() / "x" / "escape.json",
                     R"({"generation": 3, "session_name": "s", "last_started": "t"})");
    EXPECT_EQ(read_psyche_status("../x/escape"), std::nullopt);
    // A refused write reports nothing to the caller, so the test looks for its traces: no file
    // outside the directory and none inside it.
    write_psyche_status("../x/other", {1, "s", "t"});
    write_psyche_status("", {1, "s", "t"});
    EXPECT_FALSE(fs::exists(home() / "x" / "other.json"));
    EXPECT_TRUE(fs::is_empty(home() / "status"));
}

bool validate_ok(const std::string& id) {
    return validate_agent_id(id).ok();
}

class SuppressionTest : public test::TempHomeTest {};

TEST_F(SuppressionTest, MarkerNamesAndLookups) {
    EXPECT_EQ(suppression_marker_path("a", "p"), home() / "suppressions" / "a__p.marker");
    EXPECT_FALSE(is_suppressed("a", "p"));
    ASSERT_TRUE(suppress_drift_result("a", "p").ok());
    // Repeating the call on an existing marker must succeed, so callers need not look it up first.
    ASSERT_TRUE(suppress_drift_result("a", "p").ok());
    // The marker's existence is the whole record; it carries no content.
    EXPECT_EQ(fs::file_size(home() / "suppressions" / "a__p.marker"), 0u);
    EXPECT_TRUE(is_suppressed("a", "p"));
    EXPECT_FALSE(is_suppressed("a", "q"));
    EXPECT_FALSE(is_suppressed("b", "p"));
    // The two pairs join to one file name.
    ASSERT_TRUE(suppress_drift_result("a_", "b").ok());
    // Both pairs give a___b.marker: "a_" plus two underscores plus "b", or "a" plus two
    // underscores plus "_b". Ids may contain underscores, so suppressing one pair suppresses the
    // other.
    EXPECT_TRUE(is_suppressed("a", "_b"));
    // Content someone else left in a marker is dropped.
    test::write_file(home() / "suppressions" / "a__p.marker", "junk");
    ASSERT_TRUE(suppress_drift_result("a", "p").ok());
    EXPECT_EQ(fs::file_size(home() / "suppressions" / "a__p.marker"), 0u);
}

TEST_F(SuppressionTest, RefusalsCreateNothing) {
    // 64 characters is the longest id allowed; the table adds one more to cross the limit.
    const std::string long64(64, 'x');
    const std::pair<std::string, std::string> refused[] = {
        {"", "p"},    {"a", ""},           {"../etc", "p"},     {"a", "foo/bar"},
        {"a", "a b"}, {long64 + "x", "p"}, {"a", "my.project"},
    };
    for (const auto& [self, project] : refused) {
        auto r = suppress_drift_result(self, project);
        ASSERT_FALSE(r.ok()) << self << " " << project;
        // The agent id is checked before the project, so the error names the project only when the
        // agent id passes.
        const std::string& bad = validate_ok(self) ? project : self;
        EXPECT_EQ(r.error(), "INVALID_ID:" + bad);
    }
    // Both ids are checked before the directory is made. This has to come before the next call,
    // which succeeds and creates it.
    EXPECT_FALSE(fs::exists(home() / "suppressions"));
    // Two ids of full length give a file name of 64 + 2 + 64 + 7 = 137 characters.
    EXPECT_TRUE(suppress_drift_result(long64, long64).ok());
}

}  // namespace
}  // namespace rook
