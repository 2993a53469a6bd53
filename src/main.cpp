// The `rook` program: one command line, one command, one exit status.

#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "platform/standard_fds.h"

int main(int argc, char** argv) {
    // Before anything opens a file: a closed standard descriptor must not
    // become that file's number.
    rook::platform::occupy_closed_standard_fds();
    return rook::cli::run(std::vector<std::string>(argv, argv + argc));
}
