// `doctor` run as the built program over a temporary home tree: stale
// perches and registry rows (dead pids of reaped children), and the tracked
// store made by the store itself with real git under a hermetic
// configuration.

#include "maintenance/doctor.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "common/home/paths.h"
#include "common/records/types.h"
#include "common/spool/spool.h"
#include "common/spool/sqlite_conn.h"
#include "common/tracked/commit.h"
#include "common/tracked/fixture.h"
#include "common/tracked/info.h"
#include "common/tracked/seed.h"
#include "common/transport/registry.h"
#include "support/msg_support.h"
#include "support/test_env.h"

namespace rook {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRookeryPass = "Pass  rookery  no stale perches";
constexpr const char* kRegistryPass = "Pass  registry  no stale entries";
constexpr const char* kNotYet =
    "Pass  tracked  not yet initialized (will auto-init on first commune/signoff)";
constexpr const char* kGitMissing =
    "Fail  tracked  git missing -- tracked-dir not versioned (commune/signoff still functional)";

struct DoctorRun {
    int exit_code = -1;
    std::vector<std::string> lines;  // without the root-user row
    std::string err;
};

class DoctorTest : public test::TrackedTest {
  protected:
    DoctorRun doctor(bool fix = false) {
        std::vector<std::string> args = {"doctor"};
        if (fix) args.push_back("--fix");
        auto r = test::run_rook(args);
        DoctorRun out{r.exit_code, {}, r.err};
        std::size_t start = 0;
        while (start < r.out.size()) {
            auto lf = r.out.find('\n', start);
            EXPECT_NE(lf, std::string::npos) << "unterminated output: " << r.out;
            if (lf == std::string::npos) lf = r.out.size();
            std::string line = r.out.substr(start, lf - start);
            if (line.starts_with("Warn  user  ")) {
                EXPECT_EQ(::geteuid(), 0u);
                EXPECT_NE(line.find("--dangerously-skip-permissions"), std::string::npos);
            } else {
                out.lines.push_back(line);
            }
            start = lf + 1;
        }
        return out;
    }

    fs::path make_perch(const std::string& id, const std::string& pid_json, bool ready,
                        const std::string& extra = "") {
        const fs::path dir = home() / "rookery" / id;
        fs::create_directories(dir);
        test::write_file(dir / "info.json",
                         R"({"rook_id":")" + id +
                             R"(","started":"2026-01-01 10:00:00 PST","mode":"listen","pid":)" +
                             pid_json + R"(,"session_id":"s","state":"listener")" + extra + "}");
        EXPECT_TRUE(spool_message(id, "x", "kept", rookery_dir()).ok());
        if (ready) test::write_file(dir / "ready", "");
        return dir;
    }

    void add_registry_row(const std::string& id, const std::string& address, std::int64_t pid) {
        auto conn = open_registry(rookery_dir());
        ASSERT_TRUE(conn.ok());
        auto st = conn.value().prepare(
            "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 'x')");
        ASSERT_TRUE(st.ok());
        ASSERT_TRUE(st.value().bind_text(1, id).ok());
        ASSERT_TRUE(st.value().bind_text(2, address).ok());
        ASSERT_TRUE(st.value().bind_int(3, pid).ok());
        ASSERT_TRUE(st.value().run().ok());
    }

    std::string seed_row() const {
        return "Pass  tracked  seed initialized at " + seed().string();
    }
};

TEST_F(DoctorTest, FreshHomeTree) {
    auto r = doctor();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.lines, (std::vector<std::string>{kRookeryPass, kRegistryPass, kNotYet}));
    EXPECT_FALSE(fs::exists(home() / "rookery" / ".registry"));
}

TEST_F(DoctorTest, WithoutGitTheTrackedPartIsOneFailRow) {
    ASSERT_TRUE(ensure_agent_worktree("ag1").ok());
    test::NoGitOnPath no_git;
    for (bool fix : {false, true}) {
        auto r = doctor(fix);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.lines, (std::vector<std::string>{kRookeryPass, kRegistryPass, kGitMissing}));
    }
}

