#pragma once
// The version trampoline of the SessionStart hook. The host installs each
// plugin version into its own directory of the plugin cache
// (<plugin dir>/<version>/<program>); a session may keep running hooks from
// an older one. When a newer trusted version lies beside the running one,
// the session's ROOK and LIVE exports are pointed at it, and its program and
// `hooks/hooks.json` are copied into the running version's directory so
// that hooks the host still loads from there get the new behaviour.
// Every file is replaced through a temporary sibling and a rename, never
// rewritten in place (the running program's file is busy on Linux).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace rook {

using PluginVersion = std::array<std::uint32_t, 3>;

// Three '.'-separated unsigned 32-bit decimal parts (each one or more digits,
// optionally led by '+'); nothing for any other text.
std::optional<PluginVersion> parse_version(std::string_view text);

// The newest candidate directory name beside `running_version` in
// `plugin_dir`: a version directory strictly newer than the running one,
// without `.orphaned_at`, holding a trusted `program_name`. The first listed
// of equal newest versions wins.
std::optional<std::string> newest_version_dir(const std::filesystem::path& plugin_dir,
                                              const PluginVersion& running_version,
                                              std::string_view program_name);

// The whole step for the running executable.
void version_trampoline();

// The same for a given executable path (tests drive it directly).
void version_trampoline_for(const std::filesystem::path& exe);

}  // namespace rook
