// The plugin-update notice: version texts, changelog headings and sections,
// the last-seen-version record, the block texts and `version-remind`.

#include "maintenance/version_changelog.h"

#include <gtest/gtest.h>

#include "maintenance/primer.h"
#include "support/test_env.h"

namespace rook {
namespace {

namespace fs = std::filesystem;
using test::TempHomeTest;

// Pins the update notice by feeding literal inputs to the library and comparing exact results, and
// in some tests by running the program itself. Version texts become triples that compare as
// numbers; changelog headings carry such triples, and a range of sections is chosen by comparing
// them. Tests of the version record share a fixture with its own home directory, where a record
// written by one route is read back by another. The block and primer texts are compared byte for
// byte, so a change of wording in a builder has to be made here as well.
VersionTriple v(std::uint32_t a, std::uint32_t b, std::uint32_t c) { return {a, b, c}; }

// The two functions answer different questions about one text: is_plain_semver looks at the shape
// alone, while parse_semver_tuple also needs each number to fit in 32 bits. A caller can therefore
// not take a plain text as proof that a triple exists.
TEST(VersionText, PlainVersionsAndTheirTriples) {
    struct Case {
        std::string text;
        bool plain;
        // Empty both when the shape is wrong and when a number is too large; the flag above tells
        // the two apart.
        std::optional<VersionTriple> triple;
    };
    // The limit lies between two rows: 4294967295 is the largest 32-bit value and parses, while
    // 4294967296 is still plain but has no triple. Leading zeros are allowed, so "01.2.3" and
    // "1.2.3" give the same triple and a triple does not lead back to its text. Surrounding
    // spaces, signs, suffixes, a missing or extra part and digits outside ASCII all fail the shape
    // check.
    const std::vector<Case> cases = {
        {"1.10.10", true, v(1, 10, 10)},
        {"0.0.0", true, v(0, 0, 0)},
        {"999.999.999", true, v(999, 999, 999)},
        {"01.2.3", true, v(1, 2, 3)},
        {"4294967295.0.0", true, v(4294967295u, 0, 0)},
        {"4294967296.0.0", true, std::nullopt},
        {"1.2.99999999999999999999", true, std::nullopt},
        {"", false, std::nullopt},
        {"1.10", false, std::nullopt},
        {"1.10.10.10", false, std::nullopt},
        {"1.10.x", false, std::nullopt},
        {"1.10.10-rc1", false, std::nullopt},
        {"abc.def.ghi", false, std::nullopt},
        {" 1.10.10", false, std::nullopt},
        {"1.10.10 ", false, std::nullopt},
        {"1..10", false, std::nullopt},
        {"1.10.", false, std::nullopt},
        {"+1.2.3", false, std::nullopt},
        {"1.\u0661.3", false, std::nullopt},  // an Arabic-Indic digit
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_plain_semver(c.text), c.plain) << c.text;
        EXPECT_EQ(parse_semver_tuple(c.text), c.triple) << c.text;
    }
    // Parts compare as numbers from left to right. As text, "1.10.0" would sort before "1.9.9",
    // because '1' comes before '9'.
    EXPECT_LT(v(1, 9, 9), v(1, 10, 0));
}

// A heading has to match as a whole line, since a line that parses starts a new section and one
// that does not is left as ordinary text.
TEST(ChangelogHeading, AcceptsOnlyVersionHeadingsWithADate) {
    using Parsed = std::optional<std::pair<VersionTriple, std::string>>;
    const Parsed none;
    // Trailing whitespace is dropped, including a carriage return and a no-break space, but a
    // leading space is refused. One byte-order mark is skipped at the start; a second one makes
    // the line fail. The date is checked for its digit pattern and not against the calendar, so
    // 2026-13-45 passes while 2026-5-16 does not. The version must have a triple, so a number
    // above the 32-bit limit turns the heading down although its shape is right.
    const std::vector<std::pair<std::string, Parsed>> cases = {
        {"## [1.10.10] - 2026-05-16", std::make_pair(v(1, 10, 10), "2026-05-16")},
        {"## [0.9.3] - 2025-12-01", std::make_pair(v(0, 9, 3), "2025-12-01")},
        {"## [1.10.10] - 2026-05-16  ", std::make_pair(v(1, 10, 10), "2026-05-16")},
        {"## [1.10.10] - 2026-05-16\r", std::make_pair(v(1, 10, 10), "2026-05-16")},
        {"## [1.10.10] - 2026-05-16\t\u00a0", std::make_pair(v(1, 10, 10), "2026-05-16")},
        {"\xEF\xBB\xBF## [1.10.10] - 2026-05-16", std::make_pair(v(1, 10, 10), "2026-05-16")},
        {"## [01.2.3] - 2026-13-45", std::make_pair(v(1, 2, 3), "2026-13-45")},
        {"\xEF\xBB\xBF\xEF\xBB\xBF## [1.10.10] - 2026-05-16", none},
        {" ## [1.10.10] - 2026-05-16", none},
        {"## [Unreleased]", none},
        {"## [1.10.10]", none},
        {"## [1.10.10] - 2026/05/16", none},
        {"## [1.10.10] - 2026-05-16 (yanked)", none},
        {"## [1.10.10] - 2026-5-16", none},
        {"## [1.10.10]  - 2026-05-16", none},
        {"## [1.10.10-rc1] - 2026-05-16", none},
        {"## [1.10] - 2026-05-16", none},
        {"## [1] - 2026-05-16", none},
        {"## [ 1.10.10 ] - 2026-05-16", none},
        {"## [4294967296.0.0] - 2026-05-16", none},
        {"### [1.10.10] - 2026-05-16", none},
        {"# [1.10.10] - 2026-05-16", none},
        {"## ", none},
        {"## [1.10.10 - 2026-05-16", none},
        {"[1.10.10]: https://example.com/compare/v1.10.9...v1.10.10", none},
    };
    for (const auto& [line, expected] : cases) {
        EXPECT_EQ(parse_h2(line), expected) << line;
    }
}

TEST(Changelog, SectionsWithTheirBodiesAndLines) {
    const std::string text =
        "## [1.0.0] - 2026-01-01\n\n- Bullet one\n- Bullet two\n\n## [0.9.0] - 2025-12-01\n\n- "
        "Older\n";
    const auto entries = parse_changelog(text);
    // Stops the test on a wrong count, because the lines below index into the list.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (ChangelogEntry{v(1, 0, 0), "2026-01-01", "\n- Bullet one\n- Bullet two\n", 1}));
    EXPECT_EQ(entries[1], (ChangelogEntry{v(0, 9, 0), "2025-12-01", "\n- Older", 6}));

    // Windows line endings and a byte-order mark give the same entries.
    std::string crlf;
    // Puts a carriage return before each line feed. Comparing whole entries afterwards shows that
    // neither the bodies nor the line numbers are affected by it.
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    EXPECT_EQ(parse_changelog("\xEF\xBB\xBF" + crlf), entries);
}

// Lines ahead of the first version heading belong to no entry, but they still count towards
// heading_line.
TEST(Changelog, PreambleOrderDuplicatesAndEdges) {
    const auto entries = parse_changelog(
        "# Changelog\nintro\n## [1.10.10] - 2026-05-16\n### Added\n- a\n## [Unreleased]\n"
        "## [1.10.9] - 2026-05-15\n## [1.10.5] - 2026-05-11\n- c\r\n## [1.10.5] - 2026-05-10");
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].version, v(1, 10, 10));
    // "## [Unreleased]" has no version and date, so it does not end the section above it and stays
    // in that body as text.
    EXPECT_EQ(entries[0].body, "### Added\n- a\n## [Unreleased]");
    EXPECT_EQ(entries[0].heading_line, 3u);
    // The next heading follows at once, which leaves an empty body but still yields an entry.
    EXPECT_EQ(entries[1].body, "");
    // The carriage return ahead of the line feed is part of the line ending and is removed.
    EXPECT_EQ(entries[2].body, "- c");
    // A version that appears twice gives two entries, in file order and each with its own date;
    // they are neither merged nor dropped.
    EXPECT_EQ(entries[3].date, "2026-05-10");
    EXPECT_EQ(entries[3].body, "");
    EXPECT_EQ(entries[3].heading_line, 10u);

    // Having no version heading is an ordinary result with an empty list, not an error.
    EXPECT_TRUE(parse_changelog("").empty());
    EXPECT_TRUE(parse_changelog("# Changelog\n\nnothing yet\n").empty());
    // A carriage return at the very end of a text without a final line feed
    // stays on the last line.
    EXPECT_EQ(parse_changelog("## [1.0.0] - 2026-01-01\nlast\r")[0].body, "last\r");
}