TEST_F(DoctorTest, AgentWorktreeRowsFollowItsState) {
    auto wt = ensure_agent_worktree("ag1");
    ASSERT_TRUE(wt.ok());
    const std::string tail = "  ag1 \u2192 a-ag1 \u2192 ";

    // Nothing recorded about the agent anywhere: no sub-lines.
    auto r = doctor();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.lines, (std::vector<std::string>{kRookeryPass, kRegistryPass, seed_row(),
                                                 "Pass  tracked:agent:ag1" + tail + "clean"}));

    TrackedAgentInfo info;
    info.agent_id = "ag1";
    info.last_started = "2026-05-01T10:00:00Z";
    info.last_machine_name = "box";
    info.last_project_name = "proj";
    test::write_file(wt.value() / "info.json", info.to_json());
    const std::vector<std::string> sub_lines = {
        "Pass  tracked    last_started=2026-05-01T10:00:00Z, last_machine=box, last_project=proj",
        "Pass  tracked    path=" + (agent_dir("ag1") / "info.json").string()};
    r = doctor();
    EXPECT_EQ(r.exit_code, 0);  // a dirty worktree is a warning
    EXPECT_EQ(r.lines, (std::vector<std::string>{kRookeryPass, kRegistryPass, seed_row(),
                                                 "Warn  tracked:agent:ag1" + tail +
                                                     "dirty (1 modified)",
                                                 sub_lines[0], sub_lines[1]}));

    ASSERT_TRUE(commit_agent_payload(wt.value(), {"info.json"}, "save").ok());
    r = doctor();
    EXPECT_EQ(r.lines, (std::vector<std::string>{kRookeryPass, kRegistryPass, seed_row(),
                                                 "Pass  tracked:agent:ag1" + tail + "1 local",
                                                 sub_lines[0], sub_lines[1]}));
}

TEST_F(DoctorTest, SubLinesFromThePerchRecordAndProjectRows) {
    ASSERT_TRUE(ensure_agent_worktree("ag2").ok());
    ASSERT_TRUE(ensure_project_worktree("proj").ok());
    make_perch("ag2", "1", false);
    auto r = doctor();
    ASSERT_EQ(r.lines.size(), 7u) << ::testing::PrintToString(r.lines);
    EXPECT_EQ(r.lines[2], seed_row());
    EXPECT_EQ(r.lines[3], "Pass  tracked:agent:ag2  ag2 \u2192 a-ag2 \u2192 clean");
    EXPECT_EQ(r.lines[4], "Pass  tracked    last_started=2026-01-01 10:00:00 PST, last_machine=" +
                              hostname() + ", last_project=-");
    EXPECT_EQ(r.lines[5], "Pass  tracked    path=" + (agent_dir("ag2") / "info.json").string());
    EXPECT_EQ(r.lines[6], "Pass  tracked:project:proj  proj \u2192 p-proj \u2192 clean");
}

TEST_F(DoctorTest, OrphanedWorktreeIsPrunedWithFix) {
    ASSERT_TRUE(ensure_agent_worktree("ag1").ok());
    fs::remove_all(agent_dir("ag1"));
    const std::string orphan = "Warn  tracked  orphan worktree at seed/worktrees/ag1 (run --fix to prune)";

    auto r = doctor();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.lines.back(), orphan);

    // The run that prunes lists the orphan without telling to run --fix.
    r = doctor(true);
    ASSERT_GE(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[r.lines.size() - 2], "Warn  tracked  orphan worktree at seed/worktrees/ag1");
    EXPECT_EQ(r.lines.back(), "Pass  tracked  pruned 1 orphan worktree(s)");

    r = doctor();
    EXPECT_EQ(r.lines, (std::vector<std::string>{kRookeryPass, kRegistryPass, seed_row()}));
}

