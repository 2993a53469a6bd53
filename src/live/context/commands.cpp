// The `live` subcommands of the agent context: psyche-download,
// suppress-drift and amend-signoff.

#include <cstdio>
#include <string>

#include "cli/handlers.h"
#include "common/base/join.h"
#include "common/records/id_validate.h"
#include "live/context/amend.h"
#include "live/context/payload.h"
#include "live/context/suppress.h"
#include "messaging/whoami.h"
#include "platform/file_io.h"

namespace rook {

namespace {

// Writes by length, so a NUL inside a payload does not end it early, and adds no line feed:
// callers that want one append it.
void print_out(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void print_err(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

// Prints the stored context of the given Self, or of the session's own perch. The payload goes to
// standard output exactly as download_payload built it and all refusals go to standard error, so a
// reader of the output never mistakes a message for context.
int handle_live_psyche_download(const cli::live::PsycheDownload& args) {
    std::string id;
    if (args.self_id) {
        id = *args.self_id;
    } else if (auto own = whoami_perch()) {
        id = *own;
    } else {
        print_err(
            "psyche-download: no SELF_ID given and no active perch belongs to this session\n");
        return 1;
    }
    // Checked for both sources of the id, before download_payload looks for anything under it.
    if (auto valid = validate_agent_id(id); !valid) {
        print_err(valid.error().display() + "\n");
        return 1;
    }
    auto payload = download_payload(id);
    if (!payload) {
        print_err(std::string(kNoContextPrefix) + id + " (no stored context)\n");
        return 1;
    }
    print_out(*payload);
    return 0;
}

// Both the Self and the project come from the command line; there is no fallback to the calling
// session's perch here.
int handle_live_suppress_drift(const cli::live::SuppressDrift& args) {
    if (auto r = suppress_drift_result(args.self_id, args.project); !r) {
        print_err(r.error() + "\n");
        return 1;
    }
    print_out("drift suppressed for " + args.self_id + " in " + args.project + "\n");
    return 0;
}

int handle_live_amend_signoff(const cli::live::AmendSignoff& args) {
    std::string body;
    // Words on the command line win, and standard input is then left unread.
    if (args.message.empty()) {
        // An unreadable input amends with what could be read, as before.
        auto input = platform::read_standard_input_to_end();
        if (input) body = std::move(input).value();
    } else {
        // The shell has split the message into words, so they are put back with single spaces:
        // fix, the, test becomes "fix the test".
        body = join(args.message, " ");
    }
    // A body that is still empty here, from either source, is refused by amend_signoff_result with
    // nothing written.
    if (auto r = amend_signoff_result(args.self_id, body); !r) {
        print_err(r.error() + "\n");
        return 1;
    }
    print_out("amended live_context of " + args.self_id + "\n");
    return 0;
}

}  // namespace rook
