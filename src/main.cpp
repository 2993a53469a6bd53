#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("rook %s\n", ROOK_VERSION);
        return 0;
    }
    std::fprintf(stderr, "rook: the command line is not available in this build\n");
    return 1;
}
