// The Stop-event answer with the primer and changelog notices, against a
// temporary home tree and a plugin root holding a changelog.

#include "maintenance/stop_notice.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hooks/hook_input.h"
#include "maintenance/primer.h"
#include "maintenance/version_changelog.h"
#include "support/test_env.h"

namespace rook {
namespace {

namespace fs = std::filesystem;

// A Stop event with `stop_hook_active` false, so whether a test gets an answer depends on the
// recorded version and the changelog, not on the event.
constexpr const char* kStopInput =
    R"({"session_id":"s1","transcript_path":"/t.jsonl","hook_event_name":"Stop","stop_hook_active":false})";

// No record exists until a test calls `record()`, so a test that skips it starts as a first run.
// An answer moves the record on, which is why tests that ask for a second notice write the record
// again.
class StopNoticeTest : public test::TempHomeTest {
  protected:
    StopNoticeTest()
        : plugin_env_("CLAUDE_PLUGIN_ROOT", plugin_.path().string()),
          version_env_("TYX_OVERRIDE_PKG_VERSION", std::nullopt) {
        // Headings run newest first. From 1.10.9 to 1.10.24 two entries are newer than the record,
        // 1.10.20 and 1.10.24, and the dates come from the headings of the two end versions.
        test::write_file(plugin_.path() / "CHANGELOG.md",
                         "# Changelog\n\n"
                         "## [1.10.24] - 2026-06-02\n- newest\n"
                         "## [1.10.20] - 2026-05-28\n- middle\n"
                         "## [1.10.9] - 2026-05-15\n- old\n");
    }
    fs::path sentinel() const { return home() / "last-seen-version.json"; }
    // The version is pasted in unescaped, so it must hold no quote or backslash.
    void record(const std::string& version) {
        test::write_file(sentinel(), R"({"version":")" + version + R"("})");
    }
    // The reason of a block answer; fails the test for anything else.
    static std::string reason_of(const std::optional<std::string>& answer) {
        EXPECT_TRUE(answer.has_value());
        // EXPECT does not stop the function, so this return keeps the lines below from
        // dereferencing an empty optional.
        if (!answer) return {};
        EXPECT_TRUE(answer->ends_with("}\n"));
        // The answer must be a single line: line breaks inside the reason have to be escaped in
        // the JSON.
        EXPECT_EQ(std::count(answer->begin(), answer->end(), '\n'), 1);
        // The ordered type keeps the keys as written. Plain `json` sorts them, which would put
        // "decision" before "reason" whatever the text said, and the check of the first key would
        // prove nothing.
        const auto json = nlohmann::ordered_json::parse(*answer);
        EXPECT_EQ(json.size(), 2u);
        EXPECT_EQ(json.begin().key(), "decision");
        EXPECT_EQ(json["decision"], "block");
        return json["reason"].get<std::string>();
    }

