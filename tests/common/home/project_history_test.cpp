/*
 * Checks the project history kept inside a perch's info.json, and the repository names that feed
 * it. The first tests work on JSON arrays in memory, pinning how one entry is added or refreshed
 * and how old plain-text entries become objects. ProjectHistoryTest then runs the same rules
 * through the file, where it also matters that other keys keep their order and that an unchanged
 * history is not written again. The last tests turn remote addresses into names and derive the
 * current repository's names from real directories. Those change the process's working directory,
 * which their fixture puts back.
 */
#include "common/home/project_history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/home/paths.h"
#include "common/records/types.h"
#include "common/process/win_spawn.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

using nlohmann::ordered_json;

// T1 stands for the time already stored and T2 for the time of the call. They must differ, or a
// refresh could not be told from no change.
const std::string T1 = "2026-05-10T14:32:00Z";
const std::string T2 = "2026-05-11T09:00:00Z";

// ordered_json keeps keys in the order they were read, so comparing dumps checks key order as well
// as values.
ordered_json arr(const char* text) {
    return ordered_json::parse(text);
}

TEST(HistoryEntry, AppendAndRefresh) {
    struct Case {
        const char* label;
        const char* before;
        const char* name;
        std::optional<std::string> branch;
        const char* after;  // with T1 as the old time, T2 as the call's
    };
    // An entry is found by its exact name. A refresh sets last_seen and, when one is given, the
    // branch; first_seen is never touched or invented. So {"x":0,"name":"foo"} refreshed with
    // "dev" gains last_seen and then branch at its end, but no first_seen. Elements that are not
    // objects, or whose name is not text, are passed over and kept.
    const std::vector<Case> cases = {
        {"new entry with branch", "[]", "foo", "main",
         R"([{"name":"foo","branch":"main","first_seen":"T2","last_seen":"T2"}])"},
        {"new entry without branch", "[]", "foo", std::nullopt,
         R"([{"name":"foo","first_seen":"T2","last_seen":"T2"}])"},
        {"refresh without branch adds none",
         R"([{"name":"foo","first_seen":"T1","last_seen":"T1"}])", "foo", std::nullopt,
         R"([{"name":"foo","first_seen":"T1","last_seen":"T2"}])"},
        {"refresh keeps an existing branch",
         R"([{"name":"foo","branch":"main","first_seen":"T1","last_seen":"T1"}])", "foo",
         std::nullopt, R"([{"name":"foo","branch":"main","first_seen":"T1","last_seen":"T2"}])"},
        {"refresh moves the branch",
         R"([{"name":"foo","branch":"main","first_seen":"T1","last_seen":"T1","x":1}])", "foo",
         "dev", R"([{"name":"foo","branch":"dev","first_seen":"T1","last_seen":"T2","x":1}])"},
        {"missing keys go last", R"([{"x":0,"name":"foo"}])", "foo", "dev",
         R"([{"x":0,"name":"foo","last_seen":"T2","branch":"dev"}])"},
        {"bare text never matches", R"(["foo"])", "foo", "main",
         R"(["foo",{"name":"foo","branch":"main","first_seen":"T2","last_seen":"T2"}])"},
        {"only the first object refreshes",
         R"([7,{"name":5},{"name":"foo","last_seen":"T1"},{"name":"foo","last_seen":"T1"}])", "foo",
         std::nullopt,
         R"([7,{"name":5},{"name":"foo","last_seen":"T2"},{"name":"foo","last_seen":"T1"}])"},
        {"names compare exactly", R"([{"name":"Foo","last_seen":"T1"}])", "foo", std::nullopt,
         R"([{"name":"Foo","last_seen":"T1"},{"name":"foo","first_seen":"T2","last_seen":"T2"}])"},
    };
    // Swaps the short marks for real times. The search includes the quotes, which is why 4
    // characters are replaced, and the loop ends because the inserted time never contains the
    // mark.
    auto with_times = [](std::string s) {
        for (auto [from, to] : {std::pair{"\"T1\"", T1}, std::pair{"\"T2\"", T2}}) {
            for (size_t p; (p = s.find(from)) != std::string::npos;) {
                s.replace(p, 4, "\"" + to + "\"");
            }
        }
        return s;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ordered_json h = arr(with_times(c.before).c_str());
        // Appending and refreshing both report true, as each case here changes the array.
        EXPECT_TRUE(append_history_entry(h, c.name, c.branch, T2));
        EXPECT_EQ(h.dump(), arr(with_times(c.after).c_str()).dump());
    }
}

