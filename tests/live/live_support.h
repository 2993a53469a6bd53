#pragma once
// Shared pieces of the live command tests: perch records planted in the
// rookery and a stand-in psyche wrapper started under the program's own file
// name so that the pid guard takes it for one; the fake wrapper under this test program's own file name, and a
// tracked home tree with hermetic git.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/home/paths.h"
#include "common/tracked/fixture.h"
#include "platform/host.h"
#include "support/msg_support.h"
#include "support/test_env.h"

extern char** environ;

namespace rook::test {

// A perch info.json with the given pid (JSON text) and state.
inline std::string perch_record(const std::string& id, const std::string& pid_json,
                                const std::string& state, const std::string& extra = "") {
    return R"({"rook_id":")" + id + R"(","started":"2026-05-20 10:00:00 PDT","mode":"listen",)" +
           R"("pid":)" + pid_json + R"(,"session_id":"s-)" + id + R"(","state":")" + state + "\"" +
           extra + "}";
}

inline void plant_perch(const std::string& id, const std::string& record, bool ready) {
    std::filesystem::create_directories(perch_dir(id));
    write_file(info_file(id), record);
    if (ready) write_file(ready_file(id), "");
}

inline std::string this_pid() {
    return std::to_string(::getpid());
}

// The fake wrapper (tests/helpers/fake_wrapper.cpp) reached through a link
// named `name` (the file name of the program whose guard must accept it),
// started as `<name> _psyche-wrapper <self_id> 1200 1 <self_id>-psyche-1`
// in a session of its own, as `live start` starts the real one, with a
// child in its process group. It publishes no wrapper state unless `env`
// says otherwise, and runs until its Psyche's `ready` file goes or it is
// signalled.
class FakeWrapper {
  public:
    FakeWrapper(const std::string& self_id, const std::string& name,
                std::map<std::string, std::string> env = {})
        : link_(dir_.path() / name), child_file_(dir_.path() / "child.pid") {
        std::filesystem::create_symlink(helper_path("fake_wrapper"), link_);
        env.emplace("FAKE_WRAPPER_STATE", "never");
        env["FAKE_WRAPPER_CHILD"] = child_file_.string();
        std::vector<std::string> env_s;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            if (!env.count(entry.substr(0, entry.find('=')))) env_s.push_back(entry);
        }
        for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
        std::vector<std::string> argv_s = {
            link_.string(), "_psyche-wrapper", self_id, "1200", "1", self_id + "-psyche-1"};
        std::vector<char*> argv, envp;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        EXPECT_GT(pid_, 0);
        EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(child_file_) || !running(); }))
            << "the fake wrapper did not start its child";
        if (std::filesystem::exists(child_file_)) {
            child_ = static_cast<pid_t>(std::stol(read_file(child_file_)));
        }
    }
    ~FakeWrapper() {
        if (child_ > 0) ::kill(child_, SIGKILL);
        if (!exit_code_ && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    FakeWrapper(const FakeWrapper&) = delete;
    FakeWrapper& operator=(const FakeWrapper&) = delete;

    pid_t pid() const { return pid_; }
    pid_t child() const { return child_; }

    bool running() { return !reap(); }
    // Waits for the wrapper to end; false when it still runs after `limit`.
    bool wait_exit(std::chrono::milliseconds limit = kPatience) {
        return wait_until([&] { return reap(); }, limit);
    }

  private:
    // Reaps the wrapper when it has ended; true once it has.
    bool reap() {
        if (exit_code_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
    }

    TempDir dir_;
    std::filesystem::path link_;
    std::filesystem::path child_file_;
    pid_t pid_ = -1;
    pid_t child_ = -1;
    std::optional<int> exit_code_;
};

// Whether a process (not a child of this one) still runs: it exists and is
// no zombie.
inline bool process_runs(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A link to the fake_wrapper helper named like the running test program
// (or like `name`, such as the built program's "rook").
class FakeWrapperProgram {
  public:
    explicit FakeWrapperProgram(std::string name = platform::current_exe().filename().string())
        : name_(std::move(name)) {
        std::filesystem::create_symlink(helper_path("fake_wrapper"), path());
    }
    std::filesystem::path path() const { return dir_.path() / name_; }

  private:
    TempDir dir_;
    std::string name_;
};

inline std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

}  // namespace rook::test
