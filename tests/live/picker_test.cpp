// The launch picker: which kind a project's history and the rookery's
// perches give, the order of the offered agents, the starter labels, and the
// collision report of `--resolve`. The picker JSON is read from the built program
// run in a project directory, as the slash command reads it.

#include "live/picker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/home/agent_ids.h"
#include "common/records/time.h"
#include "common/records/types.h"
#include "support/test_env.h"

namespace rook {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test::TempDir;
using test::TempHomeTest;

// The tests plant a history file in a project and perch records under the home's rookery, run the
// built program there through pick, and check the one line of JSON it prints. History and liveness
// together decide the kind: an empty history gives prompt-new, one offline agent auto, several
// offline agents pick, and a history whose agents are all online all-live. With --resolve the
// program reports on a single name instead. The starter prefix and the path comparison are tested
// by direct calls, without a process or a home tree.
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 24 * kHour;

// A history entry as the tests state it. The age becomes an absolute time only in write_history,
// so the tables do not depend on the date of the run.
struct Agent {
    std::string id;
    std::int64_t age;  // seconds before now; negative: a last_active that does not parse
};

class PickerTest : public TempHomeTest {
  protected:
    // The directory's name matters: the starter labels expected further down begin with "repo".
    PickerTest() : project_(projects_.path() / "repo") { fs::create_directories(project_); }

    void write_history(const std::vector<Agent>& agents) {
        agent_ids::AgentIdsState state;
        // The clock is read once for the whole list, so agents given equal ages get equal
        // timestamps and the tie-break by id is really reached.
        const std::int64_t now = unix_now();
        for (const auto& a : agents) {
            state.ids.push_back({a.id, a.age < 0 ? "not a time" : format_utc_iso(now - a.age)});
        }
        ASSERT_TRUE(agent_ids::write_to(project_ / ".claude/LIVE_AGENT_IDS.json", state));
    }

    // A perch directory `dir` whose record names `rook_id`; online perches
    // carry this test's pid and a ready file.
    void add_perch(const std::string& dir, const std::string& rook_id, bool online,
                   std::optional<std::string> cwd) {
        // The directory name and the id in the record are separate arguments, so a test can give
        // one agent several perches or a perch whose directory is named otherwise.
        const fs::path d = home() / "rookery" / dir;
        fs::create_directories(d);
        // This process outlives the command it runs, so the recorded pid belongs to a running
        // process for the whole check.
        auto info = InfoJson::create(rook_id, "live", static_cast<std::uint32_t>(getpid()), "",
                                     PerchState::Live, std::nullopt, std::move(cwd));
        test::write_file(d / "info.json", info.to_json());
        if (online) test::write_file(d / "ready", "");
    }

    // Runs the picker and returns its parsed output. An empty cwd stands for project_, and a
    // resolve value adds the --resolve option. The format checks made here therefore apply to
    // every test that calls it.
    Json pick(std::optional<std::string> resolve = std::nullopt, fs::path cwd = {}) {
        std::vector<std::string> args = {"live", "pick-spec"};
        if (resolve) {
            args.push_back("--resolve");
            args.push_back(*resolve);
        }
        test::RunOptions opts;
        opts.cwd = cwd.empty() ? project_ : cwd;
        auto r = test::run_rook(args, opts);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // The single line feed is the one that ends the output; those inside a string such as
        // body_addendum must appear as escapes.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        // Json is the ordered variant, which keeps keys as they were read. With the sorting one,
        // the comparison of dump with the output would fail on any object whose keys are not in
        // alphabetical order.
        const Json spec = Json::parse(r.out);
        // Byte for byte the JSON library's compact text of the same value.
        EXPECT_EQ(spec.dump() + "\n", r.out);
        return spec;
    }