TEST(HistoryEntry, Normalize) {
    struct Case {
        const char* label;
        const char* before;
        const char* after;
    };
    // A text turns into an object with an empty branch and both times set to the given stamp,
    // unless an object of that name stands anywhere in the array, before or after it; then the
    // text is dropped. Equal texts collapse into one because the first has become such an object.
    const std::vector<Case> cases = {
        {"text becomes an entry in place", R"(["foo",{"name":"bar","branch":"main"}])",
         R"([{"name":"foo","branch":"","first_seen":"F","last_seen":"F"},)"
         R"({"name":"bar","branch":"main"}])"},
        {"text beside its object is dropped (object after)", R"(["foo",1,{"name":"foo"}])",
         R"([1,{"name":"foo"}])"},
        {"text beside its object is dropped (object before)", R"([{"name":"foo"},"foo"])",
         R"([{"name":"foo"}])"},
        {"equal texts become one entry", R"(["foo","foo"])",
         R"([{"name":"foo","branch":"","first_seen":"F","last_seen":"F"}])"},
        {"objects are never merged", R"([{"name":"foo"},{"name":"foo"}])",
         R"([{"name":"foo"},{"name":"foo"}])"},
        {"other kinds stay", R"([null,true,[1],{"x":1}])", R"([null,true,[1],{"x":1}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ordered_json h = arr(c.before);
        normalize_legacy_strings_to_objects(h, "F");
        EXPECT_EQ(h.dump(), arr(c.after).dump());
        const std::string once = h.dump();
        // A second pass must change nothing. The different stamp "G" would show up if entries
        // already converted were stamped again.
        normalize_legacy_strings_to_objects(h, "G");
        EXPECT_EQ(h.dump(), once);
    }
}

class ProjectHistoryTest : public TempHomeTest {
  protected:
    // The inner keys of zz_unknown stand as b, a on purpose: a rewrite through a sorting JSON type
    // would turn them round.
    const std::string base_ =
        R"({"rook_id":"p","started":"2026-05-20 10:00:00 PDT","mode":"listen","pid":1,)"
        R"("session_id":"s","state":"listener","zz_unknown":{"b":1,"a":2},"cwd":"/w"})";
    void put(const std::string& text) { write_file(info_file("p"), text); }
    std::string get() { return read_file(info_file("p")); }
    ordered_json history() { return ordered_json::parse(get())["project_history"]; }
    // Lists everything in the perch directory, so a temporary file left behind by a rewrite would
    // be noticed.
    std::vector<std::string> perch_files() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(perch_dir("p"))) {
            out.push_back(e.path().filename().string());
        }
        return out;
    }
};

// False covers every way of having nothing to write: no names, no record, a record that does not
// parse, and one whose top level is not an object. A missing perch must not be created by the
// attempt.
TEST_F(ProjectHistoryTest, NothingToDoWritesNothing) {
    put(base_);
    EXPECT_FALSE(append_project_history("p", {}, "main"));
    EXPECT_EQ(get(), base_);
    EXPECT_FALSE(append_project_history("nobody", {"foo"}, "main"));
    EXPECT_FALSE(fs::exists(perch_dir("nobody")));
    put("{not valid json");
    EXPECT_FALSE(append_project_history("p", {"foo"}, "main"));
    put("[1,2]");
    EXPECT_FALSE(append_project_history("p", {"foo"}, "main"));
    EXPECT_EQ(get(), "[1,2]");
}

