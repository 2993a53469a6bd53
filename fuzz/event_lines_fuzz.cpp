// EVENT rendering and chunking. A delivered message (perch id, sender, body,
// and how it arrived) is rendered as `poll` renders it: the line of a msg or
// alarm event is one line of valid UTF-8; a pre-formed envelope passes as it
// is (valid UTF-8 once rendered); a working-perch notice from another sender
// is dropped. Every long line is split into EVENT-PART lines of at most 400
// bytes whose chunks rejoin to the line's body; a line that cannot be split
// is printed unchanged.
//
// Input fields (separated by 0x1F): perch id, sender, body, options. The
// options word picks the road: 'a' makes the body a self-sent reminder with
// the target and fired texts of fields 4 and 5, 'r' a reminder as the
// listener writes it (due and fired epochs from fields 4 and 5), 'p' renders
// for a Psyche; digits set the line width for the plain chunking check.
// The reminders' local times are read in one fixed zone, and the parts of a
// split line carry an id made from the input, so that an input is judged
// alike on every run and machine.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/fnv1a.h"
#include "common/base/text.h"
#include "fuzz_check.h"
#include "messaging/event_chunks.h"
#include "messaging/events.h"
#include "reminders/pulse.h"
#include "repeatable.h"

using rook::fuzz::utf8_ok;

namespace {

constexpr std::string_view kNotice = "[WORKING_PERCH_NOTICE]";
constexpr std::string_view kClose = "</EVENT>";
constexpr std::string_view kPartClose = "</EVENT-PART>";

std::string escape(std::string_view text, bool body) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\n':
                out += body ? "<br>" : "\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

int64_t to_epoch(std::string_view text) {
    // Any bytes make some epoch; keep it within the years a clock can show.
    rook::Fnv1a h;
    h.add(text);
    return static_cast<int64_t>(h.sum() % 20000000000ull) - 10000000000;
}

std::size_t width_from(std::string_view options) {
    std::size_t width = 0;
    bool any = false;
    for (char c : options) {
        if (c < '0' || c > '9') continue;
        any = true;
        width = width * 10 + static_cast<std::size_t>(c - '0');
        if (width > 100000) break;
    }
    return any ? width : rook::EVENT_LINE_THRESHOLD;
}

// A line as the chunker sees it: its open tag's attribute text (untrimmed)
// and its body, when it is an EVENT element at all.
struct ParsedLine {
    std::string_view attrs_raw;
    std::string_view attrs;
    std::string_view body;
};

std::optional<ParsedLine> parse_event(std::string_view line) {
    if (line.empty() || line.front() != '<') return std::nullopt;
    const auto gt = line.find('>', 1);
    if (gt == std::string_view::npos) return std::nullopt;
    const auto open = line.substr(1, gt - 1);
    const auto blank = open.find(' ');
    if ((blank == std::string_view::npos ? open : open.substr(0, blank)) != "EVENT") {
        return std::nullopt;
    }
    if (line.size() - (gt + 1) < kClose.size() || !line.ends_with(kClose)) return std::nullopt;
    ParsedLine p;
    if (blank != std::string_view::npos) {
        p.attrs_raw = open.substr(blank + 1);
        p.attrs = rook::text::trim(p.attrs_raw);
    }
    p.body = line.substr(gt + 1, line.size() - (gt + 1) - kClose.size());
    return p;
}

// Every numeric reference "&#N;" back to its character (C1 controls as
// their two UTF-8 bytes). The escapes write every ampersand of a sender or
// body as "&amp;", so these references can only stand for control
// characters that were kept off the line.
std::string plain_references(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text.substr(i).starts_with("&#")) {
            const std::size_t semi = text.find(';', i + 2);
            FUZZ_CHECK(semi != std::string_view::npos && semi > i + 2 && semi - i <= 6);
            unsigned code = 0;
            for (std::size_t k = i + 2; k < semi; ++k) {
                FUZZ_CHECK(text[k] >= '0' && text[k] <= '9');
                code = code * 10 + static_cast<unsigned>(text[k] - '0');
            }
            FUZZ_CHECK(code < 0x20 || (code >= 0x7F && code <= 0x9F));
            if (code < 0x80) {
                out += static_cast<char>(code);
            } else {
                out += static_cast<char>(0xC2);
                out += static_cast<char>(code);
            }
            i = semi + 1;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// No raw control character (tab aside): C0, DEL and C1 (C2 80..C2 9F).
bool free_of_controls(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
    }
    return true;
}

std::string hex8(uint32_t id) {
    static const char* digits = "0123456789abcdef";
    std::string out(8, '0');
    for (int i = 7; i >= 0; --i, id >>= 4) out[static_cast<std::size_t>(i)] = digits[id & 0xF];
    return out;
}

// Splits `line` at `max` and checks the parts.
void check_chunks(std::string_view line, std::size_t max, uint32_t id) {
    const auto parts = rook::chunk_if_oversized_with_id(line, max, id);
    FUZZ_CHECK(!parts.empty());
    if (line.size() <= max) {
        FUZZ_CHECK(parts.size() == 1 && parts[0] == line);
        return;
    }
    const auto parsed = parse_event(line);
    const bool unchanged = parts.size() == 1 && parts[0] == line;
    if (!parsed) {
        FUZZ_CHECK(unchanged);
        return;
    }
    const bool budgets_fit = max >= 55 + 32 && max >= parsed->attrs_raw.size() + 56 + 32;
    if (unchanged) {
        // Only a line the budgets cannot fit, or one with an empty body, is
        // left whole.
        FUZZ_CHECK(!budgets_fit || parsed->body.empty());
        return;
    }
    const std::string total = std::to_string(parts.size());
    const bool valid = utf8_ok(line);
    std::string joined;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const auto& part = parts[k];
        std::string head = "<EVENT-PART seq=\"" + std::to_string(k + 1) + "/" + total + "\" id=\"" +
                           hex8(id) + "\"";
        if (k == 0 && !parsed->attrs.empty()) {
            head += " ";
            head.append(parsed->attrs);
        }
        head += ">";
        FUZZ_CHECK(part.starts_with(head));
        FUZZ_CHECK(part.ends_with(kPartClose));
        FUZZ_CHECK(part.size() >= head.size() + kPartClose.size());
        const std::string_view chunk = std::string_view(part).substr(
            head.size(), part.size() - head.size() - kPartClose.size());
        FUZZ_CHECK(!chunk.empty());
        if (valid) {
            FUZZ_CHECK(utf8_ok(part));
            FUZZ_CHECK(utf8_ok(chunk));  // cut only between characters
            if (parts.size() <= 9999) FUZZ_CHECK(part.size() <= max);
        }
        joined.append(chunk);
    }
    FUZZ_CHECK(joined == parsed->body);
    // Single blank, no surplus white space: the parts give the line back.
    if (parsed->attrs_raw == parsed->attrs && !parsed->attrs.empty()) {
        FUZZ_CHECK("<EVENT " + std::string(parsed->attrs) + ">" + joined + "</EVENT>" == line);
    }
}

}  // namespace