TEST(Changelog, SectionsBetweenTwoVersions) {
    std::vector<ChangelogEntry> entries;
    // Entries go in newest first, as in a changelog. Only the version matters to this test, so
    // date, body and line are left blank.
    for (std::uint32_t patch : {8u, 7u, 6u, 5u}) entries.push_back({v(1, 10, patch), "", "", 0});
    // The selection comes back as pointers, so the versions are copied out to compare values and
    // order.
    auto versions = [](const std::vector<const ChangelogEntry*>& kept) {
        std::vector<VersionTriple> out;
        for (const auto* e : kept) out.push_back(e->version);
        return out;
    };
    // The lower bound is excluded and the upper one included: with 1.10.5 as the old version and
    // 1.10.7 as the new one, 1.10.7 and 1.10.6 are kept and 1.10.5 is not. The kept entries stay
    // in the order of the input.
    EXPECT_EQ(versions(sections_between(entries, v(1, 10, 5), v(1, 10, 7))),
              (std::vector<VersionTriple>{v(1, 10, 7), v(1, 10, 6)}));
    // With equal bounds no version can be above the old and at most the new, so an unchanged
    // version selects nothing.
    EXPECT_TRUE(sections_between(entries, v(1, 10, 6), v(1, 10, 6)).empty());
    // Going back to an older version selects nothing either; the bounds are not swapped.
    EXPECT_TRUE(sections_between(entries, v(1, 10, 8), v(1, 10, 5)).empty());
    EXPECT_EQ(versions(sections_between(entries, v(0, 0, 0), v(9, 0, 0))).size(), 4u);
    // The bounds need not be in the list. 1.9.99 is not an entry, yet 1.10.5 is above it and
    // equals the upper bound, so it is kept.
    EXPECT_EQ(versions(sections_between(entries, v(1, 9, 99), v(1, 10, 5))),
              (std::vector<VersionTriple>{v(1, 10, 5)}));
}

