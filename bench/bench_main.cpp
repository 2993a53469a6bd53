// Messaging benchmarks, run side by side in one process:
//   1. `rook hook-check` with nothing waiting, in a home tree of 20 perches,
//      against /bin/true (the cost of starting any process);
//   2. latency from starting `rook send` to the EVENT line that a streaming
//      `rook poll` prints, over many messages, against /bin/true started
//      the same way in turn with them;
//   3. many senders at once to one streaming `rook poll`: throughput against
//      as many concurrent loops of /bin/true, latency, and that every
//      message is printed exactly once;
//   4. one `rook poll` draining a spool of many waiting messages;
//   5. `rook send` to a perch whose listener's standard output is blocked;
//   6. the soak: four concurrent senders, a listener stopped (SIGTERM, then
//      SIGKILL) and started again every few hundred ms, the message hook
//      draining the same perch, then a final poll; every message counted;
//   7. `rook plugin-session-start` against /bin/true: a resumed session with
//      nothing to do, and a fresh start that prints the launch picker;
//   8. `rook send` to a Psyche whose wrapper is idle, one after another:
//      the time until a stand-in assistant has the message on its input;
//   9. a message sent to the Psyche while the model API is down: the time
//      from the end of the outage to the run that answers it, with a short
//      retry pause and with the default back-off;
//  10. `hook-check`, `plugin-session-start` and `list` in homes made by
//      `rook setup` as a user's are (records with a project history, a full
//      session cache, a perch used in 20 repositories, 1,000 perches), each
//      against /bin/true and in instructions (callgrind, when installed).
// Usage: rook_bench [--hook-runs N] [--messages N] [--senders N]
//                   [--sends-each N] [--backlog N] [--soak N]
//                   [--session-start-runs N] [--psyche-messages N]
//                   [--outage-samples N] [--outage-steps 0..5]
//                   [--homes-runs N] [--homes-perches N]
//                   [--only session-start|psyche|outage|send|homes] [--no-note]
//        rook_bench --prepare-home DIR   (only builds the 20-perch tree)

#include <stdlib.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <map>
#include <optional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_child.h"
#include "bench_home.h"
#include "common/home/paths.h"
#include "common/home/project_history.h"
#include "common/records/types.h"
#include "common/spool/spool.h"
#include "common/transport/listener_note.h"
#include "common/transport/registry.h"
#include "live/wrapper/pending.h"
#include "messaging/send.h"
#include "platform/host.h"

