// The perch commands against real `rook` processes in a temporary home tree:
// `list`, `list-working`, `stop` and the deprecated `reply`.

#include <gtest/gtest.h>

#include <chrono>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/home/paths.h"
#include "common/records/types.h"
#include "common/spool/spool.h"
#include "common/transport/registry.h"
#include "perches/stop.h"
#include "support/msg_support.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

std::string self_pid() {
    return std::to_string(::getpid());
}

std::string record(const std::string& id, const std::string& pid_json,
                   const std::string& state = "listener", const std::string& session = "s1",
                   const std::string& extra = "") {
    return R"({"rook_id":")" + id + R"(","started":"2026-05-20 10:00:00 PDT","mode":"listen",)" +
           R"("pid":)" + pid_json + R"(,"session_id":")" + session + R"(","state":")" + state +
           "\"" + extra + "}";
}

std::string history(const std::string& name) {
    return R"(,"project_history":[{"name":")" + name +
           R"(","branch":"","first_seen":"2026-05-20T10:00:00Z","last_seen":"2026-05-20T10:00:00Z"}])";
}

class PerchCommands : public TempHomeTest {
  protected:
    fs::path rookery() const { return rookery_dir(); }

    void plant(const std::string& id, const std::string& info, bool ready) {
        fs::create_directories(perch_dir(id));
        write_file(info_file(id), info);
        if (ready) write_file(ready_file(id), "");
    }

    bool ready(const std::string& id) const { return fs::exists(ready_file(id)); }

    // A streaming `rook poll` that has registered its listener.
    BackgroundProcess listen(const std::vector<std::string>& args) {
        const std::string id = args.at(1);
        auto before = registry_address(id, rookery());
        BackgroundProcess p = BackgroundProcess::rook(args);
        EXPECT_TRUE(wait_until([&] {
            auto now = registry_address(id, rookery());
            return now && now != before;
        })) << "listener for "
            << id << " did not register: " << p.stderr_text();
        return p;
    }

    ProcResult rook_in(const fs::path& cwd, const std::vector<std::string>& args) {
        RunOptions opts;
        opts.cwd = cwd;
        return run_rook(args, opts);
    }
};

// One perch in each state the listing tells apart.
class ListTable : public PerchCommands {
  protected:
    void SetUp() override {
        plant("listening", record("listening", self_pid(), "listener", "s1", history("proj")),
              true);
        plant("soft", record("soft", self_pid(), "listener", "s1", history("proj")), false);
        // A listener that ended ("BUSY"): up while the process that set
        // the perch up runs, down once that is gone too.
        plant("busy",
              record("busy", "\"BUSY\"", "listener", "s1",
                     R"(,"extra_key":1,"parent_pid":)" + self_pid()),
              true);
        plant("busygone",
              record("busygone", "\"BUSY\"", "listener", "s1",
                     R"(,"parent_pid":)" + std::to_string(gone_pid())),
              true);
        plant("deadpid", record("deadpid", std::to_string(gone_pid())), true);
        // Its own process gone (a listener killed), the session that set it
        // up still running: its hooks show the messages.
        plant("killed",
              record("killed", std::to_string(gone_pid()), "listener", "s1",
                     R"(,"parent_pid":)" + self_pid()),
              true);
        plant("worker", record("worker", self_pid(), "working"), true);
        fs::create_directories(perch_dir("broken"));
        write_file(info_file("broken"), "{not valid json");
        write_file(ready_file("broken"), "");
        fs::create_directories(project_);
    }
    TempDir outside_;
    fs::path project_ = outside_.path() / "proj";
};

