#include "common/records/compact_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/records/types.h"

namespace rook {
namespace {

// The head, when the text gives one, holds what the full reader gives for
// any text it takes (a text it refuses is passed over whatever the head
// says); the parent_pid only when the head says it knows it.
void expect_head_agrees(const std::string& text) {
    const auto head = read_compact_head(text);
    if (!head) return;
    const auto full = InfoJson::from_json_tree(text);
    if (!full.ok()) return;
    EXPECT_EQ(head->state, full.value().state) << text;
    EXPECT_EQ(head->pid, full.value().pid.number()) << text;
    if (head->parent_pid_known) {
        EXPECT_EQ(head->parent_pid, full.value().parent_pid) << text;
    }
}

// Whatever the compact reader gives must be exactly what the full reader
// gives for the same text; when it gives nothing, the full reader decides.
void expect_agrees(const std::string& text) {
    expect_head_agrees(text);
    const auto compact = read_compact_info(text);
    if (!compact) return;
    const auto full = InfoJson::from_json_tree(text);
    ASSERT_TRUE(full.ok()) << "compact read took a text the full read refuses: " << text;
    EXPECT_EQ(*compact, full.value()) << text;
}

InfoJson every_field() {
    InfoJson info = InfoJson::create("alpha", "listen", 1234, "0b5e7f4c-9a7d-4b1e-8c3f-2d6a1e9b7c40",
                                     PerchState::Live, 4294967295u, std::string("/repo/foo"));
    info.started = "2026-01-01 00:00:00 PST";
    info.parent_id = "parent";
    info.agent_id = "agent";
    for (int i = 0; i < 20; ++i) {
        info.project_history.push_back({"repo-" + std::to_string(i), i % 2 ? "main" : "",
                                        "2026-05-21T08:00:00Z", "2026-05-22T08:00:00Z"});
    }
    return info;
}

// The records the program writes: every subset of the optional fields, both
// pid forms, every state, non-ASCII texts.
std::vector<InfoJson> written_records() {
    std::vector<InfoJson> records;
    for (int mask = 0; mask < 32; ++mask) {
        InfoJson info = every_field();
        if (!(mask & 1)) info.parent_pid.reset();
        if (!(mask & 2)) info.parent_id.reset();
        if (!(mask & 4)) info.agent_id.reset();
        if (!(mask & 8)) info.cwd.reset();
        if (!(mask & 16)) info.project_history.clear();
        info.state = static_cast<PerchState>(mask % 7);
        if (mask % 3 == 0) info.pid = PidValue::Text("BUSY");
        if (mask % 5 == 0) info.pid = PidValue::Number(0);
        if (mask % 4 == 1) info.cwd = "/home/j\xC3\xBCrgen/\xE2\x82\xAC/\xF0\x9F\x90\xA6";
        if (mask % 6 == 2) info.session_id = "";
        records.push_back(info);
    }
    return records;
}

TEST(CompactRecord, TakesEveryRecordTheProgramWritesWithoutEscapes) {
    for (const auto& info : written_records()) {
        const std::string text = info.to_json();
        const auto compact = read_compact_info(text);
        ASSERT_TRUE(compact.has_value()) << text;
        EXPECT_EQ(*compact, info) << text;
        expect_agrees(text);
        // The head of every written record; it tells the parent_pid when
        // the record has one, or when nothing follows the state.
        const auto head = read_compact_head(text);
        ASSERT_TRUE(head.has_value()) << text;
        const bool bare =
            !info.parent_id && !info.agent_id && !info.cwd && info.project_history.empty();
        EXPECT_EQ(head->parent_pid_known, info.parent_pid.has_value() || bare) << text;
    }
}

// A scan reads each record into the one it read before: every field of the
// new text replaces the old one's, and what the new text lacks is gone.
TEST(CompactRecord, ReadingIntoAnotherRecordGivesTheFreshRead) {
    const auto records = written_records();
    for (const auto& before : records) {
        for (const auto& info : records) {
            InfoJson reused = before;
            ASSERT_TRUE(read_compact_info_into(info.to_json(), reused));
            ASSERT_EQ(reused, info) << before.to_json() << " then " << info.to_json();
            InfoJson through = before;
            ASSERT_TRUE(InfoJson::read_into(info.to_json(), through));
            ASSERT_EQ(through, info);
        }
    }
    // A text only the full reader takes, and one no reader takes.
    InfoJson reused = records.back();
    const std::string spaced = R"({ "rook_id": "a", "started": "x", "mode": "m", "pid": 1, )"
                               R"("session_id": "s", "state": "live" })";
    ASSERT_TRUE(InfoJson::read_into(spaced, reused));
    EXPECT_EQ(reused, InfoJson::from_json_tree(spaced).value());
    EXPECT_FALSE(InfoJson::read_into("{not valid json", reused));
}

TEST(CompactRecord, LeavesOtherFormsToTheFullReader) {
    const std::string head =
        R"({"rook_id":"a","started":"x","mode":"m","pid":1,"session_id":"s","state":"live")";
    const std::vector<std::string> others = {
        // escapes, white space, another order, unknown or repeated keys, nulls
        R"({"rook_id":"a\"b","started":"x","mode":"m","pid":1,"session_id":"s","state":"live"})",
        R"({"rook_id":"a\u0062","started":"x","mode":"m","pid":1,"session_id":"s","state":"live"})",
        head + " }",
        head + "}\n",
        " " + head + "}",
        head + R"(, "cwd":"c"})",
        R"({"started":"x","rook_id":"a","mode":"m","pid":1,"session_id":"s","state":"live"})",
        head + R"(,"cwd":"c","agent_id":"g"})",
        head + R"(,"cwd":"c","cwd":"d"})",
        head + R"(,"parent_pid":1,"parent_pid":2})",
        head + R"(,"cwd":"c","parent_pid":5})",
        R"({"rook_id":"a","started":"x","mode":"m","pid":1,"session_id":"s","state":"live","pid":2})",
        head + R"(,"extra":1})",
        head + R"(,"cwd":null})",
        head + R"(,"parent_pid":null})",
        head +
            R"(,"project_history":[{"branch":"b","name":"n","first_seen":"f","last_seen":"l"}]})",
        head +
            R"(,"project_history":[{"name":"n","branch":"b","first_seen":"f","last_seen":"l","x":1}]})",
        // numbers of other forms
        R"({"rook_id":"a","started":"x","mode":"m","pid":4294967296,"session_id":"s","state":"live"})",
        R"({"rook_id":"a","started":"x","mode":"m","pid":-0,"session_id":"s","state":"live"})",
        R"({"rook_id":"a","started":"x","mode":"m","pid":1.0,"session_id":"s","state":"live"})",
        R"({"rook_id":"a","started":"x","mode":"m","pid":1e3,"session_id":"s","state":"live"})",
        R"({"rook_id":"a","started":"x","mode":"m","pid":01,"session_id":"s","state":"live"})",
        // an unknown state
        R"({"rook_id":"a","started":"x","mode":"m","pid":1,"session_id":"s","state":"Live"})",
    };
    for (const auto& text : others) {
        EXPECT_FALSE(read_compact_info(text).has_value()) << text;
        expect_agrees(text);
    }
    // Faults the full reader refuses: the compact reader takes none of them.
    const std::vector<std::string> faults = {
        "",
        "{}",
        head,
        head + "}x",
        head + ",}",
        head + R"(,"project_history":[}]})",
        head + R"(,"project_history":[{"name":"n","branch":"b","first_seen":"f"}]})",
        head + R"(,"project_history":["repo"]})",
        head + ",\"cwd\":\"a\x01b\"}",
        head + ",\"cwd\":\"\xC3\x28\"}",          // not UTF-8
        head + ",\"cwd\":\"\xC0\xAF\"}",          // overlong
        head + ",\"cwd\":\"\xED\xA0\x80\"}",      // a surrogate
        head + ",\"cwd\":\"\xF4\x90\x80\x80\"}",  // above U+10FFFF
        head + ",\"cwd\":\"\xE2\x82\"}",          // cut short
        R"({"rook_id":"a","started":"x","mode":"m","pid":1,"session_id":"s"})",
        R"({"rook_id":"a","started":"x","mode":"m","session_id":"s","state":"live"})",
    };
    for (const auto& text : faults) {
        EXPECT_FALSE(read_compact_info(text).has_value()) << text;
        EXPECT_FALSE(InfoJson::from_json(text).ok()) << text;
    }
}

// Every prefix of a written record (a record cut short, as while being
// written) and every byte of it replaced by one of a set of bytes that
// matter to JSON: the two readers never disagree.
TEST(CompactRecord, AgreesWithTheFullReaderOnDamagedRecords) {
    InfoJson info = every_field();
    info.project_history.resize(2);
    info.cwd = "/home/j\xC3\xBCrgen";
    const std::string text = info.to_json();
    for (std::size_t n = 0; n < text.size(); ++n) {
        EXPECT_FALSE(read_compact_info(text.substr(0, n)).has_value()) << n;
    }
    const char bytes[] = {'"', '\\', ',', ':', '{', '}', '[', ']', ' ', '0', '-', '9', '.',
                          'e', 'x', '\x80', '\xC3', '\x01', '\x7F', '\0'};
    for (std::size_t i = 0; i < text.size(); ++i) {
        for (char b : bytes) {
            std::string damaged = text;
            damaged[i] = b;
            expect_agrees(damaged);
        }
    }
}

}  // namespace
}  // namespace rook