namespace rook::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ROOK_BENCH_BINARY names another build of the program to measure (an
// earlier one, for a before-and-after table).
const std::string kRook = [] {
    const char* other = std::getenv("ROOK_BENCH_BINARY");
    return std::string(other != nullptr && *other != '\0' ? other : ROOK_BINARY);
}();

struct Options {
    int hook_runs = 400;
    int messages = 1000;
    int senders = 8;
    int sends_each = 1000;
    std::size_t backlog = 10000;
    int soak = 2000;
    int session_start_runs = 400;
    int psyche_messages = 200;
    int outage_samples = 20;
    int outage_steps = 3;  // default pauses measured: 5, 15, 30 s
    int homes_runs = 200;
    int homes_perches = 1000;
    std::string only;
    std::string prepare_home;
    // Cases 2 and 3 remove the listener's note, so that every send asks the
    // registry (the path a send took before the note existed).
    bool no_note = false;
};

bool g_no_note = false;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto rank =
        static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

std::string verdict(bool met) {
    return met ? "goal met" : "GOAL MISSED";
}

fs::path fresh_home() {
    std::string tmpl = (fs::temp_directory_path() / "rook-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    setenv("TYX_HOME", tmpl.c_str(), 1);
    return tmpl;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Waits until `pid` has registered `id` in the agent registry.
void wait_registered(const fs::path& rookery, const std::string& id, pid_t pid) {
    const auto give_up = Clock::now() + 30s;
    while (registry_pid(id, rookery) != static_cast<std::uint32_t>(pid)) {
        if (Clock::now() > give_up) throw std::runtime_error("listener did not register");
        std::this_thread::sleep_for(5ms);
    }
}

std::string hook_input(const std::string& session) {
    return R"({"session_id":")" + session +
           R"(","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})";
}

// One command timed against the others of its table.
struct TimedCase {
    std::string label;
    std::vector<std::string> argv;
    std::string input;
    std::vector<double> times;
    fs::path home = {};  // TYX_HOME for this case when set
};

// Runs every case 20 times to warm up, then `runs` times, interleaved so
// that a change of machine load hits every case alike; `before_each` runs
// untimed before each run.
void run_interleaved(std::vector<TimedCase>& cases, int runs,
                     const std::function<void()>& before_each = [] {}) {
    auto prepare = [&](const TimedCase& c) {
        if (!c.home.empty()) setenv("TYX_HOME", c.home.c_str(), 1);
        before_each();
    };
    for (int i = 0; i < 20; ++i) {
        for (auto& c : cases) {
            prepare(c);
            time_run(c.argv, c.input);
        }
    }
    for (int i = 0; i < runs; ++i) {
        for (auto& c : cases) {
            prepare(c);
            c.times.push_back(ms(time_run(c.argv, c.input)));
        }
    }
}

// Prints the table of `cases` (the first is the base) under `title`; gives
// the base's median.
double print_cases(const char* title, const std::vector<TimedCase>& cases) {
    const double base = percentile(cases[0].times, 50);
    std::printf("\n%s\n", title);
    std::printf("   %-40s %9s %9s %9s\n", "command", "median", "p90", "x true");
    for (const auto& c : cases) {
        const double med = percentile(c.times, 50);
        std::printf("   %-40s %7.2fms %7.2fms %8.2fx\n", c.label.c_str(), med,
                    percentile(c.times, 90), med / base);
    }
    return base;
}

void bench_hook_check(int runs) {
    const auto home = fresh_home();
    prepare_hook_home(home);
    std::vector<TimedCase> cases = {
        {"/bin/true", {"/bin/true"}, hook_input("sess-07"), {}},
        {"hook-check, session owns p07 (idle)", {kRook, "hook-check"}, hook_input("sess-07"), {}},
        {"hook-prompt, session owns p07 (idle)", {kRook, "hook-prompt"}, hook_input("sess-07"), {}},
        {"hook-check, session owns no perch", {kRook, "hook-check"}, hook_input("sess-none"), {}},
        {"hook-prompt, session owns no perch", {kRook, "hook-prompt"}, hook_input("sess-none"), {}},
    };
    run_interleaved(cases, runs);
    const std::string title =
        "1. hook-check with nothing waiting, 20 perches (" + std::to_string(runs) + " runs each)";
    const double base = print_cases(title.c_str(), cases);
    const double owner =
        std::max(percentile(cases[1].times, 50), percentile(cases[2].times, 50)) / base;
    const double stranger =
        std::max(percentile(cases[3].times, 50), percentile(cases[4].times, 50)) / base;
    std::printf(
        "   goal: owning a perch at most 1.5x /bin/true -> %s; owning none at most 2x -> %s\n",
        verdict(owner <= 1.5).c_str(), verdict(stranger <= 2.0).c_str());
    fs::remove_all(home);
}

// The median start of /bin/true now, in milliseconds: the unit in which a
// loaded machine's figures compare.
double true_start_ms() {
    std::vector<double> t;
    for (int i = 0; i < 50; ++i) t.push_back(ms(time_run({"/bin/true"}, "x")));
    return percentile(t, 50);
}

// A perch made the way a user makes one: `rook setup <id>`.
void setup_perch(const std::string& id) {
    const pid_t pid = start_quiet({kRook, "setup", id}, "");
    if (reap(pid) != 0) throw std::runtime_error("rook setup " + id + " failed");
}

// With --no-note: waits for the listener's note, then removes it.
void drop_note_if_asked(const fs::path& rookery, const std::string& id) {
    if (!g_no_note) return;
    const auto give_up = Clock::now() + 30s;
    while (!read_listener_note(rookery, id)) {
        if (Clock::now() > give_up) throw std::runtime_error("listener wrote no note");
        std::this_thread::sleep_for(5ms);
    }
    fs::remove(listener_note_path(rookery, id));
    std::printf("\n(the listener's note removed: every send asks the registry)\n");
}

// Start to exit of one process started the way the senders are (standard
// input given, output discarded, reaped).
double start_and_reap(const std::vector<std::string>& argv, const std::string& input) {
    const auto start = Clock::now();
    if (reap(start_quiet(argv, input)) != 0) throw std::runtime_error(argv[0] + " failed");
    return ms(Clock::now() - start);
}

void bench_send_latency(int messages) {
    const auto home = fresh_home();
    const auto rookery = home / "rookery";
    setup_perch("lat");
    LineReader poll({kRook, "poll", "lat"});
    wait_registered(rookery, "lat", poll.pid());
    drop_note_if_asked(rookery, "lat");
    std::vector<double> latency;
    std::vector<double> sender_runs;  // start to the sender's exit
    std::vector<double> true_runs;    // /bin/true, started the same way
    int pushed_after_warmup = 0;
    for (int i = -20; i < messages; ++i) {
        // Interleaved, so that a change of the machine's load hits both.
        const double true_run = start_and_reap({"/bin/true"}, "latency probe");
        const std::string body = "latency probe " + std::to_string(i);
        const std::string wanted = ">" + body + "</EVENT>";
        const auto start = Clock::now();
        const pid_t sender = start_quiet({kRook, "send", "lat", "bench-sender"}, body);
        std::optional<std::string> line;
        while ((line = poll.next_line(start + 30s)) && line->find(wanted) == std::string::npos) {
        }
        const auto seen = Clock::now();
        if (!line) throw std::runtime_error("no EVENT line for " + body);
        if (reap(sender) != 0) throw std::runtime_error("send failed");
        if (i >= 0) {
            sender_runs.push_back(ms(Clock::now() - start));
            latency.push_back(ms(seen - start));
            true_runs.push_back(true_run);
            ++pushed_after_warmup;
        }
    }
    poll.stop();
    const double p50 = percentile(latency, 50), p99 = percentile(latency, 99);
    const double true50 = percentile(true_runs, 50), true99 = percentile(true_runs, 99);
    std::printf("\n2. send -> EVENT line of a streaming poll (%d messages, perch made by setup)\n",
                pushed_after_warmup);
    std::printf("   p50 %.2f ms, p99 %.2f ms, max %.2f ms; the send process alone p50 %.2f ms\n",
                p50, p99, percentile(latency, 100), percentile(sender_runs, 50));
    std::printf("   /bin/true started the same way, interleaved: p50 %.2f ms, p99 %.2f ms\n",
                true50, true99);
    // Each percentile against the same one of /bin/true: on a shared
    // machine the tail is the scheduler's, and /bin/true's own p99 is often
    // several times its p50.
    std::printf("   p50 %.2fx /bin/true's p50; p99 %.2fx /bin/true's p99 (%.2fx its p50)\n",
                p50 / true50, p99 / true99, p99 / true50);
    std::printf("   goal: p50 at most 1.5x -> %s; p99 at most 3x -> %s\n",
                verdict(p50 <= 1.5 * true50).c_str(), verdict(p99 <= 3.0 * true99).c_str());
    fs::remove_all(home);
}

// The rate at which `loops` concurrent loops start `argv` `each` times, one
// run after another in each loop.
double loop_rate(int loops, int each, const std::vector<std::string>& argv) {
    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < loops; ++t) {
        threads.emplace_back([&] {
            for (int k = 0; k < each; ++k) (void)start_and_reap(argv, "burst");
        });
    }
    for (auto& th : threads) th.join();
    return loops * each / std::chrono::duration<double>(Clock::now() - begin).count();
}

// `senders` threads each run `each` sends one after another, all to one
// streaming listener; the main thread reads its EVENT lines. The same
// number of loops of /bin/true, started the same way, run just before and
// just after: the burst's rate is compared with their mean.
void bench_burst(int senders, int each) {
    const auto home = fresh_home();
    const auto rookery = home / "rookery";
    setup_perch("burst");
    LineReader poll({kRook, "poll", "burst"});
    wait_registered(rookery, "burst", poll.pid());
    drop_note_if_asked(rookery, "burst");
    const double true_before = loop_rate(senders, each, {"/bin/true"});

    const int total = senders * each;
    std::vector<std::atomic<Clock::rep>> started(static_cast<std::size_t>(total));
    std::vector<Clock::time_point> seen(static_cast<std::size_t>(total));
    std::vector<int> times_seen(static_cast<std::size_t>(total), 0);
    std::atomic<int> failed_sends{0};
    const std::string prefix = "<EVENT type=\"msg\" from=\"bench-sender\">burst ";

    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < each; ++k) {
                const int n = t * each + k;
                started[static_cast<std::size_t>(n)] = Clock::now().time_since_epoch().count();
                const pid_t pid = start_quiet({kRook, "send", "burst", "bench-sender"},
                                              "burst " + std::to_string(n));
                if (reap(pid) != 0) ++failed_sends;
            }
        });
    }
    int lines = 0;
    Clock::time_point last = begin;
    while (lines < total) {
        auto line = poll.next_line(Clock::now() + 30s);
        if (!line) break;
        if (!line->starts_with(prefix)) continue;
        const int n = std::atoi(line->c_str() + prefix.size());
        if (n < 0 || n >= total) continue;
        last = Clock::now();
        seen[static_cast<std::size_t>(n)] = last;
        ++times_seen[static_cast<std::size_t>(n)];
        ++lines;
    }
    for (auto& th : threads) th.join();
    // Anything printed late (a second copy) would show here.
    while (auto line = poll.next_line(Clock::now() + 500ms)) {
        if (!line->starts_with(prefix)) continue;
        const int n = std::atoi(line->c_str() + prefix.size());
        if (n >= 0 && n < total) ++times_seen[static_cast<std::size_t>(n)];
    }
    const double true_after = loop_rate(senders, each, {"/bin/true"});
    poll.stop();

    std::vector<double> latency;
    int missing = 0, duplicated = 0;
    for (int n = 0; n < total; ++n) {
        const auto i = static_cast<std::size_t>(n);
        if (times_seen[i] == 0) ++missing;
        if (times_seen[i] > 1) ++duplicated;
        if (times_seen[i] > 0)
            latency.push_back(ms(seen[i] - Clock::time_point(Clock::duration(started[i].load()))));
    }
    const double seconds = std::chrono::duration<double>(last - begin).count();
    const double rate = static_cast<double>(lines) / seconds;
    const double true_rate = (true_before + true_after) / 2;
    const double p99 = latency.empty() ? 0 : percentile(latency, 99);
    std::printf("\n3. %d senders x %d sends to one streaming poll (perch made by setup)\n",
                senders, each);
    std::printf(
        "   %d of %d printed in %.2f s: %.0f messages/s; missing %d, printed twice %d, "
        "failed sends %d\n",
        lines, total, seconds, rate, missing, duplicated, failed_sends.load());
    if (!latency.empty())
        std::printf("   send -> EVENT p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                    percentile(latency, 50), p99, percentile(latency, 100));
    std::printf(
        "   %d concurrent loops of /bin/true, started the same way: %.0f runs/s before, %.0f "
        "after; the burst ran at %.2fx their mean\n",
        senders, true_before, true_after, rate / true_rate);
    std::printf("   goal: at least 0.8x /bin/true's rate -> %s; each printed once -> %s\n",
                verdict(rate >= 0.8 * true_rate).c_str(),
                verdict(missing == 0 && duplicated == 0 && failed_sends == 0).c_str());
    fs::remove_all(home);
}