TEST_F(DoctorTest, StalePerchIsSoftStoppedWithFix) {
    const std::uint32_t gone = test::gone_pid();
    const fs::path stale = make_perch("stale", std::to_string(gone), true);
    make_perch("alive", std::to_string(::getpid()), true);
    // Its listener ended; the process that set it up still runs.
    make_perch("busy", "\"BUSY\"", true, R"(,"parent_pid":)" + std::to_string(::getpid()));
    // Its own process gone; the one that set it up still runs.
    make_perch("owned", std::to_string(gone), true,
               R"(,"parent_pid":)" + std::to_string(::getpid()));
    make_perch("down", std::to_string(gone), false);
    // A link in the rookery is not a perch, whatever it points at.
    fs::create_directory_symlink(stale, home() / "rookery" / "link");
    const std::string row = "Warn  rookery:stale  stale perch: ready, but its process " +
                            std::to_string(gone) +
                            " is not running, and no listener of it runs (run --fix to "
                            "soft-stop)";

    auto r = doctor();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.lines, (std::vector<std::string>{row, kRegistryPass, kNotYet}));
    EXPECT_TRUE(fs::exists(stale / "ready"));

    // The run that fixes the row does not tell to run --fix.
    const std::string fixing = row.substr(0, row.find(" (run --fix"));
    r = doctor(true);
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{fixing, "Pass  rookery  soft-stopped 1 stale perch(es)",
                                        kRegistryPass, kNotYet}));
    EXPECT_FALSE(fs::exists(stale / "ready"));
    EXPECT_TRUE(fs::exists(stale / "info.json"));
    EXPECT_EQ(pending_count("stale", rookery_dir()).value_or(-1), 1);
    EXPECT_TRUE(fs::exists(home() / "rookery" / "alive" / "ready"));
    EXPECT_TRUE(fs::exists(home() / "rookery" / "busy" / "ready"));
    EXPECT_TRUE(fs::exists(home() / "rookery" / "owned" / "ready"));

    r = doctor();
    EXPECT_EQ(r.lines, (std::vector<std::string>{kRookeryPass, kRegistryPass, kNotYet}));

    // A listener that ended, with nothing else named: no process is left.
    make_perch("ended", "\"BUSY\"", true);
    r = doctor();
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           "Warn  rookery:ended  stale perch: ready, but its listener ended (pid "
                           "\"BUSY\"), and no listener of it runs (run --fix to soft-stop)",
                           kRegistryPass, kNotYet}));
}

// A pid handed on to a process that started after the perch's record was
// written is no process of the perch: the perch is stale, and its row says
// that the pid runs another process rather than that it is not running.
TEST_F(DoctorTest, APidHandedOnSinceTheRecordIsAnotherProcess) {
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    test::BackgroundProcess other(fs::path("/bin/sleep"), {"600"}, {});
    const std::string pid = std::to_string(other.pid());
    const std::string gone = std::to_string(test::gone_pid());
    const std::string another = " is another process now (started after the record was written)";
    const std::string set_up_by = "the process that set it up (";
    struct Case {
        const char* label;
        std::string pid_json;
        std::string extra;
        std::string gone;
    };
    const std::vector<Case> cases = {
        {"own pid", pid, "", "its process " + pid + another},
        {"own pid, parent gone", pid, R"(,"parent_pid":)" + gone,
         "its process " + pid + another + " and " + set_up_by + gone + ") is not running"},
        {"own pid gone, parent handed on", gone, R"(,"parent_pid":)" + pid,
         "its process " + gone + " is not running and " + set_up_by + pid + ")" + another},
        {"listener ended, parent handed on", "\"BUSY\"", R"(,"parent_pid":)" + pid,
         "its listener ended (pid \"BUSY\") and " + set_up_by + pid + ")" + another},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(home() / "rookery" / "handed");
        const fs::path dir = make_perch("handed", c.pid_json, true, c.extra);
        fs::last_write_time(dir / "info.json", long_ago);
        auto r = doctor();
        EXPECT_EQ(r.lines, (std::vector<std::string>{
                               "Warn  rookery:handed  stale perch: ready, but " + c.gone +
                                   ", and no listener of it runs (run --fix to soft-stop)",
                               kRegistryPass, kNotYet}));
    }
    // Written since the process started: the perch is up.
    fs::last_write_time(home() / "rookery" / "handed" / "info.json",
                        fs::file_time_type::clock::now());
    EXPECT_EQ(doctor().lines, (std::vector<std::string>{kRookeryPass, kRegistryPass, kNotYet}));
}

