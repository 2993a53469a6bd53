#include "hooks/hook_input.h"

#include <cstring>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/records/strict_json.h"
#include "platform/file_io.h"
#include "platform/file_text.h"

namespace rook {

HookInput::HookInput(std::string_view text) {
    if (text.empty() || !is_valid_utf8(text)) return;
    auto parsed = strict_json::parse(text);
    if (!parsed || !parsed.value().is_object()) return;
    root_ = std::move(parsed).value();
}

std::optional<std::vector<std::optional<std::string>>> HookInput::strings(
    std::initializer_list<std::string_view> keys) const {
    if (!root_) return std::nullopt;
    const strict_json::Value& root = *root_;
    std::vector<std::optional<std::string>> values(keys.size());
    std::vector<bool> seen(keys.size(), false);
    for (std::size_t m = 0; m < root.keys.size(); ++m) {
        std::size_t k = 0;
        for (auto key : keys) {
            if (root.keys[m] == key) break;
            ++k;
        }
        if (k == keys.size()) continue;
        if (seen[k]) return std::nullopt;
        seen[k] = true;
        const strict_json::Value& v = root.items[m];
        if (v.is_null()) continue;
        if (!v.is_string()) return std::nullopt;
        values[k] = v.text;
    }
    return values;
}

std::string read_hook_stdin() {
    if (::isatty(STDIN_FILENO) == 1) return {};
    return platform::read_standard_input_to_end().value_or(std::string());
}

namespace {

// Whether "agent_id" (with its quotation marks) stands anywhere in the
// input. Looked for by its underscore, which text and code hold far more
// rarely than the quotation marks around every JSON string: a search by
// the first byte would stop at every one of those.
bool mentions_agent_id(std::string_view input) {
    constexpr std::string_view key = "\"agent_id\"";
    constexpr std::size_t underscore = key.find('_');
    for (std::size_t from = underscore; from < input.size();) {
        const void* hit = std::memchr(input.data() + from, '_', input.size() - from);
        if (hit == nullptr) return false;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - input.data());
        if (input.substr(at - underscore, key.size()) == key) return true;
        from = at + 1;
    }
    return false;
}

}  // namespace

bool hook_input_from_subagent(std::string_view input) {
    // A PreToolUse input may carry a whole file as its tool input: the
    // common case, no mention at all, is settled without parsing.
    if (!mentions_agent_id(input)) return false;
    if (!is_valid_utf8(input)) return true;
    auto parsed = strict_json::parse(input);
    if (!parsed || !parsed.value().is_object()) return true;
    const strict_json::Value& root = parsed.value();
    for (std::size_t m = 0; m < root.keys.size(); ++m) {
        if (root.keys[m] == "agent_id" && !root.items[m].is_null()) return true;
    }
    return false;
}

bool in_attended_session() {
    if (const char* attended = std::getenv(std::string(HOST_ATTENDED_ENV).c_str())) {
        return std::string_view(attended) == "1";
    }
    const char* entry = std::getenv(std::string(HOST_ENTRYPOINT_ENV).c_str());
    return entry == nullptr || !std::string_view(entry).starts_with("sdk-");
}

bool in_headless_agent_run() {
    for (std::string_view name : {PSYCHE_RUN_ENV, ECHO_COMMUNE_ENV}) {
        const char* value = std::getenv(std::string(name).c_str());
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

}  // namespace rook
