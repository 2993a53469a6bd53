#pragma once
// Whole-file replacement: the text goes to a fresh temporary sibling of the
// target, which is then renamed over the target, so a reader sees either the
// old content or the new one, never a mix.
//
// Each write uses its own temporary file ("<name>.tmp.<pid>.<n>.<random>",
// created exclusively), so two writers of one target never rename each
// other's half-written file: the later rename simply wins. A temporary file
// whose write or rename fails is removed again.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/result.h"

namespace rook {

// Writes `text` byte for byte to `target`, replacing it atomically. The
// target's directory must exist; nothing else is created. A target without a
// file name uses "epoch" in its place for the temporary name.
Status<std::error_code> atomic_write_string(const std::filesystem::path& target,
                                            std::string_view text);

// The same replacement, the new file taking the permission bits of the file
// it replaces (a missing target gets the default mode).
Status<std::error_code> atomic_write_keeping_mode(const std::filesystem::path& target,
                                                  std::string_view text);

// atomic_write_keeping_mode for a file the user keeps (a settings file): the
// temporary is flushed to the disk before the rename, and the directory
// after it, so a crash leaves the old content or the new, never an empty or
// partial file.
Status<std::error_code> atomic_write_flushed_keeping_mode(const std::filesystem::path& target,
                                                          std::string_view text);

// The same replacement with the caller's own temporary-name stem: the
// temporary file is `temp_stem` followed by a unique suffix, and must lie in
// the target's directory.
Status<std::error_code> replace_file_via_temp(const std::filesystem::path& target,
                                              const std::filesystem::path& temp_stem,
                                              std::string_view text);

// Writes the commune cursor of a perch (<perch>/.last-commune-epoch) as
// decimal text without a newline. Every failure is ignored: a perch whose
// directory is missing gets no cursor.
void write_last_commune_epoch(std::string_view perch_id, std::int64_t epoch);
// The same with the current UNIX time (0 for a clock set before 1970).
void write_last_commune_epoch_now(std::string_view perch_id);

}  // namespace rook