void bench_drain(std::size_t backlog) {
    const auto home = fresh_home();
    const auto rookery = home / "rookery";
    make_perch(rookery, "drain", "sess-drain", 4000002);
    fill_spool(rookery, "drain", backlog);
    const auto start = Clock::now();
    LineReader poll({kRook, "poll", "drain"});
    std::size_t lines = 0;
    while (lines < backlog) {
        auto line = poll.next_line(start + 60s);
        if (!line) break;
        if (line->starts_with("<EVENT type=\"msg\" from=\"filler\">backlog ")) ++lines;
    }
    const double took = ms(Clock::now() - start);
    poll.stop();
    std::printf("\n4. one poll draining %zu waiting messages\n", backlog);
    if (lines != backlog) {
        std::printf("   gave up after %.0f ms with %zu of %zu EVENT lines (%.1f ms per message)\n",
                    took, lines, backlog,
                    took / static_cast<double>(std::max<std::size_t>(lines, 1)));
        std::printf("   goal: under 0.1 s -> %s\n", verdict(false).c_str());
        fs::remove_all(home);
        return;
    }
    std::printf("   %.0f ms from start to the last EVENT line (%.1f us per message)\n", took,
                took * 1000.0 / static_cast<double>(backlog));
    std::printf("   goal: under 0.1 s -> %s\n", verdict(took < 100.0).c_str());
    fs::remove_all(home);
}

// Whether any thread of `pid` is blocked writing into a full pipe.
bool blocked_in_pipe_write(pid_t pid) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "wchan");
        std::string wchan;
        std::getline(in, wchan);
        if (wchan.find("pipe_write") != std::string::npos) return true;
    }
    return false;
}

