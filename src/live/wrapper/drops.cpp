/*
 * Turns a file_drop event into a run of the Psyche over the named file. A message is recognised
 * and parsed, and its kind and path go to the dispatcher; process_file_drop then checks the path,
 * reads the text, wraps it in an envelope and hands it to one of the consumer's two runs. Deletion
 * is tied to the identity taken at the read, so a file rewritten since then is kept. At a
 * wrapper's start, commune drops still on disk are announced again through the same kind of event.
 */
#include "live/wrapper/drops.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/base/escape.h"
#include "common/base/text.h"
#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/records/time.h"
#include "common/records/types.h"
#include "common/spool/spool.h"
#include "common/tracked/seed.h"
#include "common/tracked/stamp.h"
#include "live/context/pending.h"
#include "live/envelopes.h"
#include "live/wrapper/control.h"
#include "messaging/file_drop.h"
#include "messaging/send.h"
#include "platform/file_io.h"

namespace rook::wrapper {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view FILE_DROP_TAG = "<event type=\"file_drop\"";
constexpr std::string_view CLOSE_TAG = "</event>";

// Splits on '/' and compares whole parts, so "/a/../b" is caught while "/a/x..y" passes. The loop
// runs while start <= size, so the part after the last slash is tested too.
bool has_dot_parts(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view part = path.substr(start, slash - start);
        if (part == "." || part == "..") return true;
        start = slash + 1;
    }
    return false;
}

// Why the path may not be read, or nothing when it may. `gone` is set when
// the path's directory does not exist.
std::optional<std::string> refuse_reason(const DropConsumer& consumer, const std::string& kind,
                                         const std::string& path, bool& gone) {
    gone = false;
    fs::path p(path);
    if (!p.is_absolute()) return "not an absolute path";
    if (has_dot_parts(path)) return "'.' or '..' in the path";
    // For Self "ada" and kind "commune" only "ada-commune.md" passes, so an event cannot bring in
    // another agent's drop.
    if (p.filename() != consumer.self_id + "-" + kind + ".md") return "not this Self's drop file";
    std::error_code ec;
    // Only the parent is resolved. The last part stays as given, because a symbolic link there
    // must be seen and refused by the read, which does not follow links.
    fs::path dir = fs::canonical(p.parent_path(), ec);
    if (ec) {
        gone = ec == std::errc::no_such_file_or_directory;
        return "directory not found";
    }
    std::error_code ec_claude;
    // Both sides are canonical, so a project reached through a symbolic link still compares equal.
    // The match is exact: a directory below .claude is refused.
    fs::path claude = fs::canonical(consumer.project_dir / ".claude", ec_claude);
    if (ec_claude || dir != claude) return "not in the Self project's .claude directory";
    return std::nullopt;
}

// A signoff drop older than this generation: an earlier generation's kept
// final words, which belong in the stored context.
void fold_stale_signoff(const DropConsumer& consumer, const std::string& path,
                        const std::string& where) {
    (void)ensure_agent_worktree(consumer.self_id);
    // The three outcomes differ only in what is logged; the caller goes on to the next iteration
    // after each.
    PendingFold fold = fold_pending_drop(path, "signoff", consumer.self_id);
    if (!fold.error.empty()) {
        consumer.log("[FILE-DROP] stale " + where + " (written before this generation started); "
                     "folding into the stored context failed: " + fold.error +
                     "; retaining");
    } else if (fold.section.empty()) {
        consumer.log("[FILE-DROP] stale " + where + " (written before this generation started); "
                     "not readable, retaining");
    } else {
        consumer.log("[FILE-DROP] stale " + where + " (written before this generation started); "
                     "folded into the stored context");
    }
}

}  // namespace

// Looks for the closing quote in the still escaped text and unescapes afterwards, so an escaped
// quote inside a value does not cut it short. For kind="commune" the needle is 6 characters long
// and the value is the 7 that follow.
std::optional<std::string> extract_attr_value(std::string_view header, std::string_view key) {
    std::string needle = std::string(key) + "=\"";
    std::size_t at = header.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t start = at + needle.size();
    std::size_t end = header.find('"', start);
    if (end == std::string_view::npos || end == start) return std::nullopt;
    return event_attr_unescape(header.substr(start, end - start));
}

