#include "messaging/events.h"

#include "common/base/text.h"

namespace rook {

namespace {

constexpr std::string_view kNotice = "[WORKING_PERCH_NOTICE]";
constexpr std::string_view kReminderPrefix = "TIMED PULSE (";

struct Reminder {
    std::string target;
    std::string fired;
    std::string message;
};

// Reads "TIMED PULSE (target=T; fired=F): M"; the "TIMED PULSE (" prefix is
// already checked.
std::optional<Reminder> parse_reminder(std::string_view body) {
    std::string_view rest = body.substr(kReminderPrefix.size());
    auto close = rest.find(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view inside = rest.substr(0, close);
    std::string_view after = rest.substr(close + 1);
    if (after.starts_with(": ")) {
        after.remove_prefix(2);
    }
    constexpr std::string_view kTarget = "target=";
    if (!inside.starts_with(kTarget)) {
        return std::nullopt;
    }
    inside.remove_prefix(kTarget.size());
    auto semi = inside.find(';');
    if (semi == std::string_view::npos) {
        return std::nullopt;
    }
    Reminder r;
    r.target = std::string(inside.substr(0, semi));
    std::string_view tail = inside.substr(semi + 1);
    // Leading white space in the Unicode sense (no-break and wide spaces
    // included), as everywhere else that text is trimmed.
    tail.remove_prefix(static_cast<std::size_t>(text::trim(tail).data() - tail.data()));
    constexpr std::string_view kFired = "fired=";
    if (!tail.starts_with(kFired)) {
        return std::nullopt;
    }
    r.fired = std::string(tail.substr(kFired.size()));
    r.message = std::string(after);
    return r;
}

// Keeps a line on one line for any reader, without raw control characters:
// the escapes turn a body's line feeds into "<br>" but leave carriage
// returns, the line breaks of attribute values, ESC, NUL and the other
// control characters (C0 but tab, DEL and C1) alone, and a pre-formed
// envelope is not escaped at all. Each becomes a numeric character
// reference ("&#10;", "&#27;", "&#133;"), which also keeps a pre-formed
// envelope recognisable as itself.
std::string on_one_line(std::string line) {
    const auto is_control = [](std::string_view s, std::size_t i) -> std::size_t {
        const auto c = static_cast<unsigned char>(s[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return 1;
        // U+0080..U+009F, encoded as C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < s.size()) {
            const auto next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return 2;
        }
        return 0;
    };
    std::size_t first = 0;
    while (first < line.size() && is_control(line, first) == 0) ++first;
    if (first == line.size()) {
        return line;
    }
    std::string out = line.substr(0, first);
    out.reserve(line.size() + 8);
    for (std::size_t i = first; i < line.size();) {
        const std::size_t n = is_control(line, i);
        if (n == 0) {
            out += line[i++];
            continue;
        }
        const unsigned code = n == 1 ? static_cast<unsigned char>(line[i])
                                     : static_cast<unsigned char>(line[i + 1]);
        out += "&#" + std::to_string(code) + ";";
        i += n;
    }
    return out;
}

}  // namespace

bool body_is_typed_event_envelope(std::string_view body) {
    return body.size() >= 8 && body.starts_with("<EVENT ") && body.ends_with("</EVENT>");
}

std::optional<std::string> assemble_event_line(std::string_view self_id, std::string_view from,
                                               std::string_view body) {
    // Every line is valid UTF-8, a pre-formed envelope included: a spooled
    // row may hold any bytes, and each ill-formed sequence becomes U+FFFD
    // (the replacement is not ASCII, so the tests below read the same).
    std::string from_text, body_text;
    if (!text::is_valid_utf8(from)) {
        from_text = text::utf8_lossy(from);
        from = from_text;
    }
    if (!text::is_valid_utf8(body)) {
        body_text = text::utf8_lossy(body);
        body = body_text;
    }
    if (from != self_id && body.find(kNotice) != std::string_view::npos) {
        return std::nullopt;
    }
    if (body_is_typed_event_envelope(body)) {
        // Passed through as composed, but never as more than one line: a
        // line break inside would let the text after it pose as a message
        // of its own, from any sender.
        return on_one_line(std::string(body));
    }
    if (from == self_id && body.starts_with(kReminderPrefix)) {
        if (auto r = parse_reminder(body)) {
            return on_one_line("<EVENT type=\"alarm\" target-time=\"" +
                               event_attr_escape(r->target) + "\" current-time=\"" +
                               event_attr_escape(r->fired) + "\">" + event_body_escape(r->message) +
                               "</EVENT>");
        }
    }
    return on_one_line("<EVENT type=\"msg\" from=\"" + event_attr_escape(from) + "\">" +
                       event_body_escape(body) + "</EVENT>");
}

std::optional<std::string> parse_event_from_attr(std::string_view message) {
    auto start = message.find("<EVENT ");
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    constexpr std::string_view kFrom = "from=\"";
    auto at = message.find(kFrom, start);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    auto value_start = at + kFrom.size();
    auto end = message.find('"', value_start);
    if (end == std::string_view::npos || end == value_start) {
        return std::nullopt;
    }
    return event_attr_unescape(message.substr(value_start, end - value_start));
}

}  // namespace rook