void bench_blocked_reader() {
    const auto home = fresh_home();
    const auto rookery = home / "rookery";
    make_perch(rookery, "stall", "sess-stall", 4000003);
    fill_spool(rookery, "stall", 5000);  // far more than a pipe holds
    LineReader poll({kRook, "poll", "stall"});
    wait_registered(rookery, "stall", poll.pid());
    const auto give_up = Clock::now() + 30s;
    while (!blocked_in_pipe_write(poll.pid()) && Clock::now() < give_up) {
        std::this_thread::sleep_for(5ms);
    }
    const bool blocked = blocked_in_pipe_write(poll.pid());
    std::vector<double> sends;
    constexpr int kProbes = 20;
    for (int i = 0; i < kProbes; ++i) {
        sends.push_back(ms(time_run({kRook, "send", "stall", "bench-sender"},
                                    "probe " + std::to_string(i))));
    }
    // Now read: every probe must come out exactly once.
    std::map<std::string, int> probes;
    std::size_t lines = 0;
    while (auto line = poll.next_line(Clock::now() + 10s)) {
        ++lines;
        if (line->find(">probe ") != std::string::npos) ++probes[*line];
        if (lines >= 5000 + kProbes) break;
    }
    poll.stop();
    int once = 0;
    for (const auto& [line, n] : probes) once += n == 1 ? 1 : 0;
    const double worst = percentile(sends, 100);
    std::printf("\n4. send to a perch whose listener's output is blocked (%s, %d sends)\n",
                blocked ? "listener blocked in a pipe write" : "LISTENER NEVER BLOCKED", kProbes);
    std::printf("   each send: p50 %.2f ms, max %.2f ms; %d of %d probes printed exactly once "
                "after the reader resumed\n",
                percentile(sends, 50), worst, once, kProbes);
    std::printf("   goal: every send under 1 s -> %s\n", verdict(worst < 1000.0).c_str());
    fs::remove_all(home);
}

// Counts where each soak message was printed.
class Tally {
  public:
    void add(const std::string& text, const std::regex& pattern, bool by_hook) {
        std::lock_guard lock(mu_);
        for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
            ++seen_[(*it)[1]];
            ++(by_hook ? hook_ : listener_);
        }
    }
    std::map<std::string, int> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }
    std::size_t listener() const { return listener_; }
    std::size_t hook() const { return hook_; }

  private:
    mutable std::mutex mu_;
    std::map<std::string, int> seen_;
    std::size_t listener_ = 0, hook_ = 0;
};

std::string read_all(LineReader& child) {
    std::string out;
    while (auto line = child.next_line(Clock::now() + 30s)) out += *line + "\n";
    return out;
}

// The soak's sender ids and bodies ("s<sender>", "s<sender>-<n>"), appended
// piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on a literal
// joined to a string with operator+.
std::string soak_sender(int s) {
    std::string text = "s";
    text += std::to_string(s);
    return text;
}

std::string soak_body(int s, int i) {
    std::string text = soak_sender(s);
    text += '-';
    text += std::to_string(i);
    return text;
}

void bench_soak(int total, int stop_signal) {
    const auto home = fresh_home();
    const auto rookery = home / "rookery";
    make_perch(rookery, "soak", "sess-soak", 4000004);
    setenv("ROOK_SESSION_ID", "sess-soak", 1);
    const std::regex event_line("<EVENT type=\"msg\" from=\"s\\d\">(s\\d-\\d+)</EVENT>");
    const std::regex hook_element("<rook_message from=\"s\\d\" priority=\"high\">(s\\d-\\d+)<");
    Tally tally;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0}, pushed{0}, runs{0};
    const auto start = Clock::now();

    // The senders run in this process, which writes only to a listener of
    // this program: the listener shows this program's name.
    const std::string shown_name = platform::current_exe().string();
    std::thread listener([&] {
        for (int run = 0; !done; ++run) {
            LineReader poll({kRook, "poll", "soak"}, shown_name);
            wait_registered(rookery, "soak", poll.pid());
            const auto until = Clock::now() + (run % 2 == 0 ? 400ms : 150ms);
            std::string out;
            while (auto line = poll.next_line(until)) out += *line + "\n";
            kill(poll.pid(), stop_signal);
            out += read_all(poll);
            poll.stop();
            tally.add(out, event_line, false);
            ++runs;
            std::this_thread::sleep_for(100ms);
        }
    });
    std::thread hook([&] {
        while (!done) {
            LineReader h({kRook, "hook-check"});
            const auto out = read_all(h);
            h.stop();
            if (!out.empty()) {
                auto json = nlohmann::json::parse(out, nullptr, false);
                if (!json.is_discarded()) {
                    tally.add(json["hookSpecificOutput"]["additionalContext"].get<std::string>(),
                              hook_element, true);
                }
            }
            std::this_thread::sleep_for(30ms);
        }
    });
    constexpr int kSenders = 4;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            const std::string from = soak_sender(s);
            for (int i = s; i < total; i += kSenders) {
                auto outcome = send_message("soak", from, soak_body(s, i));
                if (outcome.route == SendRoute::Failed) ++failures;
                if (outcome.route == SendRoute::Pushed) ++pushed;
            }
        });
    }
    for (auto& t : senders) t.join();
    done = true;
    listener.join();
    hook.join();
    {
        LineReader poll({kRook, "poll", "soak"});
        wait_registered(rookery, "soak", poll.pid());
        const auto give_up = Clock::now() + 60s;
        std::string out;
        while (Clock::now() < give_up) {
            auto left = pending_count("soak", rookery);
            if (left && left.value() == 0) break;
            if (auto line = poll.next_line(Clock::now() + 20ms)) out += *line + "\n";
        }
        kill(poll.pid(), SIGTERM);
        out += read_all(poll);
        poll.stop();
        tally.add(out, event_line, false);
    }
    unsetenv("ROOK_SESSION_ID");
    const auto seen = tally.seen();
    int missing = 0, once = 0, again = 0;
    for (int s = 0; s < kSenders; ++s) {
        for (int i = s; i < total; i += kSenders) {
            auto it = seen.find(soak_body(s, i));
            if (it == seen.end()) {
                ++missing;
            } else if (it->second == 1) {
                ++once;
            } else {
                again += it->second - 1;
            }
        }
    }
    std::printf("\n5. soak, listener stopped by %s every 150-400 ms (%d messages, %.1f s)\n",
                stop_signal == SIGKILL ? "SIGKILL" : "SIGTERM", total,
                std::chrono::duration<double>(Clock::now() - start).count());
    std::printf("   %d listener runs; %d sends pushed, %d spooled, %d failed\n", runs.load(),
                pushed.load(), total - pushed.load() - failures.load(), failures.load());
    std::printf("   printed: %zu lines by listeners, %zu by the hook; %d exactly once, %d "
                "missing, %d printed again\n",
                tally.listener(), tally.hook(), once, missing, again);
    const bool met = missing == 0 && failures == 0 && (stop_signal == SIGKILL || again == 0);
    std::printf("   goal: none lost%s -> %s\n",
                stop_signal == SIGKILL ? "" : ", none printed twice", verdict(met).c_str());
    fs::remove_all(home);
}

