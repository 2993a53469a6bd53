#include "common/transport/session_cache.h"

#include "platform/file_text.h"

namespace rook {

namespace {

// The compact form: {"key":"text"} or {"key":{"none":"text"}} members, no
// white space, no escapes. Gives nothing for any other text.
class CompactCache {
  public:
    explicit CompactCache(std::string_view text) : text_(text) {}

    std::optional<SessionCacheEntry> find(std::string_view session_id) {
        SessionCacheEntry found;
        if (!take('{')) return std::nullopt;
        if (take('}')) return at_end() ? std::optional(found) : std::nullopt;
        do {
            auto key = text();
            if (!key || !take(':')) return std::nullopt;
            SessionCacheEntry entry;
            if (peek('"')) {
                auto value = text();
                if (!value) return std::nullopt;
                entry.perch_dir = std::string(*value);
            } else {
                if (!take('{')) return std::nullopt;
                auto inner = text();
                if (!inner || *inner != "none" || !take(':')) return std::nullopt;
                auto stamp = text();
                if (!stamp || !take('}')) return std::nullopt;
                entry.none_stamp = std::string(*stamp);
            }
            if (*key == session_id) found = std::move(entry);
        } while (take(','));
        if (!take('}') || !at_end()) return std::nullopt;
        return found;
    }

  private:
    bool at_end() const { return pos_ == text_.size(); }
    bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    bool take(char c) {
        if (!peek(c)) return false;
        ++pos_;
        return true;
    }
    // A string without escapes or control characters, as valid UTF-8.
    std::optional<std::string_view> text() {
        if (!take('"')) return std::nullopt;
        const std::size_t start = pos_;
        bool high = false;
        for (; pos_ < text_.size(); ++pos_) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                const auto body = text_.substr(start, pos_++ - start);
                if (high && !is_valid_utf8(body)) return std::nullopt;
                return body;
            }
            if (c == '\\' || c < 0x20) return std::nullopt;
            high = high || c >= 0x80;
        }
        return std::nullopt;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

SessionCacheEntry session_cache_entry(const nlohmann::ordered_json& cache,
                                      std::string_view session_id) {
    SessionCacheEntry entry;
    if (!cache.is_object()) return entry;
    auto it = cache.find(std::string(session_id));
    if (it == cache.end()) return entry;
    if (it->is_string()) {
        entry.perch_dir = it->get<std::string>();
    } else if (it->is_object()) {
        auto none = it->find("none");
        if (none != it->end() && none->is_string()) entry.none_stamp = none->get<std::string>();
    }
    return entry;
}

SessionCacheEntry find_session_cache_entry(std::string_view text, std::string_view session_id) {
    if (auto entry = CompactCache(text).find(session_id)) return std::move(*entry);
    return session_cache_entry(nlohmann::ordered_json::parse(text, nullptr, false), session_id);
}

}  // namespace rook
