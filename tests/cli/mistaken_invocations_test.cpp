// Mistaken command lines, as a newcomer types them, run as the built
// program in a home tree of their own: each is named at once (its exit
// status and words), and a refused or empty-handed one writes nothing in
// the home tree beyond the top-level directories that any use creates: no
// perch folder, no status file, no seed branch or worktree of an agent.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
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
    // TYX_HOME as typed, in place of the line's own home tree.
    std::optional<std::string> tyx_home_typed = std::nullopt;
};

// The names in a directory.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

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
        {Fresh,
         {"live", "amend-signoff", "nosuch"},
         "note\n",
         1,
         Err,
         {"NO-CONTEXT:nosuch (nothing to amend"}},
        {Fresh,
         {"live", "amend-signoff", "nosuch", "a", "note"},
         "",
         1,
         Err,
         {"NO-CONTEXT:nosuch"}},
        {Fresh, {"live", "amend-signoff", "nosuch"}, "  \n", 1, Err, {"empty amendment body"}},
        {Fresh,
         {"live", "psyche-download", "nosuch"},
         "",
         1,
         Err,
         {"NO-CONTEXT:nosuch (no stored context)"}},
        {Fresh, {"live", "fork", "nosuch", "new1"}, "", 1, Err, {"NO_CONTEXT:nosuch"}},
        // A signoff of a name only a poll ever used is refused as in a fresh
        // home: the folder the poll left is no agent.
        {Fresh, {"live", "signoff", "nosuch"}, "", 1, Err, {no_agent}},
        {PollLeftAFolder, {"live", "signoff", "nosuch"}, "", 1, Err, {no_agent}},
        {PollLeftAFolder,
         {"live", "signoff", "nosuch", "yes", "-m", "bye"},
         "",
         1,
         Err,
         {no_agent}},
        {PollLeftAFolder, {"signoff", "nosuch"}, "", 1, Err, {no_agent}},
        {PollLeftAFolder,
         {"live", "clear-psyche", "nosuch"},
         "",
         1,
         Err,
         {"clear-psyche: no agent 'nosuch'"}},
        {Fresh, {"live", "commune", "nosuch"}, "hello", 1, Err, {"NO_PERCH:nosuch-psyche"}},
        {Fresh, {"live", "stop", "nosuch"}, "", 1, Err, {"no live agent 'nosuch'"}},
        {Fresh, {"stop", "nosuch"}, "", 1, Err, {"stop: no perch 'nosuch'"}},
        {Fresh, {"reboot", "nosuch"}, "", 1, Err, {"reboot: no perch 'nosuch'"}},
        {Fresh, {"list-working", "nosuch"}, "", 1, Err, {"no perch 'nosuch'"}},
        {Fresh,
         {"cleanup-session", "no-such-session"},
         "",
         0,
         Err,
         {"no perch belongs to session 'no-such-session'"}},
        // Ids and bodies refused before anything is looked up.
        {Fresh, {"send", "../x", "alice"}, "hi", 1, Err, {"send: TARGET"}},
        {Fresh, {"send", "bob", "alice"}, "", 1, Err, {"no message"}},
        {AListenerPerch, {"ring", "bob", "bob"}, "hi", 1, Err, {"a perch cannot ring itself"}},
        {Fresh, {"ring", "bob", "alice"}, "", 1, Err, {"no message"}},
        {Fresh, {"live", "suppress-drift", "a b", "p"}, "", 1, Err, {"INVALID_ID:a b"}},
        {Fresh,
         {"new-alarm", "nosuch", "soon", "x"},
         "",
         1,
         Err,
         {"unrecognized time spec 'soon'"}},
        {Fresh, {"new-alarm", "nosuch", "+5m"}, "", 1, Err, {"NEW-ALARM-INVALID: no message body"}},
        // The uninstall's process step given what is no folder of the
        // plugin: refused before any process is looked for (given these, it
        // would end every process of this user running a program there).
        {Fresh,
         {"plugin-end-processes", "/"},
         "",
         2,
         Err,
         {"/ holds none of this program's plugin files", "nothing was ended"}},
        {Fresh,
         {"plugin-end-processes", "--purge", "/usr/bin"},
         "",
         2,
         Err,
         {"/usr/bin holds none of this program's plugin files", "nothing was ended"}},
        {ALinkToBin,
         {"plugin-end-processes", "usr-bin/"},
         "",
         2,
         Err,
         {"usr-bin/ is a symbolic link", "nothing was ended"}},
        {Fresh,
         {"plugin-end-processes", "/usr/bin/sleep"},
         "",
         2,
         Err,
         {"/usr/bin/sleep is not a directory", "nothing was ended"}},
        // ... and given no folder at all: its usage.
        {Fresh,
         {"plugin-end-processes"},
         "",
         2,
         Err,
         {"the following required argument was not provided: plugin_dir",
          "Usage: rook plugin-end-processes [OPTIONS] PLUGIN_DIR..."}},
        {Fresh,
         {"plugin-end-processes", "--purge"},
         "",
         2,
         Err,
         {"Usage: rook plugin-end-processes [OPTIONS] PLUGIN_DIR..."}},
        // Lines the parser refuses, and help asked for in every way.
        {Fresh, {"list", "--all", "--offline"}, "", 2, Err, {"cannot be used with"}},
        {Fresh, {"pol", "bob"}, "", 2, Err, {"unrecognized subcommand 'pol'", "'poll'"}},
        {Fresh, {"help", "--help"}, "", 0, Out, {"Usage: rook", "Commands:"}},
        {Fresh, {"help", "-h"}, "", 0, Out, {"Usage: rook"}},
        {Fresh, {"help", "help"}, "", 0, Out, {"Usage: rook"}},
        {Fresh, {"help", "live", "--help"}, "", 0, Out, {"Usage: rook live"}},
        {Fresh, {"live", "help", "--help"}, "", 0, Out, {"Usage: rook live"}},
        {Fresh, {"help", "nosuch"}, "", 2, Err, {"unrecognized subcommand 'nosuch'"}},
        // A home tree given as a relative path (a quoted ~ is not expanded)
        // is refused before anything is made under the working directory.
        {Fresh,
         {"setup", "bob"},
         "",
         1,
         Err,
         {"TYX_HOME is not an absolute path: '~' would name a directory under the working "
          "directory; a quoted ~ is not expanded (write \"$HOME\")\n"},
         "~"},
        {Fresh,
         {"list"},
         "",
         1,
         Err,
         {"TYX_HOME is not an absolute path: 'tyx-home' would name a directory under the "
          "working directory\n"},
         "tyx-home"},
    };
    for (const MistakenLine& line : lines) {
        const std::string shown = testing::PrintToString(line.args);
        SCOPED_TRACE(shown);
        // Each line in a home tree of its own.
        const fs::path home_of_line = home() / ("home-" + std::to_string(&line - lines));
        ScopedEnv tyx_home("TYX_HOME", home_of_line.string());
        prepare(line.before, home_of_line);
        const MistakenTreeEntries before = mistaken_tree_entries(home_of_line);
        const std::set<std::string> beside = names_in(home());
        RunOptions opts;
        opts.stdin_text = line.stdin_text;
        opts.cwd = home();
        if (line.tyx_home_typed) opts.env["TYX_HOME"] = *line.tyx_home_typed;
        const ProcResult r = run_rook(line.args, opts);
        // Nothing made in the working directory either.
        std::set<std::string> beside_after = names_in(home());
        beside_after.insert(home_of_line.filename().string());
        std::set<std::string> beside_before = beside;
        beside_before.insert(home_of_line.filename().string());
        EXPECT_EQ(beside_after, beside_before);
        EXPECT_EQ(r.exit_code, line.exit_code) << r.out << r.err;
        const std::string& text = line.where == MistakenStream::Out ? r.out : r.err;
        for (const std::string& word : line.words) {
            EXPECT_NE(text.find(word), std::string::npos) << word << "\nin: " << text;
        }
        const MistakenTreeEntries after = mistaken_tree_entries(home_of_line);
        EXPECT_EQ(mistaken_writes_between(before, after), std::vector<std::string>{}) << r.err;
    }
}