TEST_F(DoctorTest, StaleRegistryRowIsRemovedWithFix) {
    const std::uint32_t gone = test::gone_pid();
    add_registry_row("alive", "127.0.0.1:40001", ::getpid());
    add_registry_row("gone", "127.0.0.1:40002", gone);
    add_registry_row("zero", "127.0.0.1:40003", 0);
    const std::vector<std::string> stale_rows = {
        "Warn  registry:gone  stale entry 127.0.0.1:40002: its process " + std::to_string(gone) +
            " is not running (run --fix to remove)",
        "Warn  registry:zero  stale entry 127.0.0.1:40003: its process 0 is not running (run "
        "--fix to remove)"};

    auto r = doctor();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.lines, (std::vector<std::string>{kRookeryPass, stale_rows[0], stale_rows[1],
                                                 kNotYet}));

    r = doctor(true);
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{
                  kRookeryPass,
                  "Warn  registry:gone  stale entry 127.0.0.1:40002: its process " +
                      std::to_string(gone) + " is not running",
                  "Warn  registry:zero  stale entry 127.0.0.1:40003: its process 0 is not running",
                  "Pass  registry  removed 2 stale entry(ies)", kNotYet}));
    EXPECT_TRUE(registry_row("alive", rookery_dir()).has_value());
    EXPECT_FALSE(registry_row("gone", rookery_dir()).has_value());
    EXPECT_FALSE(registry_row("zero", rookery_dir()).has_value());

    r = doctor();
    EXPECT_EQ(r.lines, (std::vector<std::string>{kRookeryPass, kRegistryPass, kNotYet}));
}

TEST_F(DoctorTest, ABrokenHomeTreeFailsTheDoctor) {
    ASSERT_TRUE(ensure_agent_worktree("ag1").ok());
    const std::string tracked_fail = "Fail  tracked  cannot read the tracked store: ";
    struct Case {
        std::string name;
        std::function<void()> breakage;
        std::string fail_row;  // the start of the one Fail row expected
    };
    const std::vector<Case> cases = {
        {"rookery is a plain file",
         [&] {
             fs::remove_all(home() / "rookery");
             test::write_file(home() / "rookery", "not a directory");
         },
         "Fail  rookery  cannot list " + (home() / "rookery").string() + ": "},
        {"seed repository git cannot read",
         [&] {
             fs::remove_all(home() / "rookery");
             test::write_file(seed() / "HEAD", "garbage\n");
         },
         tracked_fail + "git worktree list: git: nonzero exit: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.breakage();
        auto r = doctor();
        EXPECT_EQ(r.exit_code, 1) << r.err;
        std::vector<std::string> fails;
        for (const auto& line : r.lines) {
            if (line.starts_with("Fail")) fails.push_back(line);
        }
        ASSERT_EQ(fails.size(), 1u) << testing::PrintToString(r.lines);
        EXPECT_TRUE(fails[0].starts_with(c.fail_row)) << fails[0];
    }
}

// A git that runs out of time (a loaded machine) is a Warn that names the
// variable giving git longer, where there is a store to read; with no store
// there is nothing to read and nothing to say.
TEST_F(DoctorTest, AGitTimeOutIsAWarnAndOnlyWhereThereIsAStore) {
    test::FakeGitOnPath fake_git;
    test::ScopedEnv git_mode("FAKE_GIT_MODE", "slow");
    test::ScopedEnv git_scale("ROOK_GIT_TIMEOUT_SCALE", "1");
    auto r = doctor();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.lines, (std::vector<std::string>{kRookeryPass, kRegistryPass, kNotYet}));

    fs::create_directories(seed());
    test::write_file(seed() / "HEAD", "ref: refs/heads/main\n");
    r = doctor();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{
                  kRookeryPass, kRegistryPass,
                  "Warn  tracked  cannot read the tracked store: git --version: git: timed out (a "
                  "busy machine? ROOK_GIT_TIMEOUT_SCALE=N, 1 to 100, gives every git run N times "
                  "longer)"}));
}

