#pragma once
// A run of the built `rook` held at every system call it makes (ptrace), so
// that a test can end it with SIGKILL, or keep it waiting while other
// processes run, at a state of the test's own choosing: the state a test
// looks at during a stop is the child's own at that moment, never a race
// with it.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace rook::test {

class TracedRook {
  public:
    // Starts `rook args` (this process's environment and working
    // directory; its standard output and error appended to `output`),
    // held before its first instruction.
    TracedRook(const std::vector<std::string>& args, const std::filesystem::path& output);
    ~TracedRook();  // kills it when it still runs
    TracedRook(const TracedRook&) = delete;
    TracedRook& operator=(const TracedRook&) = delete;

    // Whether the system lets this process trace its child; nothing else
    // here works without it.
    bool traced() const { return traced_; }
    // Lets it run, holding it at the entry and the exit of each system
    // call, until `when()` holds at one of those stops (true: it is held
    // there) or it ends (false).
    bool run_until(const std::function<bool()>& when);
    // Ends it with SIGKILL where it is held, and reaps it.
    void kill();
    // Lets it run on to its end, no longer traced: its exit code, or -1
    // when a signal ended it.
    int finish();

  private:
    pid_t pid_ = -1;
    bool traced_ = false;
    bool running_ = false;
};

}  // namespace rook::test
