#pragma once
// The home tree and the paths of everything in it.
//
// Top-level directory functions (tyx_home, rookery_dir, tracked_root,
// status_dir, bin_dir, pulse_dir) make sure their directory exists before
// they return; when it cannot be found or created they stop the command
// (status 1) with one line that names the directory, the cause and the
// variable that chose the home: "Failed to create rookery directory
// /x/rookery: Not a directory (from TYX_HOME)", or "Cannot reach rookery
// directory /x/rookery: Permission denied (from TYX_HOME)" when a directory
// on the way may not be searched. A TYX_HOME that is not an absolute path
// stops the command too.
// The per-perch, per-agent and per-project functions only compute a path
// (the top-level directory they build on is created on the way). Ids and
// names are appended as one path component exactly as given and are not
// checked here: a caller that takes an id from outside validates it first.
// Nothing is cached: each call reads the environment again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/result.h"

namespace rook {

// TYX_HOME, else LOCALAPPDATA/tyx, else USERPROFILE/AppData/Local/tyx, else
// XDG_DATA_HOME/tyx, else HOME/.local/share/tyx; created when missing.
std::filesystem::path tyx_home();

// What tyx_home finds and makes, or, where it would stop the command, the
// line it would stop with ("Failed to create TYX_HOME directory /x: Not a
// directory (from TYX_HOME)"): for the one hook that never fails the host's
// call over the home tree.
Result<std::filesystem::path> find_tyx_home();

// The home tree as a message names it: its path and the variable that chose
// it, "/x (from TYX_HOME)", or "/h/.local/share/tyx (the default under
// HOME; TYX_HOME is not set)". Creates nothing and never stops the command.
std::string home_tree_text();

// <home>/rookery: one directory per perch, plus the registry and session cache.
std::filesystem::path rookery_dir();
// The rookery for a command that only reads it and says in its own words
// that it cannot: when the home tree or the rookery cannot be reached (a
// directory on the way may not be searched), its path and why, and nothing
// is created; otherwise rookery_dir() (made when missing, any other failure
// stopping the command).
struct RookeryReach {
    std::filesystem::path path;
    std::error_code unreachable;
};
RookeryReach reach_rookery();
std::filesystem::path perch_dir(std::string_view perch_id);
std::filesystem::path info_file(std::string_view perch_id);
std::filesystem::path ready_file(std::string_view perch_id);
// The same files under a rookery the caller has already resolved.
std::filesystem::path info_file(const std::filesystem::path& rookery, std::string_view perch_id);
std::filesystem::path ready_file(const std::filesystem::path& rookery, std::string_view perch_id);
std::filesystem::path last_commune_epoch_path(std::string_view perch_id);
// The perch id of a Self's Psyche: "<self_id>-psyche".
std::string psyche_id_for(std::string_view self_id);
// The Self id a Psyche perch id names: the text before a trailing "-psyche",
// when there is any; nothing for another id. The Self id is not checked.
std::optional<std::string> self_id_of_psyche(std::string_view psyche_id);
// The Self id of a Psyche id whose Self id passes validate_agent_id. The
// check every Psyche id goes through: `live start` makes Psyche ids up to 71
// characters (a Self id of 64 and "-psyche"), above the limit of a Self id.
std::optional<std::string> valid_self_of_psyche(std::string_view psyche_id);
// <rookery>/.psyche-wrapper-<self_id>.pid and .log: the running psyche
// wrapper's pid (decimal, no line feed) and its log.
std::filesystem::path psyche_wrapper_pid_file(std::string_view self_id);
std::filesystem::path psyche_wrapper_log_file(std::string_view self_id);

// <home>/psyches/tracked: the tracked context store.
std::filesystem::path tracked_root();
std::filesystem::path seed_path();
std::filesystem::path agent_worktree_path(std::string_view agent_id);
std::filesystem::path tracked_agent_info_path(std::string_view agent_id);
std::filesystem::path project_worktree_path(std::string_view project_name);
std::filesystem::path echo_input_path(std::int64_t epoch);

// Branches of the tracked worktrees: "a-<id>" and "p-<name>".
std::string agent_branch_name(std::string_view agent_id);
std::string project_branch_name(std::string_view project_name);

// <home>/status, <home>/bin, <home>/pulses.
std::filesystem::path status_dir();
std::filesystem::path bin_dir();
std::filesystem::path pulse_dir();
// <home>/pulses/<self id>.json: the reminder file of one Self.
std::filesystem::path pulse_file(std::string_view self_id);

// The assistant host's per-project folders (outside the home tree); nothing
// is created.
std::filesystem::path claude_projects_root();

// The folder name the host uses for a project directory: every character
// that is not an ASCII letter, digit or '-' becomes one '-'.
std::string encode_project_path(const std::filesystem::path& dir);

// Whether an id or name taken from outside may become one path component:
// not empty, not "." or "..", and free of '/', '\\' and ':' (and NUL).
bool is_safe_path_component(std::string_view text);

// Appends `component` to `base` as one component, byte for byte (a leading
// slash in `component` does not make the result absolute).
std::filesystem::path join_component(const std::filesystem::path& base, std::string_view component);

// Creates `dir` and its missing parents with mode 0700. A directory that
// already exists at any level (or that another process creates meanwhile) is
// no error; anything else standing at `dir` is.
std::error_code create_private_directories(const std::filesystem::path& dir);

}  // namespace rook
