// `live signoff` and the deprecated `signoff` and `stash`: the built `rook`
// in a temporary home tree and project, real spools, real listeners, real
// git for the tracked store, and the `claude` stand-in as the host.

#include "live/signoff.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/home/paths.h"
#include "common/home/wrapper_state.h"
#include "common/spool/spool.h"
#include "common/tracked/fixture.h"
#include "common/tracked/sessions.h"
#include "common/transport/registry.h"
#include "live/live_support.h"

namespace rook::test {
namespace {

namespace fs = std::filesystem;

// The tests plant perches for a Self and its Psyche, run the built program's sign-off commands,
// and check what each run leaves: exit code and output, ready files, the Psyche's spool, the
// commune cursor and the tracked session records. A completed signoff removes the Self's ready
// file but keeps its perch record. Only when a Psyche is wanted and its perch is up does an
// envelope go to its spool and the cursor get written. The sessions row further depends on a
// session id in the wrapper state. The tests need their perches planted before the command runs,
// and planted again after a signoff has taken the Self down.
class SignoffTest : public TrackedTest {
  protected:
    SignoffTest() { fs::create_directories(project()); }

    fs::path project() const { return work_.path() / "proj"; }
    // Exists after a signoff that sent an envelope and is absent after one that did not, so the
    // tests use it as a second sign of which path ran.
    fs::path cursor() const { return perch_dir("alpha") / ".last-commune-epoch"; }
    bool ready(const std::string& id) const { return fs::exists(ready_file(id)); }

    ProcResult rook(const std::vector<std::string>& args) {
        RunOptions opts;
        opts.cwd = project();
        // Fixes the machine name that the envelopes and the tracked info are expected to carry.
        opts.env["COMPUTERNAME"] = "testbox";
        opts.env["ROOK_SESSION_ID"] = std::nullopt;
        return run_rook(args, opts);
    }

    // pid_json is raw JSON text: a string value has to bring its own quotes, as the default does,
    // while a number goes in bare.
    void self_perch(const std::string& pid_json = "\"BUSY\"") {
        plant_perch("alpha", perch_record("alpha", pid_json, "live"), true);
    }
    // The record is written either way; up decides whether the perch also has its ready file. That
    // separates a Psyche that is down from one that does not exist.
    void psyche_perch(bool up) {
        plant_perch("alpha-psyche", perch_record("alpha-psyche", "\"BUSY\"", "psyche"), up);
    }

    std::vector<SpoolRow> psyche_spool() {
        auto rows = peek_all("alpha-psyche", rookery_dir());
        EXPECT_TRUE(rows.ok());
        // After a failed read the test is already marked as failed, and an empty list lets it go
        // on without touching a value that is not there.
        return rows.ok() ? rows.value() : std::vector<SpoolRow>{};
    }

    std::vector<SessionEntry> sessions() const {
        const fs::path log = agent_dir("alpha") / "sessions.log";
        // A log that does not exist reads as no rows, so a test can expect emptiness whether or
        // not the file was created.
        return fs::exists(log) ? parse_session_lines(read_file(log)) : std::vector<SessionEntry>{};
    }

