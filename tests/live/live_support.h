#pragma once
// Shared pieces of the live command tests: perch records planted in the
// rookery, a process that is surely gone, and a stand-in psyche wrapper
// started under the program's own file name so that the pid guard takes it
// for one.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/home/paths.h"
#include "rook/msg_support.h"
#include "support/test_env.h"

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

// The pid of a child that has ended and been reaped.
inline std::uint32_t gone_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return static_cast<std::uint32_t>(pid);
}

// The fake wrapper (tests/helpers/fake_wrapper.cpp) reached through a link
// named `name` (the file name of the program whose guard must accept it),
// started as `<name> _psyche-wrapper <self_id> 1200 1 <self_id>-psyche-1`.
class FakeWrapper {
  public:
    FakeWrapper(const std::string& self_id, const std::string& name,
                std::map<std::string, std::optional<std::string>> env = {})
        : link_(dir_.path() / name) {
        std::filesystem::create_symlink(helper_path("fake_wrapper"), link_);
        child_file_ = dir_.path() / "child.pid";
        env["FAKE_WRAPPER_CHILD"] = child_file_.string();
        BackgroundProcess::Options opts;
        opts.env = std::move(env);
        process_.emplace(link_,
                         std::vector<std::string>{"_psyche-wrapper", self_id, "1200", "1",
                                                  self_id + "-psyche-1"},
                         opts);
        EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(child_file_); }));
        child_ = static_cast<pid_t>(std::stol(read_file(child_file_)));
    }
    ~FakeWrapper() {
        if (child_ > 0) ::kill(child_, SIGKILL);
    }
    FakeWrapper(const FakeWrapper&) = delete;
    FakeWrapper& operator=(const FakeWrapper&) = delete;

    pid_t pid() const { return process_->pid(); }
    pid_t child() const { return child_; }
    BackgroundProcess& process() { return *process_; }

  private:
    TempDir dir_;
    std::filesystem::path link_;
    std::filesystem::path child_file_;
    std::optional<BackgroundProcess> process_;
    pid_t child_ = -1;
};

// Whether a process (not a child of this one) still runs: it exists and is
// no zombie.
inline bool process_runs(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace rook::test