// A home tree this user may not read or change is named with the path
// that stops it, and nothing changes: `list`, `list-working` and `live
// list` in a rookery it cannot read (one that is no directory, one whose
// permissions deny listing it or entering the home tree above it) say
// "cannot read the rookery" and fail, instead of listing nothing; `stop`
// of a perch it cannot take down says why and stops nothing (for root, whom
// permission bits do not stop, the commands run as the user nobody).
TEST_F(MistakenInvocations, AHomeTreeThisUserCannotReadOrChangeIsNamed) {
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

    // Denied by permissions, for a user whom they bind: a home tree of
    // another user (made as the program makes it, with a perch bob up),
    // opened to that user as far as each case says.
    const fs::path theirs = home() / "theirs";
    const fs::path rookery = theirs / "rookery";
    const fs::path bob = rookery / "bob";
    RunOptions opts;
    opts.env["TYX_HOME"] = theirs.string();
    ASSERT_EQ(run_rook({"setup", "bob"}, opts).exit_code, 0);
    ASSERT_EQ(::chmod(home().c_str(), 0755), 0);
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
    struct Denied {
        const char* what;
        mode_t home_mode, rookery_mode, perch_mode;
        std::vector<std::string> args;
        std::string err;
    };
    const std::string unread = "cannot read the rookery " + rookery.string() + ": Permission denied\n";
    const std::string unwritable = "stop: cannot take 'bob' down: its perch directory " +
                                   bob.string() +
                                   " cannot be written (Permission denied); nothing was stopped\n";
    const Denied cases[] = {
        {"a rookery it may enter, not list", 0755, 0711, 0700, {"list", "--all"}, "list: " + unread},
        {"a home it may not enter", 0700, 0755, 0755, {"list"}, "list: " + unread},
        {"a home it may not enter", 0700, 0755, 0755, {"list-working"}, "list-working: " + unread},
        {"a home it may not enter", 0700, 0755, 0755, {"live", "list", "--all"},
         "live list: " + unread},
        {"a home it may not enter", 0700, 0755, 0755, {"list-working", "bob"},
         "list-working: " + unread},
        {"a home it may not enter", 0700, 0755, 0755, {"stop", "bob"},
         "Cannot reach rookery directory " + rookery.string() +
             ": Permission denied (from TYX_HOME)\n"},
        {"a rookery it may not enter", 0755, 0700, 0755, {"stop", "bob"},
         "stop: cannot read the perch directory " + bob.string() +
             ": Permission denied; nothing was stopped\n"},
        {"a perch it may read, not write", 0755, 0755, 0755, {"stop", "bob"}, unwritable},
        {"a perch it may read, not write", 0755, 0755, 0755, {"stop", "--all"}, unwritable},
    };
    for (const Denied& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + testing::PrintToString(c.args));
        const MistakenTreeEntries before = mistaken_tree_entries(theirs);
        ASSERT_EQ(::chmod(theirs.c_str(), c.home_mode), 0);
        ASSERT_EQ(::chmod(rookery.c_str(), c.rookery_mode), 0);
        ASSERT_EQ(::chmod(bob.c_str(), c.perch_mode), 0);
        const ProcResult r = as_bound_user(c.args);
        ASSERT_EQ(::chmod(theirs.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(rookery.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(bob.c_str(), 0700), 0);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        // Nothing changed: bob is up as before.
        EXPECT_EQ(mistaken_writes_between(before, mistaken_tree_entries(theirs)),
                  std::vector<std::string>{});
        EXPECT_EQ(run_rook({"list"}, opts).out, "ONLINE:bob\n");
    }
}

}  // namespace
}  // namespace rook::test
