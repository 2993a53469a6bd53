/*
 * Keeps one small text record per Psyche, written whole by one function and checked by the other
 * against a session id.
 */
#include "live/first_run.h"

#include <string>

#include "common/home/atomic_write.h"
#include "common/home/paths.h"
#include "platform/file_text.h"

namespace rook {

namespace {

constexpr std::string_view kFirstRunName = "first-run";

}  // namespace

void record_first_run(std::string_view psyche_id, std::string_view session_uuid, bool ok) {
    std::string text(session_uuid);
    text += ok ? " ok\n" : " failed\n";
    (void)atomic_write_string(perch_dir(psyche_id) / kFirstRunName, text);
}

std::optional<bool> first_run_outcome(std::string_view psyche_id, std::string_view session_uuid) {
    auto text = read_utf8_file(perch_dir(psyche_id) / kFirstRunName);
    if (!text) return std::nullopt;
    // The blank belongs to the prefix: a record "abc ok" does not answer for session "ab".
    const std::string prefix = std::string(session_uuid) + " ";
    if (session_uuid.empty() || text->rfind(prefix, 0) != 0) return std::nullopt;
    const std::string_view word = std::string_view(*text).substr(prefix.size());
    // The line feed must match too, so a cut-off word counts as no outcome.
    if (word == "ok\n") return true;
    if (word == "failed\n") return false;
    return std::nullopt;
}

}  // namespace rook
