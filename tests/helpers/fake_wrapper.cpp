// A stand-in for the psyche wrapper (`rook _psyche-wrapper <self_id> ...`).
// Tests start it under a name that passes for the program (a link named
// like the program), so that the pid guard takes it for a wrapper.
//
// It starts a session of its own (setsid), as the real wrapper is started,
// so that ending it can take its whole process group.
//
// Environment:
//   FAKE_WRAPPER_RECORD  file to which one block is appended per start:
//                        "arg\t<argv[i]>" lines, "env\t<NAME=VALUE>" lines,
//                        then "end"
//   FAKE_WRAPPER_READY   the `ready` file to watch; by default that of the
//                        Psyche perch of argv[2] under $TYX_HOME/rookery.
//                        The wrapper exits 0 once the file is gone; without
//                        a file to watch it runs until it is killed.
//   FAKE_WRAPPER_CHILD   when set, a file: a child process (same process
//                        group, ends by itself after 300 s or when the
//                        wrapper leaves because its file is gone) is started and
//                        its pid written there (atomically, by rename)
//   FAKE_WRAPPER_PIDFILE when set, a file: this process's pid is written
//                        there (atomically, by rename) once it is running
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

namespace {

bool write_all(int fd, const std::string& text) {
    const char* data = text.data();
    size_t size = text.size();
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

void append_record(const char* path, int argc, char** argv) {
    std::string block;
    for (int i = 0; i < argc; ++i) block += std::string("arg\t") + argv[i] + "\n";
    for (char** e = environ; *e != nullptr; ++e) block += std::string("env\t") + *e + "\n";
    block += "end\n";
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    write_all(fd, block);
    close(fd);
}

void write_atomically(const std::string& path, const std::string& text) {
    const std::string temp = path + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    bool ok = write_all(fd, text);
    close(fd);
    if (ok) rename(temp.c_str(), path.c_str());
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    setsid();  // fails harmlessly when the spawner made it a leader already
    if (const char* record = std::getenv("FAKE_WRAPPER_RECORD")) append_record(record, argc, argv);

    std::string ready;
    if (const char* given = std::getenv("FAKE_WRAPPER_READY")) {
        ready = given;
    } else if (const char* home = std::getenv("TYX_HOME"); home != nullptr && argc > 2) {
        ready = std::string(home) + "/rookery/" + argv[2] + "-psyche/ready";
    }

    pid_t child = -1;
    if (const char* child_file = std::getenv("FAKE_WRAPPER_CHILD")) {
        child = fork();
        if (child == 0) {
            for (int i = 0; i < 3000; ++i) usleep(100 * 1000);
            _exit(0);
        }
        if (child > 0) write_atomically(child_file, std::to_string(child));
    }
    if (const char* pid_file = std::getenv("FAKE_WRAPPER_PIDFILE")) {
        write_atomically(pid_file, std::to_string(getpid()));
    }

    for (;;) {
        if (!ready.empty() && !exists(ready)) {
            if (child > 0) kill(child, SIGKILL);
            return 0;
        }
        usleep(50 * 1000);
    }
}
