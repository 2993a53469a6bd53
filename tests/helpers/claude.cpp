// A stand-in named like the assistant host's process: runs argv[1..] as its
// child with the same standard streams and exits with the child's exit code
// (128 + the signal number when a signal ended it). Tests use it to put a
// process called `claude` into a program's ancestor chain.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: claude PROGRAM [ARGS...]\n");
        return 64;
    }
    pid_t pid = fork();
    if (pid < 0) return 70;
    if (pid == 0) {
        execv(argv[1], argv + 1);
        std::perror("claude: exec");
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 70;
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
