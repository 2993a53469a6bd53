/*
 * Builds each log entry as one string stamped with local time and appends it through a descriptor
 * opened for that entry. Block bodies are shortened first and prefixed afterwards, so the size
 * check before the write counts the text as it will land. Nothing is remembered between calls, and
 * an entry whose log cannot be opened is dropped silently.
 */
#include "live/wrapper/log.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "common/records/time.h"
#include "platform/file_io.h"

namespace rook::wrapper {

namespace {

// One append of the whole text; the file is created owner-only and kept so.
// A log that would grow past kLogRotateBytes becomes the previous log first.
void append_text(const std::filesystem::path& path, const std::string& text) {
    const auto open_log = [&] {
        return platform::open_for_write_nofollow(path, platform::WriteMode::Append, 0600);
    };
    auto fd = open_log();
    if (!fd) return;
    struct stat st {};
    // An empty log is not rotated, so a single oversized entry cannot push out the previous log
    // for nothing.
    if (::fstat(fd.value().get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<std::uint64_t>(st.st_size) + text.size() > kLogRotateBytes) {
        const std::string previous = path.string() + ".1";
        if (::rename(path.c_str(), previous.c_str()) == 0) {
            // The old descriptor still refers to the renamed file, so the path is opened anew;
            // after a failed rename the entry goes to the full log.
            fd = open_log();
            if (!fd) return;
        }
    }
    // The file is examined again because it may be a new one; the mode passed at opening applies
    // only on creation, so an existing log is narrowed here.
    if (::fstat(fd.value().get(), &st) == 0 && (st.st_mode & 077) != 0) {
        (void)::fchmod(fd.value().get(), 0600);
    }
    (void)platform::write_all(fd.value().get(), text);
}

std::string now_hms() { return format_local(unix_now(), "%H:%M:%S"); }

// A cut point at or before `at` that does not split a UTF-8 sequence.
std::size_t char_boundary(std::string_view text, std::size_t at) {
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
}

}  // namespace

std::string format_log_line(std::string_view time_text, std::string_view message) {
    std::string line;
    line.reserve(time_text.size() + message.size() + 4);
    line += '[';
    line += time_text;
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

std::string format_block_body(std::string_view body) {
    if (body.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos) return ">>>  (empty)\n";
    std::string out;
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t nl = body.find('\n', start);
        std::string_view line =
            body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        out += ">>>  ";
        out += line;
        out += '\n';
        // A body ending in a newline leaves through the loop condition instead, so "a\n" gives one
        // line, not two.
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

void wrapper_log_line(const std::filesystem::path& log_path, std::string_view message) {
    append_text(log_path, format_log_line(now_hms(), message));
}

std::string bounded_body(std::string_view body) {
    if (body.size() <= kLogBodyEdgeBytes * 2) return std::string(body);
    const std::size_t head = char_boundary(body, kLogBodyEdgeBytes);
    // Both cuts move only backwards, so the tail may slightly exceed its edge size. For 40000
    // ASCII bytes the cuts are 16384 and 23616, leaving out 7232.
    const std::size_t tail = char_boundary(body, body.size() - kLogBodyEdgeBytes);
    return std::string(body.substr(0, head)) + "\n[... " + std::to_string(tail - head) +
           " bytes left out of the log ...]\n" + std::string(body.substr(tail));
}

void log_block(const std::filesystem::path& log_path, std::string_view header,
               std::string_view body) {
    append_text(log_path, format_log_line(now_hms(), header) + format_block_body(bounded_body(body)));
}

}  // namespace rook::wrapper
