#pragma once
// The files the uninstall is about to delete, as `plugin-end-processes`
// takes them: only from directories that hold this program's plugin, and
// only files that go with them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proc_file.h"

namespace rook {

// Why `dir` is no directory of this program's plugin; nothing when it is
// one. A plugin directory is a real directory (not a symbolic link, also
// when given with a trailing slash) that is a version directory of the
// plugin (named X.Y.Z, holding `.claude-plugin/plugin.json` whose "name"
// is the plugin's) or holds one.
std::optional<std::string> plugin_dir_refusal(std::string_view dir);

// The regular files under `dirs` (each a plugin directory, searched without
// following links), by device and inode. A file with several hard links is
// taken only when every link of it lies under `dirs`: deleting the
// directories deletes it then, and only then.
std::vector<platform::PathIdentity> files_under(const std::vector<std::string>& dirs);

}  // namespace rook