TEST_F(ProjectHistoryTest, FirstCallAppendsCompactlyAndKeepsKeys) {
    put(base_);
    ASSERT_TRUE(append_project_history("p", {"foo"}, "main"));
    const std::string text = get();
    const auto j = ordered_json::parse(text);
    // Parsing and dumping again gives text without spaces, so equality means the file was written
    // that way.
    EXPECT_EQ(text, j.dump());  // compact
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // Existing keys keep their places, the unknown one included, and the new project_history goes
    // last.
    EXPECT_EQ(keys, (std::vector<std::string>{"rook_id", "started", "mode", "pid", "session_id",
                                              "state", "zz_unknown", "cwd", "project_history"}));
    EXPECT_EQ(j["zz_unknown"].dump(), R"({"b":1,"a":2})");
    const auto& h = j["project_history"];
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0]["name"], "foo");
    EXPECT_EQ(h[0]["branch"], "main");
    EXPECT_EQ(h[0]["first_seen"], h[0]["last_seen"]);
    EXPECT_EQ(perch_files(), std::vector<std::string>{"info.json"});
    // The typed record reads the rewritten file.
    auto typed = InfoJson::from_json(text);
    ASSERT_TRUE(typed.ok());
    EXPECT_EQ(typed.value().project_history.size(), 1u);
}

TEST_F(ProjectHistoryTest, UnchangedHistoryIsNotRewritten) {
    // Two identical calls within one second leave the file alone (not even
    // replaced by an equal copy: the inode stays). A call that lands in the
    // next second refreshes last_seen, so try a few pairs.
    put(base_);
    ASSERT_TRUE(append_project_history("p", {"foo", "bar"}, "main"));
    bool saw_unchanged = false;
    // A true result means the clock moved on and the file was rewritten, so the round is given up
    // and the next one reads text and inode afresh. One quiet pair within 20 rounds is enough.
    for (int i = 0; i < 20 && !saw_unchanged; ++i) {
        const std::string before = get();
        struct stat st_before {};
        ASSERT_EQ(::stat(info_file("p").c_str(), &st_before), 0);
        if (append_project_history("p", {"foo", "bar"}, "main")) continue;
        saw_unchanged = true;
        struct stat st_after {};
        ASSERT_EQ(::stat(info_file("p").c_str(), &st_after), 0);
        EXPECT_EQ(get(), before);
        EXPECT_EQ(st_after.st_ino, st_before.st_ino);
    }
    EXPECT_TRUE(saw_unchanged);
}

TEST_F(ProjectHistoryTest, RefreshVersusAppend) {
    const std::string old = R"({"name":"foo","branch":"main","first_seen":")" + T1 +
                            R"(","last_seen":")" + T1 + R"("})";
    // The "tail" key after the history shows whether a rewrite puts the array back in its place or
    // moves it to the end.
    put(R"({"rook_id":"p","project_history":[)" + old + R"(],"tail":true})");
    ASSERT_TRUE(append_project_history("p", {"foo"}, "dev"));
    auto h = history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0]["branch"], "dev");
    EXPECT_EQ(h[0]["first_seen"], T1);
    // The stored time lies in the past, so a refresh at the real clock time has to differ from it.
    EXPECT_NE(h[0]["last_seen"], T1);
    EXPECT_TRUE(get().ends_with(R"(],"tail":true})"));  // the key kept its place

    // "bar" is given twice but yields one entry, leaving foo, bar, baz. The next call refreshes
    // baz where it stands and appends only qux.
    ASSERT_TRUE(append_project_history("p", {"bar", "baz", "bar"}, "dev"));
    // An empty branch is still a given branch, unlike nullopt: it overwrites the "dev" of baz,
    // which h[2] checks below.
    ASSERT_TRUE(append_project_history("p", {"baz", "qux"}, std::string()));
    h = history();
    std::vector<std::string> names;
    for (const auto& e : h) names.push_back(e["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"foo", "bar", "baz", "qux"}));
    EXPECT_EQ(h[2]["branch"], "");
}

TEST_F(ProjectHistoryTest, LegacyTextsAreConverted) {
    put(R"({"rook_id":"p","project_history":["foo","old"]})");
    // Conversion has to come before the append. A bare text never matches a name, so otherwise
    // "foo" would stay as text and a second foo would follow, making three elements instead of
    // two.
    ASSERT_TRUE(append_project_history("p", {"foo"}, "main"));
    auto h = history();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0]["name"], "foo");
    EXPECT_EQ(h[0]["branch"], "main");
    EXPECT_EQ(h[1]["name"], "old");
    // "old" was converted but not named in the call, so it keeps the empty branch, while foo had
    // its own replaced by "main".
    EXPECT_EQ(h[1]["branch"], "");
    EXPECT_EQ(h[1]["first_seen"], h[1]["last_seen"]);
}