// Ties the record to a temporary home, so that a test can plant, inspect or remove the file
// directly.
class SentinelTest : public TempHomeTest {
  protected:
    // Only builds the path; the file need not exist. read_sentinel and write_sentinel take no
    // path, so they have to arrive at this same file from the home in use.
    fs::path sentinel() const { return home() / "last-seen-version.json"; }
};

TEST_F(SentinelTest, ReadsOnlyAPlainVersionMember) {
    // The whole file must be one valid JSON object whose "version" is a text of the X.Y.Z form.
    // Other members and surrounding whitespace are accepted. Text after the object, an array, a
    // numeric version, a byte that is not valid UTF-8 and a leading byte-order mark each give no
    // version; the changelog parser, by contrast, skips such a mark. The row with the j delimiter
    // needs it because its text contains the characters that would end a plain raw string.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {R"({"version":"1.10.10"})", "1.10.10"},
        {"  {\"other\":1, \"version\" : \"1.2.3\"}\n\n", "1.2.3"},
        {R"({"other":"x"})", std::nullopt},
        {"not json", std::nullopt},
        {R"({"version":"1.10.10"} x)", std::nullopt},
        {R"({"version":11010})", std::nullopt},
        {R"({"version":"1.10"})", std::nullopt},
        {R"({"version":"abc"})", std::nullopt},
        {R"({"version":"1.10.10-rc1"})", std::nullopt},
        {R"({"version":"1.10.10.10"})", std::nullopt},
        {R"j({"version":"$(touch /tmp/x)"})j", std::nullopt},
        {R"(["1.10.10"])", std::nullopt},
        {"\xEF\xBB\xBF{\"version\":\"1.10.10\"}", std::nullopt},
        {"{\"version\":\"1.10.10\xff\"}", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        test::write_file(sentinel(), text);
        EXPECT_EQ(read_sentinel(), expected) << text;
    }
    fs::remove(sentinel());
    // A missing file gives the same result as an unusable one, so a caller cannot tell them apart
    // from the return value.
    EXPECT_EQ(read_sentinel(), std::nullopt);
}

