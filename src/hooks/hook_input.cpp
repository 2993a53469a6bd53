#include "hooks/hook_input.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "common/base/json_text.h"
#include "common/records/id_validate.h"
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

// Reads the top-level "session_id", and "agent_id" when it is asked for, of
// input known to be well-formed; stops as soon as nothing more is needed.
class SessionKeysReader : public nlohmann::json::json_sax_t {
  public:
    explicit SessionKeysReader(bool agent_id_wanted) : agent_id_wanted_(agent_id_wanted) {}

    bool object = false;  // the top-level value is an object
    std::optional<std::string> session_id;
    bool agent_id = false;  // a top-level "agent_id" that is not null

    bool key(string_t& k) override {
        at_ = Key::Other;
        if (depth_ != 1) return true;
        if (k == "session_id" && !session_settled_) at_ = Key::SessionId;
        if (k == "agent_id" && agent_id_wanted_) at_ = Key::AgentId;
        return true;
    }
    bool string(string_t& v) override {
        if (at_ == Key::SessionId) session_id = v;
        return value(false);
    }
    bool null() override { return value(true); }
    bool boolean(bool) override { return value(false); }
    bool number_integer(number_integer_t) override { return value(false); }
    bool number_unsigned(number_unsigned_t) override { return value(false); }
    bool number_float(number_float_t, const string_t&) override { return value(false); }
    bool binary(binary_t&) override { return value(false); }
    bool start_object(std::size_t) override {
        if (depth_ == 0) object = true;
        return open();
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return depth_ == 0 ? false : open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    enum class Key { Other, SessionId, AgentId };

    // A value begins after the key `at_`: the first "session_id" settles
    // the session id whatever its value. Whether the reading goes on.
    bool value(bool is_null) {
        if (depth_ == 0) return false;  // no object
        if (at_ == Key::SessionId) session_settled_ = true;
        if (at_ == Key::AgentId && !is_null) agent_id = true;
        at_ = Key::Other;
        return !agent_id && (!session_settled_ || agent_id_wanted_);
    }
    bool open() {
        if (depth_ > 0 && !value(false)) return false;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    const bool agent_id_wanted_;
    int depth_ = 0;
    Key at_ = Key::Other;
    bool session_settled_ = false;
};

}  // namespace

HookSession read_hook_session(std::string_view input) {
    HookSession read;
    // Only a text holding the key can name a sub-agent: the common case, a
    // large tool input without it, is read no further than its session id.
    // (A search by the key's first byte, which memchr finds: on real text,
    // code or prose, a quotation mark is rarer than any other of its bytes.)
    const bool names_agent_id = input.find("\"agent_id\"") != std::string_view::npos;
    // The whole text is checked first (a few instructions a byte, where the
    // library's reader costs dozens), so that the reader below never meets
    // a fault and is stopped where it has what is wanted.
    if (!is_json_text(input)) {
        read.from_subagent = names_agent_id;
        return read;
    }
    SessionKeysReader reader(names_agent_id);
    nlohmann::json::sax_parse(input, &reader);
    if (!reader.object) {
        read.from_subagent = names_agent_id;
        return read;
    }
    read.from_subagent = reader.agent_id;
    if (reader.session_id && is_usable_session_id(*reader.session_id)) {
        read.session_id = std::move(reader.session_id);
    }
    return read;
}

std::optional<std::string> hook_input_session_id(std::string_view input) {
    return read_hook_session(input).session_id;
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
