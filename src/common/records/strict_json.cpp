#include "common/records/strict_json.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/file_text.h"

namespace rook::strict_json {

namespace {

// Deeper nesting than any record of the program needs; refusing it keeps
// both the tree and its destruction bounded.
constexpr std::size_t kMaxDepth = 256;

// Builds a Value tree from the parser's events. Containers under
// construction live on a stack and are attached to their parent when they
// end, so no pointer into a growing vector is ever kept.
class TreeBuilder {
  public:
    using json = nlohmann::json;

    bool null() { return add(Value{}); }
    bool boolean(bool b) {
        Value v;
        v.kind = Value::Kind::Bool;
        v.boolean = b;
        return add(std::move(v));
    }
    bool number_integer(json::number_integer_t n) {
        Value v;
        // Literals without a sign arrive as unsigned numbers, so a zero here
        // was written "-0": it keeps its sign and is no unsigned value.
        if (n > 0) {
            v.kind = Value::Kind::Unsigned;
            v.unsigned_ = static_cast<std::uint64_t>(n);
        } else {
            v.kind = Value::Kind::Integer;
            v.integer = n;
        }
        return add(std::move(v));
    }
    bool number_unsigned(json::number_unsigned_t n) {
        Value v;
        v.kind = Value::Kind::Unsigned;
        v.unsigned_ = n;
        return add(std::move(v));
    }
    bool number_float(json::number_float_t d, const json::string_t&) {
        Value v;
        v.kind = Value::Kind::Float;
        v.floating = d;
        return add(std::move(v));
    }
    bool string(json::string_t& s) {
        Value v;
        v.kind = Value::Kind::String;
        v.text = std::move(s);
        return add(std::move(v));
    }
    bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
    bool start_object(std::size_t) { return open(Value::Kind::Object); }
    bool key(json::string_t& k) {
        pending_keys_.push_back(std::move(k));
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value::Kind::Array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (error_.empty()) error_ = ex.what();
        return false;
    }

    bool done() const { return have_root_ && stack_.empty(); }
    Value take_root() { return std::move(root_); }
    const std::string& error() const { return error_; }

  private:
    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }
    bool open(Value::Kind kind) {
        if (stack_.size() >= kMaxDepth) return fail("JSON nested too deeply");
        Value v;
        v.kind = kind;
        stack_.push_back(std::move(v));
        return true;
    }
    bool close() {
        Value v = std::move(stack_.back());
        stack_.pop_back();
        return add(std::move(v));
    }
    bool add(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            have_root_ = true;
            return true;
        }
        Value& parent = stack_.back();
        if (parent.kind == Value::Kind::Object) {
            parent.keys.push_back(std::move(pending_keys_.back()));
            pending_keys_.pop_back();
        }
        parent.items.push_back(std::move(v));
        return true;
    }

    std::vector<Value> stack_;
    std::vector<std::string> pending_keys_;
    Value root_;
    bool have_root_ = false;
    std::string error_;
};

}  // namespace

std::string_view type_name(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null:
            return "null";
        case Value::Kind::Bool:
            return "a boolean";
        case Value::Kind::Integer:
        case Value::Kind::Unsigned:
            return "an integer";
        case Value::Kind::Float:
            return "a floating-point number";
        case Value::Kind::String:
            return "a string";
        case Value::Kind::Array:
            return "an array";
        case Value::Kind::Object:
            return "an object";
    }
    return "a value";
}

Result<Value> parse(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF"))
        return err("unexpected byte-order mark before JSON value");
    // The library's reader would take a NUL byte for the end of the text.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        return err("unexpected NUL byte at offset " + std::to_string(nul));
    }
    TreeBuilder builder;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                       nlohmann::json::input_format_t::json, true);
    } catch (const std::exception& e) {
        return err(e.what());
    }
    if (!ok || !builder.done()) {
        return err(builder.error().empty() ? "invalid JSON" : builder.error());
    }
    return builder.take_root();
}

namespace {

// Whether one of the eight bytes at `p` may be a control character, a
// quotation mark or a backslash (never false when one is; which byte it is
// does not matter here, so the byte order does not either).
bool may_need_escape(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return escape_bytes(w) != 0;
}

// The escape of one byte that cannot stand in a JSON string as itself.
void append_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default: {
            static constexpr char kHex[] = "0123456789abcdef";
            const char code[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(code, sizeof code);
        }
    }
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
    if (!is_valid_utf8(s)) {
        // The replacement of invalid sequences is the JSON library's own.
        out += nlohmann::json(std::string(s))
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    std::size_t plain = 0;  // start of the run not yet copied
    std::size_t i = 0;
    while (i < s.size()) {
        // Eight bytes without one to escape are passed at once; otherwise
        // they are looked at one by one.
        if (s.size() - i >= 8 && !may_need_escape(s.data() + i)) {
            i += 8;
            continue;
        }
        const std::size_t stop = std::min(s.size(), i + 8);
        for (; i < stop; ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            out.append(s.data() + plain, i - plain);
            plain = i + 1;
            append_escape(out, c);
        }
    }
    out.append(s.data() + plain, s.size() - plain);
    out += '"';
}

void ObjectWriter::key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    append_string(out_, k);
    out_ += ':';
}

void ObjectWriter::string(std::string_view k, std::string_view v) {
    key(k);
    append_string(out_, v);
}

void ObjectWriter::number(std::string_view k, std::uint64_t v) {
    key(k);
    out_ += std::to_string(v);
}

void ObjectWriter::boolean(std::string_view k, bool v) {
    key(k);
    out_ += v ? "true" : "false";
}

int KnownKeys::index(std::string_view key) const {
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == key) return static_cast<int>(i);
    }
    return -1;
}

Status<> KnownKeys::see(int index) {
    auto i = static_cast<std::size_t>(index);
    if (seen_[i]) return err("duplicate field `" + std::string(names_[i]) + "`");
    seen_[i] = true;
    return ok_status();
}

Status<> KnownKeys::require(std::initializer_list<int> required) const {
    for (int index : required) {
        auto i = static_cast<std::size_t>(index);
        if (!seen_[i]) return err("missing field `" + std::string(names_[i]) + "`");
    }
    return ok_status();
}

namespace {

std::string type_error(std::string_view field, const Value& v, std::string_view expected) {
    return "invalid type for `" + std::string(field) + "`: " + std::string(type_name(v)) +
           ", expected " + std::string(expected);
}

}  // namespace

Result<std::string> read_string(const Value& v, std::string_view field) {
    if (!v.is_string()) return err(type_error(field, v, "a string"));
    return v.text;
}

Result<std::optional<std::string>> read_optional_string(const Value& v, std::string_view field) {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return err(type_error(field, v, "a string or null"));
    return std::optional<std::string>{v.text};
}

Result<std::uint32_t> read_u32(const Value& v, std::string_view field) {
    if (v.kind == Value::Kind::Unsigned &&
        v.unsigned_ <= std::numeric_limits<std::uint32_t>::max()) {
        return static_cast<std::uint32_t>(v.unsigned_);
    }
    if (v.kind == Value::Kind::Unsigned || v.kind == Value::Kind::Integer) {
        return err("invalid value for `" + std::string(field) +
                   "`: integer out of range for an unsigned 32-bit value");
    }
    return err(type_error(field, v, "an unsigned 32-bit integer"));
}

}  // namespace rook::strict_json
