/*
 * Checks how perch directories under a temporary home are judged, listed and stopped. Most tests
 * lay out files with make_perch, using JSON from record_text, then compare a function's answer
 * with a table of expected results. A live pid is always this test's own process, and a dead one
 * comes from gone_pid(), so the liveness answers do not depend on other programs. Tables that
 * reuse the id "p" clear its directory before each case, because make_perch only adds files. The
 * closing tests cover pure helpers for worker ids, session ids and list modes and need no home.
 */
#include "common/home/perches.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include "common/home/list_filter.h"
#include "common/home/paths.h"
#include "common/records/types.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

std::string own_pid_text() {
    return std::to_string(::getpid());
}

// pid_json is pasted in unquoted, so a caller passes 123 for a number or "BUSY" with its quotes
// for text. extra lands just before the closing brace and must therefore begin with a comma.
std::string record_text(const std::string& id, const std::string& pid_json,
                        const std::string& extra = "") {
    return R"({"rook_id":")" + id + R"(","started":"2026-05-20 10:00:00 PDT","mode":"listen",)" +
           R"("pid":)" + pid_json + R"(,"session_id":"s1","state":"listener")" + extra + "}";
}

class PerchesTest : public TempHomeTest {
  protected:
    // The directory is made in every case; a nullopt info leaves it without a record, which
    // differs from a record that fails to parse.
    void make_perch(const std::string& id, const std::optional<std::string>& info, bool ready) {
        fs::create_directories(perch_dir(id));
        if (info) write_file(info_file(id), *info);
        if (ready) write_file(ready_file(id), "");
    }
};

