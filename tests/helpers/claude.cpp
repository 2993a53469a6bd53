// A stand-in named like the assistant host's process: runs argv[1..] as its
// child with the same standard streams and exits with the child's exit code
// (128 + the signal number when a signal ended it). Tests use it to put a
// process called `claude` into a program's ancestor chain, and to run hooks
// as the host does.
//
// Like the real host, it tells its children what kind of run they serve: an
// interactive session (the default) has CLAUDE_CODE_ENTRYPOINT=cli and
// CLAUDE_CODE_SESSION_ATTENDED=1; given -p first (`claude -p PROGRAM ...`),
// a headless run, sdk-cli and 0.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    bool headless = false;
    if (argc >= 2 && std::strcmp(argv[1], "-p") == 0) {
        headless = true;
        --argc;
        ++argv;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: claude [-p] PROGRAM [ARGS...]\n");
        return 64;
    }
    setenv("CLAUDE_CODE_ENTRYPOINT", headless ? "sdk-cli" : "cli", 1);
    setenv("CLAUDE_CODE_SESSION_ATTENDED", headless ? "0" : "1", 1);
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
