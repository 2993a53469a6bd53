// Folding pending commune and signoff drop files into the stored context,
// against a real tracked store in a temporary home tree.

#include "live/context/pending.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/records/time.h"
#include "common/tracked/fixture.h"

namespace rook {
namespace {

namespace fs = std::filesystem;

// The tests put drop files under a project's .claude directory, call append_pending_sections with
// a payload string, then check the payload, the agent's live_context.md and the drop files
// together. A fold that succeeds returns true, adds the same sections to payload and context file,
// and removes the drop files. One that takes nothing returns false and leaves all of them as they
// were. Section titles show when a note was written, so drop gives its files this fixed
// modification time and header builds the matching title.
constexpr std::int64_t kPendingWritten = 1779289200;  // 2026-05-20T15:00:00Z

class PendingTest : public test::TrackedTest {
  protected:
    PendingTest() { fs::create_directories(claude()); }

    fs::path project() const { return project_.path(); }
    fs::path claude() const { return project() / ".claude"; }
    fs::path context(const std::string& id = "ag") const {
        return agent_dir(id) / "live_context.md";
    }

    void drop(const std::string& kind, const std::string& text, const std::string& id = "ag") {
        const fs::path p = claude() / (id + "-" + kind + ".md");
        test::write_file(p, text);
        // The time has to be set after the write, which would otherwise move it to now and break
        // the match with header. from_sys is needed because the file clock's epoch need not be the
        // Unix one.
        fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(
                                   std::chrono::seconds(kPendingWritten))));
    }
    // symlink_status looks at the name itself, so a link left in place counts as dropped whatever
    // it points to.
    bool dropped(const std::string& kind, const std::string& id = "ag") const {
        return fs::exists(fs::symlink_status(claude() / (id + "-" + kind + ".md")));
    }
    static std::string header(const std::string& title) {
        return "## " + title + " (written " + format_local_rfc3339(kPendingWritten) + ")\n";
    }

    test::TempDir project_;
};

