/*
 * Checks the JSON text form of two records, InfoJson and TrackedAgentInfo, in both directions. The
 * write tests compare whole strings, so key order, omitted members and spacing are part of what is
 * pinned. The read tests parse a text, look at the fields and often write the record again, which
 * shows what reading keeps and what it drops. Refusals come back as a failed result whose error
 * text can name the key at fault. The last test covers turning older generic JSON values into
 * project history entries.
 */
#include "common/records/types.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace rook {
namespace {

// The base record for tests that compare exact text. create() stamps `started` from the clock, so
// it is overwritten with a fixed value; without that the expected strings would differ from run to
// run.
InfoJson sample_live() {
    InfoJson info = InfoJson::create("alpha", "listen", 1234, "sid-x", PerchState::Live,
                                     std::nullopt, std::string("/repo/foo"));
    info.started = "2026-01-01 00:00:00 PST";
    return info;
}

// Unset optionals and an empty project history leave no key at all, not a null or an empty list.
TEST(InfoJsonWrite, LivePerchExactText) {
    EXPECT_EQ(sample_live().to_json(),
              R"({"rook_id":"alpha","started":"2026-01-01 00:00:00 PST","mode":"listen",)"
              R"("pid":1234,"session_id":"sid-x","state":"live","cwd":"/repo/foo"})");
}

TEST(InfoJsonWrite, EveryFieldInFieldOrder) {
    InfoJson info = sample_live();
    // The largest 32-bit unsigned value, which would come out as -1 if it passed through a signed
    // 32-bit type.
    info.parent_pid = 4294967295u;
    info.parent_id = "p";
    info.agent_id = "a";
    // The second entry has an empty branch: inside an entry the empty string is still written,
    // while an unset optional of the record itself is left out.
    info.project_history = {{"proj", "main", "2026-05-21T08:00:00Z", "2026-05-22T08:00:00Z"},
                            {"other", "", "t1", "t2"}};
    EXPECT_EQ(info.to_json(),
              R"({"rook_id":"alpha","started":"2026-01-01 00:00:00 PST","mode":"listen",)"
              R"("pid":1234,"session_id":"sid-x","state":"live","parent_pid":4294967295,)"
              R"("parent_id":"p","agent_id":"a","cwd":"/repo/foo","project_history":[)"
              R"({"name":"proj","branch":"main","first_seen":"2026-05-21T08:00:00Z",)"
              R"("last_seen":"2026-05-22T08:00:00Z"},)"
              R"({"name":"other","branch":"","first_seen":"t1","last_seen":"t2"}]})");
}

// Covers the values that are written although they look empty or unusual: an empty session_id
// keeps its key, and a text pid is written in quotes.
TEST(InfoJsonWrite, ListenerWithoutCwdTextPidAndEmptySession) {
    InfoJson info = InfoJson::create("l1", "listen", 7, "", PerchState::Listener, 99, std::nullopt);
    info.started = "S";
    // create() was given the number 7, so the text form has to be assigned afterwards and replaces
    // it.
    info.pid = PidValue::Text("BUSY");
    EXPECT_EQ(info.to_json(),
              R"({"rook_id":"l1","started":"S","mode":"listen","pid":"BUSY","session_id":"",)"
              R"("state":"listener","parent_pid":99})");
}

TEST(InfoJsonWrite, StringEscaping) {
    InfoJson info = sample_live();
    // Quote, backslash and control characters are escaped; '/', DEL and
    // non-ASCII are written as themselves.
    info.cwd = std::string("a\"b\\c/d\n\t\x01\x1f\x7f\xC3\xA9\xE2\x82\xAC");
    std::string text = info.to_json();
    EXPECT_NE(text.find(R"("cwd":"a\"b\\c/d\n\t\u0001\u001f)"
                        "\x7f\xC3\xA9\xE2\x82\xAC\"}"),
              std::string::npos)
        << text;
    auto back = InfoJson::from_json(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value().cwd, info.cwd);

    // A text that is not UTF-8 still gives readable JSON.
    info.cwd = std::string(
        "a\xFF"
        "b");
    // The byte 0xFF cannot occur in UTF-8. It is replaced by EF BF BD, the encoding of U+FFFD, so
    // such a text does not survive a round trip unchanged.
    auto lossy = InfoJson::from_json(info.to_json());
    ASSERT_TRUE(lossy.ok()) << lossy.error();
    // The literal is split before the b because a hex escape takes in every hex digit that follows
    // it, and b is one.
    EXPECT_EQ(lossy.value().cwd,
              "a\xEF\xBF\xBD"
              "b");
}

TEST(InfoJsonCreate, FillsStartedFromLocalStamp) {
    InfoJson info =
        InfoJson::create("b", "capsule-mode", 5, "s", PerchState::Capsule, 42, std::nullopt);
    // The value depends on the clock and the zone rules, so just its form is checked; regex_match
    // needs the whole string to fit, with no text before or after.
    EXPECT_TRUE(std::regex_match(info.started,
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PST|PDT|PT))")))
        << info.started;
    EXPECT_EQ(info.pid, PidValue::Number(5));
    EXPECT_EQ(info.parent_pid, 42u);
    // Each optional converts to true when it holds anything, even an empty string, so this checks
    // that create() left all three unset.
    EXPECT_FALSE(info.parent_id || info.agent_id || info.cwd);
    EXPECT_TRUE(info.project_history.empty());
    EXPECT_NE(info.to_json().find(R"("state":"capsule")"), std::string::npos);
}

TEST(InfoJsonRead, RoundTripKeepsEveryValue) {
    InfoJson info = sample_live();
    // Zero and the empty string are set values, not absent ones. A writer that skipped them would
    // make them read back as unset, and the comparison at the end would fail.
    info.parent_pid = 0;
    info.parent_id = "";
    info.project_history = {{"n", "b", "f", "l"}};
    auto back = InfoJson::from_json(info.to_json());
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), info);
}

