/*
 * Moves a session started from an older version directory onto the newest acceptable sibling
 * version. The executable path is split into plugin directory, version and program name, and the
 * version siblings are scanned for a better one. If one is found, the session's env file is
 * rewritten first, then the program and the hook manifest are copied back into the running
 * directory. The copies are best effort: failures go to standard error and are not returned to the
 * caller.
 */
#include "session_start/trampoline.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <system_error>

#include "common/home/atomic_write.h"
#include "common/base/text.h"
#include "platform/file_io.h"
#include "platform/file_kind.h"
#include "platform/file_text.h"
#include "platform/host.h"
#include "platform/trust.h"
#include "session_start/env_exports.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

// A part above 4294967295 is refused rather than truncated, which would make a huge version
// compare as a small one.
std::optional<std::uint32_t> parse_part(std::string_view part) {
    const auto value = text::parse_count(part);
    if (!value || *value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

void say_trampoline(const std::string& line) {
    const std::string text = "[rook] version trampoline: " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Copies `from` over `to` through a temporary sibling. A target that
// already holds the same bytes is left alone; a new target takes the
// source's permission bits.
bool copy_replacing(const fs::path& from, const fs::path& to, std::string& error) {
    // A symbolic link in the target's place is not ours to replace or to
    // write through.
    if (struct stat link {}; ::lstat(to.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        error = to.string() + ": " + make_error_code(platform::FileRefusal::SymbolicLink).message();
        return false;
    }
    auto source = platform::read_regular_file_nofollow(from);
    if (!source) {
        error = source.error().message();
        return false;
    }
    const std::string& bytes = source.value().bytes;
    struct stat before {};
    const bool had_target = ::stat(to.c_str(), &before) == 0;
    // The size from stat is a cheap first test; only a target of equal size is read and compared
    // byte by byte.
    if (had_target && static_cast<std::size_t>(before.st_size) == bytes.size()) {
        if (auto current = platform::read_regular_file_nofollow(to);
            current && current.value().bytes == bytes) {
            return true;
        }
    }
    auto written = atomic_write_keeping_mode(to, bytes);
    if (!written) {
        error = written.error().message();
        return false;
    }
    struct stat src {};
    // Only a new target gets its bits here, since an existing one keeps its own. The mask drops
    // write permission for group and others: a source of 0775 gives 0755.
    if (!had_target && ::stat(from.c_str(), &src) == 0) ::chmod(to.c_str(), src.st_mode & 0755);
    return true;
}

void rewrite_env_file(const std::string& new_exe) {
    auto file = env_file_path();
    // The export line is built only to learn whether the value can be exported at all; its text is
    // discarded, and on refusal the env file stays untouched.
    if (!file || !export_line("ROOK", new_exe + " live")) return;
    auto text = read_utf8_file(*file);
    if (!text) return;
    (void)replace_keeping_link(*file, rewrite_program_exports(*text, new_exe));
}

}  // namespace

std::optional<PluginVersion> parse_version(std::string_view text) {
    PluginVersion v{};
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = text.find('.', start);
        const bool last = i == 2;
        if (last != (dot == std::string_view::npos)) return std::nullopt;
        const std::size_t end = last ? text.size() : dot;
        auto part = parse_part(text.substr(start, end - start));
        if (!part) return std::nullopt;
        v[static_cast<std::size_t>(i)] = *part;
        start = end + 1;
    }
    return v;
}

std::optional<std::string> newest_version_dir(const fs::path& plugin_dir,
                                              const PluginVersion& running_version,
                                              std::string_view program_name) {
    std::error_code ec;
    fs::directory_iterator it(plugin_dir, ec);
    if (ec) return std::nullopt;
    // Starting from the running version makes one strict comparison reject older, equal and
    // running directories alike. Arrays compare part by part as numbers, so 1.10.0 beats 1.9.9.
    PluginVersion best = running_version;
    std::optional<std::string> best_dir;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        auto version = parse_version(name);
        if (!version || !(*version > best)) continue;
        const fs::path dir = plugin_dir / name;
        if (platform::exists_no_follow(dir / ".orphaned_at")) continue;
        const fs::path program = dir / std::string(program_name);
        // A rejected candidate leaves `best` unchanged, so a lower version that passes the checks
        // can still win.
        if (!platform::is_trusted_executable(program)) continue;
        best = *version;
        best_dir = name;
    }
    return best_dir;
}

void version_trampoline() {
    version_trampoline_for(platform::current_exe());
}

void version_trampoline_for(const fs::path& exe) {
    if (exe.empty()) return;
    const std::string& path = exe.native();
    // For "/p/1.2.0/rook" the last slash is at 8 and the one before at 2, giving program "rook",
    // version "1.2.0" and plugin directory "/p".
    const std::size_t last = path.rfind('/');
    if (last == std::string::npos || last == 0) return;
    const std::size_t second = path.rfind('/', last - 1);
    if (second == std::string::npos) return;
    const std::string program = path.substr(last + 1);
    const std::string running = path.substr(second + 1, last - second - 1);
    const std::string plugin = path.substr(0, second);
    auto running_version = parse_version(running);
    if (!running_version) return;
    // For "/1.2.0/rook" the plugin text is empty: the scan needs "/", while `new_exe` joins the
    // empty text so that its path does not begin with two slashes.
    const fs::path plugin_dir = plugin.empty() ? fs::path("/") : fs::path(plugin);
    auto best = newest_version_dir(plugin_dir, *running_version, program);
    if (!best) return;

    const std::string new_exe = plugin + "/" + *best + "/" + program;
    rewrite_env_file(new_exe);
    say_trampoline("upgrading from " + running + " to " + *best);

    const fs::path best_dir = plugin_dir / *best;
    const fs::path running_dir = plugin_dir / running;
    std::string error;
    // A failed program copy is reported but does not stop the manifest step, and the env file
    // already names the new version.
    if (!copy_replacing(best_dir / program, running_dir / program, error)) {
        say_trampoline("backfill binary failed: " + error);
    }
    const fs::path manifest = best_dir / "hooks" / "hooks.json";
    if (platform::exists_no_follow(manifest)) {
        // A hook manifest is copied on the terms a program is adopted on (its
        // version and plugin directories were checked with the program).
        if (!platform::is_trusted_file(manifest)) {
            say_trampoline("backfill hooks.json failed: " + manifest.string() +
                " is not a regular file of this user or root, or others may write it");
            return;
        }
        // The error code is not examined; the copy below reports its own failure.
        std::error_code ec;
        fs::create_directories(running_dir / "hooks", ec);
        if (!copy_replacing(manifest, running_dir / "hooks" / "hooks.json", error)) {
            say_trampoline("backfill hooks.json failed: " + error);
        }
    }
}

}  // namespace rook