// The SessionStart hook as a whole process. "Nothing to do": a resumed
// session (no re-orientation, no picker), its env file and settings already
// in line, no plugin cache beside the program, and 20 perches of other
// sessions in the rookery. The fresh start adds the picker.
// The host's side of a SessionStart hook in `home`: a config directory
// whose settings already name the program, and the session's env file (both
// in the environment). Gives the env file.
fs::path prepare_session_start_env(const fs::path& home) {
    const fs::path user = home / "user";
    const fs::path config = user / "config";
    const fs::path env_file = config / "session-env" / "sess-bench" / "env.sh";
    fs::create_directories(env_file.parent_path());
    const std::string exe = fs::canonical(kRook).string();
    {
        std::ofstream settings(config / "settings.json");
        settings << "{\n  \"env\": {\n    \"ROOK\": \"" << exe << "\",\n    \"LIVE\": \"" << exe
                 << " live\"\n  }\n}";
    }
    setenv("CLAUDE_CONFIG_DIR", config.c_str(), 1);
    setenv("CLAUDE_ENV_FILE", env_file.c_str(), 1);
    for (const char* name : {"ROOK_SKIP_RESUME", "ROOK_HANDOFF_CHILD", "TYX_TRAMPOLINE_GUARD",
                             "ROOK_ECHO_COMMUNE", "CLAUDE_CODE_TEAM_NAME"}) {
        unsetenv(name);
    }
    return env_file;
}

std::string session_start_input(const std::string& source) {
    return R"({"session_id":"0b5e7f4c-9a7d-4b1e-8c3f-2d6a1e9b7c40","transcript_path":"/t.jsonl",)"
           R"("cwd":"/p","hook_event_name":"SessionStart","source":")" +
           source + "\"}";
}

void bench_session_start(int runs) {
    const auto home = fresh_home();
    prepare_hook_home(home);
    const fs::path env_file = prepare_session_start_env(home);
    const auto& input = session_start_input;
    std::vector<TimedCase> cases = {
        {"/bin/true", {"/bin/true"}, input("resume"), {}},
        {"session start, resume, nothing to do", {kRook, "plugin-session-start"}, input("resume"), {}},
        {"session start, fresh, with picker", {kRook, "plugin-session-start"}, input("startup"), {}},
    };
    // The env file is started afresh before every run, as each session has
    // its own.
    run_interleaved(cases, runs, [&] { std::ofstream(env_file, std::ios::trunc); });
    const std::string title = "7. plugin-session-start, 20 perches of other sessions (" +
                              std::to_string(runs) + " runs each)";
    const double base = print_cases(title.c_str(), cases);
    const double idle = percentile(cases[1].times, 50);
    std::printf("   goal: nothing to do, median under 5 ms -> %s; at most 4x /bin/true -> %s\n",
                verdict(idle < 5.0).c_str(), verdict(idle / base <= 4.0).c_str());
    unsetenv("CLAUDE_CONFIG_DIR");
    unsetenv("CLAUDE_ENV_FILE");
    fs::remove_all(home);
}

// The Self "alice" is up (its record names this process as its assistant
// session) and her Psyche's wrapper runs with a stand-in assistant on PATH:
// a small program that writes each run's whole input to a file of its own and
// answers "ok" (or, while the outage file exists, fails as the host does when
// the model API is down).
class PsycheStand {
  public:
    // `backoff_ms`: the wrapper's retry pause (ROOK_TEST_RETRY_BACKOFF_MS);
    // none keeps its default back-off.
    explicit PsycheStand(std::optional<std::string> backoff_ms) : home_(fresh_home()) {
        for (const auto& d : {bin(), runs(), project() / ".claude", home_ / "config"})
            fs::create_directories(d);
        fs::create_symlink(STAND_IN_ASSISTANT, bin() / "claude");
        fs::create_symlink(STAND_IN_ASSISTANT, bin() / "qcz");
        const char* old_path_c = std::getenv("PATH");
        old_path_ = old_path_c ? old_path_c : "/usr/bin:/bin";
        setenv("PATH", (bin().string() + ":" + old_path_).c_str(), 1);
        setenv("BENCH_RUNS", runs().c_str(), 1);
        setenv("BENCH_OUTAGE", outage().c_str(), 1);
        setenv("CLAUDE_CONFIG_DIR", (home_ / "config").c_str(), 1);
        unsetenv("TYX_WRAPPER_HANDOFF");
        if (backoff_ms) setenv("ROOK_TEST_RETRY_BACKOFF_MS", backoff_ms->c_str(), 1);
        else unsetenv("ROOK_TEST_RETRY_BACKOFF_MS");
        old_cwd_ = fs::current_path();
        fs::current_path(project());

        const auto me = static_cast<std::uint32_t>(::getpid());
        fs::create_directories(perch_dir("alice"));
        std::ofstream(info_file("alice"))
            << InfoJson::create("alice", "listen", me, "aaaaaaaa-1111-2222-3333-444444444444",
                                PerchState::Live, me, project().string())
                   .to_json();
        std::ofstream(ready_file("alice"));
        time_run({kRook, "poll", "alice-psyche", "--setup", "--psyche", "--once",
                  "--pulse-interval", "1"},
                 "");
        wrapper_ =
            start_quiet({kRook, "_psyche-wrapper", "alice", "600", "1", "alice-psyche-1-00-00"}, "");
    }
    ~PsycheStand() {
        fs::remove(ready_file("alice-psyche"));
        ::kill(wrapper_, SIGTERM);
        reap(wrapper_);
        fs::current_path(old_cwd_);
        setenv("PATH", old_path_.c_str(), 1);
        for (const char* v : {"BENCH_RUNS", "BENCH_OUTAGE", "CLAUDE_CONFIG_DIR",
                              "ROOK_TEST_RETRY_BACKOFF_MS"})
            unsetenv(v);
        fs::remove_all(home_);
    }
    PsycheStand(const PsycheStand&) = delete;
    PsycheStand& operator=(const PsycheStand&) = delete;