// Whitespace around and inside the object is accepted, and a record with just the six required
// keys is complete.
TEST(InfoJsonRead, IndentedMinimalRecord) {
    auto r = InfoJson::from_json(
        "\r\n\t {\n  \"rook_id\": \"a\",\n  \"started\": \"x\",\n  \"mode\": \"listen\",\n"
        "  \"pid\": 1234,\n  \"session_id\": \"\",\n  \"state\": \"live\"\n}\n\t ");
    ASSERT_TRUE(r.ok()) << r.error();
    const InfoJson& info = r.value();
    EXPECT_EQ(info.pid.number(), 1234u);
    EXPECT_EQ(info.state, PerchState::Live);
    EXPECT_FALSE(info.parent_pid || info.parent_id || info.agent_id || info.cwd);
    EXPECT_TRUE(info.project_history.empty());
    // Writing gives the compact form whatever the layout of the text that was read.
    EXPECT_EQ(info.to_json(),
              R"({"rook_id":"a","started":"x","mode":"listen","pid":1234,"session_id":"",)"
              R"("state":"live"})");
}

// A null optional reads the same as a missing one. Rewriting therefore drops the nulls, the
// unknown keys and the empty history, and puts the known keys in field order.
TEST(InfoJsonRead, NullOptionalsUnknownKeysAndRewrite) {
    auto r = InfoJson::from_json(
        R"({"extra":{"deep":[1,{"x":null}]},"rook_id":"a","started":"x","mode":"m","pid":1,)"
        R"("session_id":"s","state":"psyche","cwd":null,"parent_pid":null,"parent_id":null,)"
        R"("agent_id":null,"extra2":[],"project_history":[]})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r.value().cwd || r.value().parent_pid || r.value().parent_id ||
                 r.value().agent_id);
    EXPECT_EQ(r.value().to_json(),
              R"({"rook_id":"a","started":"x","mode":"m","pid":1,"session_id":"s",)"
              R"("state":"psyche"})");
}

