/*
 * Builds the texts that tell a sender why a message has no answer. Each notice function hands its
 * wording as a callback to fit_one_line, which calls it with ever shorter pairs of quote and
 * failure text until the assembled EVENT line is short enough. The quote comes from
 * message_first_words, which strips the envelope and folds white space; the fixed wording and the
 * numbers are never cut. The code keeps no state and sends nothing: the caller gets the finished
 * text back.
 */
#include "live/wrapper/notices.h"

#include <functional>
#include <utility>

#include "common/base/escape.h"
#include "common/base/join.h"
#include "common/base/text.h"
#include "messaging/event_chunks.h"
#include "messaging/events.h"

namespace rook::wrapper {

namespace {

// Stops before the ">" so that an envelope with further attributes matches too.
constexpr std::string_view kNoticeEventOpen = "<EVENT type=\"msg\"";
constexpr std::string_view kNoticeEventClose = "</EVENT>";

// The quote and failure lengths tried, longest first, until the notice
// fits one EVENT line.
constexpr std::pair<std::size_t, std::size_t> kNoticeCuts[] = {
    {60, 160}, {60, 100}, {48, 72}, {48, 48}, {40, 32}, {40, 16}, {24, 8}, {16, 0}, {0, 0}};

using NoticeComposer = std::function<std::string(const std::string& quote, const std::string& failure)>;

// The longest form of the notice whose EVENT line at the sender fits.
std::string fit_one_line(std::string_view sender, std::string_view psyche_id,
                         std::string_view message, std::string_view failure,
                         const NoticeComposer& compose) {
    // The inner trim drops blank lines at the start, so that "\n\nexit 1\ndetails" gives "exit 1"
    // and not an empty first line.
    const std::string one_line(text::trim(text::first_line(text::trim(failure))));
    std::string notice;
    for (const auto& [quote_chars, failure_chars] : kNoticeCuts) {
        const std::string quote = message_first_words(message, quote_chars);
        // At length 0 the failure becomes a bare "…", which shows that something was left out;
        // {16, 0} still quotes up to 16 characters, {0, 0} quotes nothing.
        const std::string cut = failure_chars == 0 ? std::string("…")
                                                   : text::cap_chars(one_line, failure_chars);
        notice = compose(quote, cut);
        const auto line = assemble_event_line(sender, psyche_id, notice);
        // The whole assembled line is measured, not the bare notice, since the envelope takes room
        // too. When no line can be assembled, no shorter form is tried; when even {0, 0} is over
        // the threshold, that shortest notice is returned as it is.
        if (!line || line->size() <= EVENT_LINE_THRESHOLD) break;
    }
    return notice;
}

std::string tries_text(std::uint32_t n) {
    return std::to_string(n) + (n == 1 ? " try" : " tries");
}

// An empty quote, from the last cut or from a message of nothing but blanks, drops the parentheses
// as well.
std::string named(std::string_view psyche_id, const std::string& quote) {
    std::string out = "Your message to " + std::string(psyche_id);
    // Curly quotes: the sender's listener prints a straight one as "&quot;".
    if (!quote.empty()) out += " (\u201C" + quote + "\u201D)";
    return out;
}

}  // namespace

// A negative duration counts as 0 and reads "0 s". From 120000 ms up the unit is minutes, so
// 120001 gives "3 min". Below that, whole seconds and everything from 10000 ms up are given in
// seconds: 10500 gives "11 s", while 9500 stays "9500 ms". Rounding up keeps a stated limit from
// being shorter than the real one.
std::string duration_text(std::chrono::milliseconds d) {
    const auto ms = d.count() < 0 ? 0 : d.count();
    if (ms >= 120'000) return std::to_string((ms + 59'999) / 60'000) + " min";
    if (ms % 1000 == 0 || ms >= 10'000) return std::to_string((ms + 999) / 1000) + " s";
    return std::to_string(ms) + " ms";
}

std::string message_first_words(std::string_view message, std::size_t max_chars) {
    if (max_chars == 0) return {};
    std::string_view body = text::trim(message);
    // The body of a msg envelope as the poll printed it; any other text as
    // it is.
    if (body.starts_with(kNoticeEventOpen) && body.ends_with(kNoticeEventClose)) {
        const std::size_t open_end = body.find('>');
        // The ">" found must lie before the closing tag. In an opening with no ">" of its own the
        // first one is the closing tag's last character; the length below would then wrap around,
        // so such text is left whole.
        if (open_end != std::string_view::npos &&
            open_end < body.size() - kNoticeEventClose.size()) {
            // For <EVENT type="msg">hi</EVENT> the size is 28 and open_end is 17, so the body
            // starts at 18 and is 28 - 8 - 17 - 1 = 2 characters long.
            body = body.substr(open_end + 1, body.size() - kNoticeEventClose.size() - open_end - 1);
        }
    }
    // Line breaks are replaced before unescaping, so that a "<br>" which only the unescaping
    // brings out stays as the sender's own text.
    std::string words = event_attr_unescape(replace_all(body, "<br>", " "));
    std::string flat;
    bool blank = false;
    for (char c : words) {
        const bool space = c == ' ' || c == '\n' || c == '\r' || c == '\t';
        if (space) {
            // A run of white space is only remembered here and written as one blank before the
            // next character. Leading and trailing runs therefore vanish: "  a \n b " becomes "a
            // b".
            blank = !flat.empty();
            continue;
        }
        if (blank) flat += ' ';
        blank = false;
        flat += c;
    }
    return text::cap_chars(flat, max_chars);
}

std::string unanswered_notice(std::string_view sender, std::string_view psyche_id,
                              std::string_view message, std::uint32_t tries,
                              std::string_view failure, std::uint32_t tries_left,
                              std::chrono::milliseconds pause, std::chrono::milliseconds hold_left,
                              std::chrono::milliseconds hold_bound) {
    // Capturing by reference holds because fit_one_line calls the callback only before it returns.
    return fit_one_line(sender, psyche_id, message, failure,
                        [&](const std::string& quote, const std::string& cut) {
                            return named(psyche_id, quote) + " has no answer yet: " +
                                   tries_text(tries) + " failed (last: " + cut +
                                   "). It stays first in line for up to " +
                                   std::to_string(tries_left) +
                                   (tries_left == 1 ? " more try" : " more tries") +
                                   " with pauses up to " + duration_text(pause) + ", and " +
                                   duration_text(hold_left) + " more at most (" +
                                   duration_text(hold_bound) +
                                   " in all); if none answers, you are told it was dropped.";
                        });
}

std::string dropped_notice(std::string_view sender, std::string_view psyche_id,
                           std::string_view message, std::uint32_t tries, std::string_view failure,
                           bool out_of_time, std::chrono::milliseconds hold_bound) {
    return fit_one_line(sender, psyche_id, message, failure,
                        [&](const std::string& quote, const std::string& cut) {
                            std::string why = tries_text(tries) + " brought no answer";
                            // With 5 tries and a bound of 60 minutes this reads "5 tries brought
                            // no answer in 60 min, the longest a message stays first in line";
                            // otherwise the reason ends after "no answer".
                            if (out_of_time) {
                                why += " in " + duration_text(hold_bound) +
                                       ", the longest a message stays first in line";
                            }
                            return named(psyche_id, quote) + " was dropped: " + why + " (last: " +
                                   cut + "). The Psyche will not see it; send it again later.";
                        });
}

std::string waiting_notice(std::string_view sender, std::string_view psyche_id,
                           std::string_view message, std::size_t ahead, std::string_view failure,
                           std::chrono::milliseconds wait_bound,
                           std::chrono::milliseconds hold_bound) {
    return fit_one_line(sender, psyche_id, message, failure,
                        [&](const std::string& quote, const std::string& cut) {
                            const std::string earlier =
                                ahead == 1 ? std::string("1 earlier message")
                                           : std::to_string(ahead) + " earlier messages";
                            return named(psyche_id, quote) + " waits behind " + earlier +
                                   " with no answer yet (last failure: " + cut +
                                   "). Its first try comes within " + duration_text(wait_bound) +
                                   " at most, as a message stays first in line for at most " +
                                   duration_text(hold_bound) + "; its answer then comes to you.";
                        });
}

std::string next_start_notice(std::string_view sender, std::string_view psyche_id,
                              std::string_view message, std::string_view self_id) {
    const std::string self(self_id);
    // There is no failure to report, so the callback ignores its second argument. Cuts that differ
    // only in the failure length give the same text again; the notice shrinks only when the quote
    // length falls.
    return fit_one_line(sender, psyche_id, message, "",
                        [&](const std::string& quote, const std::string&) {
                            return named(psyche_id, quote) + " has no answer: the live session of " +
                                   self + " ended before the Psyche answered it. It waits for the "
                                   "agent's next start (`rook reboot " + self + "` or `rook live revive " +
                                   self + "`); its answer then comes to you.";
                        });
}

}  // namespace rook::wrapper
