#pragma once
// A strict JSON reader for the typed records, and the string writer they
// share. The reader keeps every object member in order, duplicates included,
// so that a record reader can refuse a key given twice (the generic JSON
// value silently keeps only one). It refuses a byte-order mark, anything but
// whitespace after the value, and nesting deeper than a fixed limit.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace rook::strict_json {

struct Value {
    enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;     // Kind::Integer (negative numbers)
    std::uint64_t unsigned_ = 0;  // Kind::Unsigned (non-negative integers)
    double floating = 0;
    std::string text;               // Kind::String
    std::vector<Value> items;       // Kind::Array, and the member values of Kind::Object
    std::vector<std::string> keys;  // Kind::Object: keys[i] names items[i]

    bool is_object() const { return kind == Kind::Object; }
    bool is_string() const { return kind == Kind::String; }
    bool is_null() const { return kind == Kind::Null; }
    bool is_array() const { return kind == Kind::Array; }
};

// Human-readable name of a value's type ("a string", "null", ...).
std::string_view type_name(const Value& v);

// One JSON value with only whitespace (blank, tab, LF, CR) around it.
Result<Value> parse(std::string_view text);

// Appends `s` as a JSON string: the quotation mark, the backslash and control
// characters escaped, everything else (non-ASCII and '/' included) written as
// itself. Invalid UTF-8 sequences become U+FFFD. The bytes are exactly those
// of the generic JSON value's compact dump of the same string.
void append_string(std::string& out, std::string_view s);

// The bytes of `word` (eight bytes of text loaded in memory order on a
// little-endian machine) that cannot stand in a JSON string as themselves:
// a quotation mark, a backslash or a control character, each marked in its
// high bit. The lowest mark is always a true one; a false mark can only
// follow it.
constexpr std::uint64_t escape_bytes(std::uint64_t word) {
    constexpr std::uint64_t kEach = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const auto zero_bytes = [](std::uint64_t v) { return (v - kEach) & ~v & kHigh; };
    const std::uint64_t below_space = (word - 0x20 * kEach) & ~word & kHigh;
    return zero_bytes(word ^ ('"' * kEach)) | zero_bytes(word ^ ('\\' * kEach)) | below_space;
}

// Writes one JSON object member by member as compact text (no white space),
// the members in the order written: the same bytes as the generic JSON
// value's compact dump of an object built with the same keys in that order.
// A member whose value is an array or an object is written with `key` and
// then its value appended to the same text.
class ObjectWriter {
  public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    // `"key":`, with a comma before every member but the first.
    void key(std::string_view k);
    void string(std::string_view k, std::string_view v);
    void number(std::string_view k, std::uint64_t v);
    void boolean(std::string_view k, bool v);
    void end() { out_ += '}'; }

  private:
    std::string& out_;
    bool first_ = true;
};

// Tracks the known keys of one object read: refuses a known key given twice
// and names the first required key missing at the end.
class KnownKeys {
  public:
    explicit KnownKeys(std::vector<std::string_view> names)
        : names_(std::move(names)), seen_(names_.size(), false) {}
    // Index of a known key, or -1 for an unknown one.
    int index(std::string_view key) const;
    // Marks the key as seen; an error naming it when it was seen before.
    Status<> see(int index);
    bool seen(int index) const { return seen_[static_cast<std::size_t>(index)]; }
    // An error naming the first of `required` (indexes, in order) not seen.
    Status<> require(std::initializer_list<int> required) const;

  private:
    std::vector<std::string_view> names_;
    std::vector<bool> seen_;
};

// Typed field reads; the error names the field and what was found.
Result<std::string> read_string(const Value& v, std::string_view field);
Result<std::optional<std::string>> read_optional_string(const Value& v, std::string_view field);
Result<std::uint32_t> read_u32(const Value& v, std::string_view field);

}  // namespace rook::strict_json
