#include "live/wrapper/orphan.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "common/home/paths.h"
#include "common/records/types.h"
#include "common/spool/spool.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOrphanSession = "0b9c3f4e-1a2b-4c3d-8e9f-0123456789ab";

class Orphan : public TempHomeTest {
  protected:
    void self_perch(std::optional<uint32_t> parent, std::optional<PidValue> pid,
                    const std::string& session = kOrphanSession, bool ready = true) {
        fs::create_directories(perch_dir("self"));
        InfoJson info =
            InfoJson::create("self", "listen", 1, session, PerchState::Live, parent, std::nullopt);
        if (pid) info.pid = *pid;
        write_file(info_file("self"), info.to_json());
        if (ready) {
            write_file(ready_file("self"), "");
        } else {
            fs::remove(ready_file("self"));
        }
    }
    void psyche_up() {
        fs::create_directories(perch_dir("self-psyche"));
        write_file(ready_file("self-psyche"), "");
    }
};

TEST_F(Orphan, FirstLookAtTheSelf) {
    const uint32_t me = static_cast<uint32_t>(::getpid());
    const uint32_t gone = gone_pid();
    struct Case {
        const char* name;
        std::optional<uint32_t> parent;
        std::optional<PidValue> pid;
        bool ready;
        bool alive;
    };
    const Case cases[] = {
        {"no ready file", me, PidValue::Number(me), false, false},
        {"parent alive, listener dead", me, PidValue::Number(gone), true, true},
        {"parent dead, listener alive", gone, PidValue::Number(me), true, false},
        {"no parent, listener alive", std::nullopt, PidValue::Number(me), true, true},
        {"no parent, listener dead", std::nullopt, PidValue::Number(gone), true, false},
        {"no parent, listener busy", std::nullopt, PidValue::Text("BUSY"), true, true},
    };
    for (const auto& c : cases) {
        self_perch(c.parent, c.pid, kOrphanSession, c.ready);
        EXPECT_EQ(wrapper::self_alive("self"), c.alive) << c.name;
    }
    // A ready file without a usable record counts as alive; no perch at all as gone.
    write_file(info_file("self"), "{broken");
    EXPECT_TRUE(wrapper::self_alive("self"));
    fs::remove_all(perch_dir("self"));
    EXPECT_FALSE(wrapper::self_alive("self"));
}

// A pid counts only as the process the record meant: this test's own
// process, named by a record last written before it started, was given
// that pid since. The parent still decides first.
TEST_F(Orphan, APidGivenOnAfterTheRecordIsNoSelf) {
    const uint32_t me = static_cast<uint32_t>(::getpid());
    const uint32_t gone = gone_pid();
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    struct Case {
        const char* name;
        std::optional<uint32_t> parent;
        std::optional<PidValue> pid;
        bool alive;
    };
    const Case cases[] = {
        {"parent given on, listener dead", me, PidValue::Number(gone), false},
        {"parent given on, listener given on", me, PidValue::Number(me), false},
        {"no parent, listener given on", std::nullopt, PidValue::Number(me), false},
        {"no parent, listener busy", std::nullopt, PidValue::Text("BUSY"), true},
    };
    for (const auto& c : cases) {
        self_perch(c.parent, c.pid);
        // Written now, the pids are the processes it meant.
        EXPECT_TRUE(wrapper::self_alive("self")) << c.name;
        fs::last_write_time(info_file("self"), long_ago);
        EXPECT_EQ(wrapper::self_alive("self"), c.alive) << c.name;
    }
}

TEST_F(Orphan, SessionIdAndFireArguments) {
    EXPECT_EQ(wrapper::read_self_session_uuid_from_info("self"), std::nullopt);
    self_perch(std::nullopt, std::nullopt, "");
    EXPECT_EQ(wrapper::read_self_session_uuid_from_info("self"), std::nullopt);
    self_perch(std::nullopt, std::nullopt, "12345678-1234-1234-1234-123456789012");
    EXPECT_EQ(wrapper::read_self_session_uuid_from_info("self"),
              "12345678-1234-1234-1234-123456789012");

    EXPECT_EQ(wrapper::build_orphan_fire_args("test-uuid-1234-aaaa-bbbb-cccccccccccc", "test-self",
                                              "test-self-psyche"),
              (wrapper::OrphanFireArgs{"_echo-commune", "--force",
                                       "test-uuid-1234-aaaa-bbbb-cccccccccccc", "test-self",
                                       "test-self-psyche"}));
    const auto odd = wrapper::build_orphan_fire_args("--forward-to-self", "--forward-to-self",
                                                     "--forward-to-self");
    EXPECT_EQ(odd[0], "_echo-commune");
    EXPECT_EQ(odd[1], "--force");
    EXPECT_TRUE(wrapper::classify_orphan_return(true));
    EXPECT_FALSE(wrapper::classify_orphan_return(false));

    const auto failed = wrapper::dispatch_orphan_fire(home() / "no-such-program", odd);
    EXPECT_EQ(failed.kind, wrapper::DispatchOutcome::Kind::SpawnFailed);
    EXPECT_FALSE(failed.error.empty());
}