TEST_F(ListTable, FlagsSelectOnlineOfflineAndTheCurrentRepository) {
    struct Case {
        std::vector<std::string> flags;
        std::string out;
    };
    const Case cases[] = {
        {{}, "ONLINE:busy\nONLINE:killed\nONLINE:listening\nONLINE:worker\n"},
        {{"--all"},
         "ONLINE:busy\nOFFLINE:busygone\nOFFLINE:deadpid\nONLINE:killed\nONLINE:listening\n"
         "OFFLINE:soft\nONLINE:worker\n"},
        {{"--offline"}, "OFFLINE:busygone\nOFFLINE:deadpid\nOFFLINE:soft\n"},
        {{"--here"}, "ONLINE:listening\n"},
        {{"--here", "--all"}, "ONLINE:listening\nOFFLINE:soft\n"},
        {{"--offline", "--here"}, "OFFLINE:soft\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"list"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        auto r = rook_in(project_, args);
        std::string shown;
        for (const auto& f : c.flags) shown += f + " ";
        EXPECT_EQ(r.exit_code, 0) << shown << r.err;
        EXPECT_EQ(r.out, c.out) << shown;
        EXPECT_EQ(r.err, "") << shown;
    }
    // Links: a perch directory linked inside the rookery is listed, one
    // linked to a directory outside it is not; a `ready` link to a file
    // counts, a dangling one does not.
    fs::create_directories(outside_.path() / "elsewhere");
    write_file(outside_.path() / "elsewhere" / "info.json", record("outlink", self_pid()));
    write_file(outside_.path() / "elsewhere" / "ready", "");
    fs::create_directory_symlink(outside_.path() / "elsewhere", rookery() / "outlink");
    fs::create_directory_symlink(perch_dir("listening"), rookery() / "inlink");
    plant("readylink", record("readylink", self_pid()), false);
    fs::create_symlink(info_file("readylink"), ready_file("readylink"));
    plant("dangling", record("dangling", self_pid()), false);
    fs::create_symlink(rookery() / "no-such-file", ready_file("dangling"));
    EXPECT_EQ(rook_in(project_, {"list"}).out,
              "ONLINE:busy\nONLINE:inlink\nONLINE:killed\nONLINE:listening\nONLINE:readylink\n"
              "ONLINE:worker\n");
    EXPECT_EQ(rook_in(project_, {"list", "--offline"}).out,
              "OFFLINE:busygone\nOFFLINE:dangling\nOFFLINE:deadpid\nOFFLINE:soft\n");

    // The two modes together stay a parse error.
    auto both = run_rook({"list", "--all", "--offline"});
    EXPECT_NE(both.exit_code, 0);
    EXPECT_EQ(both.out, "");
}

TEST_F(ListTable, VerboseShowsTheRecordAsStoredAndThePendingCount) {
    ASSERT_TRUE(spool_message("listening", "alice", "one", rookery()));
    ASSERT_TRUE(spool_message_deferred("listening", "alice", "two", rookery()));
    auto r = run_rook({"list", "--verbose"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string busy =
        "ONLINE:busy\n"
        "{\n"
        "  \"rook_id\": \"busy\",\n"
        "  \"started\": \"2026-05-20 10:00:00 PDT\",\n"
        "  \"mode\": \"listen\",\n"
        "  \"pid\": \"BUSY\",\n"
        "  \"session_id\": \"s1\",\n"
        "  \"state\": \"listener\",\n"
        "  \"extra_key\": 1,\n"
        "  \"parent_pid\": " + self_pid() + "\n"
        "}\n"
        "pending: 0\n"
        "listener: none\n";
    EXPECT_EQ(r.out.substr(0, busy.size()), busy);
    const auto at = r.out.find("ONLINE:listening\n{\n  \"rook_id\": \"listening\",");
    ASSERT_NE(at, std::string::npos) << r.out;
    const auto pending = r.out.find("pending: ", at);
    EXPECT_EQ(r.out.substr(pending, r.out.find('\n', pending) - pending), "pending: 2");
    EXPECT_EQ(r.out.find("OFFLINE:"), std::string::npos);
    EXPECT_EQ(r.out.find("broken"), std::string::npos);
    // Counting asked nobody to create a spool.
    EXPECT_FALSE(fs::exists(perch_dir("busy") / "spool.db"));
}

// ONLINE says the perch's session runs, not that anybody listens: --verbose
// tells whether messages are pushed to a registered listener.
TEST_F(PerchCommands, VerboseSaysWhetherAListenerIsRegistered) {
    // A perch set up by a session that never ran `poll`: ONLINE, while a
    // send says "no listener".
    ASSERT_EQ(run_rook({"setup", "bob"}).exit_code, 0);
    auto listener_line = [&](const std::string& id) {
        const auto out = run_rook({"list", "--verbose"}).out;
        const auto at = out.find("listener: ", out.find("ONLINE:" + id + "\n"));
        return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
    };
    EXPECT_EQ(run_rook({"list"}).out, "ONLINE:bob\n");
    EXPECT_EQ(listener_line("bob"), "listener: none");
    RunOptions body;
    body.stdin_text = "hi";
    EXPECT_EQ(run_rook({"send", "bob", "alice"}, body).out, "Queued for bob (no listener)\n");

    BackgroundProcess poll = listen({"poll", "bob"});
    const auto address = registry_address("bob", rookery());
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(listener_line("bob"),
              "listener: " + *address + " (pid " + std::to_string(poll.pid()) + ")");

    // A registration left by a listener that is gone.
    const auto gone = gone_pid();
    ASSERT_TRUE(restore_agent_row(RegistryRow{"carl", "127.0.0.1:9", gone, "x"}, rookery()).ok());
    plant("carl", record("carl", self_pid()), true);
    EXPECT_EQ(listener_line("carl"), "listener: none (a registration at 127.0.0.1:9 by pid " +
                                         std::to_string(gone) +
                                         ", which is not its listener any more)");
}

// The perch of a shell that ended is up while its listener runs, and
// `doctor --fix` leaves that listener alone; once the listener has ended
// too, the perch is down and stale.
TEST_F(PerchCommands, AListenerKeepsThePerchOfAnEndedShellUp) {
    RunOptions shell;
    shell.env["R"] = rook_binary().string();
    ASSERT_EQ(run_program("/bin/bash", {"-c", "\"$R\" setup dave; true"}, shell).exit_code, 0);
    const auto owner = InfoJson::from_json(read_file(info_file("dave")));
    ASSERT_TRUE(owner.ok());
    ASSERT_TRUE(owner.value().parent_pid.has_value());
    if (::kill(static_cast<pid_t>(*owner.value().parent_pid), 0) == 0) {
        GTEST_SKIP() << "run under an assistant session: the perch's owner still runs";
    }
    const std::string set_up_by = std::to_string(*owner.value().parent_pid);
    EXPECT_EQ(run_rook({"list", "--all"}).out, "OFFLINE:dave\n");

    BackgroundProcess dave = listen({"poll", "dave"});
    EXPECT_EQ(run_rook({"list"}).out, "ONLINE:dave\n");
    const auto verbose = run_rook({"list", "--verbose"}).out;
    EXPECT_NE(verbose.find("(pid " + std::to_string(dave.pid()) + ")\n"), std::string::npos)
        << verbose;
    for (const char* fix : {"", "--fix"}) {
        std::vector<std::string> args{"doctor"};
        if (*fix != '\0') args.push_back(fix);
        const auto doctor = run_rook(args);
        EXPECT_NE(doctor.out.find("Pass  rookery  no stale perches\n"), std::string::npos)
            << fix << doctor.out;
        EXPECT_EQ(doctor.out.find("stale perch:"), std::string::npos) << fix << doctor.out;
    }
    EXPECT_TRUE(ready("dave"));
    RunOptions body;
    body.stdin_text = "after the doctor";
    EXPECT_EQ(run_rook({"send", "dave", "alice"}, body).out, "Delivered to dave\n");
    EXPECT_EQ(dave.read_line(), msg_line("alice", "after the doctor"));

    // The listener ends normally ("BUSY"). A `poll dave` of another home
    // tree proves nothing here, even where this home's note and
    // registration name it (as a reused pid would).
    ASSERT_EQ(dave.stop(), 0);
    TempDir other;
    BackgroundProcess::Options elsewhere;
    elsewhere.env["TYX_HOME"] = other.path().string();
    BackgroundProcess foreign = BackgroundProcess::rook({"poll", "dave"}, elsewhere);
    const fs::path foreign_note = other.path() / "rookery" / "dave" / ".listener";
    ASSERT_TRUE(wait_until([&] { return fs::exists(foreign_note); })) << foreign.stderr_text();
    const std::string note = read_file(foreign_note);
    write_file(perch_dir("dave") / ".listener", note);
    ASSERT_TRUE(restore_agent_row(
                    RegistryRow{"dave", note.substr(0, note.find(' ')), foreign.pid(), "x"},
                    rookery())
                    .ok());

    // The listener ended normally ("BUSY") and the shell is gone: down.
    EXPECT_NE(read_file(info_file("dave")).find("\"pid\":\"BUSY\""), std::string::npos);
    EXPECT_EQ(run_rook({"list", "--all"}).out, "OFFLINE:dave\n");
    const std::string stale = "Warn  rookery:dave  stale perch: ready, but its listener ended (pid "
                              "\"BUSY\") and the process that set it up (" +
                              set_up_by + ") is not running, and no listener of it runs (run "
                              "--fix to soft-stop)\n";
    EXPECT_NE(run_rook({"doctor"}).out.find(stale), std::string::npos);
    const auto fixed = run_rook({"doctor", "--fix"});
    EXPECT_NE(fixed.out.find("Pass  rookery  soft-stopped 1 stale perch(es)\n"), std::string::npos)
        << fixed.out;
    EXPECT_FALSE(ready("dave"));
    EXPECT_TRUE(foreign.running());
}

TEST_F(PerchCommands, NothingToListPrintsNothing) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"list"}, {"list", "--all", "--verbose"}, {"list-working"}}) {
        auto r = run_rook(args);
        EXPECT_EQ(r.exit_code, 0) << args[0] << r.err;
        EXPECT_EQ(r.out, "") << args[0];
    }
}

