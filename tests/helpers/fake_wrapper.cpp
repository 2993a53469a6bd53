// A stand-in for the psyche wrapper, started as
//   fake_wrapper _psyche-wrapper <self id> <period> <generation> <session name>
// (usually through a link named like the program under test, so the pid
// guard takes it for that program).
//
// FAKE_WRAPPER_RECORD  file to which the arguments ("arg:" lines) and the
//                      environment ("env:" lines) are written at start
// FAKE_WRAPPER_STATE   how <home>/rookery/<id>-psyche/wrapper-state.json is
//                      published: "now" (default), "late" (after
//                      FAKE_WRAPPER_DELAY_MS, default 600), "never", "stale"
//                      (the generation before the launched one), "empty"
//                      (an empty session uuid)
// FAKE_WRAPPER_UUID    the session uuid published (a fixed one by default)
// FAKE_WRAPPER_CHILD   file to which the pid of a child started in the same
//                      process group is written (the child waits for good)
// FAKE_WRAPPER_IGNORE_TERM  "1": the wrapper and its child ignore SIGTERM
// It runs until the psyche perch's `ready` file goes or it is signalled.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

extern char** environ;

namespace {

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool write_text(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

void publish(const std::string& perch, const std::string& uuid, long long gen) {
    ::mkdir(perch.c_str(), 0755);
    const std::string text = "{\n  \"session_uuid\": \"" + uuid + "\",\n  \"gen\": " +
                             std::to_string(gen) + ",\n  \"last_fresh_launch_epoch\": 0\n}";
    const std::string tmp = perch + "/wrapper-state.json.tmp";
    if (write_text(tmp, text)) std::rename(tmp.c_str(), (perch + "/wrapper-state.json").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6 || std::string(argv[1]) != "_psyche-wrapper") {
        std::fprintf(stderr, "usage: fake_wrapper _psyche-wrapper ID PERIOD GEN NAME\n");
        return 64;
    }
    const std::string self_id = argv[2];
    const long long gen = std::atoll(argv[4]);
    const std::string home = env_or("TYX_HOME", "");
    if (home.empty()) return 65;
    const std::string perch = home + "/rookery/" + self_id + "-psyche";

    const std::string record = env_or("FAKE_WRAPPER_RECORD", "");
    if (!record.empty()) {
        std::string text;
        for (int i = 1; i < argc; ++i) text += std::string("arg:") + argv[i] + "\n";
        for (char** e = environ; *e != nullptr; ++e) text += std::string("env:") + *e + "\n";
        const std::string tmp = record + ".tmp";
        if (write_text(tmp, text)) std::rename(tmp.c_str(), record.c_str());
    }

    if (env_or("FAKE_WRAPPER_IGNORE_TERM", "") == "1") ::signal(SIGTERM, SIG_IGN);

    const std::string child_file = env_or("FAKE_WRAPPER_CHILD", "");
    if (!child_file.empty()) {
        pid_t child = ::fork();
        if (child == 0) {
            for (;;) ::pause();
        }
        if (child > 0) {
            const std::string tmp = child_file + ".tmp";
            if (write_text(tmp, std::to_string(child))) {
                std::rename(tmp.c_str(), child_file.c_str());
            }
        }
    }

    const std::string mode = env_or("FAKE_WRAPPER_STATE", "now");
    const std::string uuid = env_or("FAKE_WRAPPER_UUID", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
    if (mode == "now") publish(perch, uuid, gen);
    if (mode == "stale") publish(perch, uuid, gen - 1);
    if (mode == "empty") publish(perch, "", gen);
    if (mode == "late") {
        const int delay = std::atoi(env_or("FAKE_WRAPPER_DELAY_MS", "600").c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        publish(perch, uuid, gen);
    }

    const std::string ready = perch + "/ready";
    while (exists(ready)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
}