TEST_F(ProjectHistoryTest, NonArrayHistoryIsReplacedInPlace) {
    put(R"({"a":1,"project_history":42,"z":2})");
    ASSERT_TRUE(append_project_history("p", {"foo"}, "main"));
    const std::string text = get();
    // rfind with position 0 can match only at the start, so this is a prefix test. The 42 is
    // discarded, but the key stays between "a" and "z".
    EXPECT_EQ(text.rfind(R"({"a":1,"project_history":[{"name":"foo","branch":"main",)", 0), 0u)
        << text;
    EXPECT_TRUE(text.ends_with(R"(}],"z":2})")) << text;
}

TEST_F(ProjectHistoryTest, HasRepoHistory) {
    EXPECT_FALSE(perch_has_repo_history("p", "a"));
    put(R"({"rook_id":"p"})");
    EXPECT_FALSE(perch_has_repo_history("p", "a"));
    // A history that is text rather than an array never matches, even when the text equals the
    // name.
    put(R"({"project_history":"a"})");
    EXPECT_FALSE(perch_has_repo_history("p", "a"));
    // Both old texts and objects count, and a name that is not text is skipped. Names compare with
    // case, so "A" does not find "a".
    put(R"({"project_history":["a",{"name":"b"},{"name":7}]})");
    EXPECT_TRUE(perch_has_repo_history("p", "a"));
    EXPECT_TRUE(perch_has_repo_history("p", "b"));
    EXPECT_FALSE(perch_has_repo_history("p", "c"));
    EXPECT_FALSE(perch_has_repo_history("p", "A"));
    EXPECT_TRUE(perch_has_any_repo_history("p", {"miss", "b"}));
    EXPECT_FALSE(perch_has_any_repo_history("p", {"miss", "also_miss"}));
    // With no names to look for the answer is false, whatever the record holds.
    EXPECT_FALSE(perch_has_any_repo_history("p", {}));
}

// The name is what follows the last slash or colon, less one ".git" in lower case. So
// "repo.git.git" gives "repo.git", and a name left empty, as with "/org/.git", gives nullopt. A
// backslash does not separate, which is why the C: address keeps "\src\repo" after its colon.
TEST(RemoteBasename, Table) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"https://example.com/org/repo", "repo"},
        {"https://example.com/org/repo.git", "repo"},
        {"git@host:org/repo.git", "repo"},
        {"host:repo.git", "repo"},
        {"https://example.com/org/repo.git.git", "repo.git"},
        {"https://example.com/org/repo.GIT", "repo.GIT"},
        {"C:\\src\\repo.git", "\\src\\repo"},
        {"https://example.com/org/", std::nullopt},
        {"https://example.com/org/.git", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [addr, name] : cases) EXPECT_EQ(parse_remote_basename(addr), name) << addr;
}

// derive_current_repo_names runs in a real directory tree with a real git,
// isolated from the machine's git configuration.
class RepoNamesTest : public ::testing::Test {
  protected:
    RepoNamesTest() : old_cwd_(fs::current_path()) {}
    // The destructor body runs before the members go, so the process has left the temporary tree
    // by the time tmp_ is destroyed.
    ~RepoNamesTest() override { fs::current_path(old_cwd_); }

