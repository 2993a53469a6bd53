// Pure text functions of the tracked store: subjects and caps, stamp
// renderings, front-matter quoting, sessions rows, worktree listings.

#include "common/base/text.h"
#include "common/base/json_text.h"

#include <gtest/gtest.h>

#include "common/tracked/stamp.h"
#include "common/tracked/commit.h"
#include "common/tracked/error.h"
#include "common/tracked/health.h"
#include "common/tracked/sessions.h"

namespace rook {
namespace {

namespace tt = text;

// U+2026 spelt as its UTF-8 bytes: three bytes but one character, which matters below because the
// caps count characters.
const std::string kEllipsis = "\xE2\x80\xA6";
// U+2014 with a blank on either side, the joint between a commit subject's label and its body.
const std::string kDash = " \xE2\x80\x94 ";
const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, four bytes

// std::string's own fill constructor repeats a single byte, so a character of several bytes needs
// this. A count of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(TrackedTextTest, CapShort50) {
    struct Case {
        std::string in, out;
    };
    // The limit of 50 applies to the text and the ellipsis comes on top: 60 letters become 50 plus
    // the ellipsis, while exactly 50 stay as they are. Just the first line counts, with white
    // space trimmed from both ends.
    const std::vector<Case> cases = {
        {"", ""},
        {"   ", ""},
        {"\n\n", ""},
        {"short body", "short body"},
        {std::string(60, 'a'), std::string(50, 'a') + kEllipsis},
        {std::string(50, 'a'), std::string(50, 'a')},
        {repeat(kEmoji, 51), repeat(kEmoji, 50) + kEllipsis},
        {"  first line \r\nsecond", "first line"},
        {"line\r", "line"},
        {"\xE3\x80\x80wide space\xE2\x80\x83", "wide space"},  // U+3000 and U+2003 trimmed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cap_short_50(c.in), c.out) << c.in;
        // Cutting by bytes could split a character, which would show here as invalid UTF-8.
        EXPECT_TRUE(tt::is_valid_utf8(cap_short_50(c.in)));
    }
    // 50 emoji and the ellipsis make 51 characters, though they take 203 bytes.
    EXPECT_EQ(tt::char_count(cap_short_50(repeat(kEmoji, 51))), 51u);
}

TEST(TrackedTextTest, CommitSubjects) {
    struct Case {
        const char *kind, *label;
        std::string body, expected;
    };
    // A body that is empty or blank leaves out the dash as well, so the subject ends at the label.
    // Otherwise the first line of the body follows the dash.
    const std::vector<Case> cases = {
        {"commune", "echo", "", "commune: ag1 echo"},
        {"signoff", "init_signoff", "  \n ", "signoff: ag1 init_signoff"},
        {"commune", "echo", "first\nsecond", "commune: ag1 echo" + kDash + "first"},
        {"commune", "echo", "phase 24 wave 2 done",
         "commune: ag1 echo" + kDash + "phase 24 wave 2 done"},
        {"echo", "echo", "ok", "echo: ag1 echo" + kDash + "ok"},
        {"context-save", "fork", "ok", "context-save: ag1 fork" + kDash + "ok"},
        {"amend-signoff", "live_context", "ok", "amend-signoff: ag1 live_context" + kDash + "ok"},
        {"sessions", "echo", "ok", "sessions: ag1 echo" + kDash + "ok"},
        {"migrate", "echo", "ok", "migrate: ag1 echo" + kDash + "ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compose_commit_subject(c.kind, "ag1", c.label, c.body), c.expected);

    const std::string long_subject =
        compose_commit_subject("commune", "ag1", "echo", std::string(80, 'x'));
    // The cap is applied to the body alone, not to the whole subject: 17 characters of prefix, 3
    // of dash, 50 of body and the ellipsis give 71.
    EXPECT_EQ(long_subject, "commune: ag1 echo" + kDash + std::string(50, 'x') + kEllipsis);
}

TEST(TrackedTextTest, CapSubject) {
    // The same scheme as the body cap, with 72 characters: a text of exactly that length is not
    // marked as cut.
    EXPECT_EQ(cap_subject(std::string(100, 'a')), std::string(72, 'a') + kEllipsis);
    EXPECT_EQ(cap_subject(std::string(72, 'a')), std::string(72, 'a'));
    EXPECT_EQ(cap_subject("one\ntwo"), "one");
    EXPECT_EQ(cap_subject(""), "");
    const std::string emoji_subject = "fix " + repeat(kEmoji, 100);
    const std::string capped = cap_subject(emoji_subject);
    // The subject has 104 characters; the 72 kept are "fix " and 68 emoji, and the ellipsis makes
    // 73.
    EXPECT_EQ(tt::char_count(capped), 73u);
    EXPECT_TRUE(tt::is_valid_utf8(capped));
}

TEST(TrackedTextTest, LossyDecodingAndCounts) {
    EXPECT_EQ(tt::utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
    // The literal is split because a hex escape takes in as many hex digits as follow, and "b" is
    // one.
    EXPECT_EQ(tt::utf8_lossy("a\xFF"
                             "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(tt::utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence: one replacement
    EXPECT_FALSE(tt::is_valid_utf8("\xED\xA0\x80"));        // surrogate
    EXPECT_FALSE(tt::is_valid_utf8("\xC0\xAF"));            // overlong
    // One leading plus is accepted, but it needs digits after it. The list below also refuses a
    // minus sign, blanks, trailing letters and the first value beyond 64 bits.
    EXPECT_EQ(tt::parse_count("+12"), 12u);
    EXPECT_EQ(tt::parse_count("18446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "+", "-1", "1 ", "12a", "18446744073709551616"}) {
        EXPECT_EQ(tt::parse_count(bad), std::nullopt) << bad;
    }
}

TEST(TrackedTextTest, SplitLines) {
    using Lines = std::vector<std::string_view>;
    // The number of lines is one more than the number of line feeds, so a text that ends in one
    // gives a last empty line, and an empty text gives one empty line instead of none.
    const std::vector<std::pair<std::string_view, Lines>> cases = {
        {"", {""}},
        {"a", {"a"}},
        {"a\nb", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b", ""}},  // a carriage return before a line feed goes
        {"a\r", {"a\r"}},                // one with no line feed after it stays
        {"\n\n", {"", "", ""}},
        {"x\ry\n", {"x\ry", ""}},
    };
    for (const auto& [text, lines] : cases) EXPECT_EQ(tt::split_lines(text), lines) << text;
}

// Each field has a value of its own, so two swapped fields show in any rendering. The order is
// machine, project, branch, head_sha, head_subject.
Stamp full_stamp() {
    return {"m", "p", "b", "abc", "s"};
}
// The same stamp with the three optional fields absent; tests set single fields on it to look at
// one of them alone.
Stamp bare_stamp() {
    return {"m", "p", std::nullopt, std::nullopt, std::nullopt};
}

TEST(StampRenderTest, EventAttributes) {
    // Each attribute brings its own leading blank, so the result can be put straight after a tag
    // name.
    EXPECT_EQ(full_stamp().event_attrs(),
              " machine=\"m\" project=\"p\" branch=\"b\" head_sha=\"abc\" head_subject=\"s\"");
    EXPECT_EQ(bare_stamp().event_attrs(), " machine=\"m\" project=\"p\"");
    Stamp s = bare_stamp();
    // The subject already holds an "&amp;", which must become "&amp;amp;". Left alone, it would
    // read back as a bare ampersand.
    s.head_subject = "feat: <script> & \"q\" &amp;";
    EXPECT_EQ(s.event_attrs(),
              " machine=\"m\" project=\"p\" head_subject=\"feat: &lt;script&gt; &amp; "
              "&quot;q&quot; &amp;amp;\"");
}

TEST(StampRenderTest, FrontMatter) {
    EXPECT_EQ(full_stamp().yaml_frontmatter(),
              "---\nmachine: m\nproject: p\nbranch: b\nhead_sha: abc\nhead_subject: s\n---\n");
    EXPECT_EQ(bare_stamp().yaml_frontmatter(), "---\nmachine: m\nproject: p\n---\n");
    Stamp s = bare_stamp();
    // A present but empty subject is not the same as an absent one: its line is written with
    // nothing after the key, where the bare stamp has no such line.
    s.head_subject = "";
    EXPECT_EQ(s.yaml_frontmatter(), "---\nmachine: m\nproject: p\nhead_subject: \n---\n");
}

TEST(StampRenderTest, FrontMatterQuoting) {
    struct Case {
        std::string in, out;
    };
    // The samples with a colon, a hash, a quotation mark or a blank at either end are put in
    // quotes. Backslashes are doubled only inside quotes: "a\b: c" needs quotes for its colon and
    // gets a second backslash, while "back\slash" needs none and stays as it is.
    const std::vector<Case> cases = {
        {"", ""},
        {"plain", "plain"},
        {"fix: thing", "\"fix: thing\""},
        {"#hash", "\"#hash\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\b: c", "\"a\\\\b: c\""},
        {" lead", "\" lead\""},
        {"trail ", "\"trail \""},
        {"\ttab", "\ttab"},
        {"back\\slash", "back\\slash"},
        {"-dash", "-dash"},
        {"two\nlines", "two\nlines"},
    };
    for (const auto& c : cases) EXPECT_EQ(yaml_quote(c.in), c.out) << c.in;
}

TEST(StampRenderTest, CommitTrailers) {
    EXPECT_EQ(full_stamp().commit_trailers(TrailerScope::Agent),
              "Machine: m\nProject: p\nBranch: b\nHead-SHA: abc\nHead-Subject: s");
    // Project scope drops the Project line and keeps the rest. In both scopes absent fields have
    // no line, and the last line has no line feed after it.
    EXPECT_EQ(full_stamp().commit_trailers(TrailerScope::Project),
              "Machine: m\nBranch: b\nHead-SHA: abc\nHead-Subject: s");
    EXPECT_EQ(bare_stamp().commit_trailers(TrailerScope::Agent), "Machine: m\nProject: p");
    Stamp s = bare_stamp();
    // A trailer takes one line, so a value is cut at its first line break; the rest would
    // otherwise land in the block as lines of its own. A carriage return at the end of the kept
    // part goes too.
    s.head_subject = "first\nsecond\nthird";
    s.branch = "br\r";
    EXPECT_EQ(s.commit_trailers(TrailerScope::Agent),
              "Machine: m\nProject: p\nBranch: br\nHead-Subject: first");
    s.branch = "br\r\nmore";
    // Blanks at the end are dropped but those in front stay, which is why three blanks follow the
    // colon in the expected text.
    s.head_subject = "  keeps lead  ";
    EXPECT_EQ(s.commit_trailers(TrailerScope::Agent),
              "Machine: m\nProject: p\nBranch: br\nHead-Subject:   keeps lead");
}

TEST(TrackedErrorTest, DisplayAndDiagnosticTexts) {
    EXPECT_EQ(TrackedError::git_unavailable().display(),
              "git unavailable \xE2\x80\x94 tracked-dir not versioned");
    EXPECT_EQ(TrackedError::git_failed("git timed out").display(), "git failed: git timed out");
    EXPECT_EQ(TrackedError::invalid_id("../etc").display(),
              "invalid id: ../etc (must match [A-Za-z0-9_-]+)");
    EXPECT_EQ(TrackedError::worktree_failed("x").display(), "worktree add failed: x");
    EXPECT_EQ(TrackedError::invalid_trigger("gibberish").display(),
              "invalid trigger: gibberish (must be one of boot|pulse|commune|signoff)");
    // The diagnostic form names the variant and quotes its text with escapes, so a line feed in
    // the message does not break the output into two lines. A variant without a text is its name
    // alone, without parentheses.
    EXPECT_EQ(TrackedError::git_failed("say \"no\"\n").debug(), "GitFailed(\"say \\\"no\\\"\\n\")");
    EXPECT_EQ(TrackedError::git_unavailable().debug(), "GitUnavailable");
}

TEST(SessionLineTest, ComposeMatchesTheRowFormat) {
    // The line feed is part of the row, so rows can be joined by plain appending, as the parsing
    // tests below do.
    EXPECT_EQ(compose_session_line("2026-05-20T08:00:00Z", "e0616fa0-1234-5678-9abc-def012345678",
                                   "pulse"),
              "{\"ts\":\"2026-05-20T08:00:00Z\",\"session_uuid\":\"e0616fa0-1234-5678-9abc-"
              "def012345678\","
              "\"trigger\":\"pulse\"}\n");
    // The value holds line feeds, a control byte, a quotation mark and a backslash, which must all
    // be escaped. The accented letter is valid UTF-8 and stays unescaped.
    const std::string line =
        compose_session_line("t", "uuid\nwith\nnewline\x01\"\\ \xC3\xA9", "boot");
    EXPECT_EQ(line,
              "{\"ts\":\"t\",\"session_uuid\":\"uuid\\nwith\\nnewline\\u0001\\\"\\\\ \xC3\xA9\","
              "\"trigger\":\"boot\"}\n");
    // The one raw line feed is the row's end. Another inside a value would split the row in two
    // for a reader that goes line by line.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

TEST(SessionLineTest, ParseKeepsWellFormedRowsInOrder) {
    const std::string a = compose_session_line("t1", "s1", "boot");
    const std::string b = compose_session_line("t2", "s2", "whatever");
    // A broken line between two rows is skipped without harm to its neighbours. The second trigger
    // is not one of those the invalid-trigger message lists, yet parsing keeps it: it does not
    // check the value.
    auto rows = parse_session_lines(a + "not json\n" + b);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (SessionEntry{"t1", "s1", "boot"}));
    EXPECT_EQ(rows[1], (SessionEntry{"t2", "s2", "whatever"}));

    // Each of these yields no row: blank lines, a missing field, a trigger that is not a string,
    // text after the object, a repeated key, and an array instead of an object.
    const std::vector<std::string> dropped = {
        "",
        "   ",
        "{\"ts\":\"t\",\"session_uuid\":\"s\"}",
        "{\"ts\":\"t\",\"session_uuid\":\"s\",\"trigger\":3}",
        "{\"ts\":\"t\",\"session_uuid\":\"s\",\"trigger\":\"boot\"} x",
        "{\"ts\":\"t\",\"ts\":\"u\",\"session_uuid\":\"s\",\"trigger\":\"boot\"}",
        "[\"ts\",\"session_uuid\",\"trigger\"]",
    };
    for (const auto& line : dropped) EXPECT_TRUE(parse_session_lines(line).empty()) << line;

    // Differences that do no harm are accepted: an unknown key, another key order, a blank in
    // front and a carriage return before the line feed.
    auto kept = parse_session_lines(
        " {\"extra\":1,\"trigger\":\"pulse\",\"ts\":\"t\",\"session_uuid\":\"s\"}\r\n");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0], (SessionEntry{"t", "s", "pulse"}));
}

TEST(SessionLineTest, ComposeThenParseRoundTrips) {
    // The tab and line feed in a value and the empty value must come back unchanged, which holds
    // only if composing and parsing agree on the escapes.
    const std::vector<SessionEntry> rows = {{"2026-01-01T00:00:00Z", "a", "boot"},
                                            {"2026-01-01T00:00:01Z", "b\tc\n", "pulse"},
                                            {"x", "", "signoff"}};
    std::string text;
    for (const auto& r : rows) text += compose_session_line(r.ts, r.session_uuid, r.trigger);
    EXPECT_EQ(parse_session_lines(text), rows);
}

TEST(WorktreeListTest, PorcelainRecords) {
    // An empty line ends a record. The last one has no worktree line, so it has no path and is
    // missing from the expected entries.
    const std::string lf =
        "worktree /t/seed\nbare\n\n"
        "worktree /t/agents/ag1\nHEAD 0123456789abcdef0123456789abcdef01234567\nbranch "
        "refs/heads/a-ag1\n\n"
        "worktree /t/agents/gone\nHEAD 0123456789abcdef0123456789abcdef01234567\nbranch "
        "refs/heads/a-gone\n"
        "prunable gitdir file points to non-existent location\n\n"
        "HEAD 0123\ndetached\n\n";
    // The same listing with a carriage return before each line feed. Unless the parser removes it,
    // the separating lines are no longer empty and the paths and branch names end in a stray byte.
    std::string crlf;
    for (char c : lf) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    // The fields are path, branch, bare and prunable. Prunable is set by the keyword, and the
    // reason after it is not kept.
    const std::vector<RawWorktreeEntry> expected = {
        {"/t/seed", std::nullopt, true, false},
        {"/t/agents/ag1", "refs/heads/a-ag1", false, false},
        {"/t/agents/gone", "refs/heads/a-gone", false, true},
    };
    EXPECT_EQ(parse_worktree_porcelain(lf), expected);
    EXPECT_EQ(parse_worktree_porcelain(crlf), expected);
    EXPECT_TRUE(parse_worktree_porcelain("").empty());
    // With no empty line between them, the second worktree line does not leave /a as the first
    // entry. The listing also ends without an empty line, and its last record still counts.
    EXPECT_EQ(parse_worktree_porcelain("worktree /a\nworktree /b\nprunable\n").front().path, "/b");
}

TEST(WorktreeListTest, BranchesMapBackToScopes) {
    using P = std::optional<std::pair<WorktreeScope, std::string>>;
    // The letter after refs/heads/ chooses the scope, and what follows the hyphen is the id: a-ag1
    // is agent ag1, p-proj is project proj.
    EXPECT_EQ(reverse_map_branch("refs/heads/a-ag1"),
              P(std::make_pair(WorktreeScope::Agent, "ag1")));
    EXPECT_EQ(reverse_map_branch("refs/heads/p-proj"),
              P(std::make_pair(WorktreeScope::Project, "proj")));
    // Refused are branches without a known prefix, a prefix with no id after it, a short name
    // without refs/heads/, and a tag that otherwise has the right form.
    for (const char* none :
         {"refs/heads/main", "refs/heads/x-foo", "refs/heads/a-", "a-ag1", "refs/tags/a-x"}) {
        EXPECT_EQ(reverse_map_branch(none), std::nullopt) << none;
    }
}

TEST(WorktreeListTest, PruneDryRunNamesOrphans) {
    const std::string text =
        "Removing worktrees/ag1: gitdir file points to non-existent location\r\n"
        "something else\n"
        "  Removing worktrees/proj2: gitdir file points to non-existent location\n";
    // The id is what stands between "worktrees/" and the colon. Blanks in front, a carriage return
    // at the end and unrelated lines do not disturb it, and an empty id, as in the last check,
    // names no orphan.
    EXPECT_EQ(parse_prune_orphans(text), (std::vector<std::string>{"ag1", "proj2"}));
    EXPECT_TRUE(parse_prune_orphans("").empty());
    EXPECT_TRUE(parse_prune_orphans("\n").empty());
    EXPECT_TRUE(parse_prune_orphans("Removing worktrees/: nothing").empty());
}

// The check takes exactly what the JSON library's reader takes.
TEST(JsonText, AgreesWithTheLibrarysReader) {
    // Used twice below, once closed by 5000 brackets and once by 4999, so that both the depth and
    // the final count are tested.
    const std::string nested(5000, '[');
    const std::vector<std::string> texts = {
        R"({"session_id":"abc","tool_input":{"content":"x\ny"}})",
        R"({"session_id":"abc-123", this is not JSON)",
        R"({"session_id":"abc-123")",
        R"({"a":1} trailing)",
        R"( [1, -2.5e+3, 0, true, false, null, "s", {}, []] )",
        "\xEF\xBB\xBF{\"bom\":1}",
        "\xEF\xBB{}",
        "",
        "   ",
        "01",
        "-",
        "1.",
        ".5",
        "1e",
        "-0.0E-0",
        "+1",
        "[1,]",
        R"({"a":1,})",
        R"({"a"})",
        "{,}",
        "tru",
        "nulls",
        R"("\u00e9\uD83D\uDE00")",
        R"("\uD83D")",
        R"("\uDE00")",
        R"("\uD83Dx")",
        R"("\uD83D\u0041")",
        R"("\uZZZZ")",
        R"("\x")",
        R"("\/\b\f\n\r\t\"\\")",
        "\"tab\there\"",
        "\"del\x7f ok\"",
        "\"caf\xc3\xa9\"",
        "\"bad \xc3\"",
        "\"long plain text that spans several eight-byte words without a mark\"",
        "\"long plain text with a \\\"quote\\\" somewhere past the first words\"",
        std::string("{\"a\":\"b\"}\0", 10),
        // Strings longer than the bytes looked at in one step, with what
        // needs a look on either side of a step's end.
        "\"" + std::string(15, 'a') + "\\n" + std::string(31, 'b') + "\"",
        "\"" + std::string(16, 'a') + "\t" + std::string(20, 'b') + "\"",
        "\"" + std::string(17, 'a') + std::string("\0", 1) + std::string(20, 'b') + "\"",
        "\"" + std::string(14, 'a') + "\xe2\x86\x92" + std::string(14, 'b') + "\xf0\x9f\x98\x80\"",
        "\"" + std::string(15, 'a') + "\xe2\x86" + std::string(20, 'b') + "\"",
        "\"" + std::string(15, 'a') + "\xed\xa0\x80" + std::string(20, 'b') + "\"",
        "\"" + std::string(15, 'a') + "\xc0\xaf" + std::string(20, 'b') + "\"",
        "\"" + std::string(40, 'a') + "\xf4\x90\x80\x80\"",
        "{\"k\":\"" + std::string(100, 'x') + "\"}" + std::string("\xc3\xa9", 2),
        // Around the end of a step of 64: a run of backslashes across it
        // (even: the quotation mark after it ends the string; odd: it is
        // escaped), an escape pair, a character beyond ASCII and an escaped
        // quotation mark split by it, a string ending on its last byte, and
        // a control character in the last, short step.
        "\"" + std::string(60, 'a') + std::string(6, '\\') + "\"",
        "\"" + std::string(60, 'a') + std::string(5, '\\') + "\"",
        "\"" + std::string(60, 'a') + std::string(5, '\\') + "\"\"",
        "\"" + std::string(59, 'a') + "\\uD83D\\uDE00\"",
        "\"" + std::string(60, 'a') + "\\uD83D\\uDE00" + std::string(70, 'b') + "\"",
        "\"" + std::string(61, 'a') + "\\uD83D\\u0041\"",
        "\"" + std::string(62, 'a') + "\xf0\x9f\x98\x80\"",
        "\"" + std::string(62, 'a') + "\xf0\x9f\x98" + "\"",
        "\"" + std::string(62, 'a') + "\xe2\x86\x92\xc3\xa9" + std::string(64, 'c') + "\"",
        "\"" + std::string(63, 'a') + "\\\"" + std::string(64, 'c') + "\"",
        "\"" + std::string(63, 'a') + "\"",
        "\"" + std::string(64, 'a') + "\"",
        "[\"" + std::string(130, 'a') + "\x01\"]",
        "[\"" + std::string(130, 'a') + "\\",
        "\"" + std::string(33, 'a'),
        nested + std::string(5000, ']'),
        nested + std::string(4999, ']'),
        // Beyond a double's range the library refuses the number; below it,
        // it reads zero.
        "99e9999999999\t",
        "[1e308, -1.7e308]",
        "1e309",
        "-2E+400",
        "1e-999",
        "0.0000001e-400",
        std::string(400, '9'),
        "1" + std::string(308, '0'),
        "1" + std::string(309, '0'),
    };
    for (const auto& text : texts) {
        // The expected answer is worked out, not listed: the third argument turns exceptions off,
        // so a bad text gives a discarded value. A text for which holds_nul is true counts as
        // refused whatever the library says, and is_json_text has to do the same.
        const bool library = !nlohmann::json::parse(text, nullptr, false).is_discarded() &&
                             !holds_nul(text);
        // Some of the texts run to 10000 bytes, so a failure shows no more than the first 80.
        EXPECT_EQ(is_json_text(text), library) << text.substr(0, 80);
    }
}

// The check's look at the top-level object's member names: only a member
// of that object, named as written, whose value is not null.
TEST(JsonText, FindsATopLevelMemberThatIsNotNull) {
    // `json` says whether the whole text is valid, `member` whether the object at the top has the
    // name with a value other than null.
    struct Case {
        std::string text;
        bool json;
        bool member;
    };
    // A name inside a nested object, in an array or as a value does not count, nor does one spelt
    // with an escape. False, an empty list and an empty object count, as they are not null. When
    // the name is repeated, null first and false second, it counts. In a text that breaks off
    // after the member, `member` is false as well.
    const std::vector<Case> cases = {
        {R"({"agent_id":"a1"})", true, true},
        {R"({"a":{"agent_id":1},"agent_id" : [] })", true, true},
        {"\xEF\xBB\xBF" R"( {"session_id":"s","agent_id":{}})", true, true},
        {R"({"agent_id":null,"agent_id":false})", true, true},
        {R"({"agent_id":null})", true, false},
        {R"({"a":{"agent_id":1},"b":["agent_id"],"c":"agent_id"})", true, false},
        {R"({"agent\u005fid":1,"agent_i":1,"agent_idx":1})", true, false},
        {R"([{"agent_id":1}])", true, false},
        {R"("agent_id")", true, false},
        {R"({"agent_id":1,)", false, false},
        {R"({"agent_id":nil})", false, false},
    };
    for (const auto& c : cases) {
        const auto found = json_text_member(c.text, "agent_id");
        EXPECT_EQ(found.json, c.json) << c.text;
        EXPECT_EQ(found.member, c.member) << c.text;
        // Both functions judge validity, and their answers must not drift apart.
        EXPECT_EQ(found.json, is_json_text(c.text)) << c.text;
    }
}

}  // namespace
}  // namespace rook