TEST_F(DoctorTest, FixCountsOnlyThePerchesItTookDown) {
    const std::uint32_t gone = test::gone_pid();
    const fs::path stuck = make_perch("stuck", std::to_string(gone), false);
    // A `ready` that no unlink removes, not even root's.
    fs::create_directories(stuck / "ready" / "inside");
    const std::string stale = "Warn  rookery:stuck  stale perch: ready, but its process " +
                              std::to_string(gone) + " is not running, and no listener of it runs";

    auto r = doctor(true);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           stale,
                           "Fail  rookery:stuck  could not soft-stop the stale perch: its ready "
                           "file could not be removed",
                           "Pass  rookery  soft-stopped 0 stale perch(es)", kRegistryPass,
                           kNotYet}));
    EXPECT_TRUE(fs::exists(stuck / "ready"));
}

TEST(DoctorRow, PrintedForm) {
    EXPECT_EQ(format_diag_row({"tracked", DiagStatus::Fail, "x y"}), "Fail  tracked  x y");
    EXPECT_EQ(diag_status_name(DiagStatus::Warn), "Warn");
    EXPECT_EQ(diag_status_name(DiagStatus::Pass), "Pass");
}

// A damaged spool or registry is a Fail row, however the rest looks; --fix
// sets the file aside with its -wal and -shm (never deleting it), starts a
// fresh one, keeps the waiting messages it can still read (a Fail row when
// some may be left behind), and says which listeners to restart. `setup` refuses a perch whose spool cannot be opened.
TEST_F(DoctorTest, DamagedSpoolsAndRegistryFailAndAreSetAside) {
    const fs::path rookery = rookery_dir();
    for (const char* body : {"first", "second"}) {
        ASSERT_TRUE(spool_message("sound", "x", body, rookery).ok());
        ASSERT_TRUE(spool_message("hurt", "x", body, rookery).ok());
    }
    ASSERT_TRUE(pending_count("garbled", rookery).ok());
    add_registry_row("bob", "127.0.0.1:9", 1);
    // "hurt": the header of its second page (the table) overwritten; "garbled": not a
    // database at all; the registry: its header overwritten. Each file's
    // WAL is emptied into it first, so the damage is what a reader finds.
    for (const fs::path& file : {rookery / "hurt" / "spool.db", rookery / "garbled" / "spool.db",
                                rookery / ".registry"}) {
        auto conn = sql::Connection::open(file);
        ASSERT_TRUE(conn.ok());
        conn.value().truncate_wal();
    }
    const auto spoil = [](const fs::path& file, std::size_t offset, std::size_t length) {
        std::string bytes = test::read_file(file);
        ASSERT_GE(bytes.size(), offset + length);
        for (std::size_t i = 0; i < length; ++i) bytes[offset + i] = '\x5a';
        test::write_file(file, bytes);
    };
    spoil(rookery / "hurt" / "spool.db", 4096, 8);
    test::write_file(rookery / "garbled" / "spool.db", std::string(8192, 'g'));
    spoil(rookery / ".registry", 0, 100);

    auto r = doctor();
    EXPECT_EQ(r.exit_code, 1);
    std::string all;
    for (const auto& line : r.lines) all += line + "\n";
    for (const char* name : {"Fail  registry  damaged registry ", "Fail  spool:hurt  damaged spool ",
                             "Fail  spool:garbled  damaged spool "}) {
        EXPECT_NE(all.find(name), std::string::npos) << name << " in\n" << all;
    }
    EXPECT_EQ(all.find("spool:sound"), std::string::npos) << all;
    auto setup = test::run_rook({"setup", "garbled"});
    EXPECT_EQ(setup.exit_code, 1);
    EXPECT_NE(setup.err.find("cannot be opened"), std::string::npos) << setup.err;

    r = doctor(true);
    all.clear();
    for (const auto& line : r.lines) all += line + "\n";
    EXPECT_NE(all.find("Pass  registry  set the damaged registry aside as "), std::string::npos)
        << all;
    // Neither repair could read everything the file held: Fail rows that
    // name the kept file (what the repairs read is tested with the store
    // checks).
    EXPECT_NE(all.find("Fail  spool:garbled  set the damaged spool aside as "), std::string::npos)
        << all;
    EXPECT_NE(all.find("read 0 waiting message(s)"), std::string::npos) << all;
    EXPECT_NE(all.find("Fail  spool:hurt  set the damaged spool aside as "), std::string::npos)
        << all;
    std::size_t set_aside = 0;
    for (const auto& entry : fs::directory_iterator(rookery / "garbled")) {
        if (entry.path().filename().string().starts_with("spool.db.damaged-")) ++set_aside;
    }
    EXPECT_GE(set_aside, 1u);

    r = doctor();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    all.clear();
    for (const auto& line : r.lines) all += line + "\n";
    EXPECT_EQ(all.find("Fail"), std::string::npos) << all;
    EXPECT_EQ(pending_count("sound", rookery).value_or(-1), 2);
    EXPECT_EQ(test::run_rook({"setup", "garbled"}).exit_code, 0);
}

