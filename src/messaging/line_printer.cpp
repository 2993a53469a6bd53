#include "messaging/line_printer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <utility>

#include "messaging/event_chunks.h"

namespace rook {

struct LinePrinter::State {
    std::FILE* out = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Item> queue;
    std::vector<Done> done;
    bool failed = false;
    bool stop = false;
    bool exited = false;
    int wake_read = -1;
    int wake_write = -1;

    ~State() {
        if (wake_read >= 0) ::close(wake_read);
        if (wake_write >= 0) ::close(wake_write);
    }
    void wake() const {
        const char b = 1;
        (void)!::write(wake_write, &b, 1);  // a full pipe is awake already
    }
};

LinePrinter::LinePrinter(std::FILE* out) : state_(std::make_shared<State>()) {
    state_->out = out;
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        state_->wake_read = fds[0];
        state_->wake_write = fds[1];
    }
    // Stop signals are for the listener's own thread, whose waits they end.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    thread_ = std::thread(run, state_);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

LinePrinter::~LinePrinter() {
    if (thread_.joinable() && !finish(std::chrono::milliseconds(0))) {
        thread_.detach();  // stuck in a write; the shared state outlives us
    }
}

void LinePrinter::run(std::shared_ptr<State> s) {
    std::unique_lock lock(s->mu);
    for (;;) {
        s->cv.wait(lock, [&] { return s->stop || !s->queue.empty(); });
        if (s->stop || s->failed) break;
        Item item = std::move(s->queue.front());
        s->queue.pop_front();
        lock.unlock();
        const bool ok = write_lines(item.lines, s->out);
        lock.lock();
        // A report already waiting has woken the listener, which takes
        // this one with it.
        const bool waiting = !s->done.empty();
        if (ok) {
            s->done.push_back(Done{item.row, !item.lines.empty()});
        } else {
            s->failed = true;
        }
        if (!waiting || !ok) s->wake();
        if (!ok) break;
    }
    s->queue.clear();
    s->exited = true;
    s->cv.notify_all();
    s->wake();
}

void LinePrinter::submit(std::vector<Item> items) {
    if (items.empty()) return;
    {
        std::lock_guard lock(state_->mu);
        for (auto& item : items) state_->queue.push_back(std::move(item));
    }
    state_->cv.notify_all();
}

int LinePrinter::wake_fd() const {
    return state_->wake_read;
}

std::vector<LinePrinter::Done> LinePrinter::take_done(bool& failed) {
    // Emptied before the reports are taken: a report added after this is
    // either taken below or wakes the listener again. A read that does not
    // fill the buffer has emptied the pipe.
    char buf[256];
    while (::read(state_->wake_read, buf, sizeof buf) == static_cast<ssize_t>(sizeof buf)) {
    }
    std::lock_guard lock(state_->mu);
    failed = state_->failed;
    return std::exchange(state_->done, {});
}

bool LinePrinter::finish(std::chrono::milliseconds limit) {
    if (!thread_.joinable()) return true;
    std::unique_lock lock(state_->mu);
    state_->stop = true;
    state_->cv.notify_all();
    if (!state_->cv.wait_for(lock, limit, [&] { return state_->exited; })) return false;
    lock.unlock();
    thread_.join();
    return true;
}

}  // namespace rook