    TempDir work_;
};

TEST_F(SignoffTest, HasPsycheWords) {
    struct Case {
        std::optional<std::string> word;
        std::optional<bool> want;
    };
    // Accepted are yes, true, 1 and no, false, 0 in any letter case. Everything else gives
    // nullopt, including the empty string and a word with a leading space, since nothing is
    // trimmed.
    const std::vector<Case> cases = {
        {"yes", true},           {"TRUE", true},     {"1", true},
        {"No", false},           {"false", false},   {"0", false},
        {"maybe", std::nullopt}, {"", std::nullopt}, {" yes", std::nullopt},
        {"2", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_has_psyche(c.word, "alpha"), c.want) << *c.word;
    }
    // Absent: whether the Psyche's perch record exists.
    EXPECT_EQ(parse_has_psyche(std::nullopt, "alpha"), false);
    // Planted without a ready file: the record alone makes the answer true, and whether the Psyche
    // is up is a separate question.
    psyche_perch(false);
    EXPECT_EQ(parse_has_psyche(std::nullopt, "alpha"), true);
}

TEST_F(SignoffTest, AnUpPsycheGetsTheEnvelopeWithTheFinalCommune) {
    self_perch();
    psyche_perch(true);
    // The message holds a tag, an ampersand, quotes and a line feed, all of which must arrive in
    // the envelope unescaped.
    auto r = rook({"live", "signoff", "alpha", "yes", "-m", "a <b> & \"c\"\nline"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Signed off alpha\n");
    // No wrapper state: the sessions row and the tracked update are skipped.
    EXPECT_NE(r.err.find("WARNING: wrapper-state.json missing or empty session_uuid for signoff "
                         "of alpha; sessions.log row skipped\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(sessions().empty());

    auto rows = psyche_spool();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from_id, "");
    const std::string& body = rows[0].body;
    // The timestamp differs on each run, so the body is checked in three pieces around it: the
    // start up to the value, the attributes after it, and the end.
    EXPECT_TRUE(body.starts_with("<EVENT type=\"init_signoff\" timestamp=\"")) << body;
    // The ">" directly after the project shows that no branch or head attribute follows, as the
    // working directory is not in a repository.
    EXPECT_NE(body.find("\" machine=\"testbox\" project=\"proj\">"), std::string::npos) << body;
    EXPECT_TRUE(
        body.ends_with(">Signoff initiated by Self<br><br>FINAL COMMUNE:<br>"
                       "a <b> & \"c\"\nline</EVENT>"))
        << body;
    // stoll throws if the file does not start with a number, so this checks for a number as well
    // as for a positive value.
    EXPECT_GT(std::stoll(read_file(cursor())), 0);
    EXPECT_FALSE(ready("alpha"));
    EXPECT_TRUE(fs::exists(info_file("alpha")));
    EXPECT_TRUE(ready("alpha-psyche"));
}

// The envelope carries the provenance of the directory the Self works in,
// not of wherever the signoff was typed; a stamp without a HEAD says why.
TEST_F(SignoffTest, TheEnvelopeIsStampedWithTheAgentsProject) {
    const fs::path repo = work_.path() / "agent-proj";
    fs::create_directories(repo);
    git_in(repo, {"init", "-q", "-b", "main"});
    write_file(repo / "a.txt", "a\n");
    git_in(repo, {"add", "a.txt"});
    // A branch has no HEAD commit until something is committed. The identity is passed on the
    // command line, so the commit does not depend on a git configuration in the temporary home.
    git_in(repo, {"-c", "user.name=t", "-c", "user.email=t@x", "commit", "-q", "-m", "first"});
    const fs::path plain = work_.path() / "plain-proj";
    fs::create_directories(plain);

    struct Case {
        fs::path self_cwd;
        std::string attrs;    // what follows the timestamp
        std::string warning;  // the stamp's warning, or none
    };
    // The first attribute text stops at the opening quote of head_sha, because the hash depends on
    // the time of the commit.
    const Case cases[] = {
        {repo, "\" machine=\"testbox\" project=\"agent-proj\" branch=\"main\" head_sha=\"", ""},
        {plain, "\" machine=\"testbox\" project=\"plain-proj\">",
         "WARNING: " + fs::canonical(plain).string() +
             " is not in a git repository; stamping machine+project only\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.self_cwd.string());
        // The previous case's signoff removed the ready file, so the perch is planted again, now
        // with this case's directory. The path is canonical because the expected warning quotes it
        // in that form.
        plant_perch("alpha",
                    perch_record("alpha", "\"BUSY\"", "live",
                                 ",\"cwd\":\"" + fs::canonical(c.self_cwd).string() + "\""),
                    true);
        psyche_perch(true);
        auto r = rook({"live", "signoff", "alpha", "yes", "-m", "bye"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto rows = psyche_spool();
        // The last row is the one this run added, whether or not the envelope of the case before
        // is still in the spool.
        ASSERT_FALSE(rows.empty());
        const std::string& body = rows.back().body;
        EXPECT_NE(body.find(c.attrs), std::string::npos) << body;
        // The command is run from the directory named proj, so that name in the envelope would
        // mean the caller's directory was stamped.
        EXPECT_EQ(body.find("project=\"proj\""), std::string::npos) << body;
        if (c.warning.empty()) {
            EXPECT_EQ(r.err.find("stamping"), std::string::npos) << r.err;
        } else {
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.err.find("git unavailable"), std::string::npos) << r.err;
    }
}

TEST_F(SignoffTest, TheWrapperSessionGetsOneSignoffRowAndTheTrackedInfo) {
    self_perch();
    psyche_perch(true);
    // The session id is looked up under the Psyche's perch. Without this state the signoff would
    // only warn and skip the row.
    ASSERT_TRUE(write_wrapper_state(
        "alpha-psyche", WrapperHandoffState{"cafecafe-1111-2222-3333-444444444444", 1, 0}));
    // No yes or no is given, so the Psyche's perch record decides, and the envelope goes out.
    auto r = rook({"live", "signoff", "alpha"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("wrapper-state.json"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("sessions log"), std::string::npos) << r.err;

    auto rows = sessions();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].session_uuid, "cafecafe-1111-2222-3333-444444444444");
    EXPECT_EQ(rows[0].trigger, "signoff");
    auto info = nlohmann::json::parse(read_file(agent_dir("alpha") / "info.json"));
    EXPECT_EQ(info["last_machine_name"], "testbox");
    EXPECT_GE(info["machine_history"].size(), 1u);

    // Without a message the body is the bare form.
    auto spooled = psyche_spool();
    ASSERT_EQ(spooled.size(), 1u);
    EXPECT_TRUE(spooled[0].body.ends_with(">Signoff initiated by Self</EVENT>"));

    // A sessions log that cannot be written is a warning; the tracked
    // update still runs.
    const fs::path log = agent_dir("alpha") / "sessions.log";
    fs::remove(log);
    // A directory in the log's place cannot be opened for appending, which makes the write fail
    // even for root, unlike a read-only mode. The file had to be removed first to free the name.
    fs::create_directories(log / "blocked");
    // Removed so that its presence at the end can come only from the second run.
    fs::remove(agent_dir("alpha") / "info.json");
    // The first signoff took this file away; putting it back lets the last check show that the
    // second run removes it in spite of the failed append.
    write_file(ready_file("alpha"), "");
    auto again = rook({"live", "signoff", "alpha"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.err.find("WARNING: sessions log signoff append failed for alpha: "),
              std::string::npos)
        << again.err;
    EXPECT_NE(again.err.find(" (continuing)\n"), std::string::npos) << again.err;
    EXPECT_TRUE(fs::exists(agent_dir("alpha") / "info.json"));
    EXPECT_FALSE(ready("alpha"));
}

// Whenever no envelope goes out, nothing of the Psyche's side moves, and a
// final commune message is not dropped in silence.
TEST_F(SignoffTest, WithoutAnUpPsycheOnlyTheSelfStops) {
    struct Case {
        const char* name;
        bool psyche_record;
        bool psyche_ready;
        std::vector<std::string> args;
        std::string out;
        std::string warning;  // empty: no warning about the message
    };
    // The "(no Psyche)" ending follows the answer to HAS_PSYCHE, not the state of the perch: yes
    // with a missing perch still prints the plain line. stash gives no answer and finds no record,
    // so it counts as no. A warning is expected just for the two cases that carry a message.
    const std::vector<Case> cases = {
        {"no Psyche",
         false,
         false,
         {"live", "signoff", "alpha", "no", "-m", "bye"},
         "Signed off alpha (no Psyche)\n",
         "alpha-psyche (HAS_PSYCHE is no)"},
        {"Psyche down",
         true,
         false,
         {"live", "signoff", "alpha", "yes", "--message=bye"},
         "Signed off alpha\n",
         "alpha-psyche (its perch is not up)"},
        {"Psyche perch missing",
         false,
         false,
         {"live", "signoff", "alpha", "true"},
         "Signed off alpha\n",
         ""},
        {"HAS_PSYCHE false, Psyche up",
         true,
         true,
         {"live", "signoff", "alpha", "0"},
         "Signed off alpha (no Psyche)\n",
         ""},
        {"deprecated signoff",
         true,
         true,
         {"signoff", "alpha", "no"},
         "Signed off alpha (no Psyche)\n",
         ""},
        {"deprecated stash",
         false,
         false,
         {"stash", "alpha"},
         "Signed off alpha (no Psyche)\n",
         ""},
    };
    for (const Case& c : cases) {
        // Removes the records, ready files, spool and cursor of the case before, any of which
        // could make the checks below pass or fail wrongly.
        fs::remove_all(rookery_dir());
        self_perch();
        if (c.psyche_record) psyche_perch(c.psyche_ready);
        auto r = rook(c.args);
        EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_FALSE(ready("alpha")) << c.name;
        EXPECT_TRUE(fs::exists(info_file("alpha"))) << c.name;
        EXPECT_FALSE(fs::exists(cursor())) << c.name;
        // The spool is read only for cases that planted a Psyche perch.
        if (c.psyche_record) {
            EXPECT_TRUE(psyche_spool().empty()) << c.name;
        }
        if (c.warning.empty()) {
            EXPECT_EQ(r.err.find("amend-signoff"), std::string::npos) << c.name << ": " << r.err;
        } else {
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << c.name << ": " << r.err;
            // The warning must also name the command by which the message can still be delivered.
            EXPECT_NE(r.err.find("`rook live amend-signoff alpha`"), std::string::npos)
                << c.name << ": " << r.err;
        }
    }
    // The loop clears only the rookery, so a sessions row written by any of the cases would still
    // be found here.
    EXPECT_TRUE(sessions().empty());
}

TEST_F(SignoffTest, RefusedCommandLinesChangeNothing) {
    // Both perches start up, so a refused command that got as far as acting would show as a
    // missing ready file or a spooled envelope.
    self_perch();
    psyche_perch(true);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"live", "signoff", "alpha", "maybe"},
                                               {"live", "signoff", "../alpha", "no"},
                                               {"signoff", "al/pha"}}) {
        auto r = rook(args);
        EXPECT_EQ(r.exit_code, 1) << args[2];
        EXPECT_EQ(r.out, "") << args[2];
        EXPECT_NE(r.err, "") << args[2];
    }
    EXPECT_TRUE(ready("alpha"));
    EXPECT_TRUE(psyche_spool().empty());
}

TEST_F(SignoffTest, AnUnknownAgentIsNotSignedOff) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"live", "signoff", "ghost"}, {"live", "signoff", "ghost", "yes"}, {"stash", "ghost"}}) {
        auto r = rook(args);
        EXPECT_EQ(r.exit_code, 1) << args[1];
        EXPECT_EQ(r.out, "") << args[1];
        EXPECT_TRUE(r.err.ends_with(": no agent 'ghost': it has no perch and no Psyche perch\n"))
            << r.err;
    }
    // Refusing an unknown name must not create a perch directory for it, which would make the next
    // attempt look like a known agent.
    EXPECT_FALSE(fs::exists(perch_dir("ghost")));
    // A Psyche perch alone makes the agent known.
    plant_perch("ghost-psyche", perch_record("ghost-psyche", "\"BUSY\"", "psyche"), false);
    auto known = rook({"live", "signoff", "ghost"});
    EXPECT_EQ(known.exit_code, 0) << known.err;
    // The perch has a record but no ready file, so HAS_PSYCHE resolves to yes and the plain line
    // is printed although no envelope can go out.
    EXPECT_EQ(known.out, "Signed off ghost\n");
}

// The Self's listener ends; the host whose pid the record holds, an
// unrelated process at a recorded pid and the caller's own ancestors stay.
TEST_F(SignoffTest, OnlyTheSelfsListenerIsEnded) {
    // `setup` under the host stand-in records the host's pid.
    BackgroundProcess host(
        helper_path("claude"),
        {"/bin/sh", "-c", "\"$0\" setup alpha live && exec sleep 60", rook_binary().string()}, {});
    // setup runs in the background, so its ready file is awaited. The shell then becomes a sleep,
    // which keeps the host alive for the checks that follow.
    ASSERT_TRUE(wait_until([&] { return fs::exists(ready_file("alpha")); })) << host.stderr_text();
    const std::string recorded = read_file(info_file("alpha"));
    // Checked first because the test rests on it: if the record held another pid, a surviving host
    // would prove nothing.
    ASSERT_NE(recorded.find("\"pid\":" + std::to_string(host.pid())), std::string::npos)
        << recorded;
    BackgroundProcess listener = BackgroundProcess::rook({"poll", "alpha", "listen", "--live"});
    // Waits until the listener is in the registry; a signoff sent earlier might find no listener
    // to end.
    ASSERT_TRUE(wait_until([] { return registry_address("alpha", rookery_dir()).has_value(); }))
        << listener.stderr_text();

    auto r = rook({"live", "signoff", "alpha", "no"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The listener must end by itself within the wait, while the host, whose pid is in the same
    // perch's record, keeps running.
    EXPECT_TRUE(listener.wait_exit().has_value());
    EXPECT_TRUE(host.running());
    EXPECT_FALSE(ready("alpha"));

    // Records naming an unrelated process, this test (an ancestor of the
    // command), a text pid, or no valid record at all.
    BackgroundProcess sleeper("/bin/sh", {"-c", "exec sleep 60"}, {});
    // If the command ended whatever process a record names, the sleeper or this test itself would
    // die. The last record has only an id and a pid and so is not a valid one.
    for (const std::string& rec :
         {perch_record("beta", std::to_string(sleeper.pid()), "live"),
          perch_record("beta", this_pid(), "live"), perch_record("beta", "\"BUSY\"", "live"),
          std::string(R"({"rook_id":"beta","pid":)") + this_pid() + "}"}) {
        // Each signoff removes the ready file, so every record is planted with a new one;
        // otherwise the check below would pass without the command doing anything.
        plant_perch("beta", rec, true);
        auto b = rook({"live", "signoff", "beta", "no"});
        EXPECT_EQ(b.exit_code, 0) << rec << b.err;
        EXPECT_FALSE(ready("beta")) << rec;
        EXPECT_TRUE(sleeper.running()) << rec;
    }
}

}  // namespace
}  // namespace rook::test
