// A stand-in for git, put first on PATH by the git runner tests. What it
// does is chosen by FAKE_GIT_MODE:
//   slow     writes its pid and a grandchild's pid (one per line) to
//            FAKE_GIT_PIDS, prints a line, then both sleep for a minute;
//   escape   like slow, but the grandchild leaves the process group
//            (setsid) while it keeps standard output open;
//   print    prints FAKE_GIT_STDOUT and FAKE_GIT_STDERR, exits FAKE_GIT_EXIT;
//   stdin    prints "null" when standard input is a character device,
//            otherwise "pipe:" and everything read from it;
//   env      prints the value of the variable named by FAKE_GIT_ENV_QUERY,
//            or "<unset>";
//   fail-on  exits 1 with "fatal: injected failure" when any argument equals
//            FAKE_GIT_FAIL_ON, else runs the real git at FAKE_GIT_REAL.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

int slow(bool escape) {
    pid_t child = fork();
    if (child == 0) {
        if (escape) setsid();
        sleep(escape ? 30 : 60);
        _exit(0);
    }
    std::string pids = std::to_string(getpid()) + "\n" + std::to_string(child) + "\n";
    if (FILE* f = std::fopen(env_or("FAKE_GIT_PIDS", "/dev/null").c_str(), "w")) {
        std::fputs(pids.c_str(), f);
        std::fclose(f);
    }
    std::fputs("partial output\n", stdout);
    std::fflush(stdout);
    sleep(60);
    return 0;
}

int print() {
    std::string out = env_or("FAKE_GIT_STDOUT", "");
    std::string err = env_or("FAKE_GIT_STDERR", "");
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    return std::atoi(env_or("FAKE_GIT_EXIT", "0").c_str());
}

int report_stdin() {
    struct stat st {};
    if (fstat(0, &st) == 0 && S_ISCHR(st.st_mode)) {
        std::fputs("null", stdout);
        return 0;
    }
    std::string data = "pipe:";
    char buf[256];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    std::fputs(data.c_str(), stdout);
    return 0;
}

int report_env() {
    const char* v = std::getenv(env_or("FAKE_GIT_ENV_QUERY", "").c_str());
    std::fputs(v ? v : "<unset>", stdout);
    return 0;
}

int fail_on(char** argv) {
    const std::string needle = env_or("FAKE_GIT_FAIL_ON", "");
    for (char** a = argv + 1; *a; ++a) {
        if (needle == *a) {
            std::fputs("fatal: injected failure\n", stderr);
            return 1;
        }
    }
    const std::string real = env_or("FAKE_GIT_REAL", "/usr/bin/git");
    argv[0] = const_cast<char*>(real.c_str());
    execv(real.c_str(), argv);
    std::perror("exec");
    return 127;
}

}  // namespace

int main(int, char** argv) {
    const std::string mode = env_or("FAKE_GIT_MODE", "print");
    if (mode == "slow") return slow(false);
    if (mode == "escape") return slow(true);
    if (mode == "stdin") return report_stdin();
    if (mode == "env") return report_env();
    if (mode == "fail-on") return fail_on(argv);
    return print();
}
