// The tracked agent record update and its reader.

#include "common/tracked/info.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/tracked/git.h"
#include "common/records/time.h"
#include "common/records/types.h"
#include "common/tracked/fixture.h"

namespace rook {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Runs updates through bump_tracked_agent_info on real info.json files and checks what lands on
// disk, down to the order of the keys. Several tests let a first update create the folder and
// file, plant their own JSON over it, update again and parse the result. The last test reads
// records back through read_tracked_agent_info_or_fallback, at first with only a perch record to
// go by. The fixture pins COMPUTERNAME, so the expected machine name is box-1 on whatever host
// runs the tests.
class TrackedInfoTest : public test::TrackedTest {
  protected:
    TrackedInfoTest() : machine_("COMPUTERNAME", "box-1") {}
    fs::path file(const std::string& id = "ag1") const { return agent_dir(id) / "info.json"; }
    Json json() const { return Json::parse(test::read_file(file())); }
    // Iterating an ordered_json follows the order in which the keys stood in the parsed text, so
    // comparing this vector catches a missing, an extra and a moved key at once. The default
    // nlohmann::json would sort the keys and hide a move.
    static std::vector<std::string> keys(const Json& j) {
        std::vector<std::string> out;
        for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
        return out;
    }
    test::ScopedEnv machine_;
};

// A start time is set by boot and migrate, projects by commune, signoff and migrate. Names given
// with boot or pulse are ignored, and commune without names leaves the projects empty; the machine
// entry is written in each case.
TEST_F(TrackedInfoTest, WhatEachTriggerMoves) {
    struct Case {
        const char* trigger;
        std::vector<std::string> names;
        bool started_set, projects_set;
    };
    const std::vector<Case> cases = {
        {"boot", {}, true, false},         {"boot", {"foo"}, true, false},
        {"pulse", {"foo"}, false, false},  {"commune", {}, false, false},
        {"commune", {"foo"}, false, true}, {"signoff", {"foo", "bar"}, false, true},
        {"migrate", {"foo"}, true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets an id of its own, ag0 to ag6, so it starts without a file and sees no
        // history from the case before.
        const std::string id = "ag" + std::to_string(n++);
        SCOPED_TRACE(std::string(c.trigger) + " " + id);
        ASSERT_TRUE(bump_tracked_agent_info(id, c.trigger, c.names, std::string("main")));
        const Json j = Json::parse(test::read_file(file(id)));
        // A fresh record carries all six keys whatever the trigger; parts that did not move hold
        // an empty string, null or an empty array.
        EXPECT_EQ(keys(j), (std::vector<std::string>{"agent_id", "last_started",
                                                     "last_machine_name", "machine_history",
                                                     "project_history", "last_project_name"}));
        EXPECT_EQ(j["agent_id"], id);
        EXPECT_EQ(j["last_machine_name"], "box-1");
        ASSERT_EQ(j["machine_history"].size(), 1u);
        EXPECT_EQ(keys(j["machine_history"][0]),
                  (std::vector<std::string>{"name", "first_seen", "last_seen"}));
        EXPECT_EQ(j["machine_history"][0]["name"], "box-1");
        EXPECT_EQ(j["last_started"].get<std::string>().empty(), !c.started_set);
        if (c.projects_set) {
            // The first name given becomes the last project: signoff with foo and bar records foo
            // here, while the history keeps both in the order given.
            EXPECT_EQ(j["last_project_name"], c.names.front());
            ASSERT_EQ(j["project_history"].size(), c.names.size());
            for (std::size_t i = 0; i < c.names.size(); ++i) {
                EXPECT_EQ(j["project_history"][i]["name"], c.names[i]);
                EXPECT_EQ(j["project_history"][i]["branch"], "main");
            }
            EXPECT_TRUE(TrackedAgentInfo::from_json(test::read_file(file(id))).ok());
        } else {
            EXPECT_TRUE(j["last_project_name"].is_null());
            EXPECT_TRUE(j["project_history"].empty());
        }
    }
}

TEST_F(TrackedInfoTest, SameUpdateWithinASecondWritesNothing) {
    // Only a repeat that starts and ends in the second of the first update
    // must write nothing; retry until one does.
    for (int attempt = 0; attempt < 50; ++attempt) {
        fs::remove_all(agent_dir("ag1"));
        ASSERT_TRUE(bump_tracked_agent_info("ag1", "commune", {"foo"}, std::string("main")));
        const auto mtime = fs::last_write_time(file());
        const std::string before = test::read_file(file());
        const std::string first_now = json()["machine_history"][0]["last_seen"];
        const bool rewrote =
            bump_tracked_agent_info("ag1", "commune", {"foo"}, std::string("main"));
        // The clock is read after the second update. If it still shows the last_seen of the first,
        // both updates fell into one second and the checks below apply; otherwise the second was
        // free to write a newer last_seen, and the attempt proves nothing.
        if (now_iso_utc() != first_now) continue;
        EXPECT_FALSE(rewrote);
        // Equal bytes alone would not reveal a rewrite with the same content; the unchanged
        // modification time does.
        EXPECT_EQ(fs::last_write_time(file()), mtime);
        EXPECT_EQ(test::read_file(file()), before);
        auto typed = TrackedAgentInfo::from_json(before);
        ASSERT_TRUE(typed.ok());
        EXPECT_EQ(typed.value().project_history.size(), 1u);
        return;
    }
    GTEST_SKIP() << "the clock never held still for two updates";
}

TEST_F(TrackedInfoTest, LegacyBareNamesBecomeEntriesWithoutDuplicates) {
    ASSERT_TRUE(bump_tracked_agent_info("ag1", "boot", {}, std::nullopt));
    Json j = json();
    j["project_history"] = Json::array({"foo"});
    test::write_file(file(), j.dump());
    ASSERT_TRUE(bump_tracked_agent_info("ag1", "commune", {"foo"}, std::string("main")));
    j = json();
    ASSERT_EQ(j["project_history"].size(), 1u);
    EXPECT_EQ(j["project_history"][0]["name"], "foo");
    EXPECT_EQ(j["project_history"][0]["branch"], "main");

    // Both forms of the same name in one list merge into a single entry: first_seen is kept from
    // the object, while the branch becomes dev and last_seen moves to now.
    j["project_history"] =
        Json::parse(R"(["foo",{"name":"foo","branch":"main",)"
                    R"("first_seen":"2026-01-01T00:00:00Z","last_seen":"2026-01-01T00:00:00Z"}])");
    test::write_file(file(), j.dump());
    ASSERT_TRUE(bump_tracked_agent_info("ag1", "commune", {"foo"}, std::string("dev")));
    j = json();
    ASSERT_EQ(j["project_history"].size(), 1u);
    EXPECT_EQ(j["project_history"][0]["branch"], "dev");
    EXPECT_EQ(j["project_history"][0]["first_seen"], "2026-01-01T00:00:00Z");
    EXPECT_NE(j["project_history"][0]["last_seen"], "2026-01-01T00:00:00Z");
}

TEST_F(TrackedInfoTest, ExistingKeyOrderAndUnknownKeysSurvive) {
    ASSERT_TRUE(bump_tracked_agent_info("ag1", "boot", {}, std::nullopt));
    test::write_file(file(),
                     R"({"custom":{"x":1},"agent_id":"ag1","last_machine_name":"old-box"})");
    ASSERT_TRUE(bump_tracked_agent_info("ag1", "signoff", {"foo"}, std::string("main")));
    const Json j = json();
    // Keys already in the file keep their places and absent ones are appended after them. There is
    // no last_started, because signoff does not set it and the planted file had none.
    EXPECT_EQ(keys(j), (std::vector<std::string>{"custom", "agent_id", "last_machine_name",
                                                 "machine_history", "last_project_name",
                                                 "project_history"}));
    EXPECT_EQ(j["custom"], Json::parse(R"({"x":1})"));
    EXPECT_EQ(j["last_machine_name"], "box-1");
}

TEST_F(TrackedInfoTest, FilesThatAreNoObjectAreLeftAlone) {
    ASSERT_TRUE(bump_tracked_agent_info("ag1", "boot", {}, std::nullopt));
    // Valid JSON of another shape is refused with false and its bytes are kept, unlike text that
    // does not parse.
    test::write_file(file(), "[1,2]");
    EXPECT_FALSE(bump_tracked_agent_info("ag1", "boot", {}, std::nullopt));
    EXPECT_EQ(test::read_file(file()), "[1,2]");
    // Not JSON at all: replaced by a fresh record.
    test::write_file(file(), "{broken");
    EXPECT_TRUE(bump_tracked_agent_info("ag1", "pulse", {}, std::nullopt));
    EXPECT_EQ(json()["agent_id"], "ag1");
    EXPECT_FALSE(bump_tracked_agent_info("../x", "boot", {}, std::nullopt));
}

TEST_F(TrackedInfoTest, ReaderFallsBackToThePerchRecord) {
    EXPECT_EQ(read_tracked_agent_info_or_fallback("ag1"), std::nullopt);

    auto perch = home() / "rookery" / "ag1" / "info.json";
    // The perch's start time is passed on verbatim, not converted to the UTC form. This record
    // names no machine, so the summary shows the current one, box-1.
    test::write_file(
        perch, R"({"started":"2026-05-20 10:00:00 PDT","project_history":["legacy_proj_name"]})");
    EXPECT_EQ(read_tracked_agent_info_or_fallback("ag1"),
              (TrackedAgentSummary{"2026-05-20 10:00:00 PDT", "box-1", "legacy_proj_name"}));
    test::write_file(perch, R"({"started":"s","project_history":[{"name":"modern_proj"}]})");
    EXPECT_EQ(read_tracked_agent_info_or_fallback("ag1")->last_project_name, "modern_proj");
    test::write_file(perch, "not json");
    EXPECT_EQ(read_tracked_agent_info_or_fallback("ag1"), std::nullopt);

    // The perch file is still unreadable here, so the summary can only come from the tracked
    // record. Its last_started is empty since signoff sets no start time.
    ASSERT_TRUE(bump_tracked_agent_info("ag1", "signoff", {"foo"}, std::string("main")));
    auto summary = read_tracked_agent_info_or_fallback("ag1");
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->last_started, "");
    EXPECT_EQ(summary->last_machine_name, "box-1");
    EXPECT_EQ(summary->last_project_name, "foo");
}

}  // namespace
}  // namespace rook
