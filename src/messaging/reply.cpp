// `reply` (deprecated): answers a sender the way `send --reply-to` does.

#include <cstdio>

#include "cli/commands.h"
#include "cli/handlers.h"
#include "messaging/whoami.h"

namespace rook {

int handle_reply(const cli::Reply& args) {
    std::fprintf(stderr, "reply: deprecated; use `rook send %s [MY_ID] --reply-to %s` instead\n",
                 args.sender.c_str(), args.sender.c_str());
    cli::Send send;
    send.target = args.sender;
    send.from = args.my_id ? args.my_id : whoami_perch();
    send.reply_to = args.sender;
    return handle_send(send);
}

}  // namespace rook