    fs::path outage() const { return home_ / "api-outage"; }

    // The start run has the Psyche's instructions; then the inner poll
    // listens. A poll removes its address as it ends, so a listed address is
    // the next inner poll listening.
    void wait_listening() const {
        const auto give_up = Clock::now() + 60s;
        while (!registry_address("alice-psyche", home_ / "rookery")) {
            if (Clock::now() > give_up)
                throw std::runtime_error("psyche wrapper did not start listening");
            std::this_thread::sleep_for(1ms);
        }
    }
    // Waits for an answered run whose input holds `text`; false when none
    // came in time.
    bool wait_for_run(const std::string& text, Clock::time_point give_up) {
        for (;;) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(runs(), ec)) {
                const std::string name = e.path().filename().string();
                if (name.ends_with(".tmp") || name.ends_with(".failed") || seen_.count(name))
                    continue;
                std::ifstream in(e.path());
                seen_[name] = std::string(std::istreambuf_iterator<char>(in), {});
            }
            for (const auto& [name, body] : seen_) {
                if (body.find(text) != std::string::npos) return true;
            }
            if (Clock::now() > give_up) return false;
            std::this_thread::sleep_for(200us);
        }
    }
    // Failed runs so far.
    std::size_t failed_runs() const {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(runs(), ec))
            if (e.path().filename().string().ends_with(".failed")) ++n;
        return n;
    }

  private:
    fs::path bin() const { return home_ / "bin"; }
    fs::path runs() const { return home_ / "runs"; }
    fs::path project() const { return home_ / "proj"; }

    fs::path home_;
    std::string old_path_;
    fs::path old_cwd_;
    pid_t wrapper_ = -1;
    std::map<std::string, std::string> seen_;  // run file name -> input
};

// Each message is sent to an idle wrapper: once the previous one has reached
// the stand-in and the next inner poll listens again. Its latency runs from
// starting `rook send` to the moment its text is in a run's input file.
void bench_psyche(int messages) {
    std::vector<double> latency;
    int lost = 0;
    {
        PsycheStand stand(std::nullopt);
        for (int i = 0; i < messages; ++i) {
            stand.wait_listening();
            const std::string text = "bench-psyche-" + std::to_string(i) + ".";
            const auto t0 = Clock::now();
            reap(start_quiet({kRook, "send", "alice-psyche", "bob"}, text));
            if (!stand.wait_for_run(text, Clock::now() + 30s)) {
                ++lost;
                continue;
            }
            latency.push_back(ms(Clock::now() - t0));
        }
    }

    std::printf("\n8. send to an idle psyche wrapper, %d messages in turn\n", messages);
    if (!latency.empty()) {
        const double p50 = percentile(latency, 50), p99 = percentile(latency, 99);
        std::printf("   send -> the assistant's input: p50 %.2f ms, p99 %.2f ms, max %.2f ms; %d not seen\n",
                    p50, p99, percentile(latency, 100), lost);
        std::printf("   goal: p50 under 30 ms -> %s; p99 under 100 ms -> %s\n",
                    verdict(p50 < 30.0).c_str(), verdict(p99 < 100.0 && lost == 0).c_str());
        const double base = true_start_ms();
        std::printf("   /bin/true starts in %.2f ms (p50): the p50 is %.1fx that\n", base,
                    p50 / base);
    } else {
        std::printf("   no message reached the assistant -> GOAL MISSED\n");
    }
}

// One message sent while the model API is down; the outage ends just after
// the `failures`-th failed run of it (the worst moment: the whole pause
// before the next try is still ahead). Gives the time from the end of the
// outage to the run that answers the message, in milliseconds; none when it
// was not answered in time.
std::optional<double> outage_recovery(PsycheStand& stand, int index, std::size_t failures) {
    stand.wait_listening();
    const std::size_t before = stand.failed_runs();
    std::ofstream(stand.outage());
    const std::string text = "bench-outage-" + std::to_string(index) + ".";
    reap(start_quiet({kRook, "send", "alice-psyche", "bob"}, text));
    const auto give_up = Clock::now() + 600s;
    while (stand.failed_runs() < before + failures) {
        if (Clock::now() > give_up) throw std::runtime_error("the outage's runs did not fail");
        std::this_thread::sleep_for(200us);
    }
    fs::remove(stand.outage());
    const auto t0 = Clock::now();
    if (!stand.wait_for_run(text, Clock::now() + 300s)) return std::nullopt;
    return ms(Clock::now() - t0);
}

// 9. From the end of an API outage to the first answered message: with a
// retry pause of 1 s (the test override), so that what is above it is what
// the wrapper adds (its wake-up, the inner poll's pulse and the run); then
// with the default back-off, once for each of the first pauses, as a user
// waits them.
void bench_outage(int samples, int default_steps) {
    std::printf("\n9. end of an API outage -> first answered message\n");
    {
        std::vector<double> after;
        int unanswered = 0;
        PsycheStand stand(std::string("1000"));
        for (int i = 0; i < samples; ++i) {
            if (auto t = outage_recovery(stand, i, 1)) after.push_back(*t);
            else ++unanswered;
        }
        if (!after.empty()) {
            std::printf("   retry pause 1000 ms, outage ended after the 1st failed run, %d times: "
                        "p50 %.1f ms, p99 %.1f ms, max %.1f ms; beyond the pause: p50 %.1f ms, "
                        "max %.1f ms; %d unanswered\n",
                        samples, percentile(after, 50), percentile(after, 99),
                        percentile(after, 100), percentile(after, 50) - 1000.0,
                        percentile(after, 100) - 1000.0, unanswered);
            const double base = true_start_ms();
            std::printf("   /bin/true starts in %.2f ms (p50): the p50 beyond the pause is %.1fx "
                        "that\n",
                        base, (percentile(after, 50) - 1000.0) / base);
        }
    }
    {
        PsycheStand stand(std::nullopt);
        for (int k = 1; k <= default_steps; ++k) {
            const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   wrapper::kRetryBackoff[k - 1])
                                   .count();
            if (auto t = outage_recovery(stand, 1000 + k, static_cast<std::size_t>(k))) {
                std::printf("   default back-off, outage ended after failed run %d (pause %lld s): "
                            "%.1f ms, %.1f ms beyond the pause\n",
                            k, static_cast<long long>(pause / 1000), *t,
                            *t - static_cast<double>(pause));
            } else {
                std::printf("   default back-off, outage ended after failed run %d: not answered\n",
                            k);
            }
        }
    }
}

