#pragma once
// Plain text helpers shared by every layer above: lossy UTF-8 decoding,
// trimming by the Unicode White_Space property, first-line extraction,
// character-accurate caps and strict count parsing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_text.h"

namespace rook::text {

// The arrow between an old and a new value in a line of output.
inline constexpr std::string_view kArrow = " \u2192 ";

// Strict UTF-8 validity, as the platform layer checks it for files.
using ::rook::is_valid_utf8;

// `bytes` as UTF-8 text, every ill-formed sequence (each maximal invalid
// subpart) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True for the characters with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// `text` without leading and trailing White_Space characters. Bytes that do
// not decode are never white space.
std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);

// The prefix of `text` up to (not including) its first White_Space
// character or any byte of `stop_bytes` (ASCII only).
std::string_view take_until_space(std::string_view text, std::string_view stop_bytes);

// The text before the first line feed, without a carriage return right
// before that line feed; the whole text when it holds no line feed.
std::string_view first_line(std::string_view text);

// The lines of `text`, split at line feeds, each without a carriage return
// right before its line feed. A text ending in a line feed ends with an empty
// line; an empty text is one empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// Number of Unicode scalar values in `text` (an undecodable byte counts as
// one character).
std::size_t char_count(std::string_view text);

// `text` when it has at most `max_chars` characters; otherwise its first
// `max_chars` characters followed by "…" (U+2026). Never cuts inside a
// character; ill-formed input is decoded lossily first.
std::string cap_chars(std::string_view text, std::size_t max_chars);

// An unsigned decimal count: an optional leading '+', then one or more ASCII
// digits, nothing else, no overflow.
std::optional<std::uint64_t> parse_count(std::string_view text);

}  // namespace rook::text