// The record without pid and state, to which a test appends its own members.
constexpr const char* kHead = R"({"rook_id":"a","started":"x","mode":"m","session_id":"s")";

// One pid value as raw JSON, quotes included where it is a string. An accepted case sets exactly
// one of number and text; a refused case leaves both unset, and they are not compared.
struct PidCase {
    const char* json;
    bool ok;
    std::optional<std::uint32_t> number;
    std::optional<std::string> text;
};

// A number must be a plain integer from 0 to 4294967295; one more, 4294967296, is refused. So are
// -0 and 1e3, although their values would fit. A quoted "1234" stays text and is not turned into a
// number.
TEST(InfoJsonRead, PidForms) {
    const PidCase cases[] = {
        {"1234", true, 1234u, std::nullopt},
        {"0", true, 0u, std::nullopt},
        {"4294967295", true, 4294967295u, std::nullopt},
        {R"("BUSY")", true, std::nullopt, "BUSY"},
        {R"("1234")", true, std::nullopt, "1234"},
        {"4294967296", false, {}, {}},
        {"-1", false, {}, {}},
        {"-0", false, {}, {}},
        {"12.5", false, {}, {}},
        {"1e3", false, {}, {}},
        {"null", false, {}, {}},
        {"true", false, {}, {}},
        {"[1]", false, {}, {}},
        {"{}", false, {}, {}},
        {"99999999999999999999999", false, {}, {}},
    };
    for (const auto& c : cases) {
        std::string text = std::string(kHead) + R"(,"state":"live","pid":)" + c.json + "}";
        auto r = InfoJson::from_json(text);
        // ASSERT ends the test on a mismatch, so value() below is never reached on a result that
        // failed unexpectedly.
        ASSERT_EQ(r.ok(), c.ok) << c.json;
        if (!c.ok) continue;
        EXPECT_EQ(r.value().pid.number(), c.number) << c.json;
        EXPECT_EQ(r.value().pid.text(), c.text) << c.json;
        // Written back in the form it has.
        EXPECT_NE(r.value().to_json().find(std::string("\"pid\":") + c.json), std::string::npos);
    }
}

TEST(InfoJsonRead, StateNames) {
    const std::pair<const char*, PerchState> known[] = {
        {"listener", PerchState::Listener}, {"capsule", PerchState::Capsule},
        {"live", PerchState::Live},         {"psyche", PerchState::Psyche},
        {"spine", PerchState::Spine},       {"touch", PerchState::Touch},
        {"working", PerchState::Working}};
    for (const auto& [name, state] : known) {
        auto r = InfoJson::from_json(std::string(kHead) + R"(,"pid":1,"state":")" + name + "\"}");
        ASSERT_TRUE(r.ok()) << name;
        EXPECT_EQ(r.value().state, state);
        // The name must also come back from the enum value, which keeps reading and writing of
        // states in step.
        EXPECT_EQ(perch_state_name(state), name);
    }
    // These are raw JSON values with their own quotes, so that null, numbers, objects and arrays
    // can be tried too. Names match by exact case: "Live" is refused while "live" is read.
    for (const char* bad : {R"("Live")", R"("LIVE")", R"("dead")", R"("")", "null", "1",
                            R"({"live":null})", R"(["live"])"}) {
        auto r = InfoJson::from_json(std::string(kHead) + R"(,"pid":1,"state":)" + bad + "}");
        EXPECT_FALSE(r.ok()) << bad;
    }
}

// Shared by the refusal tests of both record types. With `names` empty, the text must be refused
// but the wording of the error is left open.
struct RefusedCase {
    std::string text;
    std::string names;  // a key the error must name, or empty
};

