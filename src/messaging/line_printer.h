#pragma once
// Writes a listener's EVENT lines on a thread of its own, so that a reader
// that stops reading never stops the listener from taking, keeping and
// answering frames: only the printing waits.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rook {

class LinePrinter {
  public:
    // One message: its spool row and the lines that show it (none for a
    // message that is not shown).
    struct Item {
        int64_t row = 0;
        std::vector<std::string> lines;
    };
    // A message written whole and flushed.
    struct Done {
        int64_t row = 0;
        bool shown = false;  // it had lines
    };

    explicit LinePrinter(std::FILE* out);
    ~LinePrinter();
    LinePrinter(const LinePrinter&) = delete;
    LinePrinter& operator=(const LinePrinter&) = delete;

    void submit(std::vector<Item> items);
    // Readable whenever a report is waiting.
    int wake_fd() const;
    // The messages written since the last call; `failed` becomes true once a
    // write failed (the reader has gone: nothing more is written).
    std::vector<Done> take_done(bool& failed);
    // Stops after the message being written, dropping the rest; waits at
    // most `limit`. False when the thread is still stuck in a write.
    bool finish(std::chrono::milliseconds limit);

  private:
    struct State;
    static void run(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace rook
