/*
 * Checks how new conversation turns are copied out of a session transcript, from the single line
 * up to the whole step. Small builders make transcript lines as JSON text. keep_line is tried on
 * such lines one at a time, extract_excerpt on a whole file with a byte cap, and run_excerpt_step
 * on a config tree where it has to find the transcript, the cursor and a free output name itself.
 */
#include "live/wrapper/excerpt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/home/paths.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

using wrapper::ExcerptSource;

constexpr std::int64_t kCursor = 1713600000;  // 2024-04-20T08:00:00Z

// The message goes in as raw JSON, so a case can pass an object or a bare string. Nothing is
// escaped: a quote or backslash in ts or type would break the line.
std::string stamped(const std::string& ts, const std::string& type, const std::string& message) {
    return R"({"timestamp":")" + ts + R"(","type":")" + type + R"(","message":)" + message + "}";
}
// With a 20-character stamp the line is 105 bytes plus the text, so "last" gives 109; the caps
// tested further down rest on these sizes.
std::string assistant_text(const std::string& ts, const std::string& text) {
    return stamped(ts, "assistant", R"({"content":[{"type":"text","text":")" + text + R"("}]})");
}

TEST(KeepLine, ConversationTurnsAfterTheCursor) {
    struct Case {
        std::string line;
        bool kept;
    };
    const std::string later = "2024-04-20T08:00:10+00:00";
    // Times are compared strictly and in whole seconds: 08:00:00.999Z counts as equal to the
    // cursor and is left out, while 10:00:01+02:00 is 08:00:01Z, one second past it, and is kept.
    // A stamp with no offset or with trailing text is rejected. A content list holding nothing but
    // tool blocks drops the line; a mixed or an empty list keeps it. Plain string content passes
    // for a user but not for an assistant.
    const Case cases[] = {
        {stamped(later, "user", R"({"content":"hi"})"), true},
        {assistant_text(later, "done"), true},
        {stamped("2024-04-20T08:00:00Z", "user", R"({"content":"hi"})"), false},
        {stamped("2024-04-20T08:00:01Z", "user", R"({"content":"hi"})"), true},
        {stamped("2024-04-20T08:00:00.999Z", "user", R"({"content":"hi"})"), false},
        {stamped("2024-04-20T10:00:01+02:00", "user", R"({"content":"hi"})"), true},
        {stamped("2024-04-20t08:00:05z", "user", R"({"content":"hi"})"), true},
        {stamped("2024-04-20 08:00:05Z", "user", R"({"content":"hi"})"), true},
        {stamped("2024-04-20T08:00:05", "user", R"({"content":"hi"})"), false},
        {stamped("2024-04-20T08:00:05Z junk", "user", R"({"content":"hi"})"), false},
        {stamped("yesterday", "user", R"({"content":"hi"})"), false},
        {stamped(later, "system", R"({"content":"boot"})"), false},
        {stamped(later, "User", R"({"content":"hi"})"), false},
        {stamped(later, "user", R"({"content":[{"type":"tool_result","content":"x"}]})"), false},
        {stamped(later, "user", R"({"content":[{"type":"text","text":"a"}]})"), true},
        {stamped(later, "user", R"({"content":[]})"), true},
        {stamped(later, "user", R"({"content":{"type":"text"}})"), true},
        {stamped(later, "user", R"({"content":null})"), false},
        {stamped(later, "user", R"({"content":true})"), false},
        {stamped(later, "user", R"({"content":7})"), false},
        {stamped(later, "user", R"({})"), false},
        {stamped(later, "user", R"("plain")"), false},
        {stamped(later, "assistant", R"({"content":[{"type":"tool_use","name":"Bash"}]})"), false},
        {stamped(later, "assistant", R"({"content":[{"type":"thinking","thinking":"h"}]})"), true},
        {stamped(later, "assistant",
                 R"({"content":[{"type":"tool_use"},{"type":"text","text":"x"}]})"),
         true},
        {stamped(later, "assistant", R"({"content":"text alone"})"), false},
        {R"({"type":"user","message":{"content":"no stamp"}})", false},
        {R"({"timestamp":1713600010,"type":"user","message":{"content":"x"}})", false},
        {"not json", false},
        {"", false},
        {"[1,2]", false},
    };
    // Input that is no JSON object, the empty line included, has to give false and not throw.
    for (const auto& c : cases) {
        EXPECT_EQ(wrapper::keep_line(c.line, kCursor), c.kept) << c.line;
    }
}

class Excerpt : public TempHomeTest {
  protected:
    fs::path transcript() const { return home() / "t.jsonl"; }
};

