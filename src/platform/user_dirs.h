#pragma once
// The user's own directories as the environment names them: the local
// application-data base that holds the home tree, the user profile, and the
// assistant host's configuration directory. Nothing here is cached: every
// call reads the environment again.
//
// On Windows the variables LOCALAPPDATA and USERPROFILE always exist; on
// POSIX systems they usually do not, so each lookup falls back to the XDG
// base directory (XDG_DATA_HOME) and then to HOME.

#include <filesystem>
#include <optional>
#include <string>

namespace rook::platform {

// The value of an environment variable when it is set and holds valid UTF-8;
// nullopt otherwise. An empty value is returned as the empty text.
std::optional<std::string> env_text(const char* name);

// Like env_text, but an empty value counts as unset.
std::optional<std::string> env_text_nonempty(const char* name);

// The directory under which the default home tree "tyx" lives:
// LOCALAPPDATA (not empty), else USERPROFILE/AppData/Local (USERPROFILE used
// unchanged, even when empty), else XDG_DATA_HOME (not empty), else
// HOME/.local/share (HOME not empty). nullopt when none of them is usable.
std::optional<std::filesystem::path> local_app_data_dir();

// local_app_data_dir with the name of the variable that gave it.
struct DirFromEnv {
    std::filesystem::path dir;
    const char* variable = "";
};
std::optional<DirFromEnv> local_app_data_base();

// The user's profile directory: USERPROFILE (unchanged, even when empty),
// else HOME (not empty). nullopt when neither is usable.
std::optional<std::filesystem::path> user_profile_dir();

// The directory that holds the assistant host's per-project folders:
// CLAUDE_CONFIG_DIR/projects (not empty), else <user profile>/.claude/projects.
// nullopt when no base is usable.
std::optional<std::filesystem::path> claude_projects_dir();

}  // namespace rook::platform
