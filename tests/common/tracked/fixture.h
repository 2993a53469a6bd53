#pragma once
// Shared pieces of the tracked store tests: a temporary home tree with a
// hermetic git configuration, a real-git runner for inspecting results, a
// fake git first on PATH, and a scoped working directory.

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace rook::test {

// The real git, found on PATH before any test changes PATH.
inline std::filesystem::path real_git() {
    static const std::filesystem::path found = [] {
        std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        std::size_t start = 0;
        while (start <= path.size()) {
            auto end = path.find(':', start);
            if (end == std::string::npos) end = path.size();
            std::filesystem::path candidate =
                std::filesystem::path(path.substr(start, end - start)) / "git";
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            start = end + 1;
        }
        return std::filesystem::path("/usr/bin/git");
    }();
    return found;
}

// Runs the real git and returns its standard output with the final line
// feed removed; a failure of git fails the test.
inline std::string git_in(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> full = {"-C", dir.string()};
    full.insert(full.end(), args.begin(), args.end());
    auto r = run_program(real_git(), full);
    EXPECT_EQ(r.exit_code, 0) << "git " << args.front() << ": " << r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
}

// An empty commit with `subject` in the repository `repo`, by a fixed author.
inline void git_commit_empty(const std::filesystem::path& repo, const std::string& subject) {
    git_in(repo, {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q",
                  "--allow-empty", "-m", subject});
}

inline int git_status_code(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> full = {"-C", dir.string()};
    full.insert(full.end(), args.begin(), args.end());
    return run_program(real_git(), full).exit_code;
}

// A home tree of its own, git reading no user or system configuration, and
// git time-outs stretched so that a loaded machine (parallel test runs) does
// not turn slow git runs into failures.
class TrackedTest : public TempHomeTest {
  protected:
    TrackedTest()
        : global_("GIT_CONFIG_GLOBAL", "/dev/null"),
          nosystem_("GIT_CONFIG_NOSYSTEM", "1"),
          scale_("ROOK_GIT_TIMEOUT_SCALE", "20"),
          real_git_path_(real_git()) {}

    std::filesystem::path tracked() const { return home() / "psyches" / "tracked"; }
    std::filesystem::path seed() const { return tracked() / "seed"; }
    std::filesystem::path agent_dir(const std::string& id) const {
        return tracked() / "agents" / id;
    }

    ScopedEnv global_;
    ScopedEnv nosystem_;
    ScopedEnv scale_;
    std::filesystem::path real_git_path_;
};

// Puts a directory holding a fake `git` (the fake_git helper) first on PATH.
class FakeGitOnPath {
  public:
    FakeGitOnPath()
        : path_env_("PATH", (bin_.path().string() + ":" +
                             (std::getenv("PATH") ? std::getenv("PATH") : ""))) {
        std::filesystem::create_symlink(helper_path("fake_git"), bin_.path() / "git");
    }

  private:
    TempDir bin_;
    ScopedEnv path_env_;
};

// PATH pointing only at an empty directory: no git can be started.
class NoGitOnPath {
  public:
    NoGitOnPath() : path_env_("PATH", empty_.path().string()) {}

  private:
    TempDir empty_;
    ScopedEnv path_env_;
};

class ScopedCwd {
  public:
    explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~ScopedCwd() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
    }

  private:
    std::filesystem::path old_;
};

}  // namespace rook::test
