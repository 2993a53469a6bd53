// Stand-ins for the entry points whose serving module is not part of this
// build: each says so on standard error and fails. A module that implements
// an entry point removes its line here.

#include <cstdio>

#include "cli/handlers.h"

namespace rook {

namespace {
int not_available(const char* command) {
    std::fprintf(stderr, "rook: '%s' is not available in this build\n", command);
    return 1;
}
}  // namespace

// clang-format off
int handle_zan_setup(const cli::ZanSetup&) { return not_available("zan-setup"); }
// clang-format on

}  // namespace rook
