#pragma once
// Child processes for the benchmarks: start a program with a given standard
// input, optionally read its standard output line by line while it runs.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace rook::bench {

using Clock = std::chrono::steady_clock;

// Runs `argv` to completion with `input` on standard input and standard
// output discarded; returns the wall time from start to exit.
Clock::duration time_run(const std::vector<std::string>& argv, const std::string& input);

// Runs `argv` to completion with `input` on standard input; gives what it
// wrote to standard output and standard error together.
std::string run_output(const std::vector<std::string>& argv, const std::string& input);

// Starts `argv` with `input` on standard input; returns its pid. Output is
// discarded. The caller reaps it with `reap`.
pid_t start_quiet(const std::vector<std::string>& argv, const std::string& input);
int reap(pid_t pid);

// A child whose standard output is read line by line.
class LineReader {
  public:
    // With `shown_name`, the child gets it as its first argument in place
    // of the program's path (the name its command line shows).
    explicit LineReader(const std::vector<std::string>& argv, const std::string& shown_name = {});
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next whole line (without its newline), or nothing when the output
    // ended or `deadline` passed.
    std::optional<std::string> next_line(Clock::time_point deadline);
    // SIGTERM, then waits for the exit.
    int stop();
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
};

}  // namespace rook::bench