// ---- 10. the hooks, the session start and `list` in homes made by `rook setup`

// A literal and a text joined piece by piece (GCC 12 at -O3 warns falsely,
// -Wrestrict, on a literal joined to a string with operator+).
std::string tag(const char* prefix, const std::string& rest) {
    std::string text = prefix;
    text += rest;
    return text;
}

std::string two_digits(int i) {
    std::string n = std::to_string(i);
    if (n.size() < 2) n.insert(0, 1, '0');
    return n;
}

std::string program_on_path(const std::string& name) {
    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
        const fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

// A git repository with an origin remote, as a user's project.
void make_repository(const fs::path& dir, const std::string& name) {
    static const std::string git = program_on_path("git");
    if (git.empty()) throw std::runtime_error("git is needed to make the projects");
    fs::create_directories(dir);
    time_run({git, "-C", dir.string(), "init", "-q"}, "");
    time_run({git, "-C", dir.string(), "remote", "add", "origin",
              "https://example.com/org/" + name + ".git"},
             "");
}

// `rook setup <id>` as a session runs it in `project`: through a shell of
// its own (the session's process, gone afterwards), with the session's id
// in ROOK_SESSION_ID. Gives the pid to reap.
pid_t start_setup(const fs::path& project, const std::string& id, const std::string& session) {
    return start_quiet({"/bin/sh", "-c",
                        "cd \"$1\" && ROOK_SESSION_ID=\"$2\" \"$0\" setup \"$3\" >/dev/null; "
                        "exit $?",
                        kRook, project.string(), session, id},
                       "");
}

struct RealHomes {
    fs::path setup;     // 20 perches, each set up by its own session in its own repository
    fs::path cache;     // the same after the hooks of 64 sessions (a full session cache)
    fs::path repos20;   // the same with p07 used in 20 repositories
    fs::path perches;   // `perches` perches set up by as many sessions in one repository
};

RealHomes make_real_homes(const fs::path& root, int perches) {
    const RealHomes h{root / "setup", root / "cache", root / "repos20", root / "perches"};
    const fs::path projects = root / "projects";
    setenv("TYX_HOME", h.setup.c_str(), 1);
    for (int i = 1; i <= 20; ++i) {
        const std::string n = two_digits(i);
        make_repository(projects / (tag("proj", n)), tag("project-", n));
        if (reap(start_setup(projects / (tag("proj", n)), tag("p", n), tag("sess-", n))) != 0)
            throw std::runtime_error("setup failed");
    }

    fs::copy(h.setup, h.cache, fs::copy_options::recursive);
    setenv("TYX_HOME", h.cache.c_str(), 1);
    for (int i = 1; i <= 20; ++i) time_run({kRook, "hook-check"}, hook_input(tag("sess-", two_digits(i))));
    for (int i = 1; i <= 44; ++i)
        time_run({kRook, "hook-check"}, hook_input(tag("elsewhere-", two_digits(i))));

    // Each sighting recorded as `setup` records its repository.
    fs::copy(h.setup, h.repos20, fs::copy_options::recursive);
    setenv("TYX_HOME", h.repos20.c_str(), 1);
    for (int i = 1; i <= 20; ++i) {
        (void)append_project_history("p07", {tag("repo-", two_digits(i))}, std::string());
    }

    make_repository(projects / "shared", "shared");
    setenv("TYX_HOME", h.perches.c_str(), 1);
    constexpr int kAtOnce = 4;
    for (int first = 1; first <= perches; first += kAtOnce) {
        std::vector<pid_t> running;
        for (int i = first; i < first + kAtOnce && i <= perches; ++i) {
            running.push_back(start_setup(projects / "shared", tag("q", std::to_string(i)),
                                          tag("sess-q", std::to_string(i))));
        }
        for (pid_t pid : running) {
            if (reap(pid) != 0) throw std::runtime_error("setup failed");
        }
    }
    return h;
}

// Instructions of one run (callgrind), or -1 without valgrind.
long long instructions(const TimedCase& c, const std::function<void()>& before) {
    static const std::string valgrind = program_on_path("valgrind");
    if (valgrind.empty()) return -1;
    if (!c.home.empty()) setenv("TYX_HOME", c.home.c_str(), 1);
    before();
    std::vector<std::string> argv = {valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    const std::string out = run_output(argv, c.input);
    const auto at = out.find("Collected : ");
    if (at == std::string::npos) return -1;
    return std::atoll(out.c_str() + at + 12);
}

void bench_real_homes(int runs, int perches) {
    const auto root = fresh_home();
    std::printf("\n10. making the homes with `rook setup` (20 perches in 20 repositories, %d in one)...\n",
                perches);
    const auto h = make_real_homes(root, perches);
    const fs::path env_file = prepare_session_start_env(root);
    const std::string n = std::to_string(perches);
    std::vector<TimedCase> cases = {
        {"/bin/true", {"/bin/true"}, hook_input("sess-07"), {}, h.setup},
        {"hook-check, owns p07, records by setup", {kRook, "hook-check"}, hook_input("sess-07"), {},
         h.setup},
        {"hook-check, owns p07, full session cache", {kRook, "hook-check"}, hook_input("sess-07"),
         {}, h.cache},
        {"hook-check, owns p07, used in 20 repos", {kRook, "hook-check"}, hook_input("sess-07"), {},
         h.repos20},
        {"hook-check, owns none, " + n + " perches", {kRook, "hook-check"},
         hook_input("sess-none"), {}, h.perches},
        {"session start, resume, 20 perches", {kRook, "plugin-session-start"},
         session_start_input("resume"), {}, h.setup},
        {"session start, fresh, 20 perches", {kRook, "plugin-session-start"},
         session_start_input("startup"), {}, h.setup},
        {"list, " + n + " perches", {kRook, "list"}, "", {}, h.perches},
        {"doctor, " + n + " perches", {kRook, "doctor"}, "", {}, h.perches},
    };
    // The env file is started afresh before every run, as each session has
    // its own.
    const std::function<void()> fresh_env = [&] { std::ofstream(env_file, std::ios::trunc); };
    run_interleaved(cases, runs, fresh_env);
    const std::string title = "10. hooks, session start and list in homes made by `rook setup` (" +
                              std::to_string(runs) + " runs each; load average " + load_average() +
                              ")";
    const double base = print_cases(title.c_str(), cases);
    std::printf("   instructions per run (callgrind):\n");
    std::vector<long long> counts;
    for (const auto& c : cases) {
        counts.push_back(instructions(c, fresh_env));
        std::printf("   %-40s %12lld\n", c.label.c_str(), counts.back());
    }
    auto ratio = [&](std::size_t i) { return percentile(cases[i].times, 50) / base; };
    const bool counted = counts[0] > 0;
    const bool hooks_met = counted && counts[1] < 200000 && counts[2] < 200000 && counts[3] < 200000;
    std::printf("   goal: owned hook-check under 200,000 instructions in all three homes -> %s\n",
                counted ? verdict(hooks_met).c_str() : "not counted (no valgrind)");
    std::printf("   goal: owning no perch at %d perches at most 1.5x /bin/true -> %s\n", perches,
                verdict(ratio(4) <= 1.5).c_str());
    std::printf("   goal: plugin-session-start at most 1.5x /bin/true -> %s\n",
                verdict(ratio(5) <= 1.5 && ratio(6) <= 1.5).c_str());
    std::printf("   goal: list at %d perches at most 3x /bin/true -> %s\n", perches,
                verdict(ratio(7) <= 3.0).c_str());
    unsetenv("CLAUDE_CONFIG_DIR");
    unsetenv("CLAUDE_ENV_FILE");
    fs::remove_all(root);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "--hook-runs") {
            o.hook_runs = std::stoi(value());
        } else if (a == "--messages") {
            o.messages = std::stoi(value());
        } else if (a == "--senders") {
            o.senders = std::stoi(value());
        } else if (a == "--sends-each") {
            o.sends_each = std::stoi(value());
        } else if (a == "--backlog") {
            o.backlog = std::stoul(value());
        } else if (a == "--soak") {
            o.soak = std::stoi(value());
        } else if (a == "--session-start-runs") {
            o.session_start_runs = std::stoi(value());
        } else if (a == "--psyche-messages") {
            o.psyche_messages = std::stoi(value());
        } else if (a == "--outage-samples") {
            o.outage_samples = std::stoi(value());
        } else if (a == "--outage-steps") {
            o.outage_steps = std::clamp(std::stoi(value()), 0, 5);
        } else if (a == "--homes-runs") {
            o.homes_runs = std::stoi(value());
        } else if (a == "--homes-perches") {
            o.homes_perches = std::stoi(value());
        } else if (a == "--only") {
            o.only = value();
        } else if (a == "--no-note") {
            o.no_note = true;
        } else if (a == "--prepare-home") {
            o.prepare_home = value();
        } else {
            throw std::runtime_error("unknown argument " + a);
        }
    }
    return o;
}

}  // namespace
}  // namespace rook::bench