// The rule end to end, with a stand-in executable for the echo commune that
// records its arguments and, when asked, brings the Self back.
class OrphanRule : public Orphan {
  protected:
    OrphanRule() {
        write_file(exe_,
                   "#!/bin/sh\n"
                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                       (home() / "argv").string() +
                       "\"\n"
                       "printf 'out'\nprintf 'errors' >&2\n"
                       "[ -n \"$REVIVE\" ] && : > \"$REVIVE\"\n"
                       "exit 3\n");
        fs::permissions(exe_, fs::perms::owner_all);
        rule_.self_id = "self";
        rule_.psyche_id = "self-psyche";
        rule_.exe = exe_;
        rule_.grace = 0s;
        rule_.log = [this](const std::string& line) { log_.push_back(line); };
        rule_.final_session = [this](const std::vector<std::string>& parts) {
            finals_.push_back(parts);
        };
    }

    fs::path exe_ = home() / "fake-rook";
    wrapper::OrphanRule rule_;
    std::vector<std::string> log_;
    std::vector<std::vector<std::string>> finals_;
};

TEST_F(OrphanRule, AliveSelfCostsNothing) {
    self_perch(static_cast<uint32_t>(::getpid()), std::nullopt);
    psyche_up();
    EXPECT_FALSE(rule_.check_orphan());
    EXPECT_TRUE(log_.empty());
    EXPECT_FALSE(fs::exists(home() / "argv"));
}

TEST_F(OrphanRule, AGoneSelfGetsALastCommuneThenThePsychesFinalSession) {
    self_perch(gone_pid(), std::nullopt);
    psyche_up();
    EXPECT_TRUE(rule_.check_orphan());
    EXPECT_EQ(read_file(home() / "argv"),
              std::string("_echo-commune\n--force\n") + kOrphanSession + "\nself\nself-psyche\n");
    EXPECT_EQ(log_, (std::vector<std::string>{
                        "[ECHO-FIRE] orphan-path: spawning _echo-commune --force (no timeout)",
                        "[ECHO-FIRE] orphan-path: exit=3 stdout_bytes=3 stderr_bytes=6",
                        "Self parent session is gone (orphan detected via parent_pid), entering "
                        "grace period before INIT_SIGNOFF",
                        "Self parent confirmed gone after grace period, delivering INIT_SIGNOFF"}));
    ASSERT_EQ(finals_.size(), 1u);
    ASSERT_EQ(finals_[0].size(), 1u);
    EXPECT_TRUE(finals_[0][0].starts_with("<EVENT type=\"init_signoff\" timestamp=\""))
        << finals_[0][0];
    EXPECT_TRUE(finals_[0][0].ends_with(">Signoff initiated by Self</EVENT>")) << finals_[0][0];
}

TEST_F(OrphanRule, ASelfBackWithinTheGraceKeepsTheLoopGoing) {
    self_perch(std::nullopt, PidValue::Number(static_cast<uint32_t>(::getpid())), kOrphanSession,
               false);
    psyche_up();
    ScopedEnv revive("REVIVE", ready_file("self").string());
    EXPECT_FALSE(rule_.check_orphan());
    ASSERT_EQ(log_.size(), 4u);
    EXPECT_EQ(log_[3], "Self parent recovered during grace period, continuing normally");
    EXPECT_TRUE(finals_.empty());
    EXPECT_TRUE(fs::exists(home() / "argv"));  // the commune already ran
}

TEST_F(OrphanRule, NoUsableSessionSkipsTheCommuneButNotTheSignoff) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "[ECHO-FIRE] orphan-path: no Self info.json.session_id; skipping echo-commune"},
        // Present, but no session id of the host: the line says so.
        {"not-a-session",
         "[ECHO-FIRE] orphan-path: Self info.json.session_id \"not-a-session\" is not a host "
         "session id (not UUID-shaped); skipping echo-commune"},
    };
    for (const auto& [session, line] : cases) {
        log_.clear();
        finals_.clear();
        self_perch(std::nullopt, std::nullopt, session, false);
        psyche_up();
        EXPECT_TRUE(rule_.check_orphan());
        ASSERT_FALSE(log_.empty());
        EXPECT_EQ(log_[0], line);
        EXPECT_EQ(finals_.size(), 1u);
    }
    EXPECT_FALSE(fs::exists(home() / "argv"));

    // No Psyche perch up: nothing to give the envelope to; the loop still ends.
    finals_.clear();
    fs::remove(ready_file("self-psyche"));
    EXPECT_TRUE(rule_.check_orphan());
    EXPECT_TRUE(finals_.empty());
}

