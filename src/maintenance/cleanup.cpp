#include "maintenance/cleanup.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

#include "cli/handlers.h"
#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/home/record_changes.h"
#include "common/records/types.h"
#include "common/base/text.h"
#include "common/transport/perch_lookup.h"
#include "common/transport/running_listener.h"
#include "platform/file_kind.h"
#include "platform/file_text.h"
#include "platform/process_guard.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> choose_session(const std::optional<std::string>& given) {
    if (given) {
        if (given->empty()) return std::nullopt;
        return given;
    }
    const char* env = std::getenv("ROOK_SESSION_ID");
    if (env == nullptr || *env == '\0') return std::nullopt;
    return std::string(env);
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

void print_cleaned(const std::string& id) {
    std::fprintf(stderr, "\x1b[36m\u2716 CLEANED:%s (session cleanup)\x1b[0m\n", id.c_str());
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

// Cleans one rookery entry of the session; false when it could not be.
bool clean_entry(const fs::directory_entry& entry, std::string_view match,
                 const std::string& session) {
    if (!platform::is_real_directory(entry.path())) return true;
    const fs::path dir = entry.path();
    const auto text = read_utf8_file(dir / "info.json");
    if (!text || text->find(match) == std::string::npos) return true;
    const std::string id = text::utf8_lossy(dir.filename().string());

    const auto parsed = InfoJson::from_json(*text);
    if (!parsed) {
        // No state and no pid can be trusted: take the perch down but keep
        // its record and any waiting messages.
        if (!soft_stop_checked(dir, id)) return false;
        print_cleaned(id);
        return true;
    }
    const InfoJson& info = parsed.value();
    if (info.session_id != session) return true;  // the text matched elsewhere
    if (info.state == PerchState::Psyche) return true;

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
            return false;
        }
    } else if (!soft_stop_checked(dir, id)) {
        return false;
    }
    print_cleaned(id);
    return true;
}

}  // namespace

int cleanup_session(const std::optional<std::string>& session_id) {
    const auto session = choose_session(session_id);
    clear_session_cache();
    if (!session) return 0;

    // The form the record writer gives the key: compact, the id JSON-escaped.
    const std::string match = "\"session_id\":" + nlohmann::json(*session).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::error_code ec;
    fs::directory_iterator it(rookery_dir(), ec);
    if (ec) return 0;
    bool ok = true;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        ok = clean_entry(*it, match, *session) && ok;
    }
    return ok ? 0 : 1;
}

int handle_cleanup_session(const cli::CleanupSession& args) {
    return cleanup_session(args.session_id);
}

}  // namespace rook
