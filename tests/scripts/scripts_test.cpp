// The project's scripts as a new user meets them: each answers --help with
// its usage and does nothing else, and one that takes no arguments refuses
// an unknown one before doing anything; the fuzz script's fixed run replays
// the kept inputs and lists the same added inputs on every run. Each runs
// from a copy of the scripts in a scratch tree, with stand-ins for every
// program that would install, build or test something, which record that
// they were started.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <algorithm>
#include <string>
#include <vector>

#include "support/msg_support.h"
#include "support/test_env.h"

namespace rook {
namespace {

namespace fs = std::filesystem;
using test::ProcResult;
using test::RunOptions;
using test::TempDir;


// Every script the README names or a user may start, relative to the root.
std::vector<std::string> scripts() {
    std::vector<std::string> out = {".ci/run"};
    for (const char* dir : {"scripts", "bench"}) {
        for (const auto& e : fs::directory_iterator(test::source_dir() / dir)) {
            if (e.path().extension() == ".sh") out.push_back(std::string(dir) + "/" +
                                                             e.path().filename().string());
        }
    }
    return out;
}

// path -> content for a whole tree (directories as "/").
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        out[fs::relative(e.path(), root).string()] =
            e.is_directory() ? std::string("/") : test::read_file(e.path());
    }
    return out;
}

class ScriptsTest : public ::testing::Test {
  protected:
    ScriptsTest() {
        fs::create_directories(root_);
        fs::copy(test::source_dir() / "scripts", root_ / "scripts", fs::copy_options::recursive);
        fs::create_directories(root_ / "bench");
        fs::create_directories(root_ / ".ci");
        for (const auto& s : scripts()) {
            if (!fs::exists(root_ / s)) fs::copy_file(test::source_dir() / s, root_ / s);
        }
        fs::create_directories(stubs_);
        for (const char* name : {"cmake", "ninja", "ctest", "apt-get", "sudo", "dpkg-query", "g++",
                                 "clang++", "claude", "hyperfine", "valgrind", "git"}) {
            const fs::path stub = stubs_ / name;
            test::write_file(stub, "#!/bin/sh\necho \"" + std::string(name) + " $*\" >>\"" +
                                       started_.string() + "\"\nexit 1\n");
            fs::permissions(stub, fs::perms::owner_all);
        }
    }

    ProcResult run(const std::string& script, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {(root_ / script).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions opts;
        opts.cwd = tmp_.path();
        opts.env = {{"PATH", stubs_.string() + ":/usr/bin:/bin"}};
        return test::run_program("/bin/bash", argv, opts);
    }

    // Replaces the stand-in `name` with a shell script of `body` that first
    // records its start.
    void stub(const std::string& name, const std::string& body) {
        test::write_file(stubs_ / name, "#!/bin/sh\necho \"" + name + " $*\" >>\"" +
                                            started_.string() + "\"\n" + body);
        fs::permissions(stubs_ / name, fs::perms::owner_all);
    }

    // Stand-ins under which the demo runs whole: every package counts as
    // installed, and cmake's build step of a tree puts the built program
    // into it (the configure step does nothing).
    void stub_a_working_build() {
        stub("dpkg-query", "echo 'install ok installed'\n");
        stub("cmake", "if [ \"$1\" = --build ]; then mkdir -p \"$2\" && cp \"" +
                          test::rook_binary().string() + "\" \"$2/rook\"; fi\n");
    }

    std::string started() const {
        return fs::exists(started_) ? test::read_file(started_) : std::string();
    }

    TempDir tmp_;
    fs::path root_ = tmp_.path() / "rook";
    fs::path stubs_ = tmp_.path() / "stubs";
    fs::path started_ = tmp_.path() / "started.log";
};

TEST_F(ScriptsTest, EachAnswersHelpWithItsUsageAndDoesNothingElse) {
    const auto before = tree_of(root_);
    for (const auto& script : scripts()) {
        // --help anywhere on the line, -h too.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--help"}, std::vector<std::string>{"-h"},
              std::vector<std::string>{"10", "--help"}}) {
            SCOPED_TRACE(script + " " + args.front());
            const ProcResult r = run(script, args);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.err, "");
            // The usage names the script (.ci/run runs scripts/test.sh).
            const std::string name =
                script == ".ci/run" ? "scripts/test.sh" : fs::path(script).filename().string();
            EXPECT_NE(r.out.find(name), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("set -"), std::string::npos) << r.out;
            EXPECT_EQ(started(), "");
        }
    }
    EXPECT_EQ(tree_of(root_), before);
}