// Where several keys are missing, the error names the first in field order: the first case lacks
// both rook_id and state and must name rook_id. A known key given twice is refused, whether or not
// the values differ. A wrong type in an optional member refuses the whole record instead of being
// read as unset.
TEST(InfoJsonRead, RefusedTexts) {
    // A complete, accepted record, so in the cases built from it the added or removed characters
    // are the reason for the refusal.
    const std::string good = std::string(kHead) + R"(,"pid":1,"state":"live"})";
    const RefusedCase cases[] = {
        {R"({"started":"x","mode":"m","pid":1,"session_id":"s"})", "rook_id"},
        {R"({"rook_id":"a","started":"x","mode":"m","pid":1,"session_id":"s"})", "state"},
        {R"({"mode":"m","pid":1,"session_id":"s","state":"live"})", "rook_id"},
        {R"({"rook_id":"a","started":"x","mode":"m","session_id":"s","state":"live"})", "pid"},
        {std::string(kHead) + R"(,"pid":1,"pid":2,"state":"live"})", "pid"},
        {std::string(kHead) + R"(,"pid":1,"state":"live","rook_id":"b"})", "rook_id"},
        {std::string(kHead) + R"(,"pid":1,"state":"live","cwd":"a","cwd":"b"})", "cwd"},
        {good + "x", ""},
        {good + "{}", ""},
        {"\xEF\xBB\xBF" + good, ""},
        {"", ""},
        {"   ", ""},
        {"[]", ""},
        {"null", ""},
        {R"("text")", ""},
        {good.substr(0, good.size() - 1), ""},  // cut short, as while being written
        {std::string(kHead) + R"(,"pid":1,"state":"live","rook_id":null})", ""},
        {R"({"rook_id":1,"started":"x","mode":"m","pid":1,"session_id":"s","state":"live"})", ""},
        {std::string(kHead) + R"(,"pid":1,"state":"live","parent_pid":-5})", ""},
        {std::string(kHead) + R"(,"pid":1,"state":"live","parent_pid":"7"})", ""},
        {std::string(kHead) + R"(,"pid":1,"state":"live","cwd":5})", ""},
        {std::string(kHead) + R"(,"pid":1,"state":"live","agent_id":false})", ""},
        {std::string(kHead) + R"(,"pid":1,"state":"live","project_history":null})", ""},
        {std::string(kHead) + R"(,"pid":1,"state":"live","project_history":["repo"]})", ""},
        {std::string(kHead) +
             R"(,"pid":1,"state":"live","project_history":[{"name":"n","first_seen":"f","last_seen":"l"}]})",
         "branch"},
        {std::string(kHead) + R"(,"pid":1,"state":"live","bad":[1,}])", ""},
        {std::string(kHead) + ",\"pid\":1,\"state\":\"live\",\"cwd\":\"\xC3\x28\"}", ""},
    };
    for (const auto& c : cases) {
        auto r = InfoJson::from_json(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        if (!c.names.empty()) {
            // The key is searched with its backquotes, so an error about `parent_pid` cannot pass
            // for one about `pid`.
            EXPECT_NE(r.error().find("`" + c.names + "`"), std::string::npos)
                << c.text << " -> " << r.error();
        }
    }
}

// Repeats are refused for known keys alone; an unknown key may be repeated, at the top level and
// inside a skipped value.
TEST(InfoJsonRead, DuplicateUnknownKeyIsSkipped) {
    auto r = InfoJson::from_json(std::string(kHead) +
                                 R"(,"pid":1,"state":"live","x":1,"x":2,"y":{"z":1,"z":2}})");
    EXPECT_TRUE(r.ok());
}

TEST(InfoJsonRead, DeepNestingIsRefusedNotCrashing) {
    // The brackets are never closed, so the text is invalid in any case. What matters is that the
    // reader returns an error at this depth instead of running out of stack.
    std::string deep(200000, '[');
    auto r = InfoJson::from_json(std::string(kHead) + R"(,"pid":1,"state":"live","x":)" + deep);
    EXPECT_FALSE(r.ok());
}

TEST(InfoJsonRead, HistoryEntryWithExtraKeys) {
    auto r = InfoJson::from_json(
        std::string(kHead) +
        R"(,"pid":1,"state":"live","project_history":[{"x":[1],"name":"n","branch":"main",)"
        R"("first_seen":"2026-05-21T08:00:00Z","last_seen":"2026-05-21T08:00:00Z"}]})");
    ASSERT_TRUE(r.ok()) << r.error();
    // Stops the test before the index below if the list is not of the expected length.
    ASSERT_EQ(r.value().project_history.size(), 1u);
    // The outer parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(r.value().project_history[0],
              (ProjectHistoryEntry{"n", "main", "2026-05-21T08:00:00Z", "2026-05-21T08:00:00Z"}));
}

