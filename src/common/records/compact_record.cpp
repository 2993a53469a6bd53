#include "common/records/compact_record.h"

#include <cstdint>

#include "platform/file_text.h"

namespace rook {

bool CompactScanner::take_key(std::string_view key) {
    const std::size_t n = key.size();
    if (text_.size() - pos_ < n + 3 || text_[pos_] != '"' ||
        text_.compare(pos_ + 1, n, key) != 0 || text_[pos_ + 1 + n] != '"' ||
        text_[pos_ + 2 + n] != ':') {
        return false;
    }
    pos_ += n + 3;
    return true;
}

std::optional<std::string_view> CompactScanner::text() {
    if (!take('"')) return std::nullopt;
    const std::size_t end = text_.find('"', pos_);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view body = text_.substr(pos_, end - pos_);
    // One pass without early exit over the body, which the compiler can
    // do many bytes at a time.
    unsigned char bad = 0, high = 0;
    for (const char ch : body) {
        const auto c = static_cast<unsigned char>(ch);
        bad |= static_cast<unsigned char>((c < 0x20) | (c == '\\'));
        high |= c;
    }
    if (bad != 0) return std::nullopt;
    if ((high & 0x80) != 0 && !is_valid_utf8(body)) return std::nullopt;
    pos_ = end + 1;
    return body;
}

std::optional<std::uint32_t> CompactScanner::number() {
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(text_[pos_] - '0');
        if (value > UINT32_MAX) return std::nullopt;
        ++pos_;
    }
    const std::size_t digits = pos_ - start;
    if (digits == 0 || (digits > 1 && text_[start] == '0')) return std::nullopt;
    // A fraction or an exponent would make it another kind of number.
    if (peek('.') || peek('e') || peek('E')) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

namespace {

using Scanner = CompactScanner;

// `"key":"text",` for the four keys of a project-history entry, in order.
std::optional<ProjectHistoryEntry> read_entry(Scanner& in) {
    ProjectHistoryEntry e;
    if (!in.take('{')) return std::nullopt;
    std::pair<std::string_view, std::string*> fields[] = {{"name", &e.name},
                                                          {"branch", &e.branch},
                                                          {"first_seen", &e.first_seen},
                                                          {"last_seen", &e.last_seen}};
    bool first = true;
    for (auto& [key, target] : fields) {
        if (!first && !in.take(',')) return std::nullopt;
        first = false;
        if (!in.take_key(key)) return std::nullopt;
        auto value = in.text();
        if (!value) return std::nullopt;
        *target = std::string(*value);
    }
    if (!in.take('}')) return std::nullopt;
    return e;
}

}  // namespace

std::optional<InfoHead> read_compact_head(std::string_view text) {
    Scanner in(text);
    InfoHead head;
    if (!in.take('{')) return std::nullopt;
    bool first = true;
    for (std::string_view key : {"rook_id", "started", "mode"}) {
        if (!first && !in.take(',')) return std::nullopt;
        first = false;
        if (!in.take_key(key) || !in.text()) return std::nullopt;
    }
    if (!in.take(',') || !in.take_key("pid")) return std::nullopt;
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
    if (in.take('}')) {
        head.parent_pid_known = true;
    } else if (in.take(',') && in.take_key("parent_pid")) {
        head.parent_pid = in.number();
        if (!head.parent_pid) return std::nullopt;
        head.parent_pid_known = true;
    }
    return head;
}

std::optional<InfoJson> read_compact_info(std::string_view text) {
    Scanner in(text);
    InfoJson info;
    if (!in.take('{')) return std::nullopt;

    // The six required members, in field order.
    auto required_text = [&](std::string_view key, std::string& target, bool comma) {
        if (comma && !in.take(',')) return false;
        if (!in.take_key(key)) return false;
        auto value = in.text();
        if (!value) return false;
        target = std::string(*value);
        return true;
    };
    if (!required_text("rook_id", info.rook_id, false) ||
        !required_text("started", info.started, true) ||
        !required_text("mode", info.mode, true)) {
        return std::nullopt;
    }
    if (!in.take(',') || !in.take_key("pid")) return std::nullopt;
    if (in.peek('"')) {
        auto pid = in.text();
        if (!pid) return std::nullopt;
        info.pid = PidValue::Text(std::string(*pid));
    } else {
        auto pid = in.number();
        if (!pid) return std::nullopt;
        info.pid = PidValue::Number(*pid);
    }
    if (!required_text("session_id", info.session_id, true)) return std::nullopt;
    std::string state;
    if (!required_text("state", state, true)) return std::nullopt;
    auto parsed_state = perch_state_from_name(state);
    if (!parsed_state) return std::nullopt;
    info.state = *parsed_state;

    // The optional members, each at most once and in field order.
    if (in.take('}')) return in.at_end() ? std::optional<InfoJson>(std::move(info)) : std::nullopt;
    if (!in.take(',')) return std::nullopt;
    if (in.take_key("parent_pid")) {
        auto pid = in.number();
        if (!pid) return std::nullopt;
        info.parent_pid = *pid;
        if (in.take('}')) return in.at_end() ? std::optional<InfoJson>(std::move(info)) : std::nullopt;
        if (!in.take(',')) return std::nullopt;
    }
    std::pair<std::string_view, std::optional<std::string>*> optional_texts[] = {
        {"parent_id", &info.parent_id}, {"agent_id", &info.agent_id}, {"cwd", &info.cwd}};
    for (auto& [key, target] : optional_texts) {
        if (!in.take_key(key)) continue;
        auto value = in.text();
        if (!value) return std::nullopt;
        *target = std::string(*value);
        if (in.take('}')) return in.at_end() ? std::optional<InfoJson>(std::move(info)) : std::nullopt;
        if (!in.take(',')) return std::nullopt;
    }
    if (!in.take_key("project_history") || !in.take('[')) return std::nullopt;
    if (!in.take(']')) {
        do {
            auto entry = read_entry(in);
            if (!entry) return std::nullopt;
            info.project_history.push_back(std::move(*entry));
        } while (in.take(','));
        if (!in.take(']')) return std::nullopt;
    }
    if (!in.take('}') || !in.at_end()) return std::nullopt;
    return info;
}

}  // namespace rook
