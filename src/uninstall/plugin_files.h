#pragma once
// The directories the uninstall is about to delete, as `plugin-end-processes`
// takes them: only those that hold this program's plugin, and the files in
// them.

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

// The directories as the system names them (each resolved, links inside
// its path followed), to compare with the paths processes were started
// from; one that cannot be resolved is left out.
std::vector<std::string> resolved_dirs(const std::vector<std::string>& dirs);

// The regular files under `dirs` (each a plugin directory, searched without
// following links), by device and inode, every hard link of them counted
// wherever its other links lie: a process started from such a link
// elsewhere runs the same program.
std::vector<platform::PathIdentity> files_under(const std::vector<std::string>& dirs);

}  // namespace rook
