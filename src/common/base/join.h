#pragma once
// Joining texts with a separator.

#include <string>
#include <string_view>
#include <vector>

namespace rook {

// `parts` in order with `separator` between each two; empty for no parts.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace rook