TEST_F(PendingTest, LayoutOfThePayloadAndTheContextFile) {
    const std::string commune = "\n" + header("Pending Commune");
    const std::string signoff = "\n" + header("Pending Signoff");
    struct Case {
        const char* name;
        std::string out;
        std::string commune_note;  // empty: no drop file
        std::string signoff_note;
        std::string want_out;
    };
    // A payload or note without a final line feed gets one, and each section starts with a blank
    // line of its own. So "existing payload" is followed by two line feeds before the title, and
    // "a\n" by one more.
    const Case cases[] = {
        {"empty out", "", "x\n", "", commune + "x\n"},
        {"note without final line feed", "", "hello world", "", commune + "hello world\n"},
        {"out without final line feed", "existing payload", "hello world\n", "",
         "existing payload\n" + commune + "hello world\n"},
        {"out with one line feed", "a\n", "n\n", "", "a\n" + commune + "n\n"},
        {"out after the memformat block", "</memformat>\n\n", "n\n", "",
         "</memformat>\n\n" + commune + "n\n"},
        {"signoff only", "", "", "signoff only\n", signoff + "signoff only\n"},
        {"both, commune first", "p\n", "c\n", "s", "p\n" + commune + "c\n" + signoff + "s\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fold appends, so sections left by the case before would show up in this one's
        // comparison.
        fs::remove(context());
        if (!c.commune_note.empty()) drop("commune", c.commune_note);
        if (!c.signoff_note.empty()) drop("signoff", c.signoff_note);
        std::string out = c.out;
        EXPECT_TRUE(append_pending_sections(out, project(), "ag"));
        EXPECT_EQ(out, c.want_out);
        // The file gets the sections alone, without the line feed that
        // joins them to an unterminated payload.
        const std::size_t joined = !c.out.empty() && c.out.back() != '\n' ? 1 : 0;
        // "existing payload" has 16 characters and joined is 1, so the file must equal want_out
        // from offset 17; for "a\n" the offset is 2.
        EXPECT_EQ(test::read_file(context()), c.want_out.substr(c.out.size() + joined));
        EXPECT_FALSE(dropped("commune"));
        EXPECT_FALSE(dropped("signoff"));
    }
}

TEST_F(PendingTest, EmptyNoteAndExistingContext) {
    ASSERT_TRUE(fs::is_directory(claude()));
    fs::create_directories(agent_dir("ag"));
    test::write_file(context(), "# baseline\nprior state\n");
    drop("commune", "");
    std::string out;
    EXPECT_TRUE(append_pending_sections(out, project(), "ag"));
    // An empty drop file still counts as a note: its title is written, and the empty text gets the
    // line feed that any unterminated note gets.
    EXPECT_EQ(out, "\n" + header("Pending Commune") + "\n");
    EXPECT_EQ(test::read_file(context()),
              "# baseline\nprior state\n\n" + header("Pending Commune") + "\n");
}

TEST_F(PendingTest, NothingPendingChangesNothing) {
    std::string out = "existing payload\n";
    EXPECT_FALSE(append_pending_sections(out, project(), "ag"));
    EXPECT_EQ(out, "existing payload\n");
    EXPECT_FALSE(fs::exists(context()));
}

TEST_F(PendingTest, OnlyRegularUtf8FilesAreTaken) {
    test::write_file(claude() / "ag-commune.md", "bad \xff byte\n");
    // The link's target is a regular file with valid text, so only the link itself can be the
    // reason for refusing it.
    test::write_file(project() / "elsewhere.md", "secret\n");
    fs::create_symlink(project() / "elsewhere.md", claude() / "ag-signoff.md");
    std::string out;
    EXPECT_FALSE(append_pending_sections(out, project(), "ag"));
    EXPECT_EQ(out, "");
    EXPECT_TRUE(dropped("commune"));
    EXPECT_TRUE(dropped("signoff"));
    EXPECT_TRUE(fs::exists(project() / "elsewhere.md"));
    EXPECT_FALSE(fs::exists(context()));

    fs::remove(claude() / "ag-commune.md");
    // Opening a FIFO to read normally waits for a writer, and none comes here, so a fold that did
    // so would hang. The name had to be freed first, since mkfifo fails on an existing one.
    ASSERT_EQ(::mkfifo((claude() / "ag-commune.md").c_str(), 0600), 0);
    EXPECT_FALSE(append_pending_sections(out, project(), "ag"));  // must not block
    EXPECT_TRUE(dropped("commune"));
}

TEST_F(PendingTest, InvalidIdTouchesNothing) {
    // "<cwd>/.claude/../../x-commune.md" names a file above the project.
    test::TempDir nested;
    const fs::path cwd = nested.path() / "a";
    // The directory must exist, or the path through its ".." parts would not resolve and the note
    // would be out of reach even without an id check.
    fs::create_directories(cwd / ".claude");
    test::write_file(nested.path() / "x-commune.md", "not yours\n");
    std::string out;
    EXPECT_FALSE(append_pending_sections(out, cwd, "../../x"));
    EXPECT_TRUE(fs::exists(nested.path() / "x-commune.md"));
    EXPECT_FALSE(fs::exists(tracked() / "x"));
    EXPECT_FALSE(fs::exists(tracked() / "agents"));
}

TEST_F(PendingTest, UnwritableContextKeepsTheDropFileAndSaysSo) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes read-only files";
    fs::create_directories(agent_dir("ag"));
    test::write_file(context(), "kept\n");
    drop("commune", "note\n");
    drop("signoff", "bye\n");
    // The context file has to exist before this, because the mode blocks appending to a file, not
    // creating one.
    fs::permissions(context(), fs::perms::owner_read);
    std::string out = "payload\n";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(append_pending_sections(out, project(), "ag"));
    const std::string err = testing::internal::GetCapturedStderr();
    // A section that could not be stored is not shown in the payload either, so the retry does not
    // repeat it.
    EXPECT_EQ(out, "payload\n");
    EXPECT_TRUE(dropped("commune"));
    EXPECT_TRUE(dropped("signoff"));
    EXPECT_EQ(test::read_file(context()), "kept\n");
    const std::string line =
        "\x1b[31m\xE2\x9A\xA0 psyche-download: failed to append pending "
        "commune for ag to " +
        context().string() + ": Permission denied (drop file retained for retry)\x1b[0m\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    // The failed commune does not end the call: the signoff is still tried and gets its own
    // message.
    EXPECT_NE(err.find("pending signoff for ag"), std::string::npos) << err;
}

}  // namespace
}  // namespace rook
