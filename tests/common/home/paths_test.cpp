/*
 * Checks where the program keeps its data: which environment variable chooses the home, which
 * directories a lookup creates, and how names are built from ids and project paths. Variables are
 * overridden for a scope, on top of a set that is first cleared, so a case sees just what it sets.
 * Top-level lookups create their directory or end the process with a message, and the paths below
 * them are only composed. The last tests cover ids, branch names and the encoding of project
 * paths.
 */
#include "common/home/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/proc_file.h"
#include "platform/user_dirs.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

// Every variable the home and projects lookups read, cleared for the test
// and set again as a case asks.
struct CleanLookupEnv {
    // nullopt unsets a variable, which is not the same as setting it to the empty string: an empty
    // USERPROFILE still counts as given.
    ScopedEnv tyx{"TYX_HOME", std::nullopt};
    ScopedEnv local{"LOCALAPPDATA", std::nullopt};
    ScopedEnv profile{"USERPROFILE", std::nullopt};
    ScopedEnv xdg{"XDG_DATA_HOME", std::nullopt};
    ScopedEnv home{"HOME", std::nullopt};
    ScopedEnv config{"CLAUDE_CONFIG_DIR", std::nullopt};
};

struct HomeCase {
    const char* label;
    // nullopt leaves the variable unset and an empty string sets it to nothing; any other value is
    // a name that the test places below its temporary directory.
    std::optional<std::string> tyx, local, profile, xdg, home;
    std::string expected;  // relative to the temp dir
};

TEST(PsycheIds, NameTheSelfAndBack) {
    EXPECT_EQ(psyche_id_for("alice"), "alice-psyche");
    // Only one suffix is taken off, so a-psyche-psyche names a-psyche and not a.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"alice-psyche", "alice"},
        {"a-psyche-psyche", "a-psyche"},
        {"-psyche", std::nullopt},  // no Self id before the suffix
        {"psyche", std::nullopt},
        {"alice", std::nullopt},
        {"alice-psychex", std::nullopt},
    };
    for (const auto& [id, self] : cases) EXPECT_EQ(self_id_of_psyche(id), self) << id;
}

