// `live commune` end to end: the built `rook` in a temporary home tree and
// project, with real spools and a real listener for the Psyche.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/home/paths.h"
#include "common/spool/spool.h"
#include "common/tracked/fixture.h"
#include "common/transport/registry.h"
#include "live/live_support.h"

namespace rook::test {
namespace {

namespace fs = std::filesystem;

class CommuneTest : public TrackedTest {
  protected:
    CommuneTest() {
        fs::create_directories(project());
        plant_perch("alpha", perch_record("alpha", "\"BUSY\"", "live"), true);
    }

    fs::path project() const { return work_.path() / "proj"; }
    fs::path agent_ids_file() const { return project() / ".claude" / "LIVE_AGENT_IDS.json"; }
    fs::path cursor(const std::string& self = "alpha") const {
        return perch_dir(self) / ".last-commune-epoch";
    }

    ProcResult commune(const std::string& body, std::vector<std::string> args = {"alpha"}) {
        args.insert(args.begin(), {"live", "commune"});
        RunOptions opts;
        opts.cwd = project();
        opts.stdin_text = body;
        opts.env["COMPUTERNAME"] = "testbox";
        opts.env["ROOK_SESSION_ID"] = std::nullopt;
        return run_rook(args, opts);
    }

    std::vector<SpoolRow> spool(const std::string& id) {
        auto rows = peek_all(id, rookery_dir());
        EXPECT_TRUE(rows.ok());
        return rows.ok() ? rows.value() : std::vector<SpoolRow>{};
    }

    // The Psyche's perch: a record, and `ready` when it should count as up.
    void psyche_perch(bool ready, const std::string& pid_json = "\"BUSY\"") {
        plant_perch("alpha-psyche", perch_record("alpha-psyche", pid_json, "psyche"), ready);
    }

    TempDir work_;
};

TEST_F(CommuneTest, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        std::string body;
        bool psyche;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"blank body", " \t\n \r\n", true, "empty commune body\n"},
        {"no body at all", "", true, "empty commune body\n"},
        {"no Psyche perch", "hello", false,
         "NO_PERCH:alpha-psyche has no perch (start a live session first)\n"},
    };
    for (const Case& c : cases) {
        fs::remove_all(perch_dir("alpha-psyche"));
        if (c.psyche) psyche_perch(false);
        auto r = commune(c.body);
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_TRUE(r.err.ends_with(c.err)) << c.name << ": " << r.err;
        EXPECT_FALSE(fs::exists(cursor())) << c.name;
        EXPECT_FALSE(fs::exists(agent_ids_file())) << c.name;
        if (c.psyche) {
            EXPECT_TRUE(spool("alpha-psyche").empty()) << c.name;
        }
    }
    // Standard input that cannot be read (a directory) is no empty body.
    RunOptions in_dir;
    in_dir.cwd = project();
    auto unreadable = run_program(
        "/bin/sh", {"-c", "exec \"$0\" live commune alpha < /", rook_binary().string()}, in_dir);
    EXPECT_EQ(unreadable.exit_code, 1);
    EXPECT_EQ(unreadable.err,
              "commune: cannot read the message body from standard input: Is a directory\n");
    EXPECT_FALSE(fs::exists(cursor()));

    // An id that is not an agent id never becomes a path.
    auto bad = commune("hello", {"../alpha"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.err.find("invalid agent_id '../alpha'"), std::string::npos) << bad.err;
}

TEST_F(CommuneTest, ADownPsycheGetsTheEnvelopeInItsSpool) {
    psyche_perch(false);
    auto r = commune("  first line <b> & \"q\"\nsecond  \n\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Commune spooled for alpha-psyche (the Psyche is down)\n");

    auto rows = spool("alpha-psyche");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from_id, "");
    const std::string& body = rows[0].body;
    EXPECT_TRUE(body.starts_with("<EVENT type=\"commune\" timestamp=\"")) << body;
    EXPECT_NE(body.find("\" machine=\"testbox\" project=\"proj\">"), std::string::npos) << body;
    EXPECT_TRUE(body.ends_with(">first line &lt;b&gt; &amp; &quot;q&quot;<br>second</EVENT>"))
        << body;
    EXPECT_EQ(body.find("COMMUNE ("), std::string::npos);
    EXPECT_TRUE(fs::exists(perch_dir("alpha-psyche") / ".has-messages"));

    const std::string epoch = read_file(cursor());
    ASSERT_FALSE(epoch.empty());
    EXPECT_GT(std::stoll(epoch), 0);
    EXPECT_EQ(epoch.find('\n'), std::string::npos);

    auto ids = nlohmann::json::parse(read_file(agent_ids_file()));
    EXPECT_EQ(ids["version"], 2);
    EXPECT_EQ(ids["last_used"], "");
    ASSERT_EQ(ids["ids"].size(), 1u);
    EXPECT_EQ(ids["ids"][0]["id"], "alpha");
    EXPECT_TRUE(ids["ids"][0]["last_active"].get<std::string>().ends_with("Z"));
}

