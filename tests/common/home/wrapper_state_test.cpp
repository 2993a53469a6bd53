/*
 * Checks how the wrapper handoff state is turned into JSON, stored as a file in a perch directory
 * and read back. State comes back in two ways: load_and_delete takes the file away, while
 * read_wrapper_state leaves it in place. The fixture tests work on one perch name under a
 * temporary home, and several depend on whether its directory exists yet. The last tests run the
 * parser on text alone and settle which members, types and ranges it takes.
 */
#include "common/home/wrapper_state.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/home/paths.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

const std::string kStateUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

class WrapperStateTest : public TempHomeTest {
  protected:
    // Only builds the path and creates nothing, so a test that calls write_atomic has to make the
    // directory first.
    fs::path state_file() { return perch_dir("alpha-psyche") / "wrapper-state.json"; }
};

TEST_F(WrapperStateTest, PrettyFormExactly) {
    EXPECT_EQ(wrapper_state::to_json({kStateUuid, 42, 1714000000}),
              "{\n  \"session_uuid\": \"" + kStateUuid +
                  "\",\n  \"gen\": 42,\n  \"last_fresh_launch_epoch\": 1714000000\n}");
    // An empty uuid and a negative epoch are written as they stand, and no newline follows the
    // closing brace.
    EXPECT_EQ(wrapper_state::to_json({"", 0, -5}),
              "{\n  \"session_uuid\": \"\",\n  \"gen\": 0,\n  \"last_fresh_launch_epoch\": -5\n}");
}

TEST_F(WrapperStateTest, WriteThenConsume) {
    fs::create_directories(perch_dir("alpha-psyche"));
    const WrapperHandoffState state{kStateUuid, 42, 1714000000};
    ASSERT_TRUE(wrapper_state::write_atomic(state_file(), state).ok());
    EXPECT_EQ(read_file(state_file()), wrapper_state::to_json(state));
    // A single entry means the atomic write left no temporary file beside the state.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(perch_dir("alpha-psyche")), fs::directory_iterator()),
        1);

    EXPECT_EQ(wrapper_state::load_and_delete(state_file()), state);
    EXPECT_FALSE(fs::exists(state_file()));
    // A missing file gives the same empty result as an unusable one, so a state can be consumed
    // only once.
    EXPECT_EQ(wrapper_state::load_and_delete(state_file()), std::nullopt);
}

TEST_F(WrapperStateTest, WriteIntoMissingDirectoryFails) {
    auto r = wrapper_state::write_atomic(state_file(), {kStateUuid, 1, 2});
    ASSERT_FALSE(r.ok());
    // The failed write must not create the directory as a side effect.
    EXPECT_FALSE(fs::exists(perch_dir("alpha-psyche")));
}

