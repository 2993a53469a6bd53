#pragma once
// Pieces shared by the executable handoff (a running psyche wrapper or
// listener handing its work to a newer installed executable) and its
// neighbours: the marker variables, environment-name comparison, same-file
// test, the plugin's install path from the host's installed-plugins manifest,
// and a child start that shares the caller's standard streams.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "common/process/win_spawn.h"

namespace rook {

// Set to "1" on the psyche wrapper's inner poll child.
inline constexpr std::string_view UNDER_WRAPPER_ENV = "ROOK_UNDER_WRAPPER";
// Set to "1" for a successor wrapper started by a handoff.
inline constexpr std::string_view WRAPPER_HANDOFF_ENV = "TYX_WRAPPER_HANDOFF";
// Present (any value) in a process started as a handoff successor.
inline constexpr std::string_view HANDOFF_CHILD_ENV = "ROOK_HANDOFF_CHILD";
// Present on the wrapper's inner poll while the wrapper holds a failed
// handoff back: the poll serves as usual instead of deferring to it.
inline constexpr std::string_view HANDOFF_HELD_ENV = "ROOK_HANDOFF_HELD";
// On a successor wrapper: the descriptor on which it confirms that it took
// over (one byte), so that the old wrapper ends only then.
inline constexpr std::string_view HANDOFF_CONFIRM_FD_ENV = "ROOK_HANDOFF_CONFIRM_FD";
// Exit code of an inner poll that left a pending handoff to the wrapper.
inline constexpr int HANDOFF_DEFER_EXIT_CODE = 2;

// The plugin's key in the installed-plugins manifest.
inline constexpr std::string_view PLUGIN_MANIFEST_KEY = "tyx@vantrel";

// Whether two environment-variable names name the same variable. On POSIX
// names are compared exactly (letter case counts).
bool env_key_eq(std::string_view a, std::string_view b);

// Whether the two paths name the same file: equal as paths (no filesystem
// access), else equal once both are resolved on the filesystem.
bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// plugins -> "tyx@vantrel" -> first record -> "installPath", when every step
// has the expected shape; nothing otherwise.
std::optional<std::string> extract_install_path(const nlohmann::ordered_json& manifest);
std::optional<std::string> extract_install_path(const nlohmann::json& manifest);

// Where the host keeps its installed-plugins manifest:
// <CLAUDE_CONFIG_DIR>/plugins/installed_plugins.json when that variable is
// set and not empty, else under <USERPROFILE>/.claude, else <HOME>/.claude.
// Nothing when none of these is known.
std::optional<std::filesystem::path> installed_plugins_manifest_path();

// The executable to hand over to, judged from a manifest file and the
// running executable: the manifest's install path holds an executable of the
// running one's file name, it is a different file, and both lie in version
// directories of the same plugin directory (a program run from anywhere else,
// a build tree for example, never hands over).
std::optional<std::filesystem::path> handoff_target(const std::filesystem::path& manifest_file,
                                                    const std::filesystem::path& running_exe);

// handoff_target for the host's manifest and the running executable. Only
// reports; starts nothing.
std::optional<std::filesystem::path> handoff_available();

// Runs `program` with the caller's standard streams, each pair of `overrides`
// set on top of the inherited environment, and waits for it. Gives the exit
// code (-1 when a signal ended the child) or an error text when it could not
// start.
Result<int> spawn_and_wait_inherit_stdio(const std::filesystem::path& program,
                                         const std::vector<std::string>& args,
                                         const EnvList& overrides);

// The current process's environment as (name, value) pairs, in order.
EnvList current_env_list();

// The running program's own executable (resolved); empty when unknown.
std::filesystem::path current_exe_path();

}  // namespace rook
