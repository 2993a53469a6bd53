// One more link in a process chain: runs PROGRAM [ARGS...] as its child with
// the same standard streams and exits with the child's code. With
// "--argv0 NAME" the child is started with NAME as its first argument (the
// way an interpreter-run program shows its own name there).
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    int first = 1;
    const char* argv0 = nullptr;
    if (argc > 2 && std::strcmp(argv[1], "--argv0") == 0) {
        argv0 = argv[2];
        first = 3;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: rook_relay [--argv0 NAME] PROGRAM [ARGS...]\n");
        return 64;
    }
    std::vector<char*> child_argv(argv + first, argv + argc);
    child_argv.push_back(nullptr);
    if (argv0) child_argv[0] = const_cast<char*>(argv0);
    pid_t pid = fork();
    if (pid < 0) return 70;
    if (pid == 0) {
        execv(argv[first], child_argv.data());
        std::perror("rook_relay: exec");
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 70;
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