TEST_F(PerchCommands, LinksOutOfTheRookeryAreNeitherListedNorStopped) {
    TempDir elsewhere;
    const fs::path target = elsewhere.path() / "victim";
    fs::create_directories(target);
    write_file(target / "info.json", record("linked", self_pid()));
    write_file(target / "ready", "");
    fs::create_symlink(target, rookery() / "linked");
    // A link to a perch inside the rookery is still a perch.
    plant("inner", record("inner", self_pid()), true);
    fs::create_directory_symlink(perch_dir("inner"), rookery() / "alias");

    EXPECT_EQ(run_rook({"list", "--all"}).out, "ONLINE:alias\nONLINE:inner\n");
    auto stopped = run_rook({"stop", "--all"});
    // alias and inner are one perch: the second finds it down already.
    EXPECT_EQ(stopped.out, stop_report("alias", {}, true) + "\n" +
                               stop_report("inner", {}, false) + "\n")
        << stopped.err;
    EXPECT_TRUE(fs::exists(target / "ready"));
    auto refused = run_rook({"stop", "linked"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(fs::exists(target / "ready"));
}

TEST_F(PerchCommands, ListWorkingShowsOnlineWorkersOfTheSelfsSession) {
    plant("boss", record("boss", self_pid(), "live", "s2"), true);
    plant("w-a", record("w-a", self_pid(), "working", "s1"), true);
    plant("w-b", record("w-b", "\"BUSY\"", "working", "s2", R"(,"parent_pid":)" + self_pid()),
          true);
    plant("w-c", record("w-c", self_pid(), "working", "s2"), false);  // offline
    plant("lis", record("lis", self_pid(), "listener", "s2"), true);

    auto all = run_rook({"list-working"});
    EXPECT_EQ(all.exit_code, 0) << all.err;
    EXPECT_EQ(all.out, "WORKING:w-a\nWORKING:w-b\n");
    auto of_boss = run_rook({"list-working", "boss"});
    EXPECT_EQ(of_boss.exit_code, 0) << of_boss.err;
    EXPECT_EQ(of_boss.out, "WORKING:w-b\n");
    auto unknown = run_rook({"list-working", "ghost"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_NE(unknown.err.find("ghost"), std::string::npos);
    EXPECT_EQ(run_rook({"list-working", "../boss"}).exit_code, 1);

    // `setup ID working` makes such a perch.
    ASSERT_EQ(run_rook({"setup", "w-d", "working"}).exit_code, 0);
    EXPECT_NE(read_file(info_file("w-d")).find("\"state\":\"working\""), std::string::npos);
}

TEST_F(PerchCommands, StopEndsTheListenerAndLaterMessagesWaitInTheSpool) {
    BackgroundProcess bob = listen({"poll", "bob", "--setup"});
    auto stopped = run_rook({"stop", "bob"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(stopped.out, stop_report("bob", {static_cast<std::uint32_t>(bob.pid())}, true) + "\n");
    EXPECT_TRUE(stopped.out.starts_with("Stopped bob: ended its listener (pid ")) << stopped.out;
    EXPECT_EQ(bob.wait_exit(), 0);
    EXPECT_FALSE(ready("bob"));
    EXPECT_TRUE(fs::exists(info_file("bob")));
    EXPECT_EQ(registry_row("bob", rookery()), std::nullopt);
    EXPECT_EQ(run_rook({"list", "--all"}).out, "OFFLINE:bob\n");

    RunOptions body;
    body.stdin_text = "after the stop";
    auto sent = run_rook({"send", "bob", "alice"}, body);
    EXPECT_EQ(sent.out, "Queued for bob (no listener)\n") << sent.err;
    auto polled = run_rook({"poll", "bob", "--once"});
    EXPECT_EQ(polled.exit_code, 0) << polled.err;
    EXPECT_EQ(polled.out, msg_line("alice", "after the stop") + "\n");
}

TEST_F(PerchCommands, StopSignalsNoProcessButThePerchsOwnListener) {
    // `setup` records the process above it (here this test) as the owner;
    // the listener started afterwards is found through the registry.
    ASSERT_EQ(run_rook({"setup", "carol"}).exit_code, 0);
    BackgroundProcess carol = listen({"poll", "carol"});
    // A record naming an unrelated program, and one naming the listener of
    // another perch.
    BackgroundProcess sleeper("/bin/sh", {"-c", "exec sleep 60"}, {});
    plant("dave", record("dave", std::to_string(sleeper.pid())), true);
    BackgroundProcess erin = listen({"poll", "erin", "--setup"});
    plant("frank", record("frank", std::to_string(erin.pid())), true);

    for (const std::string id : {"carol", "dave", "frank"}) {
        auto r = run_rook({"stop", id});
        EXPECT_EQ(r.exit_code, 0) << id << r.err;
        std::vector<std::uint32_t> ended;
        if (id == "carol") ended.push_back(static_cast<std::uint32_t>(carol.pid()));
        EXPECT_EQ(r.out, stop_report(id, ended, true) + "\n");
        EXPECT_FALSE(ready(id)) << id;
    }
    EXPECT_TRUE(carol.wait_exit().has_value());
    EXPECT_TRUE(sleeper.running());
    EXPECT_TRUE(erin.running());
    EXPECT_TRUE(ready("erin"));
    EXPECT_EQ(::kill(::getpid(), 0), 0);
}

TEST_F(PerchCommands, StopRefusalsAndTheWholeRookery) {
    plant("a", record("a", self_pid()), true);
    plant("b", record("b", "\"BUSY\""), true);

    auto both = run_rook({"stop", "a", "--all"});
    EXPECT_EQ(both.exit_code, 2);
    EXPECT_EQ(both.out, "");
    EXPECT_NE(both.err, "");
    EXPECT_TRUE(ready("a") && ready("b"));

    for (const std::string bad : {"ghost", "../a", "a/b"}) {
        auto r = run_rook({"stop", bad});
        EXPECT_EQ(r.exit_code, 1) << bad;
        EXPECT_EQ(r.out, "") << bad;
        EXPECT_NE(r.err, "") << bad;
    }
    // Without an id and without a perch of this session.
    RunOptions no_session;
    no_session.env["ROOK_SESSION_ID"] = std::nullopt;
    auto none = run_rook({"stop"}, no_session);
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_TRUE(ready("a") && ready("b"));

    auto all = run_rook({"stop", "--all"});
    EXPECT_EQ(all.exit_code, 0) << all.err;
    EXPECT_EQ(all.out, stop_report("a", {}, true) + "\n" + stop_report("b", {}, true) + "\n");
    EXPECT_FALSE(ready("a") || ready("b"));
    EXPECT_TRUE(fs::exists(info_file("a")) && fs::exists(info_file("b")));
}

TEST_F(PerchCommands, StopWithoutAnIdStopsTheCallersOwnPerch) {
    plant("mine", record("mine", self_pid(), "listener", "sess-mine"), true);
    plant("theirs", record("theirs", self_pid(), "listener", "sess-theirs"), true);
    RunOptions session;
    session.env["ROOK_SESSION_ID"] = "sess-mine";
    auto r = run_rook({"stop"}, session);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // A perch with no listener is taken down too, and `stop` says so, in
    // the session's words ($ROOK).
    {
        ScopedEnv in_session("ROOK_SESSION_ID", "sess-mine");
        EXPECT_EQ(r.out, stop_report("mine", {}, true) + "\n");
    }
    EXPECT_NE(r.out.find("`$ROOK setup mine`"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Stopped mine: it had no listener; took the perch down, so the hooks of "
                         "its session no longer show its messages"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(ready("mine"));
    EXPECT_TRUE(ready("theirs"));
}

TEST_F(PerchCommands, ReplySendsLikeSendWithReplyTo) {
    BackgroundProcess bob = listen({"poll", "bob"});
    RunOptions body;
    body.stdin_text = "hi there\n";
    auto replied = run_rook({"reply", "bob", "alice"}, body);
    EXPECT_EQ(replied.exit_code, 0) << replied.err;
    EXPECT_EQ(replied.out, "Delivered to bob\n");
    EXPECT_NE(replied.err.find("deprecated"), std::string::npos);
    EXPECT_NE(replied.err.find("--reply-to bob"), std::string::npos);
    EXPECT_EQ(std::count(replied.err.begin(), replied.err.end(), '\n'), 1) << replied.err;
    EXPECT_EQ(bob.read_line(), msg_line("alice", "hi there"));

    auto sent = run_rook({"send", "bob", "alice", "--reply-to", "bob"}, body);
    EXPECT_EQ(sent.out, replied.out);
    EXPECT_EQ(bob.read_line(), msg_line("alice", "hi there"));

    // Without MY_ID the sender is the caller's own perch, else there is none.
    plant("alice2", record("alice2", self_pid(), "listener", "sess-alice2"), true);
    RunOptions own = body;
    own.env["ROOK_SESSION_ID"] = "sess-alice2";
    EXPECT_EQ(run_rook({"reply", "bob"}, own).exit_code, 0);
    EXPECT_EQ(bob.read_line(), msg_line("alice2", "hi there"));
    RunOptions anonymous = body;
    anonymous.env["ROOK_SESSION_ID"] = std::nullopt;
    EXPECT_EQ(run_rook({"reply", "bob"}, anonymous).exit_code, 0);
    EXPECT_EQ(bob.read_line(), msg_line("", "hi there"));

    // No listener: queued, with the same line and exit code as send.
    auto queued = run_rook({"reply", "carol", "alice"}, body);
    EXPECT_EQ(queued.exit_code, 0) << queued.err;
    EXPECT_EQ(queued.out, "Queued for carol (no listener)\n");
    // Refusals are send's.
    auto bad = run_rook({"reply", "../x"}, body);
    EXPECT_EQ(bad.exit_code, run_rook({"send", "../x", "--reply-to", "../x"}, body).exit_code);
    EXPECT_EQ(bad.out, "");
}

// A perch whose recorded process number now belongs to a process that
// started after the record was last written (the number handed on) is
// OFFLINE in `list` and stale for `doctor`; the same record written while
// that process ran is ONLINE.
TEST_F(PerchCommands, APidHandedOnAfterTheRecordWasWrittenIsNoOwner) {
    const std::string me = std::to_string(::getpid());
    plant("reused",
          R"({"rook_id":"reused","started":"2026-05-20 10:00:00 PDT","mode":"listen","pid":)" +
              me + R"(,"session_id":"s1","state":"listener"})",
          true);
    fs::last_write_time(info_file("reused"),
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
    EXPECT_EQ(run_rook({"list", "--all"}).out, "OFFLINE:reused\n");
    EXPECT_NE(run_rook({"doctor"}).out.find("Warn  rookery:reused  stale perch"),
              std::string::npos);
    fs::last_write_time(info_file("reused"), fs::file_time_type::clock::now());
    EXPECT_EQ(run_rook({"list", "--all"}).out, "ONLINE:reused\n");
}

}  // namespace
}  // namespace rook::test
