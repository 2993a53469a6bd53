/*
 * Reads a whole text file along with its identity on disk, and moves a file that cannot be used to
 * a new name beside it. The result of read_kept_file is meant to be passed to set_kept_file_aside,
 * which compares the identity so as not to move a different file that has since taken the path.
 * describe_set_aside then words the problem and the outcome as one line.
 */
#include "common/home/kept_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "common/records/time.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

// Why a set-aside found nothing to move: a folder on the file's way is no
// directory, so no file can be at its path at all.
constexpr std::string_view kNoFileCanBeThere = "no file can be there";

// The ancestor of `path` that stands where a directory belongs (a file, or
// a link to one): the nearest one that exists, as long as it is no
// directory.
std::optional<fs::path> non_directory_on_the_way(const fs::path& path) {
    // For "a/b/c.json" where "a" is a file, stat fails on "a/b" and succeeds on "a", which is
    // returned.
    for (fs::path dir = path.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return std::nullopt;
            return dir;
        }
        // The root is its own parent, so the loop would not end without this.
        if (dir == dir.parent_path()) break;
    }
    return std::nullopt;
}

}  // namespace

KeptFile read_kept_file(const fs::path& path, std::size_t max_bytes) {
    KeptFile kept;
    auto file = platform::read_regular_file(path, max_bytes, platform::LastLink::Follow);
    if (!file) {
        const std::error_code ec = file.error();
        if (ec == std::errc::no_such_file_or_directory) return kept;
        kept.state = KeptFile::State::Unusable;
        if (ec == platform::make_error_code(platform::FileRefusal::TooLarge)) {
            kept.problem = "is larger than " + std::to_string(max_bytes) + " bytes";
        } else if (ec == platform::make_error_code(platform::FileRefusal::NotRegular)) {
            kept.problem = "is not a regular file";
        } else if (ec == std::errc::not_a_directory) {
            const auto culprit = non_directory_on_the_way(path);
            kept.problem = "cannot be read: " +
                           (culprit ? culprit->string() : std::string("a folder on its way")) +
                           " is not a directory";
        } else {
            kept.problem = "cannot be read: " + ec.message();
        }
        // Looked up even though the read failed, so that a later set-aside can still compare. If
        // this fails too, that comparison is skipped.
        if (auto id = platform::file_identity(path)) {
            kept.identity = *id;
            kept.identified = true;
        }
        return kept;
    }
    kept.identity = file.value().identity;
    kept.identified = true;
    if (!is_valid_utf8(file.value().bytes)) {
        kept.state = KeptFile::State::Unusable;
        kept.problem = "is not UTF-8 text";
        return kept;
    }
    kept.state = KeptFile::State::Read;
    kept.text = std::move(file.value().bytes);
    return kept;
}

Result<fs::path> set_kept_file_aside(const fs::path& path, const KeptFile& read) {
    struct stat now {};
    // Looks at a link itself, not its target, because renaming moves the link.
    if (::lstat(path.c_str(), &now) != 0) {
        // describe_set_aside compares against this very text, so both must use the constant.
        return err(std::string(errno == ENOTDIR ? kNoFileCanBeThere : "it is gone"));
    }
    if (S_ISDIR(now.st_mode)) return err("it is a directory");
    // The read followed links, so for a link the identity is its target's and would not match the
    // link's own; the check is left out there.
    if (!S_ISLNK(now.st_mode) && read.identified &&
        (now.st_dev != read.identity.dev || now.st_ino != read.identity.ino)) {
        return err("it changed while it was read");
    }
    std::string stamp = now_iso_utc();
    // "2024-05-01T10:20:30Z" becomes "20240501T102030Z".
    std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
    const std::string base = path.filename().string() + ".bad-" + stamp;
    std::error_code ec;
    // The stamp counts whole seconds, so names can clash: the plain name is tried first, then "-1"
    // up to "-99". An error other than a taken name ends the search at once.
    for (int n = 0; n < 100; ++n) {
        const fs::path bad = path.parent_path() / (n == 0 ? base : base + "-" + std::to_string(n));
        ec = platform::rename_no_replace(path, bad);
        if (!ec) return bad;
        if (ec != std::errc::file_exists) break;
    }
    return err(ec.message());
}

std::string describe_set_aside(const fs::path& path, std::string_view problem,
                               const Result<fs::path>& kept) {
    std::string line = path.filename().string() + " " + std::string(problem);
    if (kept) return line + "; kept it as " + kept.value().filename().string();
    // Nothing stands there to be left as it is: the problem says why.
    if (kept.error() == kNoFileCanBeThere) return line;
    return line + "; left it as it is (" + kept.error() + ")";
}

}  // namespace rook