TEST_F(ScriptsTest, UnknownArgumentsAreRefusedBeforeAnythingRuns) {
    const auto before = tree_of(root_);
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"scripts/test.sh", {"--fast"}},
        {".ci/run", {"now"}},
        {"scripts/demo.sh", {"bob"}},
        {"scripts/install-deps.sh", {"--benchmarks"}},
        {"scripts/fuzz.sh", {"10", "nosuch"}},
        {"scripts/install-plugin.sh", {"--purge"}},
        {"scripts/uninstall-plugin.sh", {"--force"}},
    };
    for (const auto& [script, args] : cases) {
        SCOPED_TRACE(script);
        const ProcResult r = run(script, args);
        EXPECT_EQ(r.exit_code, 2) << r.err;  // a usage error, as every script says it
        EXPECT_NE(r.err.find(args.back()), std::string::npos) << r.err;
        EXPECT_EQ(started(), "");
    }
    EXPECT_EQ(tree_of(root_), before);
}

// The demo the README starts with builds one tree, build/plain (the one
// scripts/build.sh makes), and reuses it when it is there; either way it
// runs its exchange with that program: a pushed message, then a spooled one.
TEST_F(ScriptsTest, DemoBuildsThePlainTreeOnceAndReusesIt) {
    stub_a_working_build();
    const fs::path plain = root_ / "build" / "plain";
    for (const bool there : {false, true}) {
        SCOPED_TRACE(there ? "build/plain there" : "no build tree");
        fs::remove(started_);
        const ProcResult r = run("scripts/demo.sh", {});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(there ? "demo: reusing build/plain"
                                   : "demo: building the program once, in build/plain"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(test::msg_line("alice", "hi bob")), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(test::msg_line("alice", "are you there?<br>second line")),
                  std::string::npos)
            << r.out;
        // One configure and one build, both of build/plain as build.sh
        // makes it; nothing installed, no other tree.
        const std::string configure = "cmake -S " + root_.string() + " -B " + plain.string() +
                                      " -G Ninja -DCMAKE_BUILD_TYPE=Release "
                                      "-DROOK_BUILD_TESTS=OFF -DROOK_BUILD_BENCH=OFF\n";
        const std::string build = "cmake --build " + plain.string() + " -j ";
        std::string ran;  // what started but the package queries
        for (std::size_t at = 0, end; at < started().size(); at = end + 1) {
            end = started().find('\n', at);
            const std::string line = started().substr(at, end - at + 1);
            if (!line.starts_with("dpkg-query ")) ran += line;
        }
        EXPECT_TRUE(ran.starts_with(configure + build)) << ran;
        EXPECT_EQ(std::count(ran.begin(), ran.end(), '\n'), 2) << ran;
        std::vector<std::string> trees;
        for (const auto& e : fs::directory_iterator(root_ / "build")) {
            trees.push_back(e.path().filename().string());
        }
        EXPECT_EQ(trees, std::vector<std::string>{"plain"});
    }
}

// The fuzz run of the test suite, with a stand-in for each fuzz target that
// behaves as libFuzzer does where the script relies on it: given files, it
// runs each once, naming it first ("Running: FILE"), and fails at one that
// holds "bad"; given a directory, it adds inputs named by their SHA-1,
// which follow from its seed and number of runs alone.
class FuzzScriptTest : public ScriptsTest {
  protected:
    FuzzScriptTest() {
        for (const char* t : {"frame", "repair"}) {
            for (const char* input : {"kept-one", "kept-two"}) {
                test::write_file(root_ / "fuzz" / "corpus" / t / input, std::string(input) + "\n");
            }
        }
        const fs::path target = tmp_.path() / "fuzz_target";
        test::write_file(target, R"SH(#!/bin/sh
echo "$(basename "$0") $*" >>")SH" + started_.string() + R"SH("
seed=none runs=none dir=
for a in "$@"; do
    case "$a" in
        -seed=*) seed="${a#-seed=}" ;;
        -runs=*) runs="${a#-runs=}" ;;
        -*) ;;
        *) if [ -d "$a" ]; then dir="$a"; else
               echo "Running: $a"
               if grep -q bad "$a"; then echo "INVARIANT FAILED at x.cpp:1: bad"; exit 1; fi
           fi ;;
    esac
done
if [ -n "$dir" ]; then
    for i in 1 2 3; do
        name="$(printf '%s' "$seed $runs $i" | sha1sum | cut -c1-40)"
        printf '%s' "$i" >"$dir/$name"
    done
    echo "stat::number_of_executed_units: $runs"
