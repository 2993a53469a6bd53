#pragma once
// The export lines the SessionStart hook leaves in the host's env file
// (`CLAUDE_ENV_FILE`), which the host's shell sources before each command:
//   export ROOK="<program>"
//   export LIVE="<program> live"
//   export ROOK_SESSION_ID="<session id>"
// Every value is written inside double quotes with the shell's escapes (a
// backslash before '\', '"', '$' and '`'), so sourcing the file gives back
// exactly the value and runs nothing. A value holding a line feed, carriage
// return or NUL is never written: it could forge a line of its own.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rook {

// The value with a backslash put before every '\', '"', '$' and '`'.
std::string shell_double_quote_escape(std::string_view value);

// `export NAME="<escaped value>"` plus a line feed; nothing when the value
// holds a line feed, carriage return or NUL.
std::optional<std::string> export_line(std::string_view name, std::string_view value);

// The ROOK and LIVE lines for a program path (LIVE is the path and " live").
std::optional<std::string> program_export_lines(std::string_view program);

// The value of the last `export ROOK="..."` line of an env-file text (the
// line must begin with exactly that prefix), with the escapes undone; a line
// without its closing quote is passed over. Nothing when there is none.
std::optional<std::string> parse_rook_from_env_file(std::string_view contents);

// The text with every line beginning `export ROOK=` or `export LIVE=`
// replaced by the lines for `program`, lines split at line feeds (a
// carriage return before one dropped with it) and joined with line feeds,
// with one final line feed.
std::string rewrite_program_exports(std::string_view contents, std::string_view program);

// The env file the host named: `CLAUDE_ENV_FILE` when set and not empty.
std::optional<std::filesystem::path> env_file_path();

// What of `text` (whole lines, each ended by a line feed) an env file whose
// content is `contents` still lacks at its end: `text` less its longest
// run of leading lines with which `contents` already ends, line for line.
// A `contents` whose last line has no line feed gets one first.
std::string env_text_to_append(std::string_view contents, std::string_view text);

// Appends to the env file (created when missing) what env_text_to_append
// says of `text` and its current content, so that a session resumed again
// and again does not pile up copies of the same lines; false when the file
// could not be read, opened or written.
bool append_to_env_file(const std::filesystem::path& file, std::string_view text);

}  // namespace rook

namespace rook {

// The file `path` names: `path` itself, or the file a symbolic link there
// resolves to; nothing (with the error) when the link cannot be resolved.
std::optional<std::filesystem::path> link_target(const std::filesystem::path& path,
                                                 std::string* error = nullptr);

// Replaces `path` with `text` through a temporary sibling, flushed to the
// disk, and a rename, keeping its permission bits; a symbolic link at `path`
// stays and the file it leads to (link_target) is replaced.
bool replace_keeping_link(const std::filesystem::path& path, std::string_view text,
                          std::string* error = nullptr);

}  // namespace rook