TEST_F(SentinelTest, WriteReplacesTheRecordWhole) {
    // The old record has a higher version and an extra member. The write must therefore neither
    // merge with what is there nor refuse to go down from 9.9.9 to 1.2.3.
    test::write_file(sentinel(), R"({"version":"9.9.9","extra":true})");
    ASSERT_TRUE(write_sentinel("1.2.3").ok());
    // Compares the exact bytes: no spaces, no other members and no final line feed.
    EXPECT_EQ(test::read_file(sentinel()), R"({"version":"1.2.3"})");
    EXPECT_EQ(read_sentinel(), "1.2.3");
    // No file with ".tmp" anywhere in its name may stay behind next to the record after a
    // successful write.
    for (const auto& entry : fs::directory_iterator(home())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
            << entry.path();
    }
}

TEST_F(SentinelTest, VersionRemindSetsTheRecordBack) {
    // Success is silent on both streams, so the exit code and the file are the only signs that the
    // command worked.
    auto ok = test::run_rook({"version-remind", "1.10.9"});
    EXPECT_EQ(ok.exit_code, 0);
    EXPECT_EQ(ok.out, "");
    EXPECT_EQ(ok.err, "");
    EXPECT_EQ(test::read_file(sentinel()), R"({"version":"1.10.9"})");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home())) {
        names.push_back(entry.path().filename().string());
    }
    // The record must be the only entry in the home directory, which rules out leftovers of any
    // name. With a single name expected, the unspecified order of directory iteration does not
    // matter.
    EXPECT_EQ(names, std::vector<std::string>{"last-seen-version.json"});

    // Starting the refused calls without a record means that a file found afterwards can only have
    // come from one of them.
    fs::remove(sentinel());
    for (const char* bad : {"not-a-version", "1.10", "1.10.9-rc1", ""}) {
        auto r = test::run_rook({"version-remind", bad});
        EXPECT_EQ(r.exit_code, 1) << bad;
        EXPECT_EQ(r.out, "") << bad;
        // The message is the same for each refused argument and does not repeat it.
        EXPECT_EQ(r.err, "error: <old version> must match X.Y.Z semver\n") << bad;
        EXPECT_FALSE(fs::exists(sentinel())) << bad;
    }
}

TEST_F(SentinelTest, VersionRemindReportsAFailedWrite) {
    // A directory standing at the record's path cannot be replaced by a file. The child inside
    // keeps it from being empty, so a plain remove would fail on it too.
    fs::create_directories(sentinel() / "in-the-way");
    auto r = test::run_rook({"version-remind", "1.10.9"});
    EXPECT_EQ(r.exit_code, 1);
    // Only the fixed start is compared, which leaves the description of the cause free to vary.
    EXPECT_TRUE(r.err.starts_with("error: write sentinel: ")) << r.err;
    // The failed write must leave what was in its way untouched.
    EXPECT_TRUE(fs::is_directory(sentinel()));
}

TEST(CurrentVersion, OverrideOnlyInADevelopmentBuild) {
    // The packaged version is written out here, in the checks below and in the primer's expected
    // text, so these change together when the version does.
    EXPECT_EQ(package_version(), "1.10.24");
    {
        // The block ends this setting's scope before the next case puts another value in the same
        // variable.
        test::ScopedEnv over("TYX_OVERRIDE_PKG_VERSION", "1.99.99");
#ifdef NDEBUG
        // This branch follows the macro as the test file sees it, so the library has to be built
        // with the same NDEBUG setting for the expectation to fit.
        EXPECT_EQ(current_version(), "1.10.24");
#else
        EXPECT_EQ(current_version(), "1.99.99");
#endif
    }
    {
        test::ScopedEnv empty("TYX_OVERRIDE_PKG_VERSION", "");
        EXPECT_EQ(current_version(), "1.10.24");
    }
    // Takes the variable away even if the surrounding environment had set it, so the last check
    // does not depend on where the tests run.
    test::ScopedEnv unset("TYX_OVERRIDE_PKG_VERSION", std::nullopt);
    EXPECT_EQ(current_version(), "1.10.24");
}