// What waits in the Psyche's spool when the rule acts: a signoff the Self
// sent while the wrapper was busy, the last echo commune's brief, a commune,
// and a message from another perch.
TEST_F(OrphanRule, WaitingSpoolRowsReachTheFinalSession) {
    const std::string signoff =
        "<EVENT type=\"init_signoff\" timestamp=\"t\" machine=\"m\" project=\"p\">Signoff "
        "initiated by Self<br><br>FINAL COMMUNE:<br>last words</EVENT>";
    const std::string brief =
        "<EVENT type=\"echo_commune\" from=\"self-psyche\" timestamp=\"t\" machine=\"m\" "
        "project=\"p\" note=\"n\">fixed the build</EVENT>";
    const std::string commune =
        "<EVENT type=\"commune\" timestamp=\"t\" machine=\"m\" project=\"p\">a note</EVENT>";
    const std::string other = "<EVENT type=\"msg\" from=\"bob\">for whoever answers</EVENT>";
    auto undelivered = [] {
        std::vector<std::string> out;
        if (auto rows = peek_all("self-psyche", rookery_dir()))
            for (auto& r : rows.value()) out.push_back(r.body);
        return out;
    };
    struct Case {
        std::vector<std::string> spool;
        bool fires_commune;  // the rule's own echo commune and grace ran
        std::vector<std::string> final_parts;  // empty string: the rule's own envelope
    };
    const Case cases[] = {
        // A real signoff ends the generation with its own words, at once.
        {{brief, signoff, other}, false, {brief, signoff}},
        // No signoff waiting: the briefs go with the rule's envelope.
        {{commune, other, brief}, true, {commune, brief, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spool.size());
        log_.clear();
        finals_.clear();
        fs::remove(home() / "argv");
        fs::remove_all(perch_dir("self-psyche"));
        self_perch(gone_pid(), std::nullopt);
        psyche_up();
        for (const auto& body : c.spool) ASSERT_TRUE(spool_message("self-psyche", "x", body, rookery_dir()));

        EXPECT_TRUE(rule_.check_orphan());
        EXPECT_EQ(fs::exists(home() / "argv"), c.fires_commune);
        ASSERT_EQ(finals_.size(), 1u);
        ASSERT_EQ(finals_[0].size(), c.final_parts.size());
        for (std::size_t i = 0; i < c.final_parts.size(); ++i) {
            if (c.final_parts[i].empty()) {
                EXPECT_TRUE(finals_[0][i].ends_with(">Signoff initiated by Self</EVENT>"));
            } else {
                EXPECT_EQ(finals_[0][i], c.final_parts[i]);
            }
        }
        // What the final session took is gone from the spool; the other
        // perch's message waits for the next generation.
        EXPECT_EQ(undelivered(), std::vector<std::string>{other});
    }
}

// A Psyche spool that cannot be read (here one that is no database) gives
// the final session nothing of what waits in it: the wrapper's log says so
// and why, and the final session still runs with the rule's own envelope.
TEST_F(OrphanRule, ARefusedSpoolIsLoggedAndTheFinalSessionStillRuns) {
    self_perch(gone_pid(), std::nullopt);
    psyche_up();
    write_file(perch_dir("self-psyche") / "spool.db", std::string(4096, 'x'));
    EXPECT_TRUE(rule_.check_orphan());
    const std::string refused =
        "[FINAL] the spool of self-psyche cannot be read, so its final words are not taken: ";
    const auto logged = std::count_if(log_.begin(), log_.end(), [&](const std::string& line) {
        return line.starts_with(refused) && line.find("doctor --fix") != std::string::npos;
    });
    EXPECT_EQ(logged, 2) << testing::PrintToString(log_);  // before and after the grace
    ASSERT_EQ(finals_.size(), 1u);
    ASSERT_EQ(finals_[0].size(), 1u);
    EXPECT_TRUE(finals_[0][0].ends_with(">Signoff initiated by Self</EVENT>"));
}

TEST(OrphanGrace, TestOverrideOnlyWhenSet) {
    {
        ScopedEnv unset("ROOK_TEST_ORPHAN_GRACE_SECS", std::nullopt);
        EXPECT_EQ(wrapper::orphan_grace(), 5s);
    }
    ScopedEnv one("ROOK_TEST_ORPHAN_GRACE_SECS", "1");
    EXPECT_EQ(wrapper::orphan_grace(), 1s);
}

}  // namespace
}  // namespace rook::test
