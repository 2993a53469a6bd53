// `reply` (deprecated): answers a sender the way `send --reply-to` does.

#include <cstdio>

#include "cli/commands.h"
#include "common/base/warn.h"
#include "cli/handlers.h"
#include "messaging/whoami.h"

namespace rook {

int handle_reply(const cli::Reply& args) {
    const std::string instead =
        rook_command("send " + args.sender + " [MY_ID] --reply-to " + args.sender);
    std::fprintf(stderr, "reply: deprecated; use `%s` instead\n", instead.c_str());
    cli::Send send;
    send.target = args.sender;
    send.from = args.my_id ? args.my_id : whoami_perch();
    send.reply_to = args.sender;
    return handle_send(send);
}

}  // namespace rook
