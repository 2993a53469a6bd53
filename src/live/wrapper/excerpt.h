#pragma once
// The excerpt of a Self's session transcript that an echo commune's
// summarising run reads: the conversation lines newer than the Self's
// commune cursor, without tool traffic and system records, cut to the newest
// lines that fit the tail cap, in a file of its own in the tracked root.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/result.h"

namespace rook::wrapper {

// Byte budget of one excerpt (each selected line counts its length plus one).
inline constexpr std::uint64_t kExcerptTailCap = 262144;

struct ExcerptStats {
    std::uint64_t bytes = 0;    // written, one byte per line end included
    std::uint64_t lines = 0;    // written
    std::uint64_t skipped = 0;  // transcript lines that were not UTF-8
};

enum class ExcerptSource { Ok, Missing, IoErr };

// Short fixed names of the outcomes: "ok", "missing-transcript",
// "transcript-io-error".
std::string_view excerpt_tag(ExcerptSource source);

// Whether one transcript line (no line end) belongs in the excerpt: a JSON
// object stamped (RFC 3339) strictly after `last_epoch`, a "user" turn that
// is no tool result or an "assistant" turn with text or thinking.
bool keep_line(std::string_view line, std::int64_t last_epoch);

// The selected lines (keep_line) of a transcript after the tail cap, oldest first.
struct SelectedLines {
    std::vector<std::string> lines;
    std::uint64_t skipped = 0;
};
Result<SelectedLines, std::error_code> read_selected_lines(const std::filesystem::path& src_jsonl,
                                                   std::int64_t last_epoch, std::uint64_t tail_cap);

// Creates `destination` (exclusively, mode 0600: it copies transcript lines
// and is never shared with another run) and writes the lines, each followed
// by "\n". An existing file is an error of kind file_exists and is left alone;
// a file this call created but could not write whole is removed again.
Result<ExcerptStats, std::error_code> write_excerpt(const std::filesystem::path& destination,
                                                    const SelectedLines& kept);

// read_selected_lines, then write_excerpt.
Result<ExcerptStats, std::error_code> extract_excerpt(const std::filesystem::path& src_jsonl,
                                                      const std::filesystem::path& destination,
                                                      std::int64_t last_epoch,
                                                      std::uint64_t tail_cap);

// The Self's commune cursor; 0 (read everything) when missing or not a number.
std::int64_t read_last_commune_epoch(std::string_view self_id);

// <projects root>/<encoded project dir>/<session>.jsonl.
std::filesystem::path transcript_path(std::string_view session_uuid,
                                      const std::filesystem::path& project_dir);
// transcript_path when that file exists, else the first <session>.jsonl in a
// folder directly under the projects root (the folder of the directory where
// the session started), else transcript_path.
std::filesystem::path find_transcript(std::string_view session_uuid,
                                      const std::filesystem::path& project_dir);

struct ExcerptOutcome {
    ExcerptSource source = ExcerptSource::Missing;
    std::string error;              // IoErr only
    std::filesystem::path excerpt;  // the file written (Ok only)
    std::filesystem::path transcript_dir;
    ExcerptStats stats;
};

// The excerpt step of an echo commune run at `now`: finds the transcript,
// (find_transcript), reads the cursor and writes the excerpt to echo-input-<epoch>.jsonl in the
// tracked root, counting the epoch up from `now` while a file of that name
// exists. It never moves the cursor: the handler does, for Ok only, once a
// brief has been delivered.
ExcerptOutcome run_excerpt_step(std::string_view session_uuid, std::string_view self_id,
                                const std::filesystem::path& project_dir, std::int64_t now);

}  // namespace rook::wrapper
