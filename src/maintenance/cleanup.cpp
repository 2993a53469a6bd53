#include "maintenance/cleanup.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

#include "cli/handlers.h"
#include "common/base/text.h"
#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/home/record_changes.h"
#include "common/records/types.h"
#include "common/transport/perch_lookup.h"
#include "common/transport/running_listener.h"
#include "platform/file_kind.h"
#include "platform/file_text.h"
#include "platform/process_guard.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

// The session to clean, or why there is none.
struct SessionChoice {
    std::optional<std::string> id;
    std::string why_none;
};

SessionChoice choose_session(const std::optional<std::string>& given) {
    if (given) {
        if (given->empty()) return {std::nullopt, "the SESSION_ID given is empty"};
        return {given, {}};
    }
    const char* env = std::getenv("ROOK_SESSION_ID");
    if (env == nullptr) return {std::nullopt, "no SESSION_ID given and ROOK_SESSION_ID is unset"};
    if (*env == '\0') return {std::nullopt, "no SESSION_ID given and ROOK_SESSION_ID is empty"};
    return {std::string(env), {}};
}

// The process a perch of this state runs as: the wrappers for the Spine and
// Touch perches, the listener (`poll <id>`) for every other one.
platform::ArgsMatch own_process(PerchState state, const std::string& id) {
    switch (state) {
        case PerchState::Spine:
            return platform::command_with_arg("_spine-wrapper", id);
        case PerchState::Touch:
            return platform::command_with_arg("_touch-wrapper", id);
        default:
            return poll_listener_args(id);
    }
}

// Cyan on a terminal only: a log or a pipe gets the plain line.
void print_cleaned(const std::string& id) {
    if (::isatty(STDERR_FILENO) == 1) {
        std::fprintf(stderr, "\x1b[36m\u2716 CLEANED:%s (session cleanup)\x1b[0m\n", id.c_str());
    } else {
        std::fprintf(stderr, "\u2716 CLEANED:%s (session cleanup)\n", id.c_str());
    }
}

// Said when no perch was cleaned, so that a run never ends without a word.
void print_nothing_cleaned(const std::string& why) {
    std::fprintf(stderr, "cleanup-session: %s: cleared the session cache; no perch was cleaned\n",
                 why.c_str());
}

void print_failure(const std::string& id, const std::string& error) {
    std::fprintf(stderr, "[rook] cleanup-session: could not remove %s: %s\n", id.c_str(),
                 error.c_str());
}

// Soft-stops the perch; false (with a message) when its `ready` file stays.
bool soft_stop_checked(const fs::path& dir, const std::string& id) {
    if (soft_stop_perch(dir)) return true;
    print_failure(id, "its ready file could not be removed");
    return false;
}

// What became of one rookery entry.
enum class EntryOutcome { NotOfSession, Cleaned, Failed };

// Cleans one rookery entry of the session.
EntryOutcome clean_entry(const fs::directory_entry& entry, std::string_view match,
                         const std::string& session) {
    if (!platform::is_real_directory(entry.path())) return EntryOutcome::NotOfSession;
    const fs::path dir = entry.path();
    const auto text = read_utf8_file(dir / "info.json");
    if (!text || text->find(match) == std::string::npos) return EntryOutcome::NotOfSession;
    const std::string id = text::utf8_lossy(dir.filename().string());

    const auto parsed = InfoJson::from_json(*text);
    if (!parsed) {
        // No state and no pid can be trusted: take the perch down but keep
        // its record and any waiting messages.
        if (!soft_stop_checked(dir, id)) return EntryOutcome::Failed;
        print_cleaned(id);
        return EntryOutcome::Cleaned;
    }
    const InfoJson& info = parsed.value();
    if (info.session_id != session) return EntryOutcome::NotOfSession;  // matched elsewhere
    // A Psyche's perch is its wrapper's to take down.
    if (info.state == PerchState::Psyche) return EntryOutcome::NotOfSession;

    if (auto pid = info.pid.number()) {
        (void)platform::end_this_program(*pid, own_process(info.state, id));
    }
    if (info.state == PerchState::Working) {
        std::error_code ec;
        fs::remove_all(dir, ec);  // removes links inside, never their targets
        // Noted even when only part went: the record may be gone.
        note_record_change(dir.parent_path());
        if (ec) {
            print_failure(id, ec.message());
            return EntryOutcome::Failed;
        }
    } else if (!soft_stop_checked(dir, id)) {
        return EntryOutcome::Failed;
    }
    print_cleaned(id);
    return EntryOutcome::Cleaned;
}

}  // namespace

int cleanup_session(const std::optional<std::string>& session_id) {
    const SessionChoice choice = choose_session(session_id);
    clear_session_cache();
    if (!choice.id) {
        print_nothing_cleaned(choice.why_none);
        return 0;
    }
    const std::string& session = *choice.id;

    // The form the record writer gives the key: compact, the id JSON-escaped.
    const std::string match =
        "\"session_id\":" +
        nlohmann::json(session).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string none_of_it = "no perch belongs to session '" + session + "'";
    std::error_code ec;
    fs::directory_iterator it(rookery_dir(), ec);
    if (ec) {
        print_nothing_cleaned(none_of_it + " (the rookery cannot be read: " + ec.message() + ")");
        return 0;
    }
    bool ok = true;
    bool any = false;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const EntryOutcome outcome = clean_entry(*it, match, session);
        ok = ok && outcome != EntryOutcome::Failed;
        any = any || outcome != EntryOutcome::NotOfSession;
    }
    if (!any) print_nothing_cleaned(none_of_it);
    return ok ? 0 : 1;
}

int handle_cleanup_session(const cli::CleanupSession& args) {
    return cleanup_session(args.session_id);
}

}  // namespace rook
