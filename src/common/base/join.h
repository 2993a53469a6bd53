#pragma once
// Joining texts with a separator, and replacing every occurrence of a text.

#include <string>
#include <string_view>
#include <vector>

namespace rook {

// `parts` in order with `separator` between each two; empty for no parts.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// `text` with every occurrence of `from` (not empty), left to right and not
// overlapping, replaced by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace rook