    // Must stay declared before project_, whose initializer uses its path; members are built in
    // declaration order.
    TempDir projects_;
    fs::path project_;
};

std::vector<std::string> labels(const Json& spec) {
    std::vector<std::string> out;
    for (const auto& o : spec["options"]) out.push_back(o["label"].get<std::string>());
    return out;
}

TEST_F(PickerTest, KindAndOrderFollowHistoryAndLiveness) {
    struct Case {
        std::string name;
        std::vector<Agent> history;
        std::vector<std::string> online;
        std::string kind;
        std::vector<std::string> options;  // labels, or the id for kind auto
    };
    // In the second case a and c are online, which leaves b as the only offline agent and so gives
    // auto. In the case with four offline agents the options stop at three, a, b and c, while the
    // body still has to list d.
    const std::vector<Case> cases = {
        {"one offline agent", {{"solo", kHour}}, {}, "auto", {"solo"}},
        {"one offline among live ones",
         {{"a", kHour}, {"b", kDay}, {"c", 2 * kDay}},
         {"a", "c"},
         "auto",
         {"b"}},
        {"newest first whatever the file order",
         {{"five", 5 * kDay}, {"three", 3 * kHour}, {"one", kDay}},
         {},
         "pick",
         {"three", "one", "five"}},
        {"live agents left out of pick",
         {{"x", kHour}, {"y", 2 * kHour}, {"l1", 10}, {"l2", 20}},
         {"l1", "l2"},
         "pick",
         {"x", "y"}},
        {"four offline give three options",
         {{"d", 4 * kHour}, {"a", kHour}, {"c", 3 * kHour}, {"b", 2 * kHour}},
         {},
         "pick",
         {"a", "b", "c"}},
        {"equal times by id, a prefix first",
         {{"beta", kHour}, {"alpha2", kHour}, {"alpha", kHour}},
         {},
         "pick",
         {"alpha", "alpha2", "beta"}},
        {"unparseable time sorts last",
         {{"old", -1}, {"new", 5 * kDay}},
         {},
         "pick",
         {"new", "old"}},
        {"invalid id counts as offline and is offered unchanged",
         {{"../escape", kHour}, {"ok", kDay}},
         {},
         "pick",
         {"../escape", "ok"}},
        {"ids that need escapes are written as JSON writes them",
         {{"q\"uote\\back", kHour}, {"tab\there\x01", kDay}, {"caf\xC3\xA9\xE2\x80\x94", 2 * kDay}},
         {},
         "pick",
         {"q\"uote\\back", "tab\there\x01", "caf\xC3\xA9\xE2\x80\x94"}},
        {"all live",
         {{"l1", kDay}, {"l2", kHour}},
         {"l1", "l2"},
         "all-live",
         {"Fork l2", "Fork l1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Perches of an earlier case would change the result: a is online in the second case but
        // must count as offline in the fifth. The history needs no such clearing, as write_history
        // replaces it.
        fs::remove_all(home() / "rookery");
        write_history(c.history);
        for (const auto& id : c.online) add_perch(id, id, true, std::nullopt);
        const Json spec = pick();
        ASSERT_EQ(spec["kind"], c.kind) << spec.dump();
        if (c.kind == "auto") {
            EXPECT_EQ(spec["id"], c.options.front());
            // An auto spec holds the kind and the id and nothing else, so the checks for the
            // menu's keys are skipped.
            EXPECT_EQ(spec.size(), 2u);
            continue;
        }
        EXPECT_EQ(spec["header"], "Agent");
        EXPECT_EQ(labels(spec), c.options);
        if (c.kind == "pick") {
            EXPECT_EQ(spec["question"], "Which agent to launch?");
            const std::string body = spec["body_addendum"];
            // Searching backwards from position 0 can match only at the start, so this is a test
            // for the prefix.
            EXPECT_EQ(body.rfind("All known agents in this repo:\n", 0), 0u) << body;
            EXPECT_TRUE(body.ends_with("\n\n(Or type a different name as 'Other'.)")) << body;
            for (const auto& o : spec["options"]) {
                const std::string desc = o["description"];
                EXPECT_TRUE(desc.ends_with(" ago")) << desc;
                // The body repeats the option's own age text, as in "- x — 1h ago", so the menu
                // and the list cannot disagree.
                EXPECT_NE(body.find("- " + o["label"].get<std::string>() + " \u2014 " + desc),
                          std::string::npos)
                    << body;
            }
            // Every offline agent is listed, the live ones never.
            const std::size_t listed = std::count(body.begin(), body.end(), '\n') - 2;
            // For n agents the body has n + 2 line feeds: one after the heading, n - 1 between the
            // entries and two before the closing hint. Four offline agents give 6, and 6 - 2 is 4,
            // though only three are options.
            EXPECT_EQ(listed, c.history.size() - c.online.size()) << body;
            for (const auto& id : c.online) {
                // The space after the id keeps l1 from matching an entry for a longer id that
                // begins with it.
                EXPECT_EQ(body.find("- " + id + " "), std::string::npos) << body;
            }
        } else {
            EXPECT_FALSE(spec.contains("body_addendum"));
        }
    }
}

TEST_F(PickerTest, PickKeysComeInTheirOrder) {
    write_history({{"a", kHour}, {"b", 3 * kDay}});
    const Json spec = pick();
    std::vector<std::string> keys;
    // Iteration over the ordered type follows the printed order, so this compares the sequence of
    // the keys and not just their presence.
    for (auto it = spec.begin(); it != spec.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"kind", "header", "question", "options", "body_addendum"}));
    // The program runs slightly after write_history took the time, so the real age is an hour or a
    // little more, and the text has to drop the remainder.
    EXPECT_EQ(spec["options"][0].dump(), R"({"label":"a","description":"1h ago"})");
    EXPECT_EQ(spec["options"][1]["description"], "3d ago");
}

TEST_F(PickerTest, AllLiveSaysWhereEachAgentRuns) {
    const TempDir elsewhere;
    write_history({{"here", kHour}, {"there", 2 * kHour}, {"unknown", 3 * kHour}});
    // A perch started in the project (given through a link and a "." part),
    // one started in another directory, one without a recorded directory.
    fs::create_directory_symlink(project_, projects_.path() / "link");
    // The text of this path differs from the project's, so "this repo" can come out only if the
    // link and the "." part are resolved before the comparison.
    add_perch("here", "here", true, (projects_.path() / "link" / ".").string());
    add_perch("there", "there", true, elsewhere.path().string());
    add_perch("unknown", "unknown", true, std::nullopt);
    const Json spec = pick();
    ASSERT_EQ(spec["kind"], "all-live");
    EXPECT_EQ(spec["question"],
              "All known agents in this repo are currently live. Fork one or type a fresh name in "
              "Other.");
    ASSERT_EQ(spec["options"].size(), 3u);
    EXPECT_EQ(spec["options"][0]["description"], "live (1h ago, this repo)");
    EXPECT_EQ(spec["options"][1]["description"], "live (2h ago, other repo)");
    // An agent whose perch records no directory is described as running in this repo.
    EXPECT_EQ(spec["options"][2]["description"], "live (3h ago, this repo)");
}

TEST_F(PickerTest, EmptyHistoryOffersStartersNamedAfterTheDirectory) {
    const Json spec = pick();
    ASSERT_EQ(spec["kind"], "prompt-new");
    EXPECT_EQ(labels(spec),
              (std::vector<std::string>{"repo-bug-handler", "repo-executor", "repo-planner"}));
    EXPECT_EQ(spec["options"][0]["description"], "starter: bug investigation specialist");
    const std::string body = spec["body_addendum"];
    EXPECT_NE(body.find("Full starter pool"), std::string::npos);
    EXPECT_NE(body.find("\n- repo-runner \u2014 starter: build/CI runs\n"), std::string::npos);
    EXPECT_TRUE(body.ends_with("(Or type any other ID \u2014 must match [A-Za-z0-9_-]{1,64}.)"));
    // Fixes the body at 14 line feeds, so a line added to it or taken away has to be matched here.
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 2 + 1 + 10 + 1);