    // Must stay declared before `plugin_env_`, whose initialiser reads this directory's path;
    // members are built in declaration order.
    test::TempDir plugin_;
    test::ScopedEnv plugin_env_;
    test::ScopedEnv version_env_;
};

// The notices ask the user; only a run a user attends can, as the host
// tells a hook in its environment.
TEST(AttendedSession, FollowsWhatTheHostSaysOfTheRun) {
    struct Case {
        std::optional<std::string> entrypoint;
        std::optional<std::string> attended;
        bool want;
    };
    // The attended value wins wherever it is set: "sdk-cli" with "1" is attended, "cli" with "0"
    // is not. The entrypoint decides only when that value is absent.
    const std::vector<Case> cases = {
        {"cli", "1", true},             // an interactive session
        {"sdk-cli", "0", false},        // `claude -p`
        {std::nullopt, "0", false},
        {"cli", "0", false},
        {"sdk-cli", std::nullopt, false},
        {"sdk-ts", std::nullopt, false},
        {"cli", std::nullopt, true},
        {std::nullopt, std::nullopt, true},  // a host that says neither
        {"sdk-cli", "1", true},
    };
    for (const auto& c : cases) {
        // Both variables are set or cleared in each round, so values inherited from a host that
        // runs the tests cannot leak into a case.
        test::ScopedEnv entry(std::string(HOST_ENTRYPOINT_ENV), c.entrypoint);
        test::ScopedEnv attended(std::string(HOST_ATTENDED_ENV), c.attended);
        EXPECT_EQ(in_attended_session(), c.want)
            << c.entrypoint.value_or("(unset)") << " " << c.attended.value_or("(unset)");
    }
}

TEST_F(StopNoticeTest, FirstRunGivesThePrimerOnce) {
    EXPECT_EQ(reason_of(stop_hook_answer(kStopInput)), build_primer_body());
    EXPECT_EQ(read_sentinel(), "1.10.24");
    // The first answer stored 1.10.24, so the second call finds nothing new.
    EXPECT_EQ(stop_hook_answer(kStopInput), std::nullopt);
}

TEST_F(StopNoticeTest, DamagedRecordCountsAsFirstRun) {
    // Two parts instead of three, so it is not a version.
    record("1.10");
    EXPECT_EQ(reason_of(stop_hook_answer(kStopInput)), build_primer_body());
    // 4294967296 is 2^32. Wrapped to 32 bits it would read as 0.0.0, an older version, and bring
    // the changelog notice instead of the primer.
    test::write_file(sentinel(), R"({"version":"4294967296.0.0"})");
    EXPECT_EQ(reason_of(stop_hook_answer(kStopInput)), build_primer_body());
    EXPECT_EQ(read_sentinel(), "1.10.24");
}

// The hook as the host runs it: a record with text after a NUL byte is no
// record (it is not read as the version before the NUL); it is kept aside,
// said so on standard error, and the primer is given.
TEST_F(StopNoticeTest, ARecordWithTextAfterANulIsKeptAsideNotRead) {
    // The explicit length keeps the bytes after the NUL: 20 of JSON, the NUL, then 4 of "junk".
    // Without it the string would end at the NUL.
    const std::string damaged("{\"version\":\"1.10.9\"}\0junk", 25);
    test::write_file(sentinel(), damaged);
    test::RunOptions opts;
    opts.stdin_text = kStopInput;
    opts.env["CLAUDE_PLUGIN_ROOT"] = plugin_.path().string();
    const auto r = test::run_rook({"hook-stop"}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("<tyx-primer>"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("tyx-version-changelog"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("last-seen-version.json does not hold a plain version; kept it as "
                         "last-seen-version.json.bad-"),
              std::string::npos)
        << r.err;
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(home())) {
        if (e.path().filename().string().starts_with("last-seen-version.json.bad-")) {
            aside.push_back(e.path());
        }
    }
    // Fatal, because `front()` below needs an element.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::read_file(aside.front()), damaged);
    EXPECT_EQ(read_sentinel(), "1.10.24");
}

TEST_F(StopNoticeTest, OlderRecordGivesTheChangelogOnce) {
    // Compared as text, "1.10.9" would sort after "1.10.24" and no notice would come; the parts
    // have to be compared as numbers.
    record("1.10.9");
    EXPECT_EQ(reason_of(stop_hook_answer(kStopInput)),
              build_block_reason("1.10.9", "1.10.24", "2026-05-15", "2026-06-02", 2, true));
    EXPECT_EQ(read_sentinel(), "1.10.24");
    EXPECT_EQ(stop_hook_answer(kStopInput), std::nullopt);

    // version-remind sets the record back and the next Stop notices again.
    ASSERT_EQ(run_version_remind("1.10.9"), 0);
    EXPECT_NE(stop_hook_answer(kStopInput), std::nullopt);
}

TEST_F(StopNoticeTest, CountIsRaisedToOneAndDatesMayBeAbsent) {
    // Readable but without version headings: the count of 0 is raised to 1, both dates are absent,
    // and the changelog still counts as resolved, hence the final `true`.
    test::write_file(plugin_.path() / "CHANGELOG.md", "# Changelog\n\nnothing\n");
    record("1.9.0");
    EXPECT_EQ(reason_of(stop_hook_answer(kStopInput)),
              build_block_reason("1.9.0", "1.10.24", std::nullopt, std::nullopt, 1, true));
}

TEST_F(StopNoticeTest, UnreadableChangelogIsNotResolved) {
    for (const auto& root : std::vector<std::optional<std::string>>{
             std::nullopt, "", (plugin_.path() / "missing").string()}) {
        test::ScopedEnv env("CLAUDE_PLUGIN_ROOT", root);
        // Written anew each round, since the previous answer moved the record to 1.10.24 and the
        // next call would stay silent.
        record("1.10.9");
        EXPECT_EQ(reason_of(stop_hook_answer(kStopInput)),
                  build_block_reason("1.10.9", "1.10.24", std::nullopt, std::nullopt, 1, false));
    }
    fs::remove(plugin_.path() / "CHANGELOG.md");
    // A directory under the changelog's name: the path exists but cannot be read as a file.
    fs::create_directory(plugin_.path() / "CHANGELOG.md");
    record("1.10.9");
    EXPECT_NE(reason_of(stop_hook_answer(kStopInput)).find("NOT_RESOLVED"), std::string::npos);
}

TEST_F(StopNoticeTest, NothingForTheSameOrANewerRecord) {
    for (const char* version : {"1.10.24", "1.10.25", "2.0.0", "01.10.24"}) {
        record(version);
        EXPECT_EQ(stop_hook_answer(kStopInput), std::nullopt) << version;
        // The file keeps its exact text: a newer record is not lowered to 1.10.24, and "01.10.24"
        // is neither rewritten nor taken as damaged.
        EXPECT_EQ(test::read_file(sentinel()), R"({"version":")" + std::string(version) + "\"}");
    }
}

TEST_F(StopNoticeTest, NothingWhileAStopHookIsAlreadyActive) {
    record("1.10.9");
    const std::string active =
        R"({"session_id":"s1","hook_event_name":"Stop","stop_hook_active":true})";
    EXPECT_EQ(stop_hook_answer(active), std::nullopt);
    EXPECT_EQ(stop_hook_answer("not json"), std::nullopt);
    // Valid JSON, but not an object.
    EXPECT_EQ(stop_hook_answer("[]"), std::nullopt);
    EXPECT_EQ(read_sentinel(), "1.10.9");  // untouched
    // Without the key at all the notice is given.
    EXPECT_NE(stop_hook_answer(R"({"session_id":"s1"})"), std::nullopt);
}

TEST_F(StopNoticeTest, NothingWhenTheRecordCannotBeWritten) {
    // A directory with an entry in it stands where the record belongs, so a file cannot be written
    // or renamed over it.
    fs::create_directories(sentinel() / "in-the-way");
    EXPECT_EQ(stop_hook_answer(kStopInput), std::nullopt);
    // A notice that cannot be recorded would return at every Stop, so none is given, on the second
    // call either.
    EXPECT_EQ(stop_hook_answer(kStopInput), std::nullopt);
    EXPECT_TRUE(fs::is_directory(sentinel() / "in-the-way"));
}

}  // namespace
}  // namespace rook