TEST(HomeResolution, FollowsTheFallbackChain) {
    // TYX_HOME is used as it stands, while the other variables name a base that gets tyx or a
    // longer tail appended. An empty value of TYX_HOME, LOCALAPPDATA or XDG_DATA_HOME passes the
    // choice on, just as an unset one does.
    const std::vector<HomeCase> cases = {
        {"tyx home wins", "h", "l", "u", "x", "hm", "h"},
        {"empty tyx home falls to local app data", "", "l", "u", "x", "hm", "l/tyx"},
        {"unset tyx home falls to local app data", std::nullopt, "l", "u", "x", "hm", "l/tyx"},
        {"empty local app data falls to profile", "", "", "u", "x", "hm", "u/AppData/Local/tyx"},
        {"profile before xdg", std::nullopt, std::nullopt, "u", "x", "hm", "u/AppData/Local/tyx"},
        {"no windows variables: xdg", std::nullopt, std::nullopt, std::nullopt, "x", "hm", "x/tyx"},
        {"empty xdg falls to home", std::nullopt, "", std::nullopt, "", "hm",
         "hm/.local/share/tyx"},
        {"only home", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "hm",
         "hm/.local/share/tyx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        // Unset and empty values pass through unchanged, since joining an empty one to the
        // temporary directory would turn it into a usable path. For example h becomes the
        // directory h below it.
        auto under = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
            if (!v || v->empty()) return v;
            return (tmp.path() / *v).string();
        };
        // Must come before the overrides below, which it would otherwise clear.
        CleanLookupEnv clean;
        ScopedEnv tyx("TYX_HOME", under(c.tyx));
        ScopedEnv local("LOCALAPPDATA", under(c.local));
        ScopedEnv profile("USERPROFILE", under(c.profile));
        ScopedEnv xdg("XDG_DATA_HOME", under(c.xdg));
        ScopedEnv home("HOME", under(c.home));

        const fs::path expected = tmp.path() / c.expected;
        // The directory must be absent first, so that finding it afterwards proves the lookup made
        // it.
        ASSERT_FALSE(fs::exists(expected));
        EXPECT_EQ(tyx_home(), expected);
        EXPECT_TRUE(fs::is_directory(expected));
        struct stat st {};
        ASSERT_EQ(::stat(expected.c_str(), &st), 0);
        // Only the owner has access to a home that the lookup creates.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

TEST(HomeResolution, EmptyProfileIsUsedUnchanged) {
    CleanLookupEnv clean;
    // An empty USERPROFILE is not skipped in favour of HOME: the result is the relative path
    // AppData/Local.
    ScopedEnv profile("USERPROFILE", "");
    ScopedEnv home("HOME", "/somewhere");
    EXPECT_EQ(platform::local_app_data_dir(), fs::path("AppData/Local"));
    EXPECT_EQ(platform::user_profile_dir(), fs::path(""));
}

TEST(HomeResolution, EnvironmentIsReadOnEveryCall) {
    TempDir a, b;
    ScopedEnv first("TYX_HOME", a.path().string());
    EXPECT_EQ(rookery_dir(), a.path() / "rookery");
    // The second override acts within the same process, so a home remembered from the first call
    // would show up here.
    ScopedEnv second("TYX_HOME", b.path().string());
    EXPECT_EQ(rookery_dir(), b.path() / "rookery");
    EXPECT_TRUE(fs::is_directory(b.path() / "rookery"));
}

// Another process's home is worked out from its environment's text, as
// text: the same path as the rule over path objects gives, whatever the
// environment holds.
TEST(HomeResolution, AnEnvironmentTextGivesThePathTheRuleGives) {
    using namespace std::string_literals;
    // Entries are NAME=value separated by NUL bytes, and the s suffix keeps those bytes in the
    // strings. The list covers trailing slashes, empty values, a repeated name, a relative path, a
    // missing final NUL, a byte that is not UTF-8, a longer name that starts like TYX_HOME and an
    // entry without an equals sign.
    const std::vector<std::string> environments = {
        "PATH=/bin\0TYX_HOME=/h\0HOME=/hm\0"s,
        "HOME=/hm/\0XDG_DATA_HOME=\0"s,
        "HOME=/hm\0XDG_DATA_HOME=/x/\0"s,
        "USERPROFILE=\0HOME=/hm\0"s,
        "USERPROFILE=/u\0LOCALAPPDATA=/l//\0"s,
        "TYX_HOME=\0TYX_HOME=/second\0LOCALAPPDATA=/l\0"s,
        "TYX_HOME=rel/home\0HOME=/hm"s,
        "TYX_HOME=/bad\xff\0HOME=/hm\0"s,
        "TYX_HOMEX=/not\0TYX_HOME\0HOME=/hm\0"s,
        "PATH=/bin\0"s,
        std::string(),
    };
    for (const auto& text : environments) {
        SCOPED_TRACE(text);
        // One side looks up each variable when the rule asks for it and builds a path; the other
        // collects the variables first and joins text. The test demands agreement only and does
        // not spell out the path.
        const auto by_rule = platform::home_tree_named_by(
            [&](std::string_view name) { return platform::environ_value(text, name); });
        const auto as_text = platform::home_tree_text(platform::home_variables_in(text));
        // Both must agree on whether there is a home at all before the text result is dereferenced
        // below.
        ASSERT_EQ(as_text.has_value(), by_rule.has_value());
        if (by_rule) {
            EXPECT_EQ(*as_text, by_rule->string());
        }
    }
}

TEST(ProjectsRoot, FollowsTheFallbackChain) {
    CleanLookupEnv clean;
    {
        ScopedEnv config("CLAUDE_CONFIG_DIR", "/cfg");
        ScopedEnv profile("USERPROFILE", "/prof");
        EXPECT_EQ(claude_projects_root(), fs::path("/cfg/projects"));
    }
    {
        // An empty CLAUDE_CONFIG_DIR counts as unset, and the profile is then preferred to HOME.
        ScopedEnv config("CLAUDE_CONFIG_DIR", "");
        ScopedEnv profile("USERPROFILE", "/prof");
        ScopedEnv home("HOME", "/hm");
        EXPECT_EQ(claude_projects_root(), fs::path("/prof/.claude/projects"));
    }
    {
        // The earlier overrides have ended with their blocks, so HOME is the only variable left.
        ScopedEnv home("HOME", "/hm");
        EXPECT_EQ(claude_projects_root(), fs::path("/hm/.claude/projects"));
        EXPECT_FALSE(fs::exists("/hm"));  // nothing is created
    }
}

// These lookups end the process with status 1 when they cannot give a directory. EXPECT_EXIT runs
// the call in a child process, which inherits the variables set here, and matches its standard
// error against a pattern.
class HomeStops : public ::testing::Test {
  protected:
    TempDir tmp_;
    CleanLookupEnv clean_;
};

TEST_F(HomeStops, NoBaseAtAll) {
    // USERPROFILE is left unset on purpose: set to an empty string it would still be taken as a
    // base.
    ScopedEnv tyx("TYX_HOME", "");
    ScopedEnv local("LOCALAPPDATA", "");
    ScopedEnv xdg("XDG_DATA_HOME", "");
    ScopedEnv home("HOME", "");
    EXPECT_EXIT(tyx_home(), ::testing::ExitedWithCode(1),
                "^TYX_HOME, LOCALAPPDATA, USERPROFILE, XDG_DATA_HOME or HOME must be set: .+\n$");
}

TEST_F(HomeStops, NoProjectsBase) {
    EXPECT_EXIT(claude_projects_root(), ::testing::ExitedWithCode(1),
                "^CLAUDE_CONFIG_DIR, USERPROFILE or HOME must be set: .+\n$");
}

// Every stop names the directory, the cause and the variable that chose
// the home.
TEST_F(HomeStops, HomeCannotBeCreated) {
    // A regular file used as a parent makes directory creation fail with the same cause in each
    // case below.
    const fs::path plain = tmp_.path() / "plain";
    write_file(plain, "x");
    struct Case {
        const char* variable;
        fs::path value;
        std::string message;
    };
    // Only TYX_HOME is named in the message itself, as it gives the home directly. The others show
    // the derived path: HOME, for instance, fails at .local/share/tyx below the plain file.
    const std::vector<Case> cases = {
        {"TYX_HOME", plain / "home", "Failed to create TYX_HOME directory " + (plain / "home").string()},
        {"LOCALAPPDATA", plain, "Failed to create tyx home directory " + (plain / "tyx").string()},
        {"XDG_DATA_HOME", plain, "Failed to create tyx home directory " + (plain / "tyx").string()},
        {"HOME", plain, "Failed to create tyx home directory " +
                            (plain / ".local" / "share" / "tyx").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        ScopedEnv var(c.variable, c.value.string());
        // The message goes into the pattern unescaped, so a dot in a path matches any character;
        // the literal parentheses have to be escaped.
        EXPECT_EXIT(tyx_home(), ::testing::ExitedWithCode(1),
                    "^" + c.message + ": Not a directory \\(from " + c.variable + "\\)\n$");
    }
}

// A dangling link where a top-level directory belongs: nothing "exists"
// there, and it cannot be created. A home that is a plain file: nothing
// below it can be created.
TEST_F(HomeStops, TopLevelDirectoryCannotBeCreated) {
    struct Case {
        const char* entry;
        // A function pointer delays the lookup until EXPECT_EXIT runs it in the child.
        fs::path (*fn)();
        const char* message;
    };
    const std::vector<Case> cases = {
        {"rookery", rookery_dir, "Failed to create rookery directory"},
        {"psyches/tracked", tracked_root, "Failed to create psyche directory"},
        {"status", status_dir, "Failed to create status directory"},
        {"bin", bin_dir, "Failed to create bin dir"},
        {"pulses", pulse_dir, "Failed to create pulse directory"},
    };
    const fs::path file_home = tmp_.path() / "file-home";
    write_file(file_home, "x");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        {
            ScopedEnv tyx("TYX_HOME", tmp_.path().string());
            // Only the first component is planted as a link: psyches for psyches/tracked. The
            // first components differ between the cases, so the links do not collide in the shared
            // directory.
            const fs::path first = tmp_.path() / fs::path(c.entry).begin()->string();
            fs::create_symlink(tmp_.path() / "nowhere" / c.entry, first);
            EXPECT_EXIT(c.fn(), ::testing::ExitedWithCode(1),
                        std::string("^") + c.message + " " + tmp_.path().string() + "/" + c.entry +
                            ": .+ \\(from TYX_HOME\\)\n$");
        }
        {
            // Here the home itself is the plain file, so the cause is known and can be matched
            // exactly.
            ScopedEnv tyx("TYX_HOME", file_home.string());
            EXPECT_EXIT(c.fn(), ::testing::ExitedWithCode(1),
                        std::string("^") + c.message + " " + file_home.string() + "/" + c.entry +
                            ": Not a directory \\(from TYX_HOME\\)\n$");
        }
    }
}

class PathsTest : public TempHomeTest {};

TEST_F(PathsTest, TopLevelDirectoriesExistOnReturn) {
    EXPECT_EQ(rookery_dir(), home() / "rookery");
    EXPECT_EQ(tracked_root(), home() / "psyches" / "tracked");
    EXPECT_EQ(status_dir(), home() / "status");
    EXPECT_EQ(bin_dir(), home() / "bin");
    EXPECT_EQ(pulse_dir(), home() / "pulses");
    // The calls above are what created these directories; the nested psyches/tracked also needed
    // its parent.
    for (const char* d : {"rookery", "psyches/tracked", "status", "bin", "pulses"}) {
        EXPECT_TRUE(fs::is_directory(home() / d)) << d;
    }
    struct stat st {};
    ASSERT_EQ(::stat((home() / "rookery").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Something already exists at the path, so the lookup neither creates nor stops and the caller
// gets a path that is not a directory. A dangling link differs because nothing exists behind it.
TEST_F(PathsTest, PlainFileInPlaceOfDirectoryIsReturnedAsIs) {
    write_file(home() / "rookery", "not a dir");
    EXPECT_EQ(rookery_dir(), home() / "rookery");
    EXPECT_TRUE(fs::is_regular_file(home() / "rookery"));
}

TEST_F(PathsTest, PurePathsCreateNothingBelowTheirTopLevel) {
    const fs::path rookery = home() / "rookery";
    const fs::path tracked = home() / "psyches" / "tracked";
    // These helpers create the top-level directory they start from and merely append names below
    // it. A caller who wants to write there must make the rest.
    EXPECT_EQ(perch_dir("alpha"), rookery / "alpha");
    EXPECT_EQ(info_file("alpha"), rookery / "alpha" / "info.json");
    EXPECT_EQ(ready_file("alpha"), rookery / "alpha" / "ready");
    EXPECT_EQ(last_commune_epoch_path("alpha"), rookery / "alpha" / ".last-commune-epoch");
    EXPECT_EQ(seed_path(), tracked / "seed");
    EXPECT_EQ(agent_worktree_path("alpha"), tracked / "agents" / "alpha");
    EXPECT_EQ(tracked_agent_info_path("alpha"), tracked / "agents" / "alpha" / "info.json");
    EXPECT_EQ(project_worktree_path("my_repo"), tracked / "projects" / "my_repo");
    EXPECT_EQ(echo_input_path(1713600000), tracked / "echo-input-1713600000.jsonl");
    // The sign of a negative epoch is kept, which gives two dashes in a row.
    EXPECT_EQ(echo_input_path(-5), tracked / "echo-input--5.jsonl");
    EXPECT_EQ(pulse_file("alpha"), home() / "pulses" / "alpha.json");

    EXPECT_TRUE(fs::is_directory(rookery));
    EXPECT_TRUE(fs::is_directory(tracked));
    EXPECT_FALSE(fs::exists(rookery / "alpha"));
    EXPECT_FALSE(fs::exists(tracked / "seed"));
    EXPECT_FALSE(fs::exists(tracked / "agents"));
    EXPECT_FALSE(fs::exists(tracked / "projects"));
}

TEST_F(PathsTest, IdsAreAppendedAsOneComponent) {
    // An absolute-looking id stays below the rookery instead of replacing it.
    const std::string joined = perch_dir("/etc").string();
    EXPECT_EQ(joined.rfind((home() / "rookery").string(), 0), 0u) << joined;
}

TEST(SafePathComponent, RefusesWhatCouldLeaveItsDirectory) {
    // Only one or two dots have a special meaning as a component, so three dots are an ordinary
    // name.
    for (const char* ok : {"alpha", "alpha-psyche", "a.b", "...", "my_repo"}) {
        EXPECT_TRUE(is_safe_path_component(ok)) << ok;
    }
    // Both kinds of slash and the colon are refused on every platform. The explicit length of 3
    // keeps the NUL in the last string, which would otherwise be the harmless name a.
    const std::vector<std::string> refused = {"",     ".",    "..",  "a/b",
                                              "/etc", "a\\b", "C:x", std::string("a\0b", 3)};
    for (const auto& bad : refused) {
        EXPECT_FALSE(is_safe_path_component(bad)) << bad;
    }
}

TEST(BranchNames, PrefixTheIdUnchanged) {
    // The different prefixes keep an agent and a project with the same id on separate branches.
    EXPECT_EQ(agent_branch_name("alpha"), "a-alpha");
    EXPECT_EQ(project_branch_name("my_repo"), "p-my_repo");
    EXPECT_EQ(project_branch_name("foo"), "p-foo");
}

TEST(EncodeProjectPath, OneDashPerCharacter) {
    // ASCII letters and digits stay, and every other character becomes one dash, so the encoding
    // cannot be undone: my_app and my-app give the same name. A character of several bytes still
    // counts once, so the accented letter, the slash and the two characters after it make four
    // dashes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"C:\\Users\\someone\\Documents\\projects\\my_app",
         "C--Users-someone-Documents-projects-my-app"},
        {"C:\\Users\\someone\\.config\\tool\\state", "C--Users-someone--config-tool-state"},
        {"/home/me/my project.v2", "-home-me-my-project-v2"},
        {"/tmp/caf\xC3\xA9/\xE6\x97\xA5\xF0\x9F\x98\x80", "-tmp-caf----"},
        {"/tmp/bad\xFFz", "-tmp-bad-z"},
        // Broken sequences: each maximal invalid prefix is one replacement
        // character, so an overlong form or an encoded surrogate is three.
        {"x\xE0\x80\x80y", "x---y"},
        {"x\xED\xA0\x80y", "x---y"},
        {"x\xF4\x90\x80\x80y", "x----y"},
        {"x\xE6\x97y", "x-y"},
        {"x\xF0\x9F\x98", "x-"},
        {"a-b-9", "a-b-9"},
    };
    // For the broken sequences, E6 97 is a correct start cut short and gives one dash together,
    // while F4 90 can begin no character, so its four bytes give four dashes.
    for (const auto& [in, out] : cases) EXPECT_EQ(encode_project_path(in), out) << in;
}

}  // namespace
}  // namespace rook::test
