#include "uninstall/plugin_files.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/base/json_text.h"
#include "common/process/handoff.h"
#include "maintenance/version_changelog.h"
#include "platform/file_kind.h"
#include "platform/file_text.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

// "tyx", the plugin's name in its manifest.
std::string_view plugin_name() {
    return PLUGIN_MANIFEST_KEY.substr(0, PLUGIN_MANIFEST_KEY.find('@'));
}

// A version directory of the plugin: named X.Y.Z, holding the plugin's
// manifest under its name.
bool is_version_dir(const fs::path& dir) {
    if (!is_plain_semver(dir.filename().string()) || !platform::is_real_directory(dir)) {
        return false;
    }
    const fs::path manifest = dir / ".claude-plugin" / "plugin.json";
    if (!platform::is_real_directory(manifest.parent_path())) return false;
    const auto text = read_utf8_file(manifest);
    if (!text) return false;
    const auto doc = parse_json_text(*text);
    if (!doc.is_object()) return false;
    const auto name = doc.find("name");
    return name != doc.end() && name->is_string() && name->get<std::string>() == plugin_name();
}

bool holds_version_dir(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_version_dir(it->path())) return true;
    }
    return false;
}

// The directory as given, without the slashes at its end ("/" stays).
std::string without_trailing_slashes(std::string_view dir) {
    std::string text(dir);
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

std::optional<std::string> plugin_dir_refusal(std::string_view dir) {
    const std::string given(dir);
    const std::string path = without_trailing_slashes(dir);
    if (path.empty()) return std::string("an empty path is no directory");
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) return given + ": no such directory";
    if (fs::is_symlink(status)) {
        return given + " is a symbolic link, not the plugin's directory itself";
    }
    if (!fs::is_directory(status)) return given + " is not a directory";
    if (is_version_dir(path) || holds_version_dir(path)) return std::nullopt;
    return given +
           " holds none of this program's plugin files (a version directory X.Y.Z with "
           ".claude-plugin/plugin.json of the plugin " +
           std::string(plugin_name()) + ")";
}

std::vector<std::string> resolved_dirs(const std::vector<std::string>& dirs) {
    std::vector<std::string> resolved;
    for (const std::string& dir : dirs) {
        std::error_code ec;
        // Links inside the path are resolved, so that one directory reached
        // through two arguments is one path; its last part is no link.
        const fs::path base = fs::canonical(without_trailing_slashes(dir), ec);
        if (ec || !platform::is_real_directory(base)) continue;
        if (std::find(resolved.begin(), resolved.end(), base.string()) == resolved.end()) {
            resolved.push_back(base.string());
        }
    }
    return resolved;
}

std::vector<platform::PathIdentity> files_under(const std::vector<std::string>& dirs) {
    std::vector<platform::PathIdentity> files;
    for (const std::string& base : resolved_dirs(dirs)) {
        // Links are neither followed nor counted: deleting the directory
        // deletes a link, never the file it leads to.
        std::error_code ec;
        fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied,
                                            ec);
        for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
            std::error_code kind_ec;
            if (it->is_symlink(kind_ec) || !it->is_regular_file(kind_ec)) continue;
            const auto id = platform::path_identity(it->path().string());
            if (id && std::find(files.begin(), files.end(), *id) == files.end()) {
                files.push_back(*id);
            }
        }
    }
    return files;
}

}  // namespace rook
