#pragma once
// Splitting of long EVENT lines into EVENT-PART lines for listeners whose
// reader takes lines of limited length, and the printing step of `poll`.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace rook {

inline constexpr std::size_t EVENT_LINE_THRESHOLD = 400;

// The 8-hex-digit id shared by the parts of one line, from the wall clock
// in nanoseconds since the epoch (0 before the epoch).
uint32_t chunk_id_from_nanos(int64_t nanos);
uint32_t current_chunk_id();

// The line alone when it fits in `max` bytes or cannot be split; else its
// EVENT-PART lines in order.
std::vector<std::string> chunk_if_oversized(std::string_view line, std::size_t max);
// The same with a given chunk id (for reproducible output).
std::vector<std::string> chunk_if_oversized_with_id(std::string_view line, std::size_t max,
                                                    uint32_t id);

// The lines that `emit_event_line` prints for one message: none for a
// dropped message, the EVENT line whole for a Psyche's listener, else the
// line split at EVENT_LINE_THRESHOLD.
std::vector<std::string> event_lines_for(std::string_view self_id, std::string_view from,
                                         std::string_view body, bool psyche);
// The same with a given chunk id (for reproducible output).
std::vector<std::string> event_lines_for_with_id(std::string_view self_id, std::string_view from,
                                                 std::string_view body, bool psyche, uint32_t id);

// Prints those lines to `out`, each followed by a line feed, and flushes.
// False when writing or flushing failed (the reader has gone).
bool emit_event_line(std::string_view self_id, std::string_view from, std::string_view body,
                     bool psyche, std::FILE* out = stdout);

// Writes lines (each with a line feed) and flushes; false on failure.
bool write_lines(const std::vector<std::string>& lines, std::FILE* out);

}  // namespace rook