TEST(InfoJsonRead, BareStringHistoryStillReadsAsGenericValue) {
    std::string text =
        std::string(kHead) + R"(,"pid":1,"state":"live","project_history":["a","b"]})";
    EXPECT_FALSE(InfoJson::from_json(text).ok());
    // The same text parses as plain JSON, so the refusal above comes from the shape of the history
    // entries and not from the syntax.
    auto generic = nlohmann::ordered_json::parse(text);
    EXPECT_TRUE(generic["project_history"].is_array());
    EXPECT_EQ(generic["project_history"][0], "a");
}

// ---- tracked agent record ---------------------------------------------------------

TEST(TrackedAgentInfoWrite, DefaultRecord) {
    // Unlike InfoJson, this record writes both lists even when they are empty; last_project_name
    // is the one member left out when unset.
    EXPECT_EQ(TrackedAgentInfo{}.to_json(),
              R"({"agent_id":"","last_started":"","last_machine_name":"",)"
              R"("machine_history":[],"project_history":[]})");
}

TEST(TrackedAgentInfoWrite, FullRecordKeyOrder) {
    TrackedAgentInfo info;
    info.agent_id = "alpha";
    info.last_started = "2026-05-20T08:00:00Z";
    info.last_machine_name = "box";
    info.last_project_name = "proj";
    info.machine_history = {{"box", "2026-05-19T08:00:00Z", "2026-05-20T08:00:00Z"}};
    info.project_history = {{"proj", "", "2026-05-19T08:00:00Z", "2026-05-20T08:00:00Z"}};
    const std::string text = info.to_json();
    EXPECT_EQ(text, R"({"agent_id":"alpha","last_started":"2026-05-20T08:00:00Z",)"
                    R"("last_machine_name":"box","last_project_name":"proj",)"
                    R"("machine_history":[{"name":"box","first_seen":"2026-05-19T08:00:00Z",)"
                    R"("last_seen":"2026-05-20T08:00:00Z"}],)"
                    R"("project_history":[{"name":"proj","branch":"","first_seen":)"
                    R"("2026-05-19T08:00:00Z","last_seen":"2026-05-20T08:00:00Z"}]})");
    // Reading the text back must give an equal record, so the expected string above is valid input
    // as well.
    auto back = TrackedAgentInfo::from_json(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), info);
}

