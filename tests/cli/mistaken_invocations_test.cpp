// Mistaken command lines, as a newcomer types them, run as the built
// program in a home tree of their own: each is named at once (its exit
// status and words), and a refused or empty-handed one writes nothing in
// the home tree beyond the top-level directories that any use creates: no
// perch folder, no status file, no seed branch or worktree of an agent.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/home/paths.h"
#include "support/msg_support.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

// What one entry of the home tree holds: its kind and, for a file, its
// bytes, for a link its target.
using MistakenTreeEntries = std::map<std::string, std::string>;

MistakenTreeEntries mistaken_tree_entries(const fs::path& home) {
    MistakenTreeEntries out;
    std::error_code ec;
    if (!fs::exists(home, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        const fs::path& p = it->path();
        const std::string rel = fs::relative(p, home).string();
        const auto status = fs::symlink_status(p, ec);
        if (fs::is_symlink(status)) {
            out[rel] = "link:" + fs::read_symlink(p, ec).string();
        } else if (fs::is_directory(status)) {
            out[rel] = "dir";
        } else if (fs::is_regular_file(status)) {
            out[rel] = "file:" + read_file(p);
        } else {
            out[rel] = "other";
        }
    }
    return out;
}

// The directories any command may create on its way (the home tree's
// top-level directories), as long as they stay empty.
const std::set<std::string> kMistakenTopLevelDirs = {"rookery", "psyches", "psyches/tracked",
                                                     "status",  "bin",     "pulses"};

// What changed between two readings of the home tree, beyond new empty
// top-level directories: one line per entry added, changed or removed.
std::vector<std::string> mistaken_writes_between(const MistakenTreeEntries& before,
                                                 const MistakenTreeEntries& after) {
    std::vector<std::string> changes;
    for (const auto& [path, what] : after) {
        auto old = before.find(path);
        if (old == before.end()) {
            if (what == "dir" && kMistakenTopLevelDirs.contains(path)) continue;
            changes.push_back("added " + path);
        } else if (old->second != what) {
            changes.push_back("changed " + path);
        }
    }
    for (const auto& [path, what] : before) {
        if (!after.contains(path)) changes.push_back("removed " + path);
    }
    return changes;
}

enum class MistakenStream { Out, Err };

// What the home tree holds before the command runs.
enum class MistakenBefore {
    Fresh,             // nothing at all
    PollLeftAFolder,   // `rook poll nosuch` ran and ended: a perch folder, no record
    AListenerPerch,    // `rook setup bob`: an ordinary perch
    ALinkToBin,        // a symbolic link `usr-bin` to /usr/bin in the working directory
};

struct MistakenLine {
    MistakenBefore before;
    std::vector<std::string> args;
    std::string stdin_text;
    int exit_code;
    MistakenStream where;
    std::vector<std::string> words;  // each found in that stream
};

class MistakenInvocations : public TempHomeTest {
  protected:
    // Makes `tyx_home` (the home tree in TYX_HOME) hold what `before` says.
    void prepare(MistakenBefore before, const fs::path& tyx_home) {
        switch (before) {
            case MistakenBefore::Fresh:
                return;
            case MistakenBefore::PollLeftAFolder: {
                BackgroundProcess poll = BackgroundProcess::rook({"poll", "nosuch"});
                const fs::path perch = tyx_home / "rookery" / "nosuch";
                const fs::path note = perch / ".listener";
                ASSERT_TRUE(wait_until([&] { return fs::exists(note); }));
                EXPECT_EQ(poll.stop(), 0) << poll.stderr_text();
                ASSERT_TRUE(fs::is_directory(perch));
                ASSERT_FALSE(fs::exists(perch / "info.json"));
                return;
            }
            case MistakenBefore::AListenerPerch:
                ASSERT_EQ(run_rook({"setup", "bob"}).exit_code, 0);
                return;
            case MistakenBefore::ALinkToBin:
                if (!fs::is_symlink(home() / "usr-bin")) {
                    fs::create_directory_symlink("/usr/bin", home() / "usr-bin");
                }
                return;
        }
    }
};

TEST_F(MistakenInvocations, AreNamedAtOnceAndWriteNothing) {
    using enum MistakenBefore;
    using enum MistakenStream;
    const std::string no_agent = "signoff: no agent 'nosuch': it has no perch and no Psyche perch";
    const MistakenLine lines[] = {
        // An agent that never was: nothing to amend, and none made to amend.
        {Fresh, {"live", "amend-signoff", "nosuch"}, "note\n", 1, Err,
         {"NO-CONTEXT:nosuch (nothing to amend"}},
        {Fresh, {"live", "amend-signoff", "nosuch", "a", "note"}, "", 1, Err,
         {"NO-CONTEXT:nosuch"}},
        {Fresh, {"live", "amend-signoff", "nosuch"}, "  \n", 1, Err,
         {"empty amendment body"}},
        {Fresh, {"live", "psyche-download", "nosuch"}, "", 1, Err,
         {"NO-CONTEXT:nosuch (no stored context)"}},
        {Fresh, {"live", "fork", "nosuch", "new1"}, "", 1, Err,
         {"NO_CONTEXT:nosuch"}},
        // A signoff of a name only a poll ever used is refused as in a fresh
        // home: the folder the poll left is no agent.
        {Fresh, {"live", "signoff", "nosuch"}, "", 1, Err, {no_agent}},
        {PollLeftAFolder, {"live", "signoff", "nosuch"}, "", 1, Err, {no_agent}},
        {PollLeftAFolder, {"live", "signoff", "nosuch", "yes", "-m", "bye"}, "", 1, Err,
         {no_agent}},
        {PollLeftAFolder, {"signoff", "nosuch"}, "", 1, Err, {no_agent}},
        {PollLeftAFolder, {"live", "clear-psyche", "nosuch"}, "", 1, Err,
         {"clear-psyche: no agent 'nosuch'"}},
        {Fresh, {"live", "commune", "nosuch"}, "hello", 1, Err,
         {"NO_PERCH:nosuch-psyche"}},
        {Fresh, {"live", "stop", "nosuch"}, "", 1, Err, {"no live agent 'nosuch'"}},
        {Fresh, {"stop", "nosuch"}, "", 1, Err, {"stop: no perch 'nosuch'"}},
        {Fresh, {"reboot", "nosuch"}, "", 1, Err, {"reboot: no perch 'nosuch'"}},
        {Fresh, {"list-working", "nosuch"}, "", 1, Err, {"no perch 'nosuch'"}},
        {Fresh, {"cleanup-session", "no-such-session"}, "", 0, Err,
         {"no perch belongs to session 'no-such-session'"}},
        // Ids and bodies refused before anything is looked up.
        {Fresh, {"send", "../x", "alice"}, "hi", 1, Err, {"send: TARGET"}},
        {Fresh, {"send", "bob", "alice"}, "", 1, Err, {"no message"}},
        {AListenerPerch, {"ring", "bob", "bob"}, "hi", 1, Err,
         {"a perch cannot ring itself"}},
        {Fresh, {"ring", "bob", "alice"}, "", 1, Err, {"no message"}},
        {Fresh, {"live", "suppress-drift", "a b", "p"}, "", 1, Err, {"INVALID_ID:a b"}},
        {Fresh, {"new-alarm", "nosuch", "soon", "x"}, "", 1, Err,
         {"unrecognized time spec 'soon'"}},
        {Fresh, {"new-alarm", "nosuch", "+5m"}, "", 1, Err,
         {"NEW-ALARM-INVALID: no message body"}},
        // The uninstall's process step given what is no folder of the
        // plugin: refused before any process is looked for (given these, it
        // would end every process of this user running a program there).
        {Fresh, {"plugin-end-processes", "/"}, "", 2, Err,
         {"/ holds none of this program's plugin files", "nothing was ended"}},
        {Fresh, {"plugin-end-processes", "--purge", "/usr/bin"}, "", 2, Err,
         {"/usr/bin holds none of this program's plugin files", "nothing was ended"}},
        {ALinkToBin, {"plugin-end-processes", "usr-bin/"}, "", 2, Err,
         {"usr-bin/ is a symbolic link", "nothing was ended"}},
        {Fresh, {"plugin-end-processes", "/usr/bin/sleep"}, "", 2, Err,
         {"/usr/bin/sleep is not a directory", "nothing was ended"}},
        // Lines the parser refuses, and help asked for in every way.
        {Fresh, {"list", "--all", "--offline"}, "", 2, Err, {"cannot be used with"}},
        {Fresh, {"pol", "bob"}, "", 2, Err,
         {"unrecognized subcommand 'pol'", "'poll'"}},
        {Fresh, {"help", "--help"}, "", 0, Out, {"Usage: rook", "Commands:"}},
        {Fresh, {"help", "-h"}, "", 0, Out, {"Usage: rook"}},
        {Fresh, {"help", "help"}, "", 0, Out, {"Usage: rook"}},
        {Fresh, {"help", "live", "--help"}, "", 0, Out, {"Usage: rook live"}},
        {Fresh, {"live", "help", "--help"}, "", 0, Out, {"Usage: rook live"}},
        {Fresh, {"help", "nosuch"}, "", 2, Err, {"unrecognized subcommand 'nosuch'"}},
    };
    for (const MistakenLine& line : lines) {
        const std::string shown = testing::PrintToString(line.args);
        SCOPED_TRACE(shown);
        // Each line in a home tree of its own.
        const fs::path home_of_line = home() / ("home-" + std::to_string(&line - lines));
        ScopedEnv tyx_home("TYX_HOME", home_of_line.string());
        prepare(line.before, home_of_line);
        const MistakenTreeEntries before = mistaken_tree_entries(home_of_line);
        RunOptions opts;
        opts.stdin_text = line.stdin_text;
        opts.cwd = home();
        const ProcResult r = run_rook(line.args, opts);
        EXPECT_EQ(r.exit_code, line.exit_code) << r.out << r.err;
        const std::string& text = line.where == MistakenStream::Out ? r.out : r.err;
        for (const std::string& word : line.words) {
            EXPECT_NE(text.find(word), std::string::npos) << word << "\nin: " << text;
        }
        const MistakenTreeEntries after = mistaken_tree_entries(home_of_line);
        EXPECT_EQ(mistaken_writes_between(before, after), std::vector<std::string>{}) << r.err;
    }
}

// `list` in a rookery this user cannot read says so and fails, instead of
// listing nothing: a rookery that is no directory, and one whose
// permissions deny reading (for root, whom permission bits do not stop,
// the command runs as the user nobody).
TEST_F(MistakenInvocations, ListingARookeryThatCannotBeReadFails) {
    const fs::path plain = home() / "plain";
    fs::create_directories(plain);
    write_file(plain / "rookery", "not a directory");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list", "--all"}, {"list"}, {"list-working"},
          {"live", "list", "--all"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        RunOptions opts;
        opts.env["TYX_HOME"] = plain.string();
        const ProcResult r = run_rook(args, opts);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        const std::string command = args[0] == "live" ? "live list" : args[0];
        EXPECT_EQ(r.err, command + ": cannot read the rookery " + (plain / "rookery").string() +
                             ": Not a directory\n");
    }

    // Denied by permissions: a home the user may enter, whose rookery it
    // may not read.
    const fs::path denied = home() / "denied";
    fs::create_directories(denied / "rookery" / "bob");
    ASSERT_EQ(::chmod(home().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(denied.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((denied / "rookery").c_str(), 0300), 0);
    RunOptions opts;
    opts.env["TYX_HOME"] = denied.string();
    // The command line that runs `rook` with `args` as a user whom the
    // permissions bind.
    auto as_bound_user = [&](std::vector<std::string> args) {
        if (::geteuid() != 0) return run_rook(args, opts);
        args.insert(args.begin(), {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                   rook_binary().string()});
        return run_program("/usr/bin/setpriv", args, opts);
    };
    if (::geteuid() == 0 && as_bound_user({"--version"}).exit_code != 0) {
        GTEST_SKIP() << "the built program cannot be run as the user nobody here";
    }
    const ProcResult r = as_bound_user({"list", "--all"});
    ASSERT_EQ(::chmod((denied / "rookery").c_str(), 0700), 0);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "list: cannot read the rookery " + (denied / "rookery").string() +
                         ": Permission denied\n");
}

}  // namespace
}  // namespace rook::test
