// The `rook` program: one command line, one command, one exit status.

#include <string>
#include <vector>

#include "cli/dispatch.h"

int main(int argc, char** argv) {
    return rook::cli::run(std::vector<std::string>(argv, argv + argc));
}