// A recorded pid names the process the record meant only when that process
// had started by the time the record was last written (2 s of slack): this
// test's own process, named by a record last written before it started, is
// a pid handed on since, and so is a parent named that way. The owner test
// and the commune's liveness test ask alike; a text pid keeps the
// liveness test's benefit of the doubt.
TEST_F(PerchesTest, APidThatStartedAfterItsRecordWasWrittenNamesAnotherProcess) {
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    const std::string dead = std::to_string(gone_pid());
    struct Case {
        const char* label;
        std::string info;
        bool owner_runs;
        bool alive;
    };
    // The second case separates the two questions: the parent pid was handed on, so no owner runs,
    // yet the text pid alone still makes the perch count as alive.
    const std::vector<Case> cases = {
        {"own pid", record_text("p", own_pid_text()), false, false},
        {"own pid as the parent of a text pid",
         record_text("p", R"("BUSY")", ",\"parent_pid\":" + own_pid_text()), false, true},
        {"own pid as the parent of a dead pid",
         record_text("p", dead, ",\"parent_pid\":" + own_pid_text()), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(perch_dir("p"));
        make_perch("p", c.info, true);
        auto info = InfoJson::from_json(c.info).value();
        // With no write time there is nothing to compare the process start with, so a running pid
        // or parent is accepted as the owner.
        const auto written = [] { return std::optional<std::int64_t>(); };
        EXPECT_TRUE(perch_owner_runs(info, written));  // when it cannot be told
        // Only the file's modification time changes, not its content. A year back puts the write
        // well before this process started, beyond the 2 s of slack.
        fs::last_write_time(info_file("p"), long_ago);
        EXPECT_EQ(perch_owner_runs(info, [] { return record_written_at(info_file("p")); }),
                  c.owner_runs);
        EXPECT_EQ(perch_liveness("p"), c.alive);
        // Now the write follows the start of this process, so the same pids are believed and all
        // three cases turn true.
        fs::last_write_time(info_file("p"), fs::file_time_type::clock::now());
        EXPECT_TRUE(perch_owner_runs(info, [] { return record_written_at(info_file("p")); }));
        EXPECT_TRUE(perch_liveness("p"));
    }
}

// The Self's working directory comes from its record; a fall-back to the
// caller's directory says why, once per Self and reason.
TEST_F(PerchesTest, SelfProjectDirWarnsWhenItFallsBack) {
    const fs::path here = fs::current_path();
    const fs::path project = home() / "project";
    fs::create_directories(project);
    struct Case {
        // Each case has its own id, since a warning already given for a Self and reason would not
        // be printed again.
        const char* id;
        std::optional<std::string> info;
        fs::path expected;
        std::string warning;  // empty: none
    };
    const std::vector<Case> cases = {
        {"usable", record_text("usable", "1", R"(,"cwd":")" + project.string() + "\""), project,
         ""},
        {"nocwd", record_text("nocwd", "1"), here, "its perch record names no working directory"},
        {"gonecwd", record_text("gonecwd", "1", R"(,"cwd":"/no/such/dir")"), here,
         "its recorded working directory /no/such/dir is not a directory"},
        {"norecord", std::nullopt, here, "its perch record cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        make_perch(c.id, c.info, false);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(self_project_dir(c.id), c.expected);
        // The repeated call must return the same directory but print nothing: the captured text is
        // compared whole with a single warning line.
        EXPECT_EQ(self_project_dir(c.id), c.expected);
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (c.warning.empty()) {
            EXPECT_EQ(err, "");
            continue;
        }
        EXPECT_EQ(err, "WARNING: Self " + std::string(c.id) + ": " + c.warning + "; using " +
                           here.string() + " for its drop files and stamps\n");
    }
}

TEST_F(PerchesTest, PerchLiveness) {
    const std::string dead = std::to_string(gone_pid());
    struct Case {
        const char* label;
        std::optional<std::string> info;
        bool ready;
        bool alive;
    };
    // Without the ready file even a live pid is not alive. With it, a missing or unreadable record
    // or a text pid counts as alive, and a numeric pid is checked, with the parent as a second
    // chance. 4294967295 is 2^32 - 1; squeezed into a signed 32-bit pid it would become -1, which
    // kill() takes to mean every process it may signal, so it has to be refused by range.
    const std::vector<Case> cases = {
        {"no ready", record_text("p", own_pid_text()), false, false},
        {"invalid json", "{not valid json", true, true},
        {"no record", std::nullopt, true, true},
        {"text pid", record_text("p", R"("BUSY")"), true, true},
        {"live pid", record_text("p", own_pid_text()), true, true},
        {"pid beyond any process", record_text("p", "4294967295"), true, false},
        {"dead pid, live parent", record_text("p", dead, R"(,"parent_pid":)" + own_pid_text()),
         true, true},
        {"dead pid, dead parent", record_text("p", dead, R"(,"parent_pid":)" + dead), true, false},
        {"dead pid, no parent", record_text("p", dead), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Without this, files of the previous case would leak in: "no record" would find the
        // invalid JSON written just before it.
        fs::remove_all(perch_dir("p"));
        make_perch("p", c.info, c.ready);
        EXPECT_EQ(perch_liveness("p"), c.alive);
    }
}

// Only the presence of the record file counts here, so text that does not parse still exists.
TEST_F(PerchesTest, PerchInfoExists) {
    EXPECT_FALSE(perch_info_exists("p"));
    make_perch("p", "{not valid json", false);
    EXPECT_TRUE(perch_info_exists("p"));
}

TEST_F(PerchesTest, EnumerateListsOnlyReadableRecords) {
    // alpha has no ready file and beta has a text pid, yet both are listed: enumeration asks for a
    // readable record, not a live perch.
    make_perch("alpha", record_text("alpha", "1"), false);
    make_perch("beta", record_text("beta", R"("BUSY")"), true);
    make_perch("bad", "{not valid json", false);
    make_perch("empty", std::nullopt, false);
    // Plain files directly in the rookery are skipped, even one holding a valid record.
    write_file(home() / "rookery" / ".registry", "");
    write_file(home() / "rookery" / "stray.json", record_text("stray", "1"));

    auto perches = enumerate_perches();
    std::vector<std::string> ids;
    for (const auto& [id, info] : perches) {
        ids.push_back(id);
        EXPECT_EQ(info.rook_id, id);
    }
    // Sorting keeps the test independent of the order in which the perches come back.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "beta"}));
}

TEST_F(PerchesTest, EnumerateCreatesAMissingRookery) {
    EXPECT_TRUE(enumerate_perches().empty());
    EXPECT_TRUE(fs::is_directory(home() / "rookery"));
}

TEST_F(PerchesTest, SoftStopRemovesOnlyTheUpMarkers) {
    const fs::path dir = perch_dir("p");
    // No directory is made first, so write_file has to create the perch and its inbox. Of these
    // files ready, poison, .idle-ready, .has-messages, inbox/a.msg and inbox/x.y.msg must go.
    // inbox/.msg stays because a leading dot starts a name, not an extension, and inbox/A.MSG
    // stays because case matters.
    for (const char* f :
         {"ready", "poison", ".idle-ready", ".has-messages", "info.json", "spool.db",
          ".last-commune-epoch", "wrapper-state.json", ".more-done", "inbox/a.msg", "inbox/x.y.msg",
          "inbox/b.txt", "inbox/.msg", "inbox/A.MSG"}) {
        write_file(dir / f, "x");
    }
    fs::create_directories(dir / "inbox" / "sub.msg");

    soft_stop_perch(dir);

    std::vector<std::string> left;
    // The walk also yields directories, which is why inbox and inbox/sub.msg appear in the
    // expected list.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        left.push_back(fs::relative(e.path(), dir).string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left,
              (std::vector<std::string>{".last-commune-epoch", ".more-done", "inbox", "inbox/.msg",
                                        "inbox/A.MSG", "inbox/b.txt", "inbox/sub.msg", "info.json",
                                        "spool.db", "wrapper-state.json"}));
}

TEST_F(PerchesTest, SoftStopOfAnEmptyOrMissingPerchDoesNothing) {
    fs::create_directories(perch_dir("p"));
    soft_stop_perch(perch_dir("p"));
    soft_stop_perch(perch_dir("missing"));
    EXPECT_TRUE(fs::is_directory(perch_dir("p")));
    EXPECT_FALSE(fs::exists(perch_dir("missing")));
}

TEST_F(PerchesTest, SoftStopRemovesFilesNotDirectories) {
    // Only files are removed: an (empty) directory bearing a marker's name
    // stays where it is.
    fs::create_directories(perch_dir("p") / "poison");
    // Empty directories are the telling case, since std::filesystem::remove would delete them like
    // files.
    fs::create_directories(perch_dir("p") / ".has-messages");
    soft_stop_perch(perch_dir("p"));
    EXPECT_TRUE(fs::is_directory(perch_dir("p") / "poison"));
    EXPECT_TRUE(fs::is_directory(perch_dir("p") / ".has-messages"));
}

TEST(WorkerPerch, LastDashWFollowedByDigits) {
    for (const char* id : {"foo-w1", "bar-w42", "agent-w0", "a-w2-w3"}) {
        EXPECT_TRUE(is_worker_perch(id)) << id;
    }
    // These fail for different reasons: "-w1" has nothing before the dash, "foo-w" has no digits,
    // "foo-w1x" has text after them, and in "foo-w1-wx" the last "-w" decides although an earlier
    // one would fit.
    for (const char* id : {"alpha", "my-widget", "foo-psyche", "w1", "-w1", "foo-w", "foo-W1",
                           "foo-w1x", "foo-w1-wx"}) {
        EXPECT_FALSE(is_worker_perch(id)) << id;
    }
}

TEST(SyntheticSessionId, NanosecondsDashPid) {
    const std::string id = synthetic_session_id();
    // Nanoseconds since 1970 have 19 digits from 2001 until 2286. regex_match has to cover the
    // whole text, so nothing may follow the pid.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9]{19}-" + own_pid_text()))) << id;
}

TEST(ListMode, FlagsAndVisibility) {
    EXPECT_EQ(list_mode_from_flags(false, false), ListMode::Online);
    EXPECT_EQ(list_mode_from_flags(true, false), ListMode::All);
    EXPECT_EQ(list_mode_from_flags(false, true), ListMode::Offline);
    // All ignores the second argument, while Online and Offline give opposite answers for it.
    EXPECT_TRUE(shows(ListMode::All, true));
    EXPECT_TRUE(shows(ListMode::All, false));
    EXPECT_TRUE(shows(ListMode::Online, true));
    EXPECT_FALSE(shows(ListMode::Online, false));
    EXPECT_FALSE(shows(ListMode::Offline, true));
    EXPECT_TRUE(shows(ListMode::Offline, false));
}

}  // namespace
}  // namespace rook::test