fi
exit 0
)SH");
        fs::permissions(target, fs::perms::owner_all);
        // The build step puts the stand-in in place of every target.
        stub("cmake", "if [ \"$1\" = --build ]; then mkdir -p \"$2/fuzz\"; for t in frame repair; do "
                      "cp \"" + target.string() + "\" \"$2/fuzz/fuzz_$t\"; done; fi\n");
    }

    // The SHA-1 names the stand-in adds for a seed and a number of runs.
    static std::string added_by(const std::string& seed, const std::string& runs) {
        std::vector<std::string> names;
        for (int i = 1; i <= 3; ++i) {
            const auto r = test::run_program(
                "/bin/sh", {"-c", "printf '%s' '" + seed + " " + runs + " " + std::to_string(i) +
                                      "' | sha1sum | cut -c1-40"});
            names.push_back(r.out);
        }
        std::sort(names.begin(), names.end());
        std::string out;
        for (const auto& n : names) out += n;
        return out;
    }

    fs::path artifacts(const std::string& t) const { return root_ / "build" / "fuzz-artifacts" / t; }
};

// Every kept input is replayed once, whole, with a time-out no load
// reaches; then each target runs from the kept inputs for its set number of
// inputs with seed 1 and no time bound. The names it added are listed,
// sorted, apart from the kept ones, and a second run lists the same; the
// kept inputs are left as they were.
TEST_F(FuzzScriptTest, TheFixedRunReplaysTheKeptInputsAndListsWhatItAdded) {
    const auto kept = tree_of(root_ / "fuzz");
    std::map<std::string, std::string> first;
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        fs::remove(started_);
        const ProcResult r = run("scripts/fuzz.sh", {"--ci", "frame", "repair"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        for (const std::string t : {"frame", "repair"}) {
            SCOPED_TRACE(t);
            std::vector<std::string> calls;
            for (std::size_t at = 0, end; at < started().size(); at = end + 1) {
                end = started().find('\n', at);
                const std::string line = started().substr(at, end - at);
                if (line.starts_with("fuzz_" + t + " ")) calls.push_back(line);
            }
            ASSERT_EQ(calls.size(), 2u) << started();
            // The replay: each kept file given by name, once.
            EXPECT_NE(calls[0].find("-timeout=120 "), std::string::npos) << calls[0];
            EXPECT_NE(calls[0].find(" fuzz/corpus/" + t + "/kept-one fuzz/corpus/" + t + "/kept-two"),
                      std::string::npos)
                << calls[0];
            EXPECT_EQ(calls[0].find("-runs="), std::string::npos) << calls[0];
            // The fixed run.
            EXPECT_NE(calls[1].find("-seed=1 -runs="), std::string::npos) << calls[1];
            EXPECT_EQ(calls[1].find("-max_total_time"), std::string::npos) << calls[1];
            EXPECT_NE(calls[1].find("-timeout=120 "), std::string::npos) << calls[1];
            const std::size_t runs_at = calls[1].find("-runs=") + 6;
            const std::string runs = calls[1].substr(runs_at, calls[1].find(' ', runs_at) - runs_at);
            const std::string added = test::read_file(artifacts(t) / "added.txt");
            EXPECT_EQ(added, added_by("1", runs));
            if (pass == 0) {
                first[t] = added;
            } else {
                EXPECT_EQ(added, first[t]);
            }
            EXPECT_NE(r.out.find("    3 added (list "), std::string::npos) << r.out;
        }
        EXPECT_EQ(tree_of(root_ / "fuzz"), kept);
    }
}

// A kept input that fails its replay fails the run, named; the other
// targets still run. A number of seconds is refused before anything runs:
// the fixed run is never bounded by time.
TEST_F(FuzzScriptTest, AFailingKeptInputFailsTheRunAndSecondsAreRefused) {
    test::write_file(root_ / "fuzz" / "corpus" / "repair" / "kept-bad", "bad\n");
    const ProcResult r = run("scripts/fuzz.sh", {"--ci", "frame", "repair"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Running: fuzz/corpus/repair/kept-bad"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("INVARIANT FAILED"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("fuzz targets failed: repair (replay)"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(artifacts("frame") / "added.txt"));

    fs::remove(started_);
    const ProcResult timed = run("scripts/fuzz.sh", {"--ci", "20"});
    EXPECT_EQ(timed.exit_code, 2) << timed.err;
    EXPECT_NE(timed.err.find("takes no SECONDS"), std::string::npos) << timed.err;
    EXPECT_EQ(started(), "");
}

}  // namespace
}  // namespace rook
