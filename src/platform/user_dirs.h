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
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace rook::platform {

// The value of an environment variable when it is set and holds valid UTF-8;
// nullopt otherwise. An empty value is returned as the empty text.
std::optional<std::string> env_text(const char* name);

// Like env_text, but an empty value counts as unset.
std::optional<std::string> env_text_nonempty(const char* name);

// The raw value of a variable in some process's environment; nothing when
// it is not set there.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// This process's own environment as an EnvLookup.
EnvLookup own_environment();

// The directory under which the default home tree "tyx" lives:
// LOCALAPPDATA (not empty), else USERPROFILE/AppData/Local (USERPROFILE used
// unchanged, even when empty), else XDG_DATA_HOME (not empty), else
// HOME/.local/share (HOME not empty). nullopt when none of them is usable.
std::optional<std::filesystem::path> local_app_data_dir();
// The same rule over any environment (a value that is not valid UTF-8
// counts as unset, as it does for this process's own).
std::optional<std::filesystem::path> local_app_data_dir(const EnvLookup& env);

// The home tree an environment names: TYX_HOME (not empty), else "tyx"
// under local_app_data_dir. The path as given there: it may be relative to
// that process's working directory. Nothing when no variable names one.
std::optional<std::filesystem::path> home_tree_named_by(const EnvLookup& env);

// local_app_data_dir with the name of the variable that gave it.
struct DirFromEnv {
    std::filesystem::path dir;
    const char* variable = "";
};
std::optional<DirFromEnv> local_app_data_base();
std::optional<DirFromEnv> local_app_data_base(const EnvLookup& env);

// home_tree_named_by with the name of the variable that chose it.
std::optional<DirFromEnv> home_tree_from(const EnvLookup& env);

// The variables that choose the home tree, as one environment holds them
// (nothing for a variable that is not set there).
struct HomeVariables {
    std::optional<std::string> tyx_home, local_app_data, user_profile, xdg_data_home, home;
};
// Those of an environment given as its text: "NAME=value" entries each
// ended by a NUL byte, as /proc/<pid>/environ holds them; read in one pass.
HomeVariables home_variables_in(std::string_view environ);
// This process's own.
HomeVariables own_home_variables();
// home_tree_named_by over such variables, as the text of the path: the
// same path, joined as std::filesystem::path joins on this system, without
// splitting it into components (a process that checks another process's
// home on every send pays for nothing more).
std::optional<std::string> home_tree_text(const HomeVariables& vars);

// The user's profile directory: USERPROFILE (unchanged, even when empty),
// else HOME (not empty). nullopt when neither is usable.
std::optional<std::filesystem::path> user_profile_dir();

// The directory that holds the assistant host's per-project folders:
// CLAUDE_CONFIG_DIR/projects (not empty), else <user profile>/.claude/projects.
// nullopt when no base is usable.
std::optional<std::filesystem::path> claude_projects_dir();

}  // namespace rook::platform
