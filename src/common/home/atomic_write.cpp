#include "common/home/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <random>
#include <string>

#include "platform/file_text.h"
#include "common/home/paths.h"
#include "common/records/time.h"
#include "platform/file_io.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

std::string unique_suffix() {
    static std::atomic<std::uint64_t> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}()};
    char buf[64];
    std::snprintf(buf, sizeof buf, ".%ld.%llu.%08llx", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(counter.fetch_add(1)),
                  static_cast<unsigned long long>(rng() & 0xffffffffu));
    return buf;
}

// Creates a new temporary file next to the target; retries on the unlikely
// clash with a leftover file of the same name.
int create_temp(const fs::path& stem, fs::path& out) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path candidate = stem;
        candidate += unique_suffix();
        int fd =
            ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            out = candidate;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

std::error_code write_all(int fd, std::string_view text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return platform::last_error();
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return {};
}

// The file name used for the temporary sibling: the target's last component,
// or "epoch" when it has none (a root, ".", a path ending in "..") or when
// that name is not valid UTF-8. Without a name the temporary file lies
// inside the directory the path names.
fs::path temp_stem_for(const fs::path& target) {
    fs::path t = target;
    // "dir/name/" and "dir/name/." name "name", as "dir/name" does.
    while (t.has_relative_path() && (!t.has_filename() || t.filename() == ".")) {
        t = t.parent_path();
    }
    const fs::path name = t.filename();
    if (name.empty() || name == "." || name == "..") return target / "epoch.tmp";
    if (!is_valid_utf8(name.native())) return t.parent_path() / "epoch.tmp";
    return t.parent_path() / (name.native() + ".tmp");
}

// The permission bits of an existing target; nothing for a missing one.
std::optional<mode_t> permission_bits(const fs::path& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return std::nullopt;
    return st.st_mode & 07777;
}

// With `flush`, the new content reaches the disk before the rename and the
// rename before the return, so a crash leaves the old file or the new one.
Status<std::error_code> replace_impl(const fs::path& target, const fs::path& temp_stem,
                                     std::string_view text, std::optional<mode_t> mode,
                                     bool flush = false) {
    fs::path tmp;
    int fd = create_temp(temp_stem, tmp);
    if (fd < 0) return err_of(platform::last_error());
    std::error_code ec;
    if (mode && ::fchmod(fd, *mode) != 0) ec = platform::last_error();
    if (!ec) ec = write_all(fd, text);
    if (!ec && flush && ::fsync(fd) != 0) ec = platform::last_error();
    if (::close(fd) != 0 && !ec) ec = platform::last_error();
    if (!ec && ::rename(tmp.c_str(), target.c_str()) != 0) ec = platform::last_error();
    if (ec) {
        ::unlink(tmp.c_str());
        return err_of(ec);
    }
    if (flush) {
        fs::path dir = tmp.parent_path();
        if (dir.empty()) dir = ".";
        const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd >= 0) {
            (void)::fsync(dir_fd);
            ::close(dir_fd);
        }
    }
    return Unit{};
}

}  // namespace

Status<std::error_code> replace_file_via_temp(const fs::path& target, const fs::path& temp_stem,
                                              std::string_view text) {
    return replace_impl(target, temp_stem, text, std::nullopt);
}

Status<std::error_code> atomic_write_string(const fs::path& target, std::string_view text) {
    return replace_impl(target, temp_stem_for(target), text, std::nullopt);
}

Status<std::error_code> atomic_write_keeping_mode(const fs::path& target, std::string_view text) {
    return replace_impl(target, temp_stem_for(target), text, permission_bits(target));
}

Status<std::error_code> atomic_write_flushed_keeping_mode(const fs::path& target,
                                                          std::string_view text) {
    return replace_impl(target, temp_stem_for(target), text, permission_bits(target), true);
}

void write_last_commune_epoch(std::string_view perch_id, std::int64_t epoch) {
    (void)atomic_write_string(last_commune_epoch_path(perch_id), std::to_string(epoch));
}

void write_last_commune_epoch_now(std::string_view perch_id) {
    const std::int64_t now = unix_now();
    write_last_commune_epoch(perch_id, now < 0 ? 0 : now);
}

}  // namespace rook
