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
int handle_new_alarm(const cli::NewAlarm&) { return not_available("new-alarm"); }
int handle_hook_idle(const cli::HookIdle&) { return not_available("hook-idle"); }
int handle_echo_commune(const cli::EchoCommune&) { return not_available("_echo-commune"); }
// clang-format on

}  // namespace rook
