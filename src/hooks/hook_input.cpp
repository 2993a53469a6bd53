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

// Reads the hook's input only as far as its first top-level "session_id"
// (the host puts it first), once the input is known to be well-formed.
class SessionIdReader : public nlohmann::json::json_sax_t {
  public:
    bool object = false;  // the top-level value is an object
    std::optional<std::string> found;

    bool key(string_t& k) override {
        at_session_key_ = depth_ == 1 && k == "session_id";
        return true;
    }
    bool string(string_t& v) override {
        if (!at_value()) return depth_ > 0;
        found = v;
        return false;  // nothing more is needed
    }
    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool start_object(std::size_t) override {
        if (depth_ == 0) object = true;
        return open();
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        // A top-level array is no hook input.
        return depth_ == 0 ? false : open();
    }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    bool at_value() {
        const bool here = at_session_key_;
        at_session_key_ = false;
        return here;
    }
    // A session id of another type ends the search: the input has none. So
    // does a top-level value that is no object.
    bool scalar() { return !at_value() && depth_ > 0; }
    bool open() {
        if (at_value()) return false;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    int depth_ = 0;
    bool at_session_key_ = false;
};

// Whether "agent_id" (with its quotation marks) stands anywhere in the
// text: asked only of input that is no JSON object.
bool names_agent_id(std::string_view input) {
    return input.find("\"agent_id\"") != std::string_view::npos;
}

}  // namespace

HookSession read_hook_session(std::string_view input) {
    HookSession read;
    // One pass over the whole text (a few instructions a byte, where the
    // library's reader costs dozens; a PreToolUse input may carry a whole
    // file) checks it and finds a sub-agent's top-level "agent_id" on the
    // way; the reader below then never meets a fault and stops at the
    // session id.
    const JsonTextMember checked = json_text_member(input, "agent_id");
    if (!checked.json) {
        read.from_subagent = names_agent_id(input);
        return read;
    }
    read.from_subagent = checked.member;
    SessionIdReader reader;
    nlohmann::json::sax_parse(input, &reader);
    if (!reader.object) {
        read.from_subagent = names_agent_id(input);
        return read;
    }
    if (reader.found && is_usable_session_id(*reader.found)) {
        read.session_id = std::move(reader.found);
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
