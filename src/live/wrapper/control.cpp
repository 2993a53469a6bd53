/*
 * Recognises two kinds of control message by a marker found anywhere in the text, in any ASCII
 * letter case. A fire request is parsed strictly and passed to the dispatcher; one that does not
 * parse is given back to the caller as not handled, to be treated as an ordinary message. Signoff
 * envelopes left in the spool are marked delivered in one batch and their bodies returned, while
 * other rows stay as they were.
 */
#include "live/wrapper/control.h"

#include <cstdint>
#include <vector>

#include "common/base/text.h"
#include "common/home/paths.h"
#include "common/records/control_message.h"
#include "common/records/id_validate.h"
#include "common/spool/spool.h"

namespace rook::wrapper {

namespace {

// Both markers must be lower case, since they are searched for in lowered text. The tag is left
// open so that more attributes may follow the type.
constexpr std::string_view INIT_SIGNOFF_TAG = "<event type=\"init_signoff\"";
constexpr std::string_view FIRE_TOKEN = "fire_echo_commune_now";

std::string lowered_prefix() { return ascii_lower(FIRE_ECHO_COMMUNE_NOW_PREFIX); }

// The pieces of `text` between runs of White_Space characters.
std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    for (std::string_view rest = text::trim(text); !rest.empty();) {
        const std::string_view piece = text::take_until_space(rest, "");
        pieces.push_back(piece);
        // Trimming before each pass keeps a run of several separators from giving empty pieces.
        rest = text::trim(rest.substr(piece.size()));
    }
    return pieces;
}

}  // namespace

// Changes only A to Z and keeps the length, so an offset found in the result is valid in the
// original text; parse_fire_echo_commune_now relies on this.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_init_signoff_envelope(std::string_view msg) {
    return ascii_lower(msg).find(INIT_SIGNOFF_TAG) != std::string::npos;
}

std::optional<FireEchoCommuneNow> parse_fire_echo_commune_now(std::string_view msg) {
    std::size_t token = ascii_lower(msg).find(FIRE_TOKEN);
    if (token == std::string::npos) return std::nullopt;
    // Cut from the original message, not the lowered copy, so the values keep their letter case.
    std::string_view payload = msg.substr(token + FIRE_TOKEN.size());
    std::size_t lt = payload.find('<');
    // Keeps a closing tag off the last value: \"source=clear</msg>\" yields \"clear\".
    if (lt != std::string_view::npos) payload = payload.substr(0, lt);

    std::optional<std::string> prior;
    std::optional<bool> forward;
    std::optional<std::string> source;
    for (std::string_view piece : split_white_space(payload)) {
        std::size_t eq = piece.find('=');
        // Pieces without '=' and unknown keys are skipped, and a repeated key takes its last
        // value. Unlike the token, keys and values must match in case.
        if (eq == std::string_view::npos) continue;
        std::string_view key = piece.substr(0, eq);
        std::string_view value = piece.substr(eq + 1);
        if (key == "prior_session") {
            // A bad value for a known key rejects the whole request instead of leaving that field
            // unset.
            if (!is_uuid_shape(value)) return std::nullopt;
            prior = std::string(value);
        } else if (key == "forward_to_self") {
            if (value != "true" && value != "false") return std::nullopt;
            forward = value == "true";
        } else if (key == "source") {
            if (value != "clear" && value != "compact") return std::nullopt;
            source = std::string(value);
        }
    }
    // There are no defaults: a request lacking any of the three fields is refused.
    if (!prior || !forward || !source) return std::nullopt;
    return FireEchoCommuneNow{*prior, *forward, *source};
}

bool handle_fire_echo_commune_arm(FireDispatcher& dispatcher, std::string_view msg) {
    if (ascii_lower(msg).find(lowered_prefix()) == std::string::npos) return false;
    dispatcher.log_line("[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message");
    auto parsed = parse_fire_echo_commune_now(msg);
    if (!parsed) {
        dispatcher.log_line("[FIRE-EC] payload parse failed (body_len=" + std::to_string(msg.size()) +
                            "); falling through to MSG dispatch");
        return false;
    }
    dispatcher.log_line("[FIRE-EC] dispatching: prior_session=" + parsed->prior_uuid +
                        " forward_to_self=" + (parsed->forward_to_self ? "true" : "false") +
                        " source=" + parsed->source);
    dispatcher.dispatch_force(parsed->prior_uuid, parsed->forward_to_self, parsed->source);
    return true;
}

std::vector<std::string> drain_stale_init_signoffs(
    std::string_view psyche_id, const std::function<void(const std::string&)>& log) {
    std::vector<std::string> bodies;
    // Peeking does not deliver anything, so rows that are not signoffs remain for the normal
    // reader. A failed read gives an empty list, the same as finding none.
    auto rows = peek_all(psyche_id, rookery_dir());
    if (!rows) return bodies;
    std::vector<int64_t> stale;
    for (const SpoolRow& row : rows.value()) {
        if (!is_init_signoff_envelope(row.body)) continue;
        // Ids and bodies are collected side by side, so the bodies come back in spool order.
        stale.push_back(row.id);
        bodies.push_back(row.body);
    }
    if (stale.empty()) return bodies;
    (void)mark_delivered(psyche_id, stale, rookery_dir());
    log("discarded " + std::to_string(stale.size()) + " stale INIT_SIGNOFF(s) from spool for " +
        std::string(psyche_id));
    return bodies;
}

}  // namespace rook::wrapper