// The canonical single-step block, as the assistant receives it.
const char* const kCanonicalBlock =
    "<tyx-version-changelog>\n"
    "  <old>1.10.9</old>\n"
    "  <new>1.10.10</new>\n"
    "  <old_date>2026-05-15</old_date>\n"
    "  <new_date>2026-05-16</new_date>\n"
    "  <step_count>1</step_count>\n"
    "  <changelog_path>$CLAUDE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>\n"
    "  <instructions>\n"
    "Render an AskUserQuestion to confirm whether the user wants to see the changelog for this "
    "TYX plugin update.\n"
    "\n"
    "Before invoking AskUserQuestion, write one short pre-question line that names the version "
    "transition (and dates if both <old_date> and <new_date> are non-empty), e.g. \"TYX plugin "
    "updated v1.10.9 → v1.10.10. Print changelog?\" (released 2026-05-15 → released "
    "2026-05-16).\n"
    "\n"
    "Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not "
    "paraphrase):\n"
    "\n"
    "  1. \"Yes, full changelog\" — On selection: read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and "
    "print every H2 section where 1.10.9 < version <= 1.10.10, verbatim markdown. Preserve the "
    "original H2 lines, bullet structure, and the user-facing H3 subsections (Added / Changed / "
    "Fixed / Removed / Deprecated / Security / Reverted). OMIT any \"### BTS\" subsection "
    "entirely — those are behind-the-scenes notes the user does not want to see. If a version "
    "has only a \"### BTS\" subsection with no user-facing content, render the H2 header and "
    "date alone with a single line \"(no user-facing changes this release)\". Render in the "
    "order they appear in the file (newest first). Do not summarize, do not paraphrase the "
    "bullets you do show.\n"
    "\n"
    "  2. \"Yes, highlights only\" — On selection: read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and "
    "synthesize 2-5 highlight bullets across the H2 sections where 1.10.9 < version <= "
    "1.10.10. Draw ONLY from the \"### Added\", \"### Changed\", \"### Fixed\", \"### "
    "Removed\", \"### Deprecated\", \"### Security\", and \"### Reverted\" subsections. Do NOT "
    "draw from \"### BTS\" subsections — those are behind-the-scenes notes and must never "
    "appear in highlights. Pick the most impactful user-facing items across the range. Append "
    "exactly this pointer at the end: \"See $CLAUDE_PLUGIN_ROOT/CHANGELOG.md for full "
    "detail.\"\n"
    "\n"
    "  3. \"Skip\" — On selection: take no action. Acknowledge briefly (\"OK, skipping.\") and "
    "continue with the user's prior intent.\n"
    "\n"
    "If the user provides freeform input via AskUserQuestion's \"Other\" option, treat all "
    "continuation phrases (later / not now / ignore / stop asking / no) as \"Skip\".\n"
    "\n"
    "When the question text mentions multiple versions (step_count > 1), the multi-version skip "
    "rendering applies: \"Yes, full changelog\" prints ALL interim H2 sections (not just the "
    "endpoints).\n"
    "\n"
    "After completing the user's choice, return control to whatever the user was working on "
    "before this prompt.\n"
    "  </instructions>\n"
    "</tyx-version-changelog>";