int main(int argc, char** argv) {
    using namespace rook::bench;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        const auto opts = parse(argc, argv);
        g_no_note = opts.no_note;
        unsetenv("ROOK_SESSION_ID");
        if (!opts.prepare_home.empty()) {
            setenv("TYX_HOME", opts.prepare_home.c_str(), 1);
            prepare_hook_home(opts.prepare_home);
            return 0;
        }
        std::printf("rook messaging benchmarks (%u CPUs, load average %s)\n",
                    std::thread::hardware_concurrency(), load_average().c_str());
        if (opts.only == "session-start") {
            bench_session_start(opts.session_start_runs);
            std::printf("\nload average afterwards: %s\n", load_average().c_str());
            return 0;
        }
        if (opts.only == "send") {
            bench_send_latency(opts.messages);
            bench_burst(opts.senders, opts.sends_each);
            std::printf("\nload average afterwards: %s\n", load_average().c_str());
            return 0;
        }
        if (opts.only == "homes") {
            bench_real_homes(opts.homes_runs, opts.homes_perches);
            std::printf("\nload average afterwards: %s\n", load_average().c_str());
            return 0;
        }
        if (opts.only == "psyche") {
            bench_psyche(opts.psyche_messages);
            std::printf("\nload average afterwards: %s\n", load_average().c_str());
            return 0;
        }
        if (opts.only == "outage") {
            bench_outage(opts.outage_samples, opts.outage_steps);
            std::printf("\nload average afterwards: %s\n", load_average().c_str());
            return 0;
        }
        bench_hook_check(opts.hook_runs);
        bench_send_latency(opts.messages);
        bench_burst(opts.senders, opts.sends_each);
        bench_drain(opts.backlog);
        bench_blocked_reader();
        bench_soak(opts.soak, SIGTERM);
        bench_soak(opts.soak, SIGKILL);
        bench_session_start(opts.session_start_runs);
        bench_psyche(opts.psyche_messages);
        bench_outage(opts.outage_samples, opts.outage_steps);
        bench_real_homes(opts.homes_runs, opts.homes_perches);
        std::printf("\nload average afterwards: %s\n", load_average().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rook_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
