// A child for the process-start tests. One mode per run:
//   args               every argument after "args", each followed by a NUL
//   env                the environment, each entry followed by a NUL
//   flood N            N bytes to stdout and N bytes to stderr, interleaved
//   exit N             exit with code N
//   signal             end itself with SIGKILL
//   fds                the open descriptors, one per line ("0 /dev/null")
//   stdin              how many bytes standard input gave before its end
//   report FILE        write "pid sid ppid" and the open descriptors to FILE
//                      (atomically, by rename), then exit 0
//   envfile FILE       write the environment (NUL after each entry) to FILE
//                      (atomically, by rename), then exit 0
//   hold               print "pid ppid" and wait until standard input ends
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string open_fds() {
    std::string out;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return out;
    int skip = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        if (fd == skip) continue;
        char link[4096] = {};
        std::string path = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        out += std::to_string(fd) + " " +
               (n > 0 ? std::string(link, static_cast<size_t>(n)) : "?") + "\n";
    }
    closedir(d);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    std::string mode = argv[1];
    if (mode == "args") {
        for (int i = 2; i < argc; ++i) write_all(1, argv[i], std::strlen(argv[i]) + 1);
        return 0;
    }
    if (mode == "env") {
        for (char** e = environ; *e; ++e) write_all(1, *e, std::strlen(*e) + 1);
        return 0;
    }
    if (mode == "flood" && argc > 2) {
        size_t total = std::strtoull(argv[2], nullptr, 10);
        std::string out_chunk(8192, 'o'), err_chunk(8192, 'e');
        for (size_t done = 0; done < total;) {
            size_t n = std::min(out_chunk.size(), total - done);
            if (!write_all(1, out_chunk.data(), n) || !write_all(2, err_chunk.data(), n)) return 1;
            done += n;
        }
        return 0;
    }
    if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
    if (mode == "signal") {
        kill(getpid(), SIGKILL);
        pause();
        return 0;
    }
    if (mode == "fds") {
        std::string s = open_fds();
        write_all(1, s.data(), s.size());
        return 0;
    }
    if (mode == "stdin") {
        char buf[4096];
        long total = 0;
        for (;;) {
            ssize_t n = read(0, buf, sizeof buf);
            if (n > 0) {
                total += n;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            std::printf("%ld %s\n", total, n == 0 ? "eof" : "error");
            return 0;
        }
    }
    if (mode == "report" && argc > 2) {
        std::string text = std::to_string(getpid()) + " " + std::to_string(getsid(0)) + " " +
                           std::to_string(getppid()) + "\n" + open_fds();
        std::string tmp = std::string(argv[2]) + ".tmp";
        FILE* f = std::fopen(tmp.c_str(), "w");
        if (!f) return 1;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        return std::rename(tmp.c_str(), argv[2]) == 0 ? 0 : 1;
    }
    if (mode == "envfile" && argc > 2) {
        std::string text;
        for (char** e = environ; *e; ++e) text += std::string(*e) + '\0';
        std::string tmp = std::string(argv[2]) + ".tmp";
        FILE* f = std::fopen(tmp.c_str(), "w");
        if (!f) return 1;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        return std::rename(tmp.c_str(), argv[2]) == 0 ? 0 : 1;
    }
    if (mode == "hold") {
        std::printf("%d %d\n", static_cast<int>(getpid()), static_cast<int>(getppid()));
        std::fflush(stdout);
        char buf[256];
        while (true) {
            ssize_t n = read(0, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
        return 0;
    }
    return 64;
}