// Expected text when the changelog cannot be read. The versions and the step count remain, while
// the dates are empty and the path is a fixed word. The three option labels match the canonical
// block, but their instructions forbid reading the file.
const char* const kUnresolvedBlock =
    "<tyx-version-changelog>\n"
    "  <old>1.10.9</old>\n"
    "  <new>1.10.10</new>\n"
    "  <old_date></old_date>\n"
    "  <new_date></new_date>\n"
    "  <step_count>1</step_count>\n"
    "  <changelog_path>NOT_RESOLVED</changelog_path>\n"
    "  <instructions>\n"
    "Render an AskUserQuestion to confirm whether the user wants to acknowledge the TYX plugin "
    "update.\n"
    "\n"
    "The detailed changelog is NOT available right now — $CLAUDE_PLUGIN_ROOT/CHANGELOG.md was "
    "not readable at hook time. Do NOT attempt to read the file; you have only the metadata in "
    "the block payload.\n"
    "\n"
    "Before invoking AskUserQuestion, write one short pre-question line such as: \"TYX plugin "
    "updated v1.10.9 → v1.10.10. Detailed changelog not available right now.\"\n"
    "\n"
    "Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not "
    "paraphrase):\n"
    "\n"
    "  1. \"Yes, full changelog\" — On selection: respond briefly that the changelog file is not "
    "available right now. Suggest the user check the repository's CHANGELOG.md directly (e.g., "
    "on GitHub). Do NOT attempt to fetch $CLAUDE_PLUGIN_ROOT/CHANGELOG.md.\n"
    "\n"
    "  2. \"Yes, highlights only\" — On selection: respond briefly that the changelog file is "
    "not available right now and you cannot summarize. Suggest the user check the repository's "
    "CHANGELOG.md directly. Do NOT attempt to fetch $CLAUDE_PLUGIN_ROOT/CHANGELOG.md.\n"
    "\n"
    "  3. \"Skip\" — On selection: take no action. Acknowledge briefly (\"OK, skipping.\") and "
    "continue with the user's prior intent.\n"
    "\n"
    "If the user provides freeform input via AskUserQuestion's \"Other\" option, treat all "
    "continuation phrases (later / not now / ignore / stop asking / no) as \"Skip\".\n"
    "\n"
    "After completing the user's choice, return control to whatever the user was working on "
    "before this prompt.\n"
    "  </instructions>\n"
    "</tyx-version-changelog>";

TEST(ChangelogBlock, CanonicalSingleStep) {
    // The last argument says whether the changelog was readable and picks the text. The range
    // written into the options, 1.10.9 < version <= 1.10.10, follows the same rule as
    // sections_between.
    EXPECT_EQ(build_block_reason("1.10.9", "1.10.10", "2026-05-15", "2026-05-16", 1, true),
              kCanonicalBlock);
}

TEST(ChangelogBlock, Unresolved) {
    const std::string block =
        build_block_reason("1.10.9", "1.10.10", std::nullopt, std::nullopt, 1, false);
    EXPECT_EQ(block, kUnresolvedBlock);
    // The canonical options tell the assistant to read the file with this exact phrase. Checking
    // for it separately keeps it out of the fallback even if the expected text above is edited.
    EXPECT_EQ(block.find("read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md"), std::string::npos);
    // A remaining "{}" would mean a placeholder that was never filled in.
    EXPECT_EQ(block.find("{}"), std::string::npos);
}

// Looks only at the parts that vary with the step count and the dates, since the fixed wording is
// compared in full elsewhere.
TEST(ChangelogBlock, StepCountsAndDates) {
    struct Case {
        std::uint64_t steps;
        std::optional<std::string> old_date, new_date;
        std::string question;  // the example line's question and dates
    };
    // A count of 1 leaves the "(N versions)" note out; 0, 2 and 5 show it. The release dates
    // appear in the question only when both are present and not empty, so one missing date drops
    // the other as well.
    const std::vector<Case> cases = {
        {5, "2026-05-11", "2026-05-16",
         "\"TYX plugin updated v1.10.5 → v1.10.10 (5 versions). Print changelog?\" (released "
         "2026-05-11 → released 2026-05-16)."},
        {0, std::nullopt, std::nullopt,
         "\"TYX plugin updated v1.10.5 → v1.10.10 (0 versions). Print changelog?\"."},
        {2, "", "2026-05-16",
         "\"TYX plugin updated v1.10.5 → v1.10.10 (2 versions). Print changelog?\"."},
        {1, std::nullopt, "2026-05-16",
         "\"TYX plugin updated v1.10.5 → v1.10.10. Print changelog?\"."},
    };
    for (const auto& c : cases) {
        const std::string block =
            build_block_reason("1.10.5", "1.10.10", c.old_date, c.new_date, c.steps, true);
        // The text before and after the question anchors both of its ends. Without the closing
        // line feed, an unwanted addition behind the full stop would go unnoticed.
        EXPECT_NE(block.find("e.g. " + c.question + "\n"), std::string::npos) << block;
        EXPECT_NE(block.find("<step_count>" + std::to_string(c.steps) + "</step_count>"),
                  std::string::npos);
        // Unlike the question, the tags treat each date on its own. In the row with 2 steps the
        // old date's element is empty while the new one still holds 2026-05-16.
        EXPECT_NE(block.find("<old_date>" + c.old_date.value_or("") + "</old_date>\n  <new_date>" +
                             c.new_date.value_or("") + "</new_date>"),
                  std::string::npos);
    }
}

