/*
 * Checks the path from a file_drop event string to an action on the file it names: parsing the
 * kind and path, then logging and dispatching a parsed event, then reading the file, running its
 * text and deleting or keeping it. The parsing and dispatching tests work on strings alone. The
 * consumer tests share a fixture that builds a project under a temporary home and hands the
 * consumer callbacks that record runs and log lines. A test sets the exit code and the words-kept
 * flag before it calls the consumer, then judges the returned outcome, the records and whether the
 * file is still there.
 */
#include "live/wrapper/drops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/home/paths.h"
#include "common/spool/spool.h"
#include "support/test_env.h"

namespace rook::wrapper {
namespace {

namespace fs = std::filesystem;

// The path goes into the attribute as given, so a caller that wants a special character in it has
// to pass the entity, as the `&amp;` cases below do.
std::string drop_event(const std::string& kind, const std::string& path,
                       const std::string& from = "alice") {
    return "<EVENT type=\"file_drop\" kind=\"" + kind + "\" path=\"" + path + "\" from=\"" + from +
           "\"></EVENT>";
}

TEST(FileDropEvent, ParsesKindAndPath) {
    struct Case {
        std::string msg;
        std::string kind;
        std::string path;
    };
    // The third case shows that a lower-case tag, an absent `from` and a trailing newline are
    // accepted. Entities are decoded once: `&amp;lt;x` becomes `&lt;x` and must not go on to
    // become `<x`, which would name a different file.
    const Case cases[] = {
        {drop_event("commune", "/home/me/proj/.claude/alice-commune.md"), "commune",
         "/home/me/proj/.claude/alice-commune.md"},
        {drop_event("signoff", "/home/me/proj/.claude/alice-signoff.md"), "signoff",
         "/home/me/proj/.claude/alice-signoff.md"},
        {"<event type=\"file_drop\" kind=\"commune\" path=\"/p/.claude/a-commune.md\"></event>\n",
         "commune", "/p/.claude/a-commune.md"},
        {drop_event("commune", "/p/R&amp;D/.claude/a-commune.md"), "commune",
         "/p/R&D/.claude/a-commune.md"},
        {drop_event("commune", "/p/&amp;lt;x/.claude/a-commune.md"), "commune",
         "/p/&lt;x/.claude/a-commune.md"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_file_drop_event(c.msg);
        // An assertion that stops the test, because the lines after it dereference the optional.
        ASSERT_TRUE(parsed) << c.msg;
        EXPECT_EQ(parsed->first, c.kind);
        EXPECT_EQ(parsed->second, c.path);
    }
}

TEST(FileDropEvent, RefusesMalformedEvents) {
    // The `rogue` and `Commune` entries have file names that match their kinds, so it is the kind
    // that is refused, and kinds are case-sensitive. The entries after the empty path lack the
    // closing tag, lack the kind, or are another type of event.
    const std::string cases[] = {
        drop_event("rogue", "/home/me/.claude/alice-rogue.md"),
        drop_event("commune", "/home/me/.claude/wrong-name.md"),
        drop_event("commune", "/tmp/alice-commune.md"),
        drop_event("commune", "/etc/passwd"),
        drop_event("commune", "C:\\work\\.claude\\alice-commune.md"),
        drop_event("Commune", "/p/.claude/alice-Commune.md"),
        drop_event("commune", ""),
        "<EVENT type=\"file_drop\" kind=\"commune\" path=\"/p/.claude/a-commune.md\">",
        "<EVENT type=\"file_drop\" path=\"/p/.claude/a-commune.md\"></EVENT>",
        "<EVENT type=\"msg\" from=\"x\">hello</EVENT>",
    };
    for (const std::string& msg : cases) EXPECT_FALSE(parse_file_drop_event(msg)) << msg;
}

TEST(FileDropEvent, AttributeValues) {
    // The value comes back decoded. An empty value and one without its closing quote both give no
    // value, just like an absent key, so a caller cannot tell these apart. The key's case has to
    // match.
    EXPECT_EQ(extract_attr_value("<x a=\"1\" b=\"&quot;2&quot;\">", "b"), "\"2\"");
    EXPECT_FALSE(extract_attr_value("<x a=\"\">", "a"));
    EXPECT_FALSE(extract_attr_value("<x a=\"open", "a"));
    EXPECT_FALSE(extract_attr_value("<x A=\"1\">", "a"));
    // The name is not anchored: an earlier attribute ending in the key wins.
    EXPECT_EQ(extract_attr_value("<x subkind=\"s\" kind=\"k\">", "kind"), "s");
}

// Keeps drops and log lines in order of arrival and answers every drop with `answer`, so a test
// can see whether the dispatcher's outcome is what the arm returns.
struct RecordingDropDispatcher : FileDropDispatcher {
    std::vector<std::pair<std::string, std::string>> drops;
    std::vector<std::string> lines;
    FileDropOutcome answer = FileDropOutcome::Continue;
    FileDropOutcome dispatch_drop(const std::string& kind, const std::string& path) override {
        drops.emplace_back(kind, path);
        return answer;
    }
    void log_line(const std::string& msg) override { lines.push_back(msg); }
};

TEST(FileDropArm, DispatchesParsedEvents) {
    RecordingDropDispatcher d;
    // Differs from the default Continue, so the outcome checked below can only match if it was
    // passed through.
    d.answer = FileDropOutcome::BreakLoop;
    EXPECT_EQ(handle_file_drop_arm(d, drop_event("signoff", "/p/.claude/alice-signoff.md")),
              FileDropOutcome::BreakLoop);
    // Comparing the whole vector fixes the order of the two lines and also shows that nothing else
    // was logged.
    EXPECT_EQ(d.lines, (std::vector<std::string>{
                           "[FILE-DROP] received file_drop control message",
                           "[FILE-DROP] dispatching: kind=signoff path=/p/.claude/alice-signoff.md"}));
}

TEST(FileDropArm, MalformedIsAnOrdinaryMessageAndNotADrop) {
    RecordingDropDispatcher d;
    // Recognised as a file_drop by its type but refused for its path, so the receipt is logged
    // before the failure. The failure line gives the length of the whole message, not of the path.
    const std::string msg = drop_event("commune", "/etc/passwd");
    EXPECT_EQ(handle_file_drop_arm(d, msg), FileDropOutcome::Miss);
    EXPECT_TRUE(d.drops.empty());
    EXPECT_EQ(d.lines, (std::vector<std::string>{
                           "[FILE-DROP] received file_drop control message",
                           "[FILE-DROP] payload parse failed (body_len=" +
                               std::to_string(msg.size()) + "); falling through to MSG dispatch"}));
    // A different event type gives the same Miss but logs nothing. A fresh dispatcher is needed
    // because `d` already holds lines.
    RecordingDropDispatcher quiet;
    EXPECT_EQ(handle_file_drop_arm(quiet, "<EVENT type=\"msg\" from=\"a\">hi</EVENT>"),
              FileDropOutcome::Miss);
    EXPECT_TRUE(quiet.lines.empty());
}

// A Self project with its .claude directory, and a consumer whose runs are
// recorded and answer with a chosen exit code.
class DropFiles : public test::TempHomeTest {
protected:
    // The callbacks capture `this` and read `exit_code_` and `words_kept_` when they are called,
    // so a test can change either one between two calls on the same consumer.
    DropFiles() {
        fs::create_directories(claude_dir());
        consumer_.self_id = "alice";
        consumer_.project_dir = project();
        consumer_.log = [this](const std::string& l) { lines_.push_back(l); };
        consumer_.commune_run = [this](const std::string& env) {
            communes_.push_back(env);
            return exit_code_;
        };
        consumer_.final_run = [this](const std::string& env,
                                     const std::function<void()>& words_kept) {
            finals_.push_back(env);
            // Called before the exit code is returned, so the consumer learns that the words are
            // held elsewhere even when the run then fails.
            if (words_kept_) words_kept();
            return exit_code_;
        };
    }
    fs::path project() const { return home() / "proj"; }
    fs::path claude_dir() const { return project() / ".claude"; }
    // The `alice` here has to equal the consumer's `self_id`. For `commune` the result is
    // `proj/.claude/alice-commune.md` under the temporary home.
    std::string drop(const std::string& kind) const {
        return (claude_dir() / ("alice-" + kind + ".md")).string();
    }
    // Searches all lines since the start of the test or the last clear, so an earlier call can
    // also supply the match.
    bool logged(const std::string& needle) const {
        for (const auto& l : lines_)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
    DropConsumer consumer_;
    std::vector<std::string> lines_, communes_, finals_;
    int exit_code_ = 0;
    bool words_kept_ = false;  // the final run kept the words before it ran
};

TEST_F(DropFiles, CommuneRunsEscapedAndIsDeletedOnSuccess) {
    test::write_file(drop("commune"), "line <one>\nline two");
    EXPECT_EQ(process_file_drop(consumer_, "commune", drop("commune")), FileDropOutcome::Continue);
    ASSERT_EQ(communes_.size(), 1u);
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test that stops before the changing timestamp.
    EXPECT_EQ(communes_[0].rfind("<EVENT type=\"commune\" timestamp=\"", 0), 0u);
    // The text is escaped before its newline becomes `<br>`; the other way round the break itself
    // would turn into `&lt;br&gt;`.
    EXPECT_NE(communes_[0].find(">line &lt;one&gt;<br>line two</EVENT>"), std::string::npos);
    EXPECT_FALSE(fs::exists(drop("commune")));
    EXPECT_TRUE(logged("[FILE-DROP] consumed kind=commune path=" + drop("commune") + " (deleted)"));
}

// A commune drop left in `.claude` at a wrapper's start is announced to the
// Psyche again, once: not while an undelivered event in the spool names
// it, nor while the line of messages kept holds it; a signoff drop never.
TEST_F(DropFiles, LeftCommuneIsAnnouncedAgainOnlyWhenNothingNamesIt) {
    test::write_file(drop("commune"), "c");
    test::write_file(drop("signoff"), "s");
    auto log = [this](const std::string& l) { lines_.push_back(l); };
    // The commune drop is in the list of kept messages and the signoff drop is not eligible, so
    // nothing is announced although both files exist.
    EXPECT_EQ(announce_left_commune_drops("alice", project(), log, {drop("commune")}), 0);
    EXPECT_TRUE(lines_.empty());
    EXPECT_EQ(announce_left_commune_drops("alice", project(), log), 1);
    EXPECT_TRUE(logged("[FILE-DROP] announcing again a commune drop left by an earlier wrapper: "
                       "path=" + drop("commune")));
    // The event spooled by the call before is still undelivered and names the same path, which is
    // enough to hold back a second one.
    EXPECT_EQ(announce_left_commune_drops("alice", project(), log), 0);
    auto rows = peek_all("alice-psyche", rookery_dir());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows.value().size(), 1u);
    // Reading the row with the ordinary parser shows that the repeated announcement is an event
    // the dispatching arm would accept.
    const auto event = parse_file_drop_event(rows.value()[0].body);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->first, "commune");
    EXPECT_EQ(event->second, drop("commune"));
}

TEST_F(DropFiles, FailedRunsKeepTheFile) {
    exit_code_ = 1;
    test::write_file(drop("commune"), "c");
    test::write_file(drop("signoff"), "s");
    EXPECT_EQ(process_file_drop(consumer_, "commune", drop("commune")), FileDropOutcome::Continue);
    EXPECT_TRUE(fs::exists(drop("commune")));
    EXPECT_TRUE(logged("[FILE-DROP] retained kind=commune path=" + drop("commune") +
                       " exit=1 (will retry on next consume)"));
    // A failed final session whose words could not be kept elsewhere keeps
    // the final commune in the drop, and still ends the loop.
    EXPECT_EQ(process_file_drop(consumer_, "signoff", drop("signoff")), FileDropOutcome::BreakLoop);
    ASSERT_EQ(finals_.size(), 1u);
    EXPECT_NE(finals_[0].find("Signoff initiated by Self<br><br>FINAL COMMUNE:<br>s</EVENT>"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(drop("signoff")));
    // The same drop is consumed again, this time with success, and is deleted. A retained file
    // therefore stays usable for a later attempt.
    exit_code_ = 0;
    EXPECT_EQ(process_file_drop(consumer_, "signoff", drop("signoff")), FileDropOutcome::BreakLoop);
    EXPECT_FALSE(fs::exists(drop("signoff")));
}

TEST_F(DropFiles, SignoffDropGoesOnceItsWordsAreKept) {
    exit_code_ = 1;
    // The run still exits with 1, as in the test above, but now it reports the words as kept. That
    // report, not the exit code, is what lets the drop go.
    words_kept_ = true;
    test::write_file(drop("signoff"), "s");
    EXPECT_EQ(process_file_drop(consumer_, "signoff", drop("signoff")), FileDropOutcome::BreakLoop);
    ASSERT_EQ(finals_.size(), 1u);
    EXPECT_FALSE(fs::exists(drop("signoff")));
    EXPECT_TRUE(logged("[FILE-DROP] consumed kind=signoff path=" + drop("signoff") + " (deleted)"));
    EXPECT_FALSE(logged("retained"));
}

TEST_F(DropFiles, MissingFileIsDroppedWithoutARun) {
    EXPECT_EQ(process_file_drop(consumer_, "commune", drop("commune")), FileDropOutcome::Continue);
    EXPECT_TRUE(logged("[FILE-DROP] dropped kind=commune path=" + drop("commune") + " (file gone)"));
    EXPECT_FALSE(logged("retaining"));
    EXPECT_TRUE(communes_.empty());
    // A signoff whose file is gone answers Continue, not BreakLoop, so an event without its file
    // does not end the loop.
    EXPECT_EQ(process_file_drop(consumer_, "signoff", drop("signoff")), FileDropOutcome::Continue);
    EXPECT_TRUE(finals_.empty());
}

TEST_F(DropFiles, PathsOutsideTheSelfsDropFilesAreRefusedUntouched) {
    fs::create_directories(home() / "other" / ".claude");
    fs::create_directories(claude_dir() / "sub" / ".claude");
    struct Case {
        const char* what;
        fs::path file;  // written with "x" before the call
        std::string path;
    };
    // The last case leads to the Self's own drop file and is refused only for the `.` in its
    // spelling, so the path is judged as written and not after it is resolved.
    const Case cases[] = {
        {"another project's .claude", home() / "other" / ".claude" / "alice-commune.md",
         (home() / "other" / ".claude" / "alice-commune.md").string()},
        {"another Self's file", claude_dir() / "bob-commune.md",
         (claude_dir() / "bob-commune.md").string()},
        {"a nested .claude", claude_dir() / "sub" / ".claude" / "alice-commune.md",
         (claude_dir() / "sub" / ".claude" / "alice-commune.md").string()},
        {"dot-dot parts", home() / "other" / ".claude" / "alice-commune.md",
         (claude_dir() / ".." / ".." / "other" / ".claude" / "alice-commune.md").string()},
        {"dot parts", claude_dir() / "alice-commune.md",
         (project() / "." / ".claude" / "alice-commune.md").string()},
    };
    for (const Case& c : cases) {
        // Without this the refusal logged for the first case would satisfy the check in all later
        // ones.
        lines_.clear();
        test::write_file(c.file, "x");
        EXPECT_EQ(process_file_drop(consumer_, "commune", c.path), FileDropOutcome::Continue)
            << c.what;
        EXPECT_TRUE(fs::exists(c.file)) << c.what;
        EXPECT_TRUE(logged("[FILE-DROP] refused")) << c.what;
        fs::remove(c.file);
    }
    EXPECT_TRUE(communes_.empty());
}

TEST_F(DropFiles, SymlinksAndSpecialFilesAreRefusedUntouched) {
    test::write_file(home() / "secret.txt", "secret");
    // The link has the right name and place; following it would carry the text of `secret.txt`
    // into the commune event.
    fs::create_symlink(home() / "secret.txt", drop("commune"));
    EXPECT_EQ(process_file_drop(consumer_, "commune", drop("commune")), FileDropOutcome::Continue);
    EXPECT_TRUE(fs::is_symlink(drop("commune")));
    EXPECT_EQ(test::read_file(home() / "secret.txt"), "secret");
    EXPECT_TRUE(logged("[FILE-DROP] refused"));
    // Opening a FIFO for reading normally blocks until a writer appears, so this would hang if the
    // consumer opened it like a plain file.
    ASSERT_EQ(::mkfifo(drop("signoff").c_str(), 0600), 0);
    EXPECT_EQ(process_file_drop(consumer_, "signoff", drop("signoff")), FileDropOutcome::Continue);
    EXPECT_TRUE(fs::exists(drop("signoff")));
    EXPECT_TRUE(communes_.empty());
    EXPECT_TRUE(finals_.empty());
}

TEST_F(DropFiles, InvalidUtf8IsRetainedWithoutARun) {
    // The byte 0xff cannot occur in UTF-8. The space after it ends the hex escape, which would
    // otherwise take in the `b` of `byte`.
    test::write_file(drop("commune"), "bad \xff byte");
    EXPECT_EQ(process_file_drop(consumer_, "commune", drop("commune")), FileDropOutcome::Continue);
    EXPECT_TRUE(fs::exists(drop("commune")));
    EXPECT_TRUE(logged("[FILE-DROP] read failed kind=commune"));
    EXPECT_TRUE(logged("; retaining"));
    EXPECT_TRUE(communes_.empty());
}

}  // namespace
}  // namespace rook::wrapper
