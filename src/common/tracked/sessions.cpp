/*
 * Keeps an agent's session log, a file of one JSON object per line in its worktree. Appending
 * reads the whole log, refreshes or adds one row and rewrites the file; sealing commits the log
 * and then empties it. Both ensure the worktree first and hold its lock from the read to the last
 * write, so that writers taking the same lock cannot lose each other's rows. Appending itself
 * commits nothing: rows reach the branch when the log is sealed.
 */
#include "common/tracked/sessions.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "common/base/json_text.h"
#include "common/home/atomic_write.h"
#include "common/records/time.h"
#include "common/tracked/commit.h"
#include "common/tracked/seed.h"
#include "common/base/text.h"
#include "platform/dir_lock.h"

namespace rook {

namespace fs = std::filesystem;

namespace {


bool known_trigger(std::string_view t) {
    return t == "boot" || t == "pulse" || t == "commune" || t == "signoff";
}

// The log's bytes; nothing (with ec unset) when it does not exist.
std::optional<std::string> read_log(const fs::path& p, std::error_code& ec) {
    ec.clear();
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        // An absent log is normal and leaves ec clear. Anything present that cannot be opened, a
        // dangling link included, is reported as permission_denied whatever the cause.
        std::error_code st;
        if (!fs::exists(fs::symlink_status(p, st))) return std::nullopt;
        ec = std::make_error_code(std::errc::permission_denied);
        return std::nullopt;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        ec = std::make_error_code(std::errc::io_error);
        return std::nullopt;
    }
    return ss.str();
}

// Accepts a line only if it is an object with string values for ts, session_uuid and trigger.
// Further keys are tolerated but not carried into the entry, so the next rewrite drops them.
std::optional<SessionEntry> parse_row(std::string_view piece) {
    bool duplicate = false;
    std::set<std::string> keys;
    // The parsed value can no longer show that a key came twice, so keys are watched during
    // parsing. Depth 1 is the row's own level: {"ts":"a","ts":"b"} is refused, while repeats
    // inside a nested object do not matter.
    auto on_event = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 &&
            !keys.insert(parsed.get<std::string>()).second) {
            duplicate = true;
        }
        return true;
    };
    auto value = parse_json_text(piece, on_event);
    if (duplicate || !value.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> const std::string* {
        auto it = value.find(key);
        return (it != value.end() && it->is_string()) ? it->get_ptr<const std::string*>() : nullptr;
    };
    const std::string* ts = text("ts");
    const std::string* uuid = text("session_uuid");
    const std::string* trigger = text("trigger");
    if (!ts || !uuid || !trigger) return std::nullopt;
    return SessionEntry{*ts, *uuid, *trigger};
}

}  // namespace

std::string compose_session_line(std::string_view ts, std::string_view session_uuid,
                                 std::string_view trigger) {
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    row["ts"] = std::string(ts);
    row["session_uuid"] = std::string(session_uuid);
    row["trigger"] = std::string(trigger);
    // Indent -1 keeps the row on one line, and line breaks inside strings are escaped, so a row
    // cannot split in two. Invalid UTF-8 is replaced instead of making dump throw.
    return row.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::vector<SessionEntry> parse_session_lines(std::string_view text) {
    std::vector<SessionEntry> rows;
    std::size_t start = 0;
    // The bound is inclusive because a text ending in a newline leaves start equal to its size;
    // that last empty piece gives no row and the loop ends.
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        auto end = nl == std::string_view::npos ? text.size() : nl;
        if (auto row = parse_row(text.substr(start, end - start))) rows.push_back(std::move(*row));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return rows;
}

Status<TrackedError> append_session_entry(std::string_view agent_id, std::string_view session_uuid,
                                          std::string_view trigger) {
    if (!validate_id_chars(agent_id))
        return err_of(TrackedError::invalid_id(std::string(agent_id)));
    // Checked before the worktree is ensured, so a refused call creates nothing on disk.
    if (!known_trigger(trigger)) return err_of(TrackedError::invalid_trigger(std::string(trigger)));
    auto wt = ensure_agent_worktree(agent_id);
    if (!wt) return err_of(wt.error());

    platform::DirLock lock(wt.value(), kWorktreeLockWait);
    if (!lock.locked()) return err_of(TrackedError::io_error(lock.error()));
    const fs::path log = wt.value() / kSessionsLogName;
    std::error_code ec;
    std::string text = read_log(log, ec).value_or(std::string());
    if (ec) return err_of(TrackedError::io_error(ec));
    // The file is about to be rewritten from its parsed rows, so a log that is not UTF-8 is left
    // untouched and reported.
    if (!text::is_valid_utf8(text)) {
        return err_of(
            TrackedError::io_error(std::make_error_code(std::errc::illegal_byte_sequence)));
    }

    auto rows = parse_session_lines(text);
    const std::string now = now_iso_utc();
    bool refreshed = false;
    for (auto& row : rows) {
        // A row is identified by session and trigger together: a second "pulse" of a session only
        // renews the time of its row, which keeps its place, while its first "commune" adds
        // another. Rows are therefore not necessarily in time order.
        if (row.session_uuid == session_uuid && row.trigger == trigger) {
            row.ts = now;
            refreshed = true;
            break;
        }
    }
    if (!refreshed) rows.push_back({now, std::string(session_uuid), std::string(trigger)});

    std::string out;
    for (const auto& row : rows) out += compose_session_line(row.ts, row.session_uuid, row.trigger);
    if (auto w = atomic_write_string(log, out); !w)
        return err_of(TrackedError::io_error(w.error()));
    return Unit{};
}

Status<TrackedError> seal_and_rotate(std::string_view agent_id, std::uint32_t gen) {
    if (!validate_id_chars(agent_id))
        return err_of(TrackedError::invalid_id(std::string(agent_id)));
    auto wt = ensure_agent_worktree(agent_id);
    if (!wt) return err_of(wt.error());

    platform::DirLock lock(wt.value(), kWorktreeLockWait);
    if (!lock.locked()) return err_of(TrackedError::io_error(lock.error()));
    const fs::path log = wt.value() / kSessionsLogName;
    std::error_code ec;
    auto text = read_log(log, ec);
    // A log holding nothing but white space has nothing to seal, so no empty commit is made.
    if (!text || text::trim(*text).empty()) return Unit{};

    const std::string subject =
        "sessions: " + std::string(agent_id) + " seal gen " + std::to_string(gen);
    auto again = ensure_agent_worktree(agent_id);
    if (!again) return err_of(again.error());
    // The commit must come before the emptying: if it fails, the rows are still in the log for a
    // later seal.
    if (auto c = commit_agent_payload(again.value(), {std::string(kSessionsLogName)}, subject); !c)
        return c;
    if (auto w = atomic_write_string(log, ""); !w) return err_of(TrackedError::io_error(w.error()));
    return Unit{};
}

}  // namespace rook