    // A nullopt origin gives a repository without any remote. The address is only stored by
    // "remote add", so nothing is fetched and it need not exist.
    fs::path make_repo(const std::string& name, const std::optional<std::string>& origin) {
        const fs::path dir = tmp_.path() / name;
        fs::create_directories(dir);
        git({"init", "-q", dir.string()});
        if (origin) git({"-C", dir.string(), "remote", "add", "origin", *origin});
        return dir;
    }
    // ASSERT_ macros need a function returning void, and they leave only this one: after a failure
    // make_repo still goes on and returns its directory.
    static void git(const std::vector<std::string>& args) {
        auto r = spawn_capture_no_inherit("git", args, {});
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(r.value().exit_code, 0) << r.value().stderr_bytes;
    }

    TempDir tmp_;
    fs::path old_cwd_;
    // These last as long as the fixture, so they cover both the git calls that build the
    // repository and those of the code under test.
    ScopedEnv global_{"GIT_CONFIG_GLOBAL", "/dev/null"};
    ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
};

TEST_F(RepoNamesTest, OutsideAnyRepository) {
    // The name of the current directory is used whole, space included. This holds only while the
    // temporary directory is not itself inside a repository.
    fs::create_directories(tmp_.path() / "plain dir");
    fs::current_path(tmp_.path() / "plain dir");
    EXPECT_EQ(derive_current_repo_names(), std::vector<std::string>{"plain dir"});
}

TEST_F(RepoNamesTest, OriginNameFollowsWhenDifferent) {
    struct Case {
        const char* dir;
        std::optional<std::string> origin;
        std::vector<std::string> names;
    };
    // The directory name comes first and the origin's name follows only if it differs: "work" with
    // .../tool gives work, tool, while "repo" with .../repo.git gives a single repo.
    const std::vector<Case> cases = {
        {"repo", "https://example.com/org/repo.git", {"repo"}},
        {"work", "https://example.com/org/tool", {"work", "tool"}},
        {"ssh", "git@host:org/other.git", {"ssh", "other"}},
        {"solo", std::nullopt, {"solo"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        fs::current_path(make_repo(c.dir, c.origin));
        EXPECT_EQ(derive_current_repo_names(), c.names);
    }
}

TEST_F(RepoNamesTest, SubdirectoryNamesTheRepository) {
    const fs::path repo = make_repo("work", "https://example.com/org/tool.git");
    fs::create_directories(repo / "src" / "deep");
    // Two levels down, the first name must still be that of the repository's root, not "deep".
    fs::current_path(repo / "src" / "deep");
    EXPECT_EQ(derive_current_repo_names(), (std::vector<std::string>{"work", "tool"}));
}

TEST_F(RepoNamesTest, WithoutGitOnlyTheDirectoryName) {
    fs::current_path(make_repo("work", "https://example.com/org/tool.git"));
    TempDir empty_bin;
    // An empty directory as PATH makes git impossible to find. The repository has to be built
    // before this, since make_repo itself runs git. Without git the origin cannot add "tool".
    ScopedEnv path("PATH", empty_bin.path().string());
    EXPECT_EQ(derive_current_repo_names(), std::vector<std::string>{"work"});
}

TEST_F(RepoNamesTest, GitFileCountsAsRepository) {
    // A worktree or submodule has a .git file instead of a directory.
    fs::create_directories(tmp_.path() / "wt" / "inner");
    // The gitdir target does not exist, so git cannot open this as a repository. The expected "wt"
    // rather than "inner" therefore rests on the .git file alone marking the root.
    write_file(tmp_.path() / "wt" / ".git", "gitdir: /nowhere\n");
    fs::current_path(tmp_.path() / "wt" / "inner");
    EXPECT_EQ(derive_current_repo_names(), std::vector<std::string>{"wt"});
}

}  // namespace
}  // namespace rook::test
