// `list` and `list-working`: the perches of the rookery, one terse line each.

#include <cstdio>

#include "cli/commands.h"
#include "cli/handlers.h"
#include "common/home/perches.h"
#include "perches/perch_list.h"
#include "messaging/send.h"

namespace rook {

int handle_list(const cli::List& args) {
    PerchListOptions options{list_mode_from_flags(args.all, args.offline), args.here, args.verbose};
    return print_perch_list("list", options, [](std::string_view, const InfoJson&) { return true; });
}

// The online perches in the state `working`; with SELF_ID only those of the
// Self's session (their record's session id is the one in the Self's
// record).
int handle_list_working(const cli::ListWorking& args) {
    std::optional<std::string> session;
    if (args.self_id) {
        if (auto ok = check_cli_perch_id("SELF_ID", *args.self_id); !ok) {
            std::fprintf(stderr, "list-working: %s\n", ok.error().c_str());
            return 1;
        }
    }
    if (auto unreadable = rookery_unreadable()) {
        std::fprintf(stderr, "list-working: %s\n", unreadable->c_str());
        return 1;
    }
    if (args.self_id) {
        auto self = read_perch_info(*args.self_id);
        if (!self) {
            std::fprintf(stderr, "list-working: no perch '%s' (no readable record)\n",
                         args.self_id->c_str());
            return 1;
        }
        session = self->session_id;
    }
    auto working = select_perches(PerchListOptions{}, [&](std::string_view, const InfoJson& info) {
        return info.state == PerchState::Working && (!session || info.session_id == *session);
    });
    if (!working) {
        std::fprintf(stderr, "list-working: %s\n", working.error().c_str());
        return 1;
    }
    for (const ListedPerch& perch : working.value()) {
        std::printf("WORKING:%s\n", perch.id.c_str());
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace rook
