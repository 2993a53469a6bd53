/*
 * Turns a message into printable lines. The EVENT line is assembled first, then, unless it is for
 * a Psyche's listener, a long body is cut into EVENT-PART lines that share one id, and write_lines
 * prints and flushes them in order. A line that cannot be split stays whole, whatever its length,
 * so the limit never costs any text. Nothing is kept between calls; only the id depends on the
 * clock.
 */
#include "messaging/event_chunks.h"

#include <chrono>
#include <cstdio>

#include "common/base/text.h"
#include "messaging/events.h"

namespace rook {

namespace {

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Stops at 0 because a wrapped size_t would be a huge budget and would pass the minimum check that
// follows.
std::size_t saturating_sub(std::size_t a, std::size_t b) {
    return a > b ? a - b : 0;
}

std::string hex8(uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

// End of the chunk starting at `start` with `budget` bytes, on a character
// boundary.
std::size_t chunk_end(std::string_view body, std::size_t start, std::size_t budget) {
    // The cut must fall before a byte that starts a character, so it steps back from the target.
    // With a budget of 4, "abcé!" has the second byte of "é" at offset 4, so the chunk ends at 3
    // and "é" opens the next one.
    std::size_t target = start + budget;
    if (target >= body.size()) {
        return body.size();
    }
    for (std::size_t e = target; e > start; --e) {
        if (!is_continuation(body[e])) {
            return e;
        }
    }
    // No boundary lies within the budget, so the chunk runs over it to the next one. The result is
    // always beyond `start`, which the caller's loop needs in order to end.
    for (std::size_t e = target + 1; e < body.size(); ++e) {
        if (!is_continuation(body[e])) {
            return e;
        }
    }
    return body.size();
}

}  // namespace

uint32_t chunk_id_from_nanos(int64_t nanos) {
    if (nanos < 0) {
        return 0;
    }
    // Multiplying by an odd constant modulo 2^32 maps different low halves to different ids, so
    // ids repeat only for times whose low 32 bits are equal, which recur about every 4.3 seconds.
    auto low = static_cast<uint32_t>(static_cast<uint64_t>(nanos) & 0xFFFFFFFFu);
    return static_cast<uint32_t>(low * 0x7F4A7C15u);
}

uint32_t current_chunk_id() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return chunk_id_from_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

std::vector<std::string> chunk_if_oversized(std::string_view line, std::size_t max) {
    if (line.size() <= max) {
        return {std::string(line)};
    }
    return chunk_if_oversized_with_id(line, max, current_chunk_id());
}

std::vector<std::string> chunk_if_oversized_with_id(std::string_view line, std::size_t max,
                                                    uint32_t id) {
    std::vector<std::string> unchanged{std::string(line)};
    if (line.size() <= max || line.empty() || line.front() != '<') {
        return unchanged;
    }
    // The first '>' is taken as the end of the open tag, so attribute values must not hold a raw
    // one.
    auto gt = line.find('>', 1);
    if (gt == std::string_view::npos) {
        return unchanged;
    }
    std::string_view open_tag = line.substr(1, gt - 1);
    auto blank = open_tag.find(' ');
    std::string_view tag_name =
        blank == std::string_view::npos ? open_tag : open_tag.substr(0, blank);
    if (tag_name != "EVENT") {
        return unchanged;
    }
    std::string_view attrs = blank == std::string_view::npos
                                 ? std::string_view{}
                                 : text::trim(open_tag.substr(blank + 1));
    constexpr std::string_view kClose = "</EVENT>";
    // The length test comes first so that the subtraction for the body below cannot wrap.
    if (line.size() - (gt + 1) < kClose.size() || !line.ends_with(kClose)) {
        return unchanged;
    }
    std::string_view body = line.substr(gt + 1, line.size() - (gt + 1) - kClose.size());

    // The fixed text of a part takes 46 bytes, which leaves 9 of the 55 for "k/total", enough for
    // four digits each. The first part also carries the attributes and the blank before them,
    // hence 56. With max 400 and 19 bytes of attributes the budgets are 325 and 345.
    std::size_t first_budget = saturating_sub(saturating_sub(max, attrs.size()), 56);
    std::size_t later_budget = saturating_sub(max, 55);
    // Chunks under 32 bytes are not worth their wrapping: at max 400, attributes of 313 bytes or
    // more leave the line whole.
    if (later_budget < 32 || first_budget < 32) {
        return unchanged;
    }

    std::vector<std::string_view> chunks;
    std::size_t start = 0;
    std::size_t budget = first_budget;
    // The chunks joined in order give back the body exactly. Cuts respect characters only, so
    // markup or an escape in the body may be divided between two parts.
    while (start < body.size()) {
        std::size_t end = chunk_end(body, start, budget);
        chunks.push_back(body.substr(start, end - start));
        start = end;
        budget = later_budget;
    }
    if (chunks.empty()) {
        // Only surplus blanks in the open tag made the line long: print it
        // as it is rather than dropping it.
        return unchanged;
    }

    std::string id_text = hex8(id);
    std::string total = std::to_string(chunks.size());
    std::vector<std::string> parts;
    parts.reserve(chunks.size());
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        std::string part = "<EVENT-PART seq=\"" + std::to_string(k + 1) + "/" + total + "\" id=\"" +
                           id_text + "\"";
        if (k == 0 && !attrs.empty()) {
            part += " ";
            part.append(attrs);
        }
        part += ">";
        part.append(chunks[k]);
        part += "</EVENT-PART>";
        parts.push_back(std::move(part));
    }
    return parts;
}

std::vector<std::string> event_lines_for(std::string_view self_id, std::string_view from,
                                         std::string_view body, bool psyche) {
    return event_lines_for_with_id(self_id, from, body, psyche, current_chunk_id());
}

std::vector<std::string> event_lines_for_with_id(std::string_view self_id, std::string_view from,
                                                 std::string_view body, bool psyche, uint32_t id) {
    auto line = assemble_event_line(self_id, from, body);
    if (!line) {
        return {};
    }
    if (psyche) {
        return {std::move(*line)};
    }
    return chunk_if_oversized_with_id(*line, EVENT_LINE_THRESHOLD, id);
}

// Stops at the first failure, when earlier lines may already be out. An empty list succeeds
// without touching `out`, so a dropped message counts as printed.
bool write_lines(const std::vector<std::string>& lines, std::FILE* out) {
    for (const auto& line : lines) {
        if (std::fwrite(line.data(), 1, line.size(), out) != line.size() ||
            std::fputc('\n', out) == EOF) {
            return false;
        }
        // Each line reaches the reader at once.
        if (std::fflush(out) != 0) {
            return false;
        }
    }
    return true;
}

bool emit_event_line(std::string_view self_id, std::string_view from, std::string_view body,
                     bool psyche, std::FILE* out) {
    return write_lines(event_lines_for(self_id, from, body, psyche), out);
}

}  // namespace rook
