// The `_psyche-wrapper` command.

#include "cli/handlers.h"
#include "live/wrapper/loop.h"

namespace rook {

// Hands the parsed arguments to the wrapper loop and returns that loop's result.
int handle_psyche_wrapper(const cli::PsycheWrapper& args) {
    return wrapper::run_psyche_wrapper(args.self_id, args.period, args.gen, args.session_name);
}

}  // namespace rook