// Searches the lowered copy but cuts the header out of the original: ASCII lowering keeps every
// byte in place, so the offsets hold in both and the path keeps its letter case.
std::optional<std::pair<std::string, std::string>> parse_file_drop_event(std::string_view msg) {
    std::string lower = ascii_lower(msg);
    std::size_t open = lower.find(FILE_DROP_TAG);
    if (open == std::string::npos) return std::nullopt;
    std::size_t close = lower.find(CLOSE_TAG, open);
    if (close == std::string::npos) return std::nullopt;
    std::string_view header = msg.substr(open, close - open);
    auto kind = extract_attr_value(header, "kind");
    if (!kind) return std::nullopt;
    auto path = extract_attr_value(header, "path");
    if (!path) return std::nullopt;
    // These tests only sift the text; whether the file may be read is decided in refuse_reason.
    if (*kind != "commune" && *kind != "signoff") return std::nullopt;
    if (!path->ends_with("-" + *kind + ".md")) return std::nullopt;
    if (path->find("/.claude/") == std::string::npos) return std::nullopt;
    return std::make_pair(std::move(*kind), std::move(*path));
}

// A message without the tag is passed over silently. One that has the tag but does not parse is
// logged, by length only, and is also a Miss, so the caller can treat it as an ordinary message.
FileDropOutcome handle_file_drop_arm(FileDropDispatcher& dispatcher, std::string_view msg) {
    if (ascii_lower(msg).find(FILE_DROP_TAG) == std::string::npos) return FileDropOutcome::Miss;
    dispatcher.log_line("[FILE-DROP] received file_drop control message");
    auto parsed = parse_file_drop_event(msg);
    if (!parsed) {
        dispatcher.log_line("[FILE-DROP] payload parse failed (body_len=" +
                            std::to_string(msg.size()) + "); falling through to MSG dispatch");
        return FileDropOutcome::Miss;
    }
    dispatcher.log_line("[FILE-DROP] dispatching: kind=" + parsed->first +
                        " path=" + parsed->second);
    return dispatcher.dispatch_drop(parsed->first, parsed->second);
}