TEST(Primer, TheTwentyFiveLines) {
    // Keeps an override from the surrounding environment out of the version line, which must show
    // the packaged version.
    test::ScopedEnv unset("TYX_OVERRIDE_PKG_VERSION", std::nullopt);
    const std::string expected =
        "<tyx-primer>\n"
        "  <version>1.10.24</version>\n"
        "  <instructions>\n"
        "The TYX plugin was just installed on this machine. This is a one-time primer prompt.\n"
        "\n"
        "Render an AskUserQuestion to the user with EXACTLY these two options (labels verbatim, "
        "do not paraphrase):\n"
        "  1. \"Yes\" — show the primer\n"
        "  2. \"Skip\" — skip the primer\n"
        "\n"
        "Question wording (verbatim): \"The TYX plugin is installed! Do you want a brief "
        "primer?\"\n"
        "\n"
        "If the user picks \"Yes\", reply in chat with EXACTLY the content below, inside a fenced "
        "``` code block to preserve monospace alignment. Do NOT paraphrase, do NOT add "
        "commentary before or after, do NOT renumber the steps, do NOT change the slash command "
        "names:\n"
        "\n"
        "--- TYX Getting Started ---\n"
        "1. Start a live agent: Call `/tyx:live` in any session\n"
        "2. `/clear` whenever you want: Your live agent will retain the important details across "
        "sessions.\n"
        "3. Capture context: if you want to make sure an agent remembers something, use "
        "`/tyx:commune`. This happens routinely in the background, too\n"
        "4. Message other agents: check availability with `/tyx:list-agents`, and message with "
        "`/tyx:send`. Or simply have your live agent do it!\n"
        "5. End the session. You can call `/tyx:signoff` for a clean finish, or just close out. If "
        "your PC is running, the live agent's background \"psyche\" will capture everything from "
        "before the session ended\n"
        "\n"
        "If the user picks \"Skip\", reply with a single brief acknowledgment (one short "
        "sentence) and continue with whatever the user does next.\n"
        "\n"
        "Either way, do NOT re-prompt the primer in this or any future session — the primer is "
        "suppressed forever after this invocation.\n"
        "  </instructions>\n"
        "</tyx-primer>";
    const std::string body = build_primer_body();
    EXPECT_EQ(body, expected);
    // 24 line feeds separate 25 lines, so the text must not end with a line feed.
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 24);
    // No escape character may occur, so the text carries no terminal colour codes.
    EXPECT_EQ(body.find('\x1b'), std::string::npos);
    // The full comparison already covers these pieces. Naming them separately means that a
    // rewording which updates both texts still has to keep the commands, the labels and the
    // question.
    for (const char* needle : {"/tyx:live", "/clear", "/tyx:commune", "/tyx:list-agents", "/tyx:send",
                               "/tyx:signoff",
                               "AskUserQuestion", "\"Yes\"", "\"Skip\"", "```",
                               "The TYX plugin is installed! Do you want a brief primer?"}) {
        EXPECT_NE(body.find(needle), std::string::npos) << needle;
    }
}

}  // namespace
}  // namespace rook
