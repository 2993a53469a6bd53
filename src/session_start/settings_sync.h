#pragma once
// Mirrors the session's exported ROOK path (and LIVE, the path and " live")
// into the `env` object of the host's user settings file, so tools that read
// only the settings see the same program. The file is rewritten only when
// the two values there differ, through a flushed temporary sibling and a
// rename that keep its mode (a symbolic link stays a link to the replaced
// file). Every value the sync does not set keeps its value, a number its
// very text. A file the user cannot write (or that grants no write
// permission at all) and a file with more than one hard link are left as
// they are, with one warning that names the values it would set.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rook {

// The new settings value, or nothing when the root is not an object or its
// env already holds exactly the expected ROOK and LIVE texts. An env object
// keeps its other keys in their order, ROOK and LIVE updated in place and
// the missing ones appended (ROOK first); an env of another kind becomes an
// object of the two keys; a missing env is added as the last root key.
std::optional<nlohmann::ordered_json> compute_settings_update(const nlohmann::ordered_json& current,
                                                              std::string_view expected_rook,
                                                              std::string_view expected_live);

// `settings.json` in the host's configuration directory: CLAUDE_CONFIG_DIR
// when set and not empty, else `.claude` in the user's home directory
// (USERPROFILE when present, else HOME; empty counts as none).
std::optional<std::filesystem::path> settings_file_path();

// The whole step (diagnostics on standard error, beginning "[rook] ").
void sync_settings_json();

// The settings value without the env entries the session start wrote for
// the plugin, or nothing when there is none: ROOK when its text is a path
// inside one of `plugin_dirs`, LIVE when it is such a path followed by
// " live". Other keys stay as they are, in their order; an env object left
// empty is removed with them.
std::optional<nlohmann::ordered_json> compute_settings_removal(
    const nlohmann::ordered_json& current, const std::vector<std::string>& plugin_dirs);

}  // namespace rook