TEST_F(CommuneTest, ACommuneKeepsTheLastLaunchedAgent) {
    psyche_perch(false);
    write_file(agent_ids_file(),
               R"({"version":2,"ids":[{"id":"beta","last_active":"2026-01-01T00:00:00Z"}],)"
               R"("last_used":"beta"})");
    ASSERT_EQ(commune("note").exit_code, 0);
    auto ids = nlohmann::json::parse(read_file(agent_ids_file()));
    EXPECT_EQ(ids["last_used"], "beta");
    ASSERT_EQ(ids["ids"].size(), 2u);
    EXPECT_EQ(ids["ids"][1]["id"], "alpha");
}

// A perch that is up only by its `ready` file, whose processes are gone,
// counts as down: straight to the spool.
TEST_F(CommuneTest, APsycheWithDeadProcessesIsDown) {
    psyche_perch(true, std::to_string(gone_pid()));
    auto r = commune("note");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Commune spooled for alpha-psyche (the Psyche is down)\n");
    EXPECT_EQ(spool("alpha-psyche").size(), 1u);
}

// A pid handed on to a process that started after the Psyche's record was
// written names no process of the Psyche: it is down, as `list` says, and
// the commune goes straight to the spool; so does one whose parent pid was
// handed on that way.
TEST_F(CommuneTest, APsycheWhosePidWasHandedOnIsDown) {
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    BackgroundProcess other(fs::path("/bin/sleep"), {"600"}, {});
    const std::string pid = std::to_string(other.pid());
    for (const auto& [label, record] : std::vector<std::pair<std::string, std::string>>{
             {"own pid", perch_record("alpha-psyche", pid, "psyche")},
             {"parent pid", perch_record("alpha-psyche", std::to_string(gone_pid()), "psyche",
                                         R"(,"parent_pid":)" + pid)}}) {
        SCOPED_TRACE(label);
        plant_perch("alpha-psyche", record, true);
        fs::last_write_time(info_file("alpha-psyche"), long_ago);
        auto r = commune("note");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "Commune spooled for alpha-psyche (the Psyche is down)\n");
    }
    EXPECT_EQ(spool("alpha-psyche").size(), 2u);
    const auto listed = run_rook({"list", "--all"});
    EXPECT_NE(listed.out.find("OFFLINE:alpha-psyche\n"), std::string::npos) << listed.out;
}

TEST_F(CommuneTest, AListeningPsycheReceivesTheEnvelopeAtOnce) {
    psyche_perch(true);
    BackgroundProcess listener = BackgroundProcess::rook({"poll", "alpha-psyche", "--psyche"});
    ASSERT_TRUE(wait_until([] {
        return registry_address("alpha-psyche", rookery_dir()).has_value();
    })) << listener.stderr_text();
    auto r = commune("hello\nthere");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Commune pushed to alpha-psyche\n");
    auto line = listener.read_line();
    ASSERT_TRUE(line) << listener.stderr_text();
    EXPECT_TRUE(line->starts_with("<EVENT type=\"commune\" timestamp=\"")) << *line;
    EXPECT_TRUE(line->ends_with(">hello<br>there</EVENT>")) << *line;
    EXPECT_TRUE(fs::exists(cursor()));
}

// The commune waits in the spool for the Psyche's next listener, which
// prints it as it is. That listener serves a perch that is up: a Psyche's
// poll that finds the ready file gone ends at once, printing at most what
// it had already begun to print.
TEST_F(CommuneTest, ASpooledCommuneReachesTheNextPsycheListener) {
    psyche_perch(false);
    ASSERT_EQ(commune("note").exit_code, 0);
    ASSERT_EQ(spool("alpha-psyche").size(), 1u);
    write_file(ready_file("alpha-psyche"), "");
    auto polled = run_rook({"poll", "alpha-psyche", "listen", "--psyche", "--once"});
    ASSERT_EQ(polled.exit_code, 0) << polled.err;
    EXPECT_TRUE(polled.out.starts_with("<EVENT type=\"commune\" timestamp=\"")) << polled.out;
    EXPECT_TRUE(polled.out.ends_with(">note</EVENT>\n")) << polled.out;
}

// An envelope that can be neither pushed nor spooled is no success: the
// cursor and the agent-id file stay as they were.
TEST_F(CommuneTest, AnEnvelopeStoredNowhereFailsAndMovesNothing) {
    psyche_perch(false);
    fs::create_directories(perch_dir("alpha-psyche") / "spool.db");
    auto r = commune("note");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("alpha-psyche"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(cursor()));
    EXPECT_FALSE(fs::exists(agent_ids_file()));
}

}  // namespace
}  // namespace rook::test
