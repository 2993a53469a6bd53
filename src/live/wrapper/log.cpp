#include "live/wrapper/log.h"

#include <sys/stat.h>

#include "common/records/time.h"
#include "platform/file_io.h"

namespace rook::wrapper {

namespace {

// One append of the whole text; the file is created owner-only and kept so.
void append_text(const std::filesystem::path& path, const std::string& text) {
    auto fd = platform::open_for_write_nofollow(path, platform::WriteMode::Append, 0600);
    if (!fd) return;
    struct stat st {};
    if (::fstat(fd.value().get(), &st) == 0 && (st.st_mode & 077) != 0) {
        (void)::fchmod(fd.value().get(), 0600);
    }
    (void)platform::write_all(fd.value().get(), text);
}

std::string now_hms() { return format_local(unix_now(), "%H:%M:%S"); }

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
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

void wrapper_log_line(const std::filesystem::path& log_path, std::string_view message) {
    append_text(log_path, format_log_line(now_hms(), message));
}

void log_block(const std::filesystem::path& log_path, std::string_view header,
               std::string_view body) {
    append_text(log_path, format_log_line(now_hms(), header) + format_block_body(body));
}

}  // namespace rook::wrapper