// Keys may come in any order. Missing lists read as empty, and a null last_project_name reads as
// unset and is then left out when written.
TEST(TrackedAgentInfoRead, OptionalAndMissingLists) {
    auto r = TrackedAgentInfo::from_json(
        R"({"last_machine_name":"m","last_project_name":null,"agent_id":"a","last_started":"t",)"
        R"("unknown":{"k":1}})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r.value().last_project_name);
    EXPECT_TRUE(r.value().machine_history.empty());
    EXPECT_TRUE(r.value().project_history.empty());
    EXPECT_EQ(r.value().to_json().find("last_project_name"), std::string::npos);
}

TEST(TrackedAgentInfoRead, UnknownKeysInRows) {
    auto r = TrackedAgentInfo::from_json(
        R"({"agent_id":"a","last_started":"t","last_machine_name":"m",)"
        R"("machine_history":[{"name":"m","extra":true,"first_seen":"f","last_seen":"l"}],)"
        R"("project_history":[{"name":"p","branch":"b","first_seen":"f","last_seen":"l","x":[]}]})");
    ASSERT_TRUE(r.ok()) << r.error();
    // at() throws on an empty list, which fails the test instead of reading past the end.
    EXPECT_EQ(r.value().machine_history.at(0), (MachineHistoryEntry{"m", "f", "l"}));
    EXPECT_EQ(r.value().project_history.at(0), (ProjectHistoryEntry{"p", "b", "f", "l"}));
}

// The rules of InfoJson hold here too: first missing key named, no repeated known key, no byte
// order mark, nothing after the object. Rows follow them as well, so a repeated `name` inside a
// machine row is refused.
TEST(TrackedAgentInfoRead, RefusedTexts) {
    // The required members without braces, so that each case can add its own members before
    // closing the object.
    const std::string base = R"("agent_id":"a","last_started":"t","last_machine_name":"m")";
    const RefusedCase cases[] = {
        {R"({"last_started":"t","last_machine_name":"m"})", "agent_id"},
        {R"({"agent_id":"a"})", "last_started"},
        {R"({"agent_id":"a","last_started":"t"})", "last_machine_name"},
        {R"({"agent_id":"a","agent_id":"b","last_started":"t","last_machine_name":"m"})",
         "agent_id"},
        {"{" + base + R"(,"project_history":["bare"]})", ""},
        {"{" + base + R"(,"project_history":[{"name":"p","first_seen":"f","last_seen":"l"}]})",
         "branch"},
        {"{" + base + R"(,"machine_history":[{"name":"m","first_seen":"f"}]})", "last_seen"},
        {"{" + base +
             R"(,"machine_history":[{"name":"m","name":"n","first_seen":"f","last_seen":"l"}]})",
         "name"},
        {"{" + base + R"(,"machine_history":null})", ""},
        {"{" + base + R"(,"machine_history":{}})", ""},
        {"{" + base + R"(,"last_project_name":5})", ""},
        {"{" + base + R"(,"agent_id":null})", ""},
        {"{" + base + "} x", ""},
        {"\xEF\xBB\xBF{" + base + "}", ""},
        {"[\"a\",\"t\",\"m\"]", ""},
    };
    for (const auto& c : cases) {
        auto r = TrackedAgentInfo::from_json(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        if (!c.names.empty()) {
            EXPECT_NE(r.error().find("`" + c.names + "`"), std::string::npos)
                << c.text << " -> " << r.error();
        }
    }
}

TEST(ProjectHistoryEntryLegacy, Conversions) {
    using nlohmann::ordered_json;
    // A bare string becomes the entry's name. With no times of its own it takes the given stamp
    // for both first_seen and last_seen, and its branch is empty.
    auto from_string = ProjectHistoryEntry::from_legacy_value(ordered_json("repo"), "T0");
    ASSERT_TRUE(from_string);
    EXPECT_EQ(*from_string, (ProjectHistoryEntry{"repo", "", "T0", "T0"}));

    auto full = ordered_json::parse(
        R"({"name":"n","extra":1,"branch":"b","first_seen":"f","last_seen":"l"})");
    // An object with all four members keeps its own times, so "T0" is not used, and the extra key
    // is ignored.
    EXPECT_EQ(ProjectHistoryEntry::from_legacy_value(full, "T0"),
              (ProjectHistoryEntry{"n", "b", "f", "l"}));
    // The plain generic value works the same way.
    EXPECT_EQ(ProjectHistoryEntry::from_legacy_value(nlohmann::json::parse(full.dump()), "T0"),
              (ProjectHistoryEntry{"n", "b", "f", "l"}));

    // A missing or null branch is not filled in with an empty one: an object is converted whole or
    // not at all. An array is refused even when it holds four strings in field order.
    for (const char* unusable : {R"({"name":"n","first_seen":"f","last_seen":"l"})",
                                 R"({"name":"n","branch":null,"first_seen":"f","last_seen":"l"})",
                                 "null", "3", "true", R"(["n","b","f","l"])"}) {
        EXPECT_FALSE(ProjectHistoryEntry::from_legacy_value(ordered_json::parse(unusable), "T0"))
            << unusable;
    }
}

}  // namespace
}  // namespace rook
