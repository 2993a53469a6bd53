#pragma once
// The front-matter block that may open an agent's stored context: the
// provenance stamp of the commune or signoff that last wrote the file, as
// "key: value" lines between two "---" fences. Only a block at the very head
// of the text counts; blocks further down (an amendment carries its own) are
// body text.

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/tracked/stamp.h"

namespace rook {

// At most this many lines between the fences; a longer block is no block.
inline constexpr std::size_t kFrontMatterMaxLines = 10;

// The stamp of the head block of the file at `path`, or nothing when the
// file cannot be read as UTF-8 text or its head block is missing, over the
// cap, holds a line that is not an entry, a key outside [a-z_], or lacks
// machine or project.
std::optional<Stamp> parse_yaml_frontmatter(const std::filesystem::path& path);

// The same for a text already in memory.
std::optional<Stamp> parse_yaml_frontmatter_text(std::string_view text);

// The text after its head block (fences and line cap are all that is
// checked), or the whole text when it has none.
std::string_view strip_frontmatter(std::string_view text);

}  // namespace rook
