// `cleanup-session` run as the built program over a temporary home tree with
// real `rook poll` listeners, unrelated processes whose pids are planted in
// records, and records written by the program and by hand.

#include "maintenance/cleanup.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/home/paths.h"
#include "common/transport/registry.h"
#include "support/msg_support.h"
#include "support/test_env.h"

namespace rook {
namespace {

namespace fs = std::filesystem;
using test::BackgroundProcess;

// Standard error is a pipe here, never a terminal: the lines carry no
// colour codes.
std::string cleaned(const std::string& id) {
    return "\u2716 CLEANED:" + id + " (session cleanup)";
}

std::string nothing_cleaned(const std::string& why) {
    return "cleanup-session: " + why + ": cleared the session cache; no perch was cleaned\n";
}

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto lf = text.find('\n', start);
        EXPECT_NE(lf, std::string::npos) << "unterminated: " << text;
        if (lf == std::string::npos) lf = text.size();
        lines.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

class CleanupTest : public test::TempHomeTest {
  protected:
    fs::path perch(const std::string& id) const { return home() / "rookery" / id; }

    // A perch written by hand: record, ready file and a spool file.
    fs::path hand_perch(const std::string& id, const std::string& session,
                        const std::string& state, const std::string& pid_json) {
        const fs::path dir = perch(id);
        fs::create_directories(dir);
        test::write_file(dir / "info.json",
                         R"({"rook_id":")" + id +
                             R"(","started":"2026-01-01 10:00:00 PST","mode":"listen","pid":)" +
                             pid_json + R"(,"session_id":")" + session + R"(","state":")" + state +
                             R"("})");
        test::write_file(dir / "ready", "");
        test::write_file(dir / "spool.db", "waiting");
        return dir;
    }

    BackgroundProcess listener(const std::string& id, const std::string& session) {
        auto p = BackgroundProcess::rook({"poll", id, "--setup", "--session-id", session});
        EXPECT_TRUE(test::wait_until([&] { return registry_address(id, rookery_dir()).has_value(); }))
            << p.stderr_text();
        return p;
    }

    static BackgroundProcess unrelated_child() {
        return BackgroundProcess("/bin/sleep", {"300"}, {});
    }

    static bool up(const fs::path& dir) { return fs::exists(dir / "ready"); }
};

TEST_F(CleanupTest, CleansTheSessionsPerchesOnly) {
    auto l1 = listener("l1", "S");
    auto other_listener = listener("o1", "T");
    auto planted = unrelated_child();
    hand_perch("v1", "S", "live", std::to_string(planted.pid()));
    // Another perch's listener, planted in this session's record: a program
    // of the same name, but serving another perch.
    hand_perch("v2", "S", "capsule", std::to_string(other_listener.pid()));
    const fs::path w1 = hand_perch("w1", "S", "working", std::to_string(planted.pid()));
    hand_perch("p1", "S", "psyche", std::to_string(planted.pid()));
    hand_perch("w2", "T", "working", "1");
    hand_perch("x1", "T", "listener", "\"BUSY\"");
    test::write_file(home() / "rookery" / ".session-cache", "S\tl1\n");
    // The working perch holds a link to a directory outside the rookery.
    test::TempDir outside;
    test::write_file(outside.path() / "keep.txt", "keep");
    fs::create_directory_symlink(outside.path(), w1 / "linked");

    auto r = test::run_rook({"cleanup-session", "S"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(sorted_lines(r.err),
              sorted_lines(cleaned("l1") + "\n" + cleaned("v1") + "\n" + cleaned("v2") + "\n" +
                           cleaned("w1") + "\n"));

    // The listener ended; its record and spool stay.
    EXPECT_TRUE(l1.wait_exit().has_value());
    EXPECT_FALSE(up(perch("l1")));
    EXPECT_TRUE(fs::exists(perch("l1") / "info.json"));
    EXPECT_TRUE(fs::exists(perch("l1") / "spool.db"));
    // Soft-stopped, processes that are not theirs untouched.
    EXPECT_FALSE(up(perch("v1")));
    EXPECT_FALSE(up(perch("v2")));
    EXPECT_EQ(test::read_file(perch("v1") / "spool.db"), "waiting");
    EXPECT_TRUE(planted.running());
    EXPECT_TRUE(other_listener.running());
    // The working perch is gone, not what its link pointed at.
    EXPECT_FALSE(fs::exists(w1));
    EXPECT_EQ(test::read_file(outside.path() / "keep.txt"), "keep");
    // The psyche perch and the other session are untouched.
    EXPECT_TRUE(up(perch("p1")));
    EXPECT_TRUE(up(perch("o1")));
    EXPECT_TRUE(up(perch("w2")));
    EXPECT_TRUE(up(perch("x1")));
    EXPECT_FALSE(fs::exists(home() / "rookery" / ".session-cache"));
}

TEST_F(CleanupTest, SessionFromTheEnvironment) {
    auto l1 = listener("l1", "S");
    test::RunOptions opts;
    opts.env["ROOK_SESSION_ID"] = "S";
    auto r = test::run_rook({"cleanup-session"}, opts);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, cleaned("l1") + "\n");
    EXPECT_TRUE(l1.wait_exit().has_value());
    EXPECT_FALSE(up(perch("l1")));
}

TEST_F(CleanupTest, WithoutASessionOnlyTheCacheGoes) {
    hand_perch("e1", "", "listener", "\"BUSY\"");
    hand_perch("e2", "", "working", "\"BUSY\"");
    struct Run {
        std::vector<std::string> args;
        std::optional<std::string> env;
        std::string why;
    };
    const std::vector<Run> runs = {
        {{"cleanup-session"}, std::nullopt, "no SESSION_ID given and ROOK_SESSION_ID is unset"},
        {{"cleanup-session"}, "", "no SESSION_ID given and ROOK_SESSION_ID is empty"},
        {{"cleanup-session", ""}, std::nullopt, "the SESSION_ID given is empty"},
        {{"cleanup-session", ""}, "S", "the SESSION_ID given is empty"},
    };
    for (const auto& [args, env, why] : runs) {
        test::write_file(home() / "rookery" / ".session-cache", "x\n");
        test::RunOptions opts;
        opts.env["ROOK_SESSION_ID"] = env;
        auto r = test::run_rook(args, opts);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, nothing_cleaned(why));
        EXPECT_FALSE(fs::exists(home() / "rookery" / ".session-cache"));
        EXPECT_TRUE(up(perch("e1")));
        EXPECT_TRUE(up(perch("e2")));
    }
}