// The clock, the zone of the reminders' local times and the addresses fixed.
extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    rook::fuzz::repeatable_start(*argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto fields = rook::fuzz::split(rook::fuzz::as_text(data, size), rook::fuzz::kField);
    std::string self_id(rook::fuzz::field(fields, 0));
    std::string from(rook::fuzz::field(fields, 1));
    std::string body(rook::fuzz::field(fields, 2));
    const auto options = rook::fuzz::field(fields, 3);
    const bool psyche = options.find('p') != std::string_view::npos;
    // The perch's id is a checked id: valid UTF-8 without line feeds. A
    // sender holds no line feed either: the senders of `send` are checked
    // ids, and a frame's sender ends at its first line feed.
    if (!utf8_ok(self_id)) return 0;
    std::erase(self_id, '\n');
    std::erase(from, '\n');
    if (options.find('a') != std::string_view::npos) {
        from = self_id;
        body = "TIMED PULSE (target=" + std::string(rook::fuzz::field(fields, 4)) +
               "; fired=" + std::string(rook::fuzz::field(fields, 5)) + "): " + body;
    } else if (options.find('r') != std::string_view::npos) {
        from = self_id;
        body = rook::new_alarm::reminder_text(to_epoch(rook::fuzz::field(fields, 4)),
                                              to_epoch(rook::fuzz::field(fields, 5)), body);
    }

    const auto line = rook::assemble_event_line(self_id, from, body);
    const bool notice = from != self_id && body.find(kNotice) != std::string::npos;
    FUZZ_CHECK(line.has_value() == !notice);
    if (!line) {
        FUZZ_CHECK(rook::event_lines_for(self_id, from, body, psyche).empty());
        return 0;
    }
    // Whatever reaches a reader is valid UTF-8.
    FUZZ_CHECK(utf8_ok(*line));
    FUZZ_CHECK(free_of_controls(*line));
    if (rook::body_is_typed_event_envelope(body)) {
        // Passed through, but never with a raw control character.
        if (utf8_ok(body) && free_of_controls(body)) FUZZ_CHECK(*line == body);
    } else {
        // A line the listener composes is one line.
        FUZZ_CHECK(line->find('\n') == std::string::npos);
        FUZZ_CHECK(line->starts_with("<EVENT type=\"") && line->ends_with(kClose));
        const bool alarm = line->starts_with("<EVENT type=\"alarm\" ");
        FUZZ_CHECK(alarm || line->starts_with("<EVENT type=\"msg\" "));
        FUZZ_CHECK(!alarm || from == self_id);
        if (!alarm && utf8_ok(from) && utf8_ok(body)) {
            // The msg form, where a carriage return may also be written as
            // a character reference to keep the line whole for any reader.
            const std::string seen = plain_references(*line);
            FUZZ_CHECK(seen == "<EVENT type=\"msg\" from=\"" + escape(from, false) + "\">" +
                                   escape(body, true) + "</EVENT>");
            const auto back = rook::parse_event_from_attr(seen);
            if (from.empty()) {
                FUZZ_CHECK(!back);
            } else {
                FUZZ_CHECK(back && *back == from);
            }
        }
    }

    // What `poll` prints for it (its parts under an id of the input's, not
    // the clock's).
    const uint32_t id = static_cast<uint32_t>(size * 2654435761u);
    const auto printed = rook::event_lines_for_with_id(self_id, from, body, psyche, id);
    FUZZ_CHECK(!printed.empty());
    for (const auto& out : printed) {
        FUZZ_CHECK(utf8_ok(out));
        if (psyche) FUZZ_CHECK(out == *line);
        if (!rook::body_is_typed_event_envelope(body)) {
            FUZZ_CHECK(out.find('\n') == std::string::npos);
        }
    }
    if (!psyche && printed.size() > 1) {
        for (const auto& out : printed) FUZZ_CHECK(out.size() <= rook::EVENT_LINE_THRESHOLD);
    }

    check_chunks(*line, rook::EVENT_LINE_THRESHOLD, id);
    // The chunker alone, on the raw body as a line and at other widths.
    check_chunks(body, width_from(options), id);
    check_chunks(*line, width_from(options), id);
    return 0;
}