TEST_F(Excerpt, TailCapKeepsTheNewestLines) {
    const std::string first = assistant_text("2024-04-20T08:00:10Z", "first");
    const std::string middle = assistant_text("2024-04-20T08:00:11Z", "middle");
    const std::string last = assistant_text("2024-04-20T08:00:12Z", "last");
    // The newest line is a tool call without a final newline. It must be filtered out before the
    // cap is applied, or it would use up room that belongs to the last real turn.
    const std::string tool = stamped("2024-04-20T08:00:13Z", "assistant",
                                     R"({"content":[{"type":"tool_use","name":"Bash"}]})");
    // Not UTF-8: counted, never copied.
    write_file(transcript(),
               first + "\n" + middle + "\r\n" + std::string("\xff\xfe\n") + last + "\r\n" + tool);
    struct Case {
        std::uint64_t cap;
        std::vector<std::string> lines;
    };
    // With their newlines, first, middle and last take 111, 112 and 110 bytes. A cap of 150 holds
    // last, but middle would bring it to 222. 110 is an exact fit, 109 lacks the byte for the
    // newline and gives an empty excerpt, and 222 holds exactly the two newest.
    const Case cases[] = {
        {65536, {first, middle, last}},
        {150, {last}},
        {last.size() + 1, {last}},
        {last.size(), {}},
        {middle.size() + last.size() + 2, {middle, last}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case needs a new name, because extract_excerpt fails on a destination that exists.
        const fs::path out = home() / ("out-" + std::to_string(n++) + ".jsonl");
        auto stats = wrapper::extract_excerpt(transcript(), out, kCursor, c.cap);
        ASSERT_TRUE(stats) << stats.error().message();
        std::string expected;
        // Two of the source lines end in CRLF, yet the excerpt has a bare newline after each line:
        // the carriage return is neither copied nor counted against the cap.
        for (const auto& l : c.lines) expected += l + "\n";
        EXPECT_EQ(read_file(out), expected) << c.cap;
        EXPECT_EQ(stats.value().lines, c.lines.size());
        EXPECT_EQ(stats.value().bytes, expected.size());
        // The tool line and the lines the cap left out are not counted as skipped, so the number
        // is the same for every cap.
        EXPECT_EQ(stats.value().skipped, 1u);
        struct stat st {};
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }

    // The destination is never replaced.
    const fs::path taken = home() / "taken.jsonl";
    write_file(taken, "someone else's");
    auto clash = wrapper::extract_excerpt(transcript(), taken, kCursor, 65536);
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error(), std::errc::file_exists);
    EXPECT_EQ(read_file(taken), "someone else's");

    auto missing = wrapper::extract_excerpt(home() / "none.jsonl", home() / "x", kCursor, 10);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    // A leftover empty output would make a later try under the same name fail with file_exists.
    EXPECT_FALSE(fs::exists(home() / "x"));
}

TEST_F(Excerpt, TheStepFindsTheTranscriptAndNeverClobbersAnotherExcerpt) {
    const fs::path config = home() / "claude-config";
    ScopedEnv config_env("CLAUDE_CONFIG_DIR", config.string());
    const std::string session = "0b9c3f4e-1a2b-4c3d-8e9f-0123456789ab";
    const fs::path project = "/work/my_app.v2";
    // The slashes, the underscore and the dot of the project path each become a dash.
    const fs::path folder = config / "projects" / "-work-my-app-v2";

    // No transcript: Missing, no file written.
    auto missing = wrapper::run_excerpt_step(session, "alice", project, 1800000000);
    EXPECT_EQ(missing.source, ExcerptSource::Missing);
    EXPECT_EQ(missing.transcript_dir, folder);
    EXPECT_FALSE(fs::exists(echo_input_path(1800000000)));

    fs::create_directories(folder);
    write_file(folder / (session + ".jsonl"), assistant_text("2024-04-20T08:00:10Z", "old") + "\n" +
                                                  assistant_text("2024-04-20T08:00:20Z", "new") +
                                                  "\n");
    fs::create_directories(perch_dir("alice"));
    // Puts the cursor at 08:00:15, between the turns at 08:00:10 and 08:00:20, so only the second
    // one is new.
    write_file(last_commune_epoch_path("alice"), std::to_string(kCursor + 15));
    // Another run took this second's name, and the next one's.
    write_file(echo_input_path(1800000000), "other");
    write_file(echo_input_path(1800000001), "other");
    auto ok = wrapper::run_excerpt_step(session, "alice", project, 1800000000);
    ASSERT_EQ(ok.source, ExcerptSource::Ok) << ok.error;
    // The name comes from the given epoch and moves on a second at each clash: 1800000000 and
    // 1800000001 are taken, so 1800000002 is used.
    EXPECT_EQ(ok.excerpt, echo_input_path(1800000002));
    EXPECT_EQ(read_file(ok.excerpt), assistant_text("2024-04-20T08:00:20Z", "new") + "\n");
    EXPECT_EQ(read_file(echo_input_path(1800000000)), "other");
    EXPECT_EQ(ok.stats.lines, 1u);
    // The step leaves the cursor to the handler.
    EXPECT_EQ(read_file(last_commune_epoch_path("alice")), std::to_string(kCursor + 15));

    // A cursor that is no number reads the whole transcript.
    write_file(last_commune_epoch_path("alice"), "soon");
    auto all = wrapper::run_excerpt_step(session, "alice", project, 1800000100);
    ASSERT_EQ(all.source, ExcerptSource::Ok);
    EXPECT_EQ(all.stats.lines, 2u);

    // A transcript that cannot be read is an I/O error, not a missing one.
    fs::remove(folder / (session + ".jsonl"));
    // A directory under the transcript's name exists but cannot be read as a file. Unlike a file
    // with its read permission removed, it fails for root as well.
    fs::create_directory(folder / (session + ".jsonl"));
    auto io = wrapper::run_excerpt_step(session, "alice", project, 1800000200);
    EXPECT_EQ(io.source, ExcerptSource::IoErr);
    EXPECT_FALSE(io.error.empty());
    EXPECT_FALSE(fs::exists(echo_input_path(1800000200)));
}

}  // namespace
}  // namespace rook::test
