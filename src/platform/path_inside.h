#pragma once
// Whether a path lies inside a directory, by the text of both.

#include <string>
#include <string_view>
#include <vector>

namespace rook::platform {

// Whether `path` names something strictly inside `dir`, both taken
// lexically ("." and ".." components resolved as text, so they cannot lead
// out of it), whole component by component: /a/plugin-x is not inside
// /a/plugin. Nothing on the disk is asked; links are not followed.
bool path_inside(std::string_view path, std::string_view dir);

// Whether `path` lies inside any of `dirs`.
bool path_inside_any(std::string_view path, const std::vector<std::string>& dirs);

}  // namespace rook::platform