// A file that cannot be consumed is kept aside, never deleted: whatever
// writes the state next finds the name free and loses nothing.
TEST_F(WrapperStateTest, ConsumingAnUnusableFileKeepsItAside) {
    struct Case {
        const char* label;
        std::string text;
        std::string why;
    };
    // The second text has all three members in the right types, so the 0xFF byte, which cannot
    // occur in UTF-8, is what gets it refused, with a reason of its own.
    const Case cases[] = {
        {"not JSON", "not json", "wrapper-state.json does not parse; kept it as wrapper-state.json.bad-"},
        {"not UTF-8",
         "{\"session_uuid\": \"\xFF\", \"gen\": 1, \"last_fresh_launch_epoch\": 1}",
         "wrapper-state.json is not UTF-8 text; kept it as wrapper-state.json.bad-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The previous round leaves its kept file behind, which would upset the count of one
        // below.
        fs::remove_all(perch_dir("alpha-psyche"));
        fs::create_directories(perch_dir("alpha-psyche"));
        write_file(state_file(), c.text);
        std::string problem;
        EXPECT_EQ(wrapper_state::load_and_delete(state_file(), &problem), std::nullopt);
        // Only the start is compared, because the kept name goes on after "bad-" with a suffix the
        // test does not fix.
        EXPECT_TRUE(problem.starts_with(c.why)) << problem;
        EXPECT_FALSE(fs::exists(state_file()));
        std::vector<fs::path> kept;
        for (const auto& e : fs::directory_iterator(perch_dir("alpha-psyche"))) kept.push_back(e.path());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(read_file(kept.front()), c.text);
    }
}

TEST_F(WrapperStateTest, PerchHelpers) {
    EXPECT_EQ(wrapper_state_path("alpha-psyche"),
              home() / "rookery" / "alpha-psyche" / "wrapper-state.json");
    EXPECT_FALSE(fs::exists(perch_dir("alpha-psyche")));
    EXPECT_EQ(read_wrapper_state("alpha-psyche"), std::nullopt);

    const WrapperHandoffState state{kStateUuid, 7, 1714000000};
    // No directory exists at this point, so this helper has to create it, unlike write_atomic.
    ASSERT_TRUE(write_wrapper_state("alpha-psyche", state).ok());
    EXPECT_EQ(read_wrapper_state("alpha-psyche"), state);
    // The second read gives the same state because reading does not consume the file.
    EXPECT_EQ(read_wrapper_state("alpha-psyche"), state);
    EXPECT_TRUE(fs::exists(state_file()));

    write_file(state_file(), "not valid json {{");
    EXPECT_EQ(read_wrapper_state("alpha-psyche"), std::nullopt);
    // Unlike load_and_delete, this reader leaves an unparsable file under its own name, and the
    // next write replaces it.
    EXPECT_TRUE(fs::exists(state_file()));

    ASSERT_TRUE(write_wrapper_state("alpha-psyche", {"", 3, 4}).ok());
    EXPECT_EQ(read_wrapper_state("alpha-psyche"), (WrapperHandoffState{"", 3, 4}));
}

TEST(WrapperStateParse, AcceptsAndRefuses) {
    using wrapper_state::parse;
    // Takes both lower and upper limits: 4294967295 is the largest 32-bit unsigned gen, and the
    // epoch is the smallest 64-bit signed value. Member order, an unknown member and trailing
    // whitespace make no difference.
    EXPECT_EQ(parse(R"({"extra":[1],"last_fresh_launch_epoch":-9223372036854775808,)"
                    R"("gen":4294967295,"session_uuid":"u"} )"
                    "\n"),
              (WrapperHandoffState{"u", 4294967295u, std::numeric_limits<std::int64_t>::min()}));
    EXPECT_EQ(
        parse(R"({"session_uuid":"u","gen":0,"last_fresh_launch_epoch":9223372036854775807})"),
        (WrapperHandoffState{"u", 0, std::numeric_limits<std::int64_t>::max()}));

    // After the first three, which are no JSON object, each text spoils a valid one in a single
    // way: a member missing, repeated, of the wrong type or out of range, or extra text around the
    // object. 4294967296 is one past the limit for gen, and 1.0 is refused although its value is
    // whole.
    const std::vector<std::string> refused = {
        "",
        "not json",
        "[]",
        R"({"gen":1,"last_fresh_launch_epoch":1})",
        R"({"session_uuid":"u","last_fresh_launch_epoch":1})",
        R"({"session_uuid":"u","gen":1})",
        R"({"session_uuid":"u","gen":1,"gen":2,"last_fresh_launch_epoch":1})",
        R"({"session_uuid":"u","session_uuid":"u","gen":1,"last_fresh_launch_epoch":1})",
        R"({"session_uuid":5,"gen":1,"last_fresh_launch_epoch":1})",
        R"({"session_uuid":"u","gen":-1,"last_fresh_launch_epoch":1})",
        R"({"session_uuid":"u","gen":4294967296,"last_fresh_launch_epoch":1})",
        R"({"session_uuid":"u","gen":1.5,"last_fresh_launch_epoch":1})",
        R"({"session_uuid":"u","gen":"1","last_fresh_launch_epoch":1})",
        R"({"session_uuid":"u","gen":1,"last_fresh_launch_epoch":1.0})",
        R"({"session_uuid":"u","gen":1,"last_fresh_launch_epoch":9223372036854775808})",
        R"({"session_uuid":"u","gen":1,"last_fresh_launch_epoch":1} x)",
        "\xEF\xBB\xBF"
        R"({"session_uuid":"u","gen":1,"last_fresh_launch_epoch":1})",
    };
    for (const auto& text : refused) EXPECT_EQ(parse(text), std::nullopt) << text;
}

// Only repeats at the top level count: gen appears twice inside x but once beside it, so the text
// is accepted.
TEST(WrapperStateParse, NestedDuplicateKeysAreNoConcern) {
    EXPECT_TRUE(
        wrapper_state::parse(
            R"({"x":{"gen":1,"gen":2},"session_uuid":"u","gen":1,"last_fresh_launch_epoch":1})")
            .has_value());
}

TEST(WrapperStateParse, RepeatedUnknownMembersAreIgnored) {
    EXPECT_EQ(wrapper_state::parse(R"({"note":1,"session_uuid":"u","note":"again","gen":3,)"
                                   R"("last_fresh_launch_epoch":4})"),
              (WrapperHandoffState{"u", 3, 4}));
}

}  // namespace
}  // namespace rook::test