TEST_F(CleanupTest, RecordsThatDoNotParseAreSoftStoppedAndKept) {
    hand_perch("bad", "S", "no-such-state", "7");
    const fs::path busy = hand_perch("busy", "S", "touch", "\"BUSY\"");
    auto r = test::run_rook({"cleanup-session", "S"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(sorted_lines(r.err), sorted_lines(cleaned("bad") + "\n" + cleaned("busy") + "\n"));
    EXPECT_FALSE(up(perch("bad")));
    EXPECT_EQ(test::read_file(perch("bad") / "spool.db"), "waiting");
    EXPECT_TRUE(fs::exists(perch("bad") / "info.json"));
    EXPECT_FALSE(up(busy));
}

TEST_F(CleanupTest, MatchesTheRecordsSessionExactly) {
    // Blanks around the colon: not the writer's form, no match.
    fs::create_directories(perch("spaced"));
    test::write_file(perch("spaced") / "info.json",
                     R"({"rook_id":"spaced","started":"x","mode":"listen","pid":"BUSY","session_id" : "S","state":"listener"})");
    test::write_file(perch("spaced") / "ready", "");
    // The session text inside another field only.
    hand_perch("elsewhere", "S2", "listener", "\"BUSY\"");
    test::write_file(perch("elsewhere") / "info.json",
                     R"({"rook_id":"elsewhere","started":"x","mode":"listen","pid":"BUSY","session_id":"S2","state":"listener","extra":{"session_id":"S"}})");
    // An id the writer has to escape is matched in its escaped form.
    hand_perch("quoted", "a\\\"b", "listener", "\"BUSY\"");
    // A link in the rookery to a matching perch is not a perch.
    test::TempDir outside;
    hand_perch("target", "S", "listener", "\"BUSY\"");
    fs::rename(perch("target"), outside.path() / "target");
    fs::create_directory_symlink(outside.path() / "target", perch("link"));

    auto r = test::run_rook({"cleanup-session", "S"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, nothing_cleaned("no perch belongs to session 'S'"));
    EXPECT_TRUE(up(perch("spaced")));
    EXPECT_TRUE(up(perch("elsewhere")));
    EXPECT_TRUE(up(outside.path() / "target"));

    r = test::run_rook({"cleanup-session", "a\"b"});
    EXPECT_EQ(r.err, cleaned("quoted") + "\n");
    EXPECT_FALSE(up(perch("quoted")));
}

TEST_F(CleanupTest, EmptyRookeryIsCreatedAndNothingCleanedIsSaid) {
    auto r = test::run_rook({"cleanup-session", "S"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, nothing_cleaned("no perch belongs to session 'S'"));
    EXPECT_TRUE(fs::is_directory(home() / "rookery"));
}

}  // namespace
}  // namespace rook
