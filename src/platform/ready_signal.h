#pragma once
// A one-shot "ready" from a process this one starts: a pipe whose write end
// the child keeps (passed to it as a descriptor) and writes one byte to when
// it is ready. The parent blocks until that byte, the end of the pipe (the
// child exited or closed it without a word) or a time limit.

#include <chrono>
#include <string_view>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace rook::platform {

class ReadySignal {
  public:
    // Both ends close-on-exec; the spawner passes the write end on.
    static Result<ReadySignal> create();

    // The descriptor to pass to the child.
    int child_end() const { return write_.get(); }
    // Closes this process's copy of the write end (after the child started),
    // so that the child's exit ends the pipe.
    void close_child_end() { write_.reset(); }

    enum class Outcome { Ready, Closed, TimedOut };
    Outcome wait(std::chrono::milliseconds limit);

  private:
    UniqueFd read_;
    UniqueFd write_;
};

// The child's side: writes the byte to the descriptor named by the decimal
// text `fd` and closes it. False when the text names no descriptor or the
// write fails.
bool send_ready(std::string_view fd);

}  // namespace rook::platform
