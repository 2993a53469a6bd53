/*
 * Collects the last messages meant for a session, keeps a readable copy on disk while that session
 * runs, and deletes the copy once it exits 0. waiting_final_words picks rows from the spool and
 * mark_final_words_taken marks them delivered afterwards. run_final_session gives the session the
 * raw envelopes, while words_of turns the same parts into headed text for the file. A failed
 * session leaves the file in place and is recorded; keep_untaken_final_words stores words for
 * which no session ran.
 */
#include "live/wrapper/final_words.h"

#include <unistd.h>

#include <optional>
#include <system_error>

#include "common/base/escape.h"
#include "common/base/join.h"
#include "common/base/text.h"
#include "common/home/atomic_write.h"
#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/records/time.h"
#include "common/spool/spool.h"
#include "live/context/pending_final_words.h"
#include "live/final_save.h"
#include "live/wrapper/control.h"
#include "live/wrapper/drops.h"
#include "live/wrapper/head_of_line.h"
#include "live/wrapper/runs.h"
#include "platform/file_io.h"

namespace rook::wrapper {

namespace fs = std::filesystem;

namespace {

// Lower case because parse_envelope compares them with a lowered copy; kFinalCommune is matched
// against the body as sent, so its case matters.
constexpr std::string_view kOpen = "<event type=\"";
constexpr std::string_view kClose = "</event>";
constexpr std::string_view kFinalCommune = "FINAL COMMUNE:<br>";

struct Envelope {
    std::string type;  // lower-cased
    std::string body;  // as sent
};

// The type and body of a text that is one EVENT envelope. Attribute values
// are escaped, so the first '>' ends the opening tag.
std::optional<Envelope> parse_envelope(std::string_view part) {
    // Tags are matched in `lower` but the body is cut from `t`, so the offsets rely on lowering
    // keeping the length. `<EVENT type="commune" from="a">hi</EVENT>` gives type "commune" and
    // body "hi". The type must be the first attribute.
    const std::string_view t = text::trim(part);
    const std::string lower = ascii_lower(t);
    if (!lower.starts_with(kOpen) || !lower.ends_with(kClose)) return std::nullopt;
    const std::size_t type_end = lower.find('"', kOpen.size());
    if (type_end == std::string::npos) return std::nullopt;
    const std::size_t tag_end = t.find('>', type_end);
    const std::size_t close = t.size() - kClose.size();
    // If the opening tag has no '>' of its own, the first one found is the closing tag's, which
    // lies past `close`; without this test the length below would wrap around.
    if (tag_end == std::string_view::npos || tag_end > close) return std::nullopt;
    return Envelope{lower.substr(kOpen.size(), type_end - kOpen.size()),
                    std::string(t.substr(tag_end + 1, close - tag_end - 1))};
}

// A body written with the body escape, back to its text.
std::string unescape_body(std::string_view body) {
    // Line breaks go first, so a "<br>" that appears only once the references are decoded stays
    // text.
    return event_attr_unescape(replace_all(body, "<br>", "\n"));
}

// Ends the block with a line end, added only if the body lacks one; `out` holds the heading by
// then, so back() is valid even for an empty body.
std::string block(std::string_view heading, std::string_view body) {
    std::string out = "### ";
    out += heading;
    out += "\n";
    out += body;
    if (out.back() != '\n') out += '\n';
    return out;
}

// Blocks are set apart by a blank line: two communes "a" and "b" give "### Commune\na\n\n###
// Commune\nb\n". A signoff without the FINAL COMMUNE text adds nothing, so the result can be
// empty, which callers take as nothing to keep.
std::string words_of(const std::vector<std::string>& parts) {
    std::string out;
    auto add = [&out](std::string b) {
        if (!out.empty()) out += "\n";
        out += b;
    };
    for (const std::string& part : parts) {
        const auto envelope = parse_envelope(part);
        if (!envelope) {
            if (!text::trim(part).empty()) add(block("Message", text::trim(part)));
        } else if (envelope->type == "init_signoff") {
            // The final commune stands in the envelope unescaped, but for
            // the references `poll` prints for its line breaks and other
            // control characters.
            const std::size_t at = envelope->body.find(kFinalCommune);
            if (at != std::string::npos) {
                add(block("Final commune", control_refs_unescape(envelope->body.substr(
                                               at + kFinalCommune.size()))));
            }
        } else if (envelope->type == "echo_commune") {
            add(block("Echo commune brief", unescape_body(envelope->body)));
        } else if (envelope->type == "commune") {
            add(block("Commune", unescape_body(envelope->body)));
        } else {
            add(block("Message", unescape_body(envelope->body)));
        }
    }
    return out;
}

bool is_final_word(std::string_view body) {
    if (is_init_signoff_envelope(body)) return true;
    const auto envelope = parse_envelope(body);
    return envelope && (envelope->type == "commune" || envelope->type == "echo_commune");
}

// Writes the words where the next generation's context gets them should
// the final session not store them; gives the file, or the reason it could
// not be written.
std::optional<fs::path> keep_words(const WrapperState& state, const std::string& heading,
                                   const std::string& words, std::string& why) {
    // The name carries this process's pid, which marks the words as held by a running wrapper;
    // keep_untaken_final_words uses 0 instead.
    const fs::path kept =
        pending_final_words_path(state.self_id, state.gen, static_cast<std::uint32_t>(::getpid()));
    if (auto written = atomic_write_string(kept, heading + "\n\n" + words); !written) {
        why = written.error().message();
        return std::nullopt;
    }
    return kept;
}

// A failed final session: logs it and records it for the next launch;
// `kept` is where its words are (empty: none were kept) and `heading` the
// first line of what was kept.
void note_failed_final_save(const WrapperState& state, int exit_code, const std::string& kept,
                            const std::string& heading) {
    // An empty `kept` means there were no words or they could not be written; the failure is
    // recorded either way.
    state.log("[FINAL] final session failed (exit=" + std::to_string(exit_code) + "); " +
              (kept.empty() ? std::string("no final words kept")
                            : "final words kept in " + kept));
    FailedFinalSave failure;
    failure.failed_at = now_local_rfc3339();
    failure.exit_code = exit_code;
    failure.words_file = kept;
    failure.words_heading = heading;
    failure.log = state.log_path.string();
    record_failed_final_save(state.self_id, failure);
}

}  // namespace

// Raw envelopes, joined as run_final_session joins them, but without the messages still in line
// that it appends.
std::string FinalWords::message() const {
    return join(parts, "\n");
}

FinalWords waiting_final_words(std::string_view psyche_id,
                               const std::function<void(const std::string&)>& log) {
    FinalWords words;
    auto rows = peek_all(psyche_id, rookery_dir());
    if (!rows) {
        log("[FINAL] the spool of " + std::string(psyche_id) +
            " cannot be read, so its final words are not taken: " + rows.error());
        return words;
    }
    for (const SpoolRow& row : rows.value()) {
        // Rows passed over here get no id in `spool_ids`, so mark_final_words_taken leaves them
        // undelivered.
        if (!is_final_word(row.body)) continue;
        words.has_signoff |= is_init_signoff_envelope(row.body);
        words.parts.push_back(row.body);
        words.spool_ids.push_back(row.id);
    }
    return words;
}

// A step apart from reading, so a caller can wait until the words are on disk; marked earlier,
// they would be lost if the wrapper died in between. The result of the marking is ignored.
void mark_final_words_taken(std::string_view psyche_id, const FinalWords& words) {
    if (words.spool_ids.empty()) return;
    (void)mark_delivered(psyche_id, words.spool_ids, rookery_dir());
}

std::string readable_final_words(const std::vector<std::string>& parts) {
    return words_of(parts);
}

int run_final_session(WrapperState& state, const std::vector<std::string>& parts,
                      const std::function<void()>& words_kept) {
    const std::string words = words_of(parts);
    std::optional<fs::path> kept;
    std::string heading;
    // With no readable words, as for a bare signoff, no file is written and `words_kept` is not
    // called, but the session still runs.
    if (!words.empty()) {
        heading = "Final words of generation " + std::to_string(state.gen) + " of " +
                  state.self_id + ", given to its final session at " + now_local_rfc3339() +
                  "; kept here until that session has stored them.";
        std::string why;
        kept = keep_words(state, heading, words, why);
        if (kept) {
            state.log("[FINAL] final words kept in " + kept->string() +
                      " until the final session has stored them");
            // Called only once the file exists, so what the caller does here may count on the
            // words surviving a kill. The test is needed because calling an empty std::function
            // throws.
            if (words_kept) words_kept();
        } else {
            state.log("[FINAL] keeping the final words failed: " + why);
        }
    }
    // The messages still in line ride along, and a REPLY that names one's
    // sender answers it.
    state.final_session_ran = true;
    const RunOutcome outcome = final_run(state, join(parts, "\n") + line_for_final_session(state));
    // Done before the exit code is looked at, so a reply that came with a failing run is still
    // sent.
    if (outcome.reply) answer_line_in_final_reply(state, *outcome.reply);
    const int exit_code = outcome.exit_code;
    if (exit_code == 0) {
        // Only exit code 0 removes the copy; after any other code it stays and its path goes into
        // the failure record.
        if (kept) {
            std::error_code ec;
            fs::remove(*kept, ec);
        }
        return exit_code;
    }
    note_failed_final_save(state, exit_code, kept ? kept->string() : std::string(), heading);
    return exit_code;
}

void keep_untaken_final_words(const WrapperState& state, const std::vector<std::string>& parts,
                              std::string_view why) {
    const std::string words = words_of(parts);
    if (words.empty()) return;
    // Pid 0: no running wrapper holds them back from the next download.
    const fs::path kept = pending_final_words_path(state.self_id, state.gen, 0);
    std::string text;
    std::error_code ec;
    // On error, as when the file does not exist yet, file_size returns the largest value, so `ec`
    // must be tested too. The line end goes only between an earlier entry and this one.
    if (fs::file_size(kept, ec) > 0 && !ec) text += "\n";
    text += "Final words of " + state.self_id + " that no final session took (" +
            std::string(why) + "), kept at " + now_local_rfc3339() + " by generation " +
            std::to_string(state.gen) + ".\n\n" + words;
    // Appended, not replaced: with pid 0 the name is the same for each call of a generation, and a
    // second set of words must not wipe out the first.
    if (auto appended = platform::append_whole(kept, text, platform::LastLink::Refuse); !appended) {
        state.log("[FINAL] keeping final words no final session took failed: " +
                  appended.error().message());
        return;
    }
    state.log("[FINAL] final words no final session took (" + std::string(why) + ") kept in " +
              kept.string());
}

}  // namespace rook::wrapper
