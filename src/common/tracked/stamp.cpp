/*
 * Collects where work is being done, from the host name and git, and renders it as event
 * attributes, commit trailers or front matter. stamp_unsaid_at does the gathering, and the other
 * entry points delegate to it, choosing the current directory or printing the warning it leaves in
 * its result. A failed git query only leaves its field unset, so the renderers test each optional
 * field separately. The one piece of shared state is a process-wide flag that limits the warning
 * to one printing.
 */
#include "common/tracked/stamp.h"

#include <atomic>
#include <cstdio>

#include "common/base/escape.h"
#include "common/tracked/git.h"
#include "common/base/text.h"

namespace rook {

namespace {

namespace tt = text;

// Set by the first warning that is printed and never cleared, so later ones in the process stay
// silent.
std::atomic<bool> g_stamp_warned{false};

// Last path component as text; nothing for "", ".", "..", a root, or a
// name that is not valid UTF-8.
std::optional<std::string> last_component(const std::filesystem::path& p) {
    auto name = p.filename();
    // "/a/b/" has an empty filename, so its parent "/a/b" gives "b"; for "/" the parent is again
    // "/", which stays empty and is refused below.
    if (name.empty()) name = p.parent_path().filename();  // trailing separator
    const std::string& text = name.native();
    if (text.empty() || text == "." || text == ".." || !tt::is_valid_utf8(text))
        return std::nullopt;
    return text;
}

// A line feed inside a value would start a new line among the trailers, so only the first line
// survives: "main \nx" becomes "main".
std::string trailer_value(std::string_view v) {
    return std::string(tt::trim_end(tt::first_line(v)));
}

}  // namespace

std::string Stamp::event_attrs() const {
    std::string out =
        " machine=\"" + event_attr_escape(machine) + "\" project=\"" + event_attr_escape(project) + "\"";
    if (branch) out += " branch=\"" + event_attr_escape(*branch) + "\"";
    if (head_sha) out += " head_sha=\"" + event_attr_escape(*head_sha) + "\"";
    // Presence decides here, not content: an empty subject still yields head_subject="".
    if (head_subject) out += " head_subject=\"" + event_attr_escape(*head_subject) + "\"";
    return out;
}

std::string Stamp::commit_trailers(TrailerScope scope) const {
    std::string out = "Machine: " + trailer_value(machine);
    if (scope == TrailerScope::Agent) out += "\nProject: " + trailer_value(project);
    if (branch) out += "\nBranch: " + trailer_value(*branch);
    if (head_sha) out += "\nHead-SHA: " + trailer_value(*head_sha);
    if (head_subject) out += "\nHead-Subject: " + trailer_value(*head_subject);
    return out;
}

std::string Stamp::yaml_frontmatter() const {
    std::string out =
        "---\nmachine: " + yaml_quote(machine) + "\nproject: " + yaml_quote(project) + "\n";
    if (branch) out += "branch: " + yaml_quote(*branch) + "\n";
    if (head_sha) out += "head_sha: " + yaml_quote(*head_sha) + "\n";
    if (head_subject) out += "head_subject: " + yaml_quote(*head_subject) + "\n";
    out += "---\n";
    return out;
}

std::string yaml_quote(std::string_view value) {
    if (value.empty()) return {};
    // A value holding only backslashes needs no quotes, since a backslash is an escape only inside
    // double quotes. With quotes, C:\x becomes "C:\\x".
    const bool needs = value.find_first_of(":#\"") != std::string_view::npos ||
                       value.front() == ' ' || value.back() == ' ';
    if (!needs) return std::string(value);
    std::string out = "\"";
    for (char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string cap_subject(std::string_view text) {
    // Trimming comes before the cap, so leading blanks don't use up any of the 72 characters.
    return tt::cap_chars(tt::trim(tt::first_line(text)), 72);
}

std::string stamp_without_head_warning(const std::filesystem::path& dir,
                                       const Result<std::string, GitError>& top,
                                       const GitError& head) {
    std::string why;
    // The outcome of the HEAD query picks the reason; `top` matters only when git ran and refused,
    // to tell a repository without commits from a directory outside one.
    switch (head.kind) {
        case GitError::Kind::SpawnFailed:
            why = "git unavailable (it could not be started)";
            break;
        case GitError::Kind::TimedOut:
            why = "git timed out (>500ms) in " + dir.string();
            break;
        case GitError::Kind::NonZeroExit:
            if (top) {
                why = "the git repository " + top.value() + " has no commit yet";
            } else if (top.error().kind == GitError::Kind::NonZeroExit) {
                // `top` holds an error on this branch, so reading it is valid; a non-zero exit
                // from both queries is taken to mean there is no repository.
                why = dir.string() + " is not in a git repository";
            } else {
                why = "git failed in " + dir.string() + ": " + top.error().display();
            }
            break;
        case GitError::Kind::Io:
            why = "git failed in " + dir.string() + ": " + head.display();
            break;
    }
    return "WARNING: " + why + "; stamping machine+project only\n";
}

Stamp stamp_at(const std::filesystem::path& dir) {
    UnsaidStamp made = stamp_unsaid_at(dir);
    say_stamp_warning(made.warning);
    return std::move(made.stamp);
}

void say_stamp_warning(std::string_view warning) {
    // The empty test comes first, so a stamp without a warning doesn't use up the flag. The
    // exchange sets and reads it in one step, so of two threads arriving together only one prints.
    if (warning.empty() || g_stamp_warned.exchange(true)) return;
    std::fwrite(warning.data(), 1, warning.size(), stderr);
    std::fflush(stderr);
}

UnsaidStamp stamp_unsaid_at(const std::filesystem::path& dir) {
    UnsaidStamp made;
    Stamp& s = made.stamp;
    s.machine = hostname();
    std::optional<std::string> project;
    const auto top = git_query(dir, {"rev-parse", "--show-toplevel"});
    if (top) project = last_component(std::filesystem::path(top.value()));
    // The project falls back from the repository's top directory to `dir` itself, then to
    // "unknown", for example for "." outside a repository.
    if (!project) project = last_component(dir);
    s.project = project.value_or("unknown");
    const auto head = git_query(dir, {"rev-parse", "HEAD"});
    if (head) s.head_sha = head.value();
    // On a detached HEAD git answers with the literal text "HEAD", which is then stored as the
    // branch.
    s.branch = git_output(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
    if (auto subject = git_output(dir, {"log", "-1", "--pretty=%s"}))
        s.head_subject = cap_subject(*subject);
    // head_sha is unset exactly when the HEAD query failed, so head.error() is valid here.
    if (!s.head_sha) made.warning = stamp_without_head_warning(dir, top, head.error());
    return made;
}

Stamp stamp() {
    return stamp_at(current_dir_or_dot());
}

UnsaidStamp stamp_unsaid() {
    return stamp_unsaid_at(current_dir_or_dot());
}

}  // namespace rook