    // A directory that leaves no id-safe character gives bare names.
    const fs::path dots = projects_.path() / "...";
    fs::create_directory(dots);
    // With no prefix the joining hyphen goes too: the label is "bug-handler", not "-bug-handler".
    EXPECT_EQ(labels(pick(std::nullopt, dots)),
              (std::vector<std::string>{"bug-handler", "executor", "planner"}));

    // A malformed history file counts as empty.
    test::write_file(project_ / ".claude/LIVE_AGENT_IDS.json", "{not json");
    // pick also expects exit code 0, so unreadable history must not make the command fail.
    EXPECT_EQ(pick()["kind"], "prompt-new");
}

TEST(StarterPrefix, KeepsIdSafeCharactersUpTo52) {
    const std::string sixty(60, 'a');
    // Characters outside letters, digits, "_" and "-" are dropped, not replaced, so "repo(1)"
    // becomes "repo1". The two bytes of the accented letter both go. When nothing is left the
    // result is nullopt, never an empty string. The 60 letters are cut to 52, which with the 12
    // characters of "-bug-handler" makes exactly 64.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"repo", "repo"},
        {"my.project", "myproject"},
        {"foo bar", "foobar"},
        {"repo(1)", "repo1"},
        {"snake_case-x", "snake_case-x"},
        {"caf\u00e9", "caf"},
        {".", std::nullopt},
        {"...", std::nullopt},
        {"", std::nullopt},
        {sixty, std::string(52, 'a')},
    };
    for (const auto& [base, want] : cases) {
        EXPECT_EQ(picker::starter_pool_repo_prefix(base), want) << base;
    }
    // The cap keeps the longest label an agent id.
    EXPECT_EQ((*picker::starter_pool_repo_prefix(sixty) + "-bug-handler").size(), 64u);
}

