#pragma once
// A fast reader for perch records in the one form the program writes them:
// compact JSON (no white space between tokens), the keys in field order, no
// unknown key, every text without escapes, every number a plain unsigned
// 32-bit decimal. Both writers of `info.json` produce that form
// (`InfoJson::to_json`, and the compact rewrite of the project-history
// update) for any record whose texts need no escape. The hooks and the
// scans of the rookery read such records on every run; a record in this
// form is read here without building a JSON tree.
//
// Any other text gives nothing, and the caller takes the full reader: what
// this reader gives is always exactly what the full reader gives for the
// same text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/records/types.h"

namespace rook {

std::optional<InfoJson> read_compact_info(std::string_view text);
// The same into an existing record, every field overwritten and the
// storage of its texts and history reused (a scan reads many records into
// one). False for any other text, and then the record's content is
// unspecified.
bool read_compact_info_into(std::string_view text, InfoJson& info);

// The members of a perch record that the scans of the rookery pass records
// over by: its state, its pid and its parent_pid.
struct InfoHead {
    PerchState state = PerchState::Listener;
    std::optional<std::uint32_t> pid;  // the number form; nothing for a text pid
    // Whether the head tells the parent_pid: it follows the state, or the
    // record ends there (then it has none).
    bool parent_pid_known = false;
    std::optional<std::uint32_t> parent_pid;
};

// The head of a record that begins in the form the program writes (the
// members from rook_id to state, then parent_pid or the end), read from
// those first bytes only. Whenever the whole text is a record (by either
// reader, which refuse a member given twice), that record has these values;
// a text that does not begin in that form gives nothing.
std::optional<InfoHead> read_compact_head(std::string_view text);

// A cursor over compact JSON text (no white space between tokens), for the
// fast readers of the program's own files: every step either matches
// exactly or fails, and a failure sends the whole text to the full reader.
class CompactScanner {
  public:
    explicit CompactScanner(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ == text_.size(); }
    bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    bool take(char c) {
        if (!peek(c)) return false;
        ++pos_;
        return true;
    }
    // `"key":` exactly, when it comes next.
    bool take_key(std::string_view key);
    // A string without escapes or control characters, as valid UTF-8: its
    // body.
    std::optional<std::string_view> text();
    // A decimal without sign, fraction, exponent or leading zero, at most
    // the largest unsigned 32-bit value.
    std::optional<std::uint32_t> number();

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace rook
