/*
 * Checks ids and path components byte by byte and rewrites paths as forward-slash text. The checks
 * use fixed byte ranges, so the locale plays no part; validate_agent_id alone turns a refusal into
 * an error that carries the refused text. Path text first passes through lossy_utf8, so the slash
 * and prefix steps work on valid UTF-8.
 */
#include "common/records/id_validate.h"

namespace rook {

namespace {

bool allowed_id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Copies `text`, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        // The second byte has a narrower range after four lead bytes: E0 and F0 would otherwise
        // admit overlong forms, ED surrogates, and F4 values above U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b < 0x80) {
            len = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        // A stray continuation byte, C0, C1 or anything from F5 up starts no sequence, so that
        // single byte is replaced.
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Validate the continuation bytes; a broken sequence is replaced once
        // and reading resumes at the first byte that does not fit.
        std::size_t j = 1;
        for (; j < len && i + j < text.size(); ++j) {
            auto c = static_cast<unsigned char>(text[i + j]);
            unsigned char low = j == 1 ? lo : 0x80;
            unsigned char high = j == 1 ? hi : 0xBF;
            if (c < low || c > high) break;
        }
        if (j == len) {
            out.append(text.substr(i, len));
        } else {
            out += kReplacement;
        }
        // j is at least 1, so the loop always advances. E2 82 41 stops at j = 2, gives one U+FFFD,
        // and 41 is read next as "A".
        i += j;
    }
    return out;
}

}  // namespace

bool is_uuid_shape(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

bool is_usable_session_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxSessionIdBytes) return false;
    for (char c : id) {
        // Where char is signed, bytes from 0x80 up would compare as negative and be refused as
        // control characters without this cast.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return false;
    }
    return true;
}

std::string InvalidAgentId::display() const {
    return "invalid agent_id '" + id + "': must match [A-Za-z0-9_-]{1,64}";
}

Status<InvalidAgentId> validate_agent_id(std::string_view id) {
    bool ok = !id.empty() && id.size() <= 64;
    for (std::size_t i = 0; ok && i < id.size(); ++i) ok = allowed_id_char(id[i]);
    if (!ok) return err_of(InvalidAgentId{std::string(id)});
    return Unit{};
}

std::string to_forward_slash(std::string_view path_text) {
    std::string out = lossy_utf8(path_text);
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    // This must follow the slash replacement: \\?\C:\x is by now //?/C:/x and becomes C:/x.
    if (out.starts_with("//?/")) out.erase(0, 4);
    return out;
}

std::string to_forward_slash(const std::filesystem::path& path) {
    // The explicit view picks the text overload; a std::string converts to either parameter type,
    // so passing it directly would be ambiguous.
    return to_forward_slash(std::string_view(path.native()));
}

bool is_plain_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace rook