TEST(PathCompare, ComponentsOnly) {
    struct Case {
        std::string a, b;
        bool same;
    };
    // Repeated and trailing separators and "." parts do not count, and a backslash separates like
    // a slash. Letter case does count, and so does a leading separator, which is why "a/b" differs
    // from "/a/b" and the empty path from "/".
    const std::vector<Case> cases = {
        {"/a/b", "/a/b", true},    {"/a//b/", "/a/b", true},
        {"/a/./b", "/a/b", true},  {"\\a\\b", "/a/b", true},
        {"/a/b", "/a/b/c", false}, {"a/b", "/a/b", false},
        {"/a/B", "/a/b", false},   {"", "", true},
        {"", "/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(picker::same_path(c.a, c.b), c.same) << c.a << " " << c.b;

    // A trailing separator is skipped before the last part is taken. A root or a final ".." has no
    // name to give and yields nullopt.
    const std::vector<std::pair<std::string, std::optional<std::string>>> finals = {
        {"/x/other-repo", "other-repo"}, {"/x/other-repo/", "other-repo"},
        {"C:\\w\\proj", "proj"},         {"/", std::nullopt},
        {"/x/..", std::nullopt},
    };
    for (const auto& [text, want] : finals) EXPECT_EQ(picker::final_component(text), want) << text;
}

TEST_F(PickerTest, ResolveReportsHistoryLivenessAndOtherDirectories) {
    const fs::path sibling = projects_.path() / "other-repo";
    fs::create_directory(sibling);
    write_history({{"known", kHour}, {"nocwd", kHour}});
    // The perch directory is called here while its record says live-here, and the report is asked
    // for under live-here: agents are matched by the record's id.
    add_perch("here", "live-here", true, project_.string());
    add_perch("away", "wanderer", false, sibling.string());
    // The same directory as the line above but for the trailing slash, so wanderer must list
    // other-repo once and not twice.
    add_perch("away2", "wanderer", false, sibling.string() + "/");
    add_perch("nocwd", "nocwd", false, std::nullopt);
    add_perch("anon1", "anon", false, std::nullopt);
    // One of anon's two perches is online, which is enough for live. Neither records a directory,
    // and together they give a single "<unknown>". The same gap adds nothing for nocwd, which is
    // in this project's history.
    add_perch("anon2", "anon", true, std::nullopt);
    // This perch names wanderer and is online, yet wanderer is expected to be not live and
    // worker-dir is not listed, so a perch directory of this form does not count for the agent.
    add_perch("wanderer-w1", "wanderer", true, "/elsewhere/worker-dir");

    struct Case {
        std::string name;
        bool in_history, live;
        std::vector<std::string> other;
    };
    const std::vector<Case> cases = {
        {"known", true, false, {}},
        {"live-here", false, true, {}},
        {"wanderer", false, false, {"other-repo"}},
        {"nocwd", true, false, {}},
        {"anon", false, true, {"<unknown>"}},
        {"nobody", false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json spec = pick(c.name);
        EXPECT_EQ(spec["kind"], "resolve");
        EXPECT_EQ(spec["name"], c.name);
        EXPECT_FALSE(spec.contains("error"));
        EXPECT_EQ(spec["in_this_repo_history"], c.in_history);
        EXPECT_EQ(spec["live"], c.live);
        EXPECT_EQ(spec["other_repos"].get<std::vector<std::string>>(), c.other);
    }
}

TEST_F(PickerTest, ResolveOfAnInvalidNameReadsNothing) {
    // The last name has 65 characters, one more than an id may have.
    for (const std::string& name :
         std::vector<std::string>{"../etc", "a.b", "a/b", std::string(65, 'x')}) {
        const Json spec = pick(name);
        // An invalid name is reported inside the JSON, with exit code 0 as pick checks. Each pair
        // starts with a string, so the library builds an object from the list, and comparing the
        // dumps fixes the key order as well.
        EXPECT_EQ(spec.dump(), Json({{"kind", "resolve"},
                                     {"name", name},
                                     {"error", "invalid id: invalid agent_id '" + name +
                                                   "': must match [A-Za-z0-9_-]{1,64}"},
                                     {"in_this_repo_history", false},
                                     {"live", false},
                                     {"other_repos", Json::array()}})
                                   .dump());
    }
}

}  // namespace
}  // namespace rook