FileDropOutcome process_file_drop(const DropConsumer& consumer, const std::string& kind,
                                  const std::string& path) {
    const std::string where = "kind=" + kind + " path=" + path;
    if (kind != "commune" && kind != "signoff") {
        consumer.log("[FILE-DROP] unexpected " + where + "; retaining");
        return FileDropOutcome::Continue;
    }
    bool gone = false;
    if (auto reason = refuse_reason(consumer, kind, path, gone)) {
        if (gone) {
            consumer.log("[FILE-DROP] dropped " + where + " (file gone)");
        } else {
            consumer.log("[FILE-DROP] refused " + where + " (" + *reason + "); file untouched");
        }
        return FileDropOutcome::Continue;
    }

    // The outcome once a run has taken place. Exits before any run give Continue instead, so a
    // signoff that was refused or could not be read does not end the loop.
    const FileDropOutcome done =
        kind == "signoff" ? FileDropOutcome::BreakLoop : FileDropOutcome::Continue;
    // The bound is the test after the switch, not the loop head: with kMaxDropRounds at 3, a
    // commune found changed after rounds 1 and 2 is read again, and after round 3 it is left on
    // disk.
    for (int round = 1;; ++round) {
        auto file = platform::read_regular_file_nofollow(path);
        if (!file) {
            const std::error_code& ec = file.error();
            if (ec == std::errc::no_such_file_or_directory) {
                consumer.log("[FILE-DROP] dropped " + where + " (file gone)");
            } else if (ec == platform::FileRefusal::SymbolicLink ||
                       ec == platform::FileRefusal::NotRegular) {
                consumer.log("[FILE-DROP] refused " + where +
                             " (not a regular file); file untouched");
            } else {
                consumer.log("[FILE-DROP] read failed " + where + " err=" + ec.message() +
                             "; retaining");
            }
            return round == 1 ? FileDropOutcome::Continue : done;
        }
        const std::string& text = file.value().bytes;
        if (!text::is_valid_utf8(text)) {
            consumer.log("[FILE-DROP] read failed " + where +
                         " err=stream did not contain valid UTF-8; retaining");
            return round == 1 ? FileDropOutcome::Continue : done;
        }
        // The comparison is strict: with a start at 1000, a drop modified at 999 is folded and one
        // at 1000 is run. A start of 0 turns the check off, and communes are run however old they
        // are.
        if (kind == "signoff" && consumer.generation_started > 0 &&
            file.value().mtime < consumer.generation_started) {
            fold_stale_signoff(consumer, path, where);
            return FileDropOutcome::Continue;
        }

        // Taken anew each round, so a rewritten commune carries the time and stamp of its own run.
        std::string time = format_timestamp();
        Stamp here = stamp();
        int exit_code = -1;
        // The signoff drop goes once its words are kept for the final run.
        std::optional<Result<platform::RemoveOutcome, std::error_code>> removed_early;
        if (kind == "commune") {
            exit_code = consumer.commune_run(commune_envelope(time, here, text));
        } else {
            // The callback holds references to locals of this round, so final_run must call it
            // before returning. It sets removed_early whatever the removal gave, and that alone
            // tells the code below that the words are kept.
            exit_code = consumer.final_run(compose_init_signoff_payload(time, here, text), [&] {
                removed_early = platform::remove_if_unchanged(path, file.value().identity);
            });
        }
        // A nonzero exit keeps the file, unless removed_early shows that the signoff's words are
        // already stored. A signoff ends the loop even so, since done is BreakLoop.
        if (!removed_early && exit_code != 0) {
            consumer.log("[FILE-DROP] retained " + where + " exit=" + std::to_string(exit_code) +
                         " (will retry on next consume)");
            return done;
        }

        auto removed = removed_early ? std::move(*removed_early)
                                     : platform::remove_if_unchanged(path, file.value().identity);
        if (!removed) {
            consumer.log("[FILE-DROP] consumed " + where +
                         " delete-failed err=" + removed.error().message());
            return done;
        }
        switch (removed.value()) {
            case platform::RemoveOutcome::Removed:
                consumer.log("[FILE-DROP] consumed " + where + " (deleted)");
                return done;
            case platform::RemoveOutcome::Gone:
                consumer.log("[FILE-DROP] consumed " + where + " (already gone)");
                return done;
            case platform::RemoveOutcome::Changed:
                break;
        }
        if (kind == "commune" && round < kMaxDropRounds) {
            consumer.log("[FILE-DROP] consumed " + where +
                         " (rewritten during the run; reading the newer text)");
            continue;
        }
        // Reached by a changed signoff, or by a commune changed in its last round.
        consumer.log("[FILE-DROP] consumed " + where +
                     " (rewritten during the run; the newer text is kept)");
        return done;
    }
}

int announce_left_commune_drops(std::string_view self_id, const fs::path& project_dir,
                                const std::function<void(const std::string&)>& log,
                                const std::vector<std::string>& in_line) {
    const std::string psyche = psyche_id_for(self_id);
    std::vector<std::string> waiting = in_line;
    // If the spool cannot be read, only in_line is compared: a drop may then be announced twice
    // rather than left out.
    if (auto rows = peek_all(psyche, rookery_dir())) {
        for (const SpoolRow& row : rows.value()) {
            if (auto drop = parse_file_drop_event(row.body)) waiting.push_back(drop->second);
        }
    }
    int announced = 0;
    for (const Drop& drop : scan_drop_files(project_dir, self_id)) {
        if (drop.kind != "commune") continue;
        // Paths are compared as exact strings, so the scan and the earlier event must spell a path
        // alike to match.
        if (std::find(waiting.begin(), waiting.end(), drop.path) != waiting.end()) continue;
        log("[FILE-DROP] announcing again a commune drop left by an earlier wrapper: path=" +
            drop.path);
        try {
            deliver_body(psyche, self_id, compose_file_drop_event(drop.kind, drop.path, self_id));
        } catch (...) {
            // A broken send never ends the wrapper; the file stays for the
            // next start.
        }
        ++announced;
    }
    return announced;
}

}  // namespace rook::wrapper
