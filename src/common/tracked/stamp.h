#pragma once
// The provenance stamp: where a message, commit or stored context came from
// (machine, project and, inside a git repository, branch, HEAD and its
// subject), taken fresh from git each time and rendered as EVENT
// attributes, commit trailers or a front-matter block.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/tracked/git.h"
#include "platform/result.h"

namespace rook {

enum class TrailerScope { Agent, Project };

struct Stamp {
    std::string machine;
    std::string project;
    std::optional<std::string> branch;
    std::optional<std::string> head_sha;
    std::optional<std::string> head_subject;

    bool operator==(const Stamp&) const = default;

    // ` machine="…" project="…"` then ` branch=`, ` head_sha=`,
    // ` head_subject=` for present fields; values attribute-escaped.
    std::string event_attrs() const;

    // "Machine: …", "Project: …" (Agent scope only), then "Branch: …",
    // "Head-SHA: …", "Head-Subject: …" for present fields; each value cut to
    // its first line and right-trimmed; joined by "\n", no final line feed.
    std::string commit_trailers(TrailerScope scope) const;

    // "---\n", "machine: …\n", "project: …\n", the present optional fields,
    // "---\n"; each value through yaml_quote, not cut at line feeds.
    std::string yaml_frontmatter() const;
};

// The stamp of the current directory ("." when it cannot be read).
Stamp stamp();
// The stamp of `dir`. The first stamp in a process that finds no HEAD
// prints a warning that says why (git missing or too slow, not a
// repository, a repository without commits); it never fails.
Stamp stamp_at(const std::filesystem::path& dir);

// A stamp whose warning is left to the caller, for one that may yet decide
// not to use it: `warning` is the line stamp_at would print (empty when
// HEAD was found).
struct UnsaidStamp {
    Stamp stamp;
    std::string warning;
};
UnsaidStamp stamp_unsaid();
UnsaidStamp stamp_unsaid_at(const std::filesystem::path& dir);
// Prints such a warning, at most once per process like stamp_at's own.
void say_stamp_warning(std::string_view warning);

// That warning's line: "WARNING: {why}; stamping machine+project only\n",
// from the outcomes of "rev-parse --show-toplevel" and "rev-parse HEAD".
std::string stamp_without_head_warning(const std::filesystem::path& dir,
                                       const Result<std::string, GitError>& top,
                                       const GitError& head);

// The first line of a subject, trimmed, capped at 72 characters plus "…".
std::string cap_subject(std::string_view text);

// A front-matter value: quoted (backslashes doubled, then quotes escaped)
// when it holds ':', '#' or '"', or begins or ends with a blank.
std::string yaml_quote(std::string_view value);

}  // namespace rook
