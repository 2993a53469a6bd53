/*
 * Builds, reads back and rewrites the shell lines that export ROOK and LIVE, and puts such text
 * into files. The writing side escapes a value for double quotes and the parser undoes exactly
 * that escaping, so both depend on the same set of special characters. Appending first reads the
 * file's present end, so that lines already standing there are not added twice. The two link
 * helpers at the end replace a whole file while a symbolic link to it stays in place.
 */
#include "session_start/env_exports.h"

#include "common/home/atomic_write.h"
#include "platform/file_io.h"
#include "platform/user_dirs.h"

namespace rook {

namespace {

constexpr std::string_view kRookPrefix = "export ROOK=";
constexpr std::string_view kLivePrefix = "export LIVE=";

// These four characters keep a meaning inside shell double quotes. The escaper and the parser
// share this test: a$b is written as a\$b and read back as a$b.
bool is_special(char c) {
    return c == '\\' || c == '"' || c == '$' || c == '`';
}

bool may_be_written(std::string_view value) {
    // The explicit length keeps the NUL in the search set; a view built from the literal alone
    // would end before it and let NUL bytes pass.
    return value.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

}  // namespace

std::string shell_double_quote_escape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (is_special(c)) out += '\\';
        out += c;
    }
    return out;
}

std::optional<std::string> export_line(std::string_view name, std::string_view value) {
    if (!may_be_written(value)) return std::nullopt;
    std::string line = "export ";
    line += name;
    line += "=\"";
    line += shell_double_quote_escape(value);
    line += "\"\n";
    return line;
}

std::optional<std::string> program_export_lines(std::string_view program) {
    auto rook = export_line("ROOK", program);
    auto live = export_line("LIVE", std::string(program) + " live");
    // Both lines or none, so ROOK is never exported without its matching LIVE.
    if (!rook || !live) return std::nullopt;
    return *rook + *live;
}

// The last properly closed ROOK line wins, as it would when a shell runs the file. A line whose
// quote never closes leaves an earlier find in place, and text after the closing quote is ignored.
std::optional<std::string> parse_rook_from_env_file(std::string_view contents) {
    std::optional<std::string> found;
    std::size_t start = 0;
    while (start <= contents.size()) {
        std::size_t end = contents.find('\n', start);
        if (end == std::string_view::npos) end = contents.size();
        std::string_view line = contents.substr(start, end - start);
        start = end + 1;
        if (!line.starts_with(kRookPrefix) || line.size() <= kRookPrefix.size() ||
            line[kRookPrefix.size()] != '"') {
            if (end == contents.size()) break;
            continue;
        }
        std::string value;
        bool closed = false;
        for (std::size_t i = kRookPrefix.size() + 1; i < line.size(); ++i) {
            const char c = line[i];
            // Only a backslash before a special character is dropped; before any other character
            // it stays part of the value, so \n is read as two characters.
            if (c == '\\' && i + 1 < line.size() && is_special(line[i + 1])) {
                value += line[++i];
            } else if (c == '"') {
                closed = true;
                break;
            } else {
                value += c;
            }
        }
        if (closed) found = std::move(value);
        if (end == contents.size()) break;
    }
    return found;
}

// Replaces existing ROOK and LIVE lines where they stand and adds none that are absent. Each line
// comes out ending in a plain line feed, even a last one that had none, and empty contents give a
// single line feed.
std::string rewrite_program_exports(std::string_view contents, std::string_view program) {
    const std::string escaped = shell_double_quote_escape(program);
    std::string out;
    std::size_t start = 0;
    // Lines as split at line feeds; the text after the last line feed is a
    // line of its own only when it is not empty.
    while (start < contents.size()) {
        std::size_t end = contents.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = contents.size();
        std::string_view line = contents.substr(start, end - start);
        if (!last && line.ends_with('\r')) line.remove_suffix(1);
        start = end + 1;
        if (line.starts_with(kRookPrefix)) {
            out += "export ROOK=\"";
            out += escaped;
            out += '"';
        } else if (line.starts_with(kLivePrefix)) {
            out += "export LIVE=\"";
            out += escaped;
            out += " live\"";
        } else {
            out += line;
        }
        out += '\n';
        if (last) break;
    }
    if (out.empty()) out.push_back('\n');
    return out;
}

std::optional<std::filesystem::path> env_file_path() {
    auto value = platform::env_text_nonempty("CLAUDE_ENV_FILE");
    if (!value) return std::nullopt;
    return std::filesystem::path(*value);
}

// Returns what is still to be written so that the contents end with the text. With contents
// "A\nB\n" and text "B\nC\n", the run "B\n" is already at the end and only "C\n" is returned. An
// unfinished last line is closed with a line feed first.
std::string env_text_to_append(std::string_view contents, std::string_view text) {
    const std::string separator = !contents.empty() && !contents.ends_with('\n') ? "\n" : "";
    if (separator.empty()) {
        // The longest run of leading lines first, down to the first line.
        for (std::size_t k = text.size(); k > 0; k = text.rfind('\n', k - 2) + 1) {
            const std::string_view lines = text.substr(0, k);
            // The match must begin at a line start: contents "XB\n" do not already hold the line
            // "B\n".
            if (lines.ends_with('\n') && contents.ends_with(lines) &&
                (contents.size() == k || contents[contents.size() - k - 1] == '\n')) {
                return std::string(text.substr(k));
            }
            // With k at 1, k - 2 would wrap round and rfind would search from the end of the text
            // again, so the loop might never finish.
            if (k < 2) break;
        }
    }
    return separator + std::string(text);
}

bool append_to_env_file(const std::filesystem::path& file, std::string_view text) {
    // The file is the host's, small, and read back whole by its shell before
    // every command; an env file too large to read gets the lines as it is.
    constexpr std::size_t kMaxEnvFileBytes = 1 << 20;
    std::string contents;
    auto read = platform::read_regular_file(file, kMaxEnvFileBytes, platform::LastLink::Follow);
    if (read) {
        contents = std::move(read.value().bytes);
    } else if (read.error() != std::errc::no_such_file_or_directory &&
               read.error() != platform::make_error_code(platform::FileRefusal::TooLarge)) {
        return false;
    }
    const std::string missing = env_text_to_append(contents, text);
    // An empty remainder counts as success, so repeating the same call at once leaves the file
    // untouched.
    if (missing.empty()) return true;
    // Not flushed to the disk: the host reads the file back within this
    // session, from the kernel's cache, and a crash of the machine ends the
    // session with it; a flush would cost every session start a millisecond.
    return static_cast<bool>(platform::append_whole(file, missing, platform::LastLink::Follow,
                                                    platform::AppendFlush::Cached));
}

}  // namespace rook

namespace rook {

std::optional<std::filesystem::path> link_target(const std::filesystem::path& path,
                                                 std::string* error) {
    std::error_code ec;
    // A path that does not exist, or cannot be examined, is not reported as a link and comes back
    // unchanged. A link whose target is missing fails in canonical instead.
    if (!std::filesystem::is_symlink(path, ec)) return path;
    auto resolved = std::filesystem::canonical(path, ec);
    if (ec) {
        if (error) *error = ec.message();
        return std::nullopt;
    }
    return resolved;
}

bool replace_keeping_link(const std::filesystem::path& path, std::string_view text,
                          std::string* error) {
    auto target = link_target(path, error);
    if (!target) return false;
    // Writing to the resolved target matters because a rename onto the link's own name would put a
    // regular file in the link's place.
    auto written = atomic_write_flushed_keeping_mode(*target, text);
    if (!written) {
        if (error) *error = written.error().message();
        return false;
    }
    return true;
}

}  // namespace rook