// A garbled write-ahead log holding waiting messages: opening the spool
// would drop the frames from the damaged one on, and the next write would
// overwrite them. doctor says so before anything opens it, send and poll
// refuse the spool rather than lose them, and --fix sets the file aside
// with its log untouched and reads both messages out of it, also the one
// whose frames SQLite would drop.
TEST_F(DoctorTest, DamagedWriteAheadLogIsFoundAndItsMessagesKept) {
    const fs::path rookery = rookery_dir();
    for (const char* body : {"m1", "m2"}) {
        ASSERT_TRUE(spool_message("bob", "alice", body, rookery).ok());
    }
    const fs::path wal = rookery / "bob" / "spool.db-wal";
    const auto frames = test::wal_frames_in_use(test::read_file(wal));
    ASSERT_GE(frames.size(), 6u);
    ASSERT_TRUE(frames[frames.size() - 4].commits);
    // A page of the first message's transaction, before its commit.
    test::garble_file(wal, frames[frames.size() - 5].offset + 24 + 100, 8);
    const std::string damaged = test::read_file(wal);

    auto r = doctor();
    EXPECT_EQ(r.exit_code, 1);
    std::string all;
    for (const auto& line : r.lines) all += line + "\n";
    EXPECT_NE(all.find("Fail  spool:bob  damaged spool "), std::string::npos) << all;
    EXPECT_NE(all.find("write-ahead log is damaged: frame "), std::string::npos) << all;

    test::RunOptions with_body;
    with_body.stdin_text = "m3";
    auto sent = test::run_rook({"send", "bob", "alice"}, with_body);
    EXPECT_NE(sent.exit_code, 0);
    EXPECT_NE(sent.err.find("write-ahead log"), std::string::npos) << sent.err;
    EXPECT_NE(sent.err.find("rook doctor --fix"), std::string::npos) << sent.err;
    test::RunOptions bounded;
    bounded.timeout_ms = 10000;
    auto polled = test::run_rook({"poll", "bob", "--once"}, bounded);
    EXPECT_EQ(polled.exit_code, 1);
    EXPECT_EQ(polled.out, "");
    EXPECT_NE(polled.err.find("write-ahead log"), std::string::npos) << polled.err;
    EXPECT_EQ(test::read_file(wal), damaged) << "the damaged log was written to";

    // Both messages are read back; the damaged frame's page is written
    // again by the second message's transaction, so nothing was left
    // behind: a Pass row.
    ASSERT_TRUE(std::any_of(frames.end() - 4, frames.end(), [&](const test::WalFrame& f) {
        return f.page == frames[frames.size() - 5].page;
    }));
    r = doctor(true);
    all.clear();
    for (const auto& line : r.lines) all += line + "\n";
    EXPECT_NE(all.find("Pass  spool:bob  set the damaged spool aside as "), std::string::npos)
        << all;
    EXPECT_NE(all.find("read 2 waiting message(s)"), std::string::npos) << all;
    std::optional<fs::path> aside_wal;
    for (const auto& entry : fs::directory_iterator(rookery / "bob")) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("spool.db.damaged-") && name.ends_with("-wal")) aside_wal = entry;
    }
    ASSERT_TRUE(aside_wal.has_value());
    EXPECT_EQ(test::read_file(*aside_wal), damaged);

    auto after = test::run_rook({"poll", "bob", "--once"}, bounded);
    EXPECT_EQ(after.out, "<EVENT type=\"msg\" from=\"alice\">m1</EVENT>\n") << after.err;
    EXPECT_EQ(doctor().exit_code, 0);
}

}  // namespace
}  // namespace rook
