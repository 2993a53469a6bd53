/*
 * Reads the text of a perch's info record in one exact layout, without building a JSON tree:
 * members in a fixed order and strings free of escapes. The readers ask CompactScanner for one
 * token after another and give up at the first departure, so a failure does not mean that the text
 * is invalid JSON. read_compact_head stops once it has the process ids and the state, while
 * read_compact_info_into goes through the whole record and reuses the storage of the one it fills.
 */
#include "common/records/compact_record.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "common/records/strict_json.h"
#include "platform/file_text.h"

namespace rook {

// Matches the quoted key and its colon as one token: "pid" needs 3 + 3 = 6 bytes. The position
// moves only on a match, so a caller can try another key at the same place.
bool CompactScanner::take_key(std::string_view key) {
    const std::size_t n = key.size();
    const char* at = text_.data() + pos_;
    // The length is tested first, which keeps the reads through at within the text.
    if (text_.size() - pos_ < n + 3 || at[0] != '"' || at[n + 1] != '"' || at[n + 2] != ':') {
        return false;
    }
    // Keys are short: compared in place.
    for (std::size_t i = 0; i < n; ++i) {
        if (at[i + 1] != key[i]) return false;
    }
    pos_ += n + 3;
    return true;
}

namespace {

// The bytes of `word` that end a plain text or fall outside it: a quote, a
// backslash, a control character or any byte above 0x7F, each marked in its
// high bit (the lowest mark is a true one).
constexpr std::uint64_t stop_bytes(std::uint64_t word) {
    return strict_json::escape_bytes(word) | (word & 0x8080808080808080ULL);
}

}  // namespace

// The result is a view into the scanned text and lives only as long as that text. After a failure
// the opening quote is already consumed, so the same string cannot be tried again.
std::optional<std::string_view> CompactScanner::text() {
    if (!take('"')) return std::nullopt;
    std::size_t at = pos_;
    // Plain ASCII eight bytes at a time, up to the first byte that is not.
    if constexpr (std::endian::native == std::endian::little) {
        // This loop only finds where to look; the byte loop below judges the stopping byte and
        // also handles a tail shorter than eight bytes.
        while (text_.size() - at >= 8) {
            std::uint64_t word;
            std::memcpy(&word, text_.data() + at, 8);
            const std::uint64_t stops = stop_bytes(word);
            if (stops != 0) {
                // On a little-endian machine the first byte in memory is the lowest. A lowest mark
                // at bit 31 gives 31 / 8 = 3, so three plain bytes are skipped.
                at += static_cast<std::size_t>(std::countr_zero(stops)) / 8;
                break;
            }
            at += 8;
        }
    }
    for (; at < text_.size(); ++at) {
        const auto c = static_cast<unsigned char>(text_[at]);
        if (c == '"') {
            const std::string_view body(text_.data() + pos_, at - pos_);
            pos_ = at + 1;
            return body;
        }
        if (c < 0x20 || c == '\\') return std::nullopt;
        if (c >= 0x80) break;
    }
    // Tells a text that ran out before its closing quote from the break above, which leaves at on
    // a byte of 0x80 or more.
    if (at >= text_.size()) return std::nullopt;
    // A byte above 0x7F: the rest up to the closing quote must be valid
    // UTF-8 and free of escapes and control characters.
    const std::size_t end = text_.find('"', at);
    // The search may stop at an escaped quote, but the backslash before it then lies in the
    // checked range and the text is refused.
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view body = text_.substr(pos_, end - pos_);
    unsigned char bad = 0;
    for (std::size_t i = at; i < end; ++i) {
        const auto c = static_cast<unsigned char>(text_[i]);
        bad |= static_cast<unsigned char>((c < 0x20) | (c == '\\'));
    }
    // Validation can start at this byte because everything before it is known to be ASCII.
    if (bad != 0 || !is_valid_utf8(text_.substr(at, end - at))) return std::nullopt;
    pos_ = end + 1;
    return body;
}

// Accepts plain decimal digits up to 4294967295; a sign leaves no digits to read and is refused.
std::optional<std::uint32_t> CompactScanner::number() {
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(text_[pos_] - '0');
        // Tested after each digit, so the 64-bit value cannot overflow however long the run of
        // digits is.
        if (value > UINT32_MAX) return std::nullopt;
        ++pos_;
    }
    const std::size_t digits = pos_ - start;
    // "0" passes, "07" does not, as JSON allows no leading zeros.
    if (digits == 0 || (digits > 1 && text_[start] == '0')) return std::nullopt;
    // A fraction or an exponent would make it another kind of number.
    if (peek('.') || peek('e') || peek('E')) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

namespace {

using Scanner = CompactScanner;

// `"key":"text",` for the four keys of a project-history entry, in order,
// into `e`.
bool read_entry(Scanner& in, ProjectHistoryEntry& e) {
    if (!in.take('{')) return false;
    std::pair<std::string_view, std::string*> fields[] = {{"name", &e.name},
                                                          {"branch", &e.branch},
                                                          {"first_seen", &e.first_seen},
                                                          {"last_seen", &e.last_seen}};
    bool first = true;
    for (auto& [key, target] : fields) {
        if (!first && !in.take(',')) return false;
        first = false;
        if (!in.take_key(key)) return false;
        auto value = in.text();
        if (!value) return false;
        // assign reuses the storage the string already has. If a later field fails, the entry
        // stays partly overwritten.
        target->assign(value->data(), value->size());
    }
    return in.take('}');
}

}  // namespace

std::optional<InfoHead> read_compact_head(std::string_view text) {
    Scanner in(text);
    InfoHead head;
    if (!in.take('{')) return std::nullopt;
    bool first = true;
    // These values must be well formed but are not kept.
    for (std::string_view key : {"rook_id", "started", "mode"}) {
        if (!first && !in.take(',')) return std::nullopt;
        first = false;
        if (!in.take_key(key) || !in.text()) return std::nullopt;
    }
    if (!in.take(',') || !in.take_key("pid")) return std::nullopt;
    // A text pid is accepted and leaves head.pid empty, whereas a malformed number refuses the
    // whole head.
    if (in.peek('"')) {
        if (!in.text()) return std::nullopt;
    } else {
        head.pid = in.number();
        if (!head.pid) return std::nullopt;
    }
    if (!in.take(',') || !in.take_key("session_id") || !in.text()) return std::nullopt;
    if (!in.take(',') || !in.take_key("state")) return std::nullopt;
    const auto state = in.text();
    if (!state) return std::nullopt;
    const auto parsed_state = perch_state_from_name(*state);
    if (!parsed_state) return std::nullopt;
    head.state = *parsed_state;
    // A closing brace here proves that there is no parent pid, so its absence is known. If another
    // member follows instead, the head is still returned, but without setting parent_pid_known.
    // The rest of the text is not examined.
    if (in.take('}')) {
        head.parent_pid_known = true;
    } else if (in.take(',') && in.take_key("parent_pid")) {
        head.parent_pid = in.number();
        if (!head.parent_pid) return std::nullopt;
        head.parent_pid_known = true;
    }
    return head;
}

// On false, info may already be partly overwritten, so its contents must not be used.
bool read_compact_info_into(std::string_view text, InfoJson& info) {
    Scanner in(text);
    if (!in.take('{')) return false;

    // The six required members, in field order.
    auto required_text = [&](std::string_view key, std::string& target, bool comma) {
        if (comma && !in.take(',')) return false;
        if (!in.take_key(key)) return false;
        auto value = in.text();
        if (!value) return false;
        target.assign(value->data(), value->size());
        return true;
    };
    if (!required_text("rook_id", info.rook_id, false) ||
        !required_text("started", info.started, true) ||
        !required_text("mode", info.mode, true)) {
        return false;
    }
    if (!in.take(',') || !in.take_key("pid")) return false;
    if (in.peek('"')) {
        auto pid = in.text();
        if (!pid) return false;
        info.pid = PidValue::Text(std::string(*pid));
    } else {
        auto pid = in.number();
        if (!pid) return false;
        info.pid = PidValue::Number(*pid);
    }
    if (!required_text("session_id", info.session_id, true)) return false;
    if (!in.take(',') || !in.take_key("state")) return false;
    const auto state = in.text();
    if (!state) return false;
    auto parsed_state = perch_state_from_name(*state);
    if (!parsed_state) return false;
    info.state = *parsed_state;

    // The optional members, each at most once and in field order; those
    // that are absent are cleared at the end.
    bool parent_pid = false;
    std::pair<std::string_view, std::optional<std::string>*> optional_texts[] = {
        {"parent_id", &info.parent_id}, {"agent_id", &info.agent_id}, {"cwd", &info.cwd}};
    bool seen[3] = {false, false, false};
    std::size_t entries = 0;
    // Runs once the closing brace is taken and removes what an earlier use of info left behind. If
    // it held five history entries and the text has two, the first two were overwritten and the
    // resize drops the other three; without a history member, entries is 0 and the list is
    // emptied.
    auto finish = [&] {
        if (!in.at_end()) return false;
        if (!parent_pid) info.parent_pid.reset();
        for (std::size_t i = 0; i < 3; ++i) {
            if (!seen[i]) optional_texts[i].second->reset();
        }
        info.project_history.resize(entries);
        return true;
    };
    if (in.take('}')) return finish();
    if (!in.take(',')) return false;
    if (in.take_key("parent_pid")) {
        auto pid = in.number();
        if (!pid) return false;
        info.parent_pid = *pid;
        parent_pid = true;
        if (in.take('}')) return finish();
        if (!in.take(',')) return false;
    }
    for (std::size_t i = 0; i < 3; ++i) {
        auto& [key, target] = optional_texts[i];
        // An absent key leaves the position alone, so the next one is tried after the same comma.
        // With only cwd present, the first two keys miss and the third matches.
        if (!in.take_key(key)) continue;
        auto value = in.text();
        if (!value) return false;
        if (*target) {
            (*target)->assign(value->data(), value->size());
        } else {
            target->emplace(*value);
        }
        seen[i] = true;
        if (in.take('}')) return finish();
        if (!in.take(',')) return false;
    }
    // The last comma taken must lead here, so an unknown, repeated or misplaced member ends in a
    // refusal.
    if (!in.take_key("project_history") || !in.take('[')) return false;
    if (!in.take(']')) {
        // Each comma must be followed by another entry, so a trailing comma before the bracket
        // fails in read_entry.
        do {
            // The entries already there are read over, keeping their storage.
            if (entries == info.project_history.size()) info.project_history.emplace_back();
            if (!read_entry(in, info.project_history[entries++])) return false;
        } while (in.take(','));
        if (!in.take(']')) return false;
    }
    if (!in.take('}')) return false;
    return finish();
}

std::optional<InfoJson> read_compact_info(std::string_view text) {
    // Starts from a fresh record, so a partial fill is dropped on failure and never reaches the
    // caller.
    InfoJson info;
    if (!read_compact_info_into(text, info)) return std::nullopt;
    return info;
}

}  // namespace rook
