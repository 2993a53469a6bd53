/*
 * Moves notes that wait in files into an agent's stored context and into the payload being built.
 * append_pending_sections looks for a project's drop files and passes them to fold_into_payload,
 * which turns the result of fold_pending_drop into payload text or a printed failure. The fold
 * works under the context directory's lock in the order read, check, append, delete, so a stop
 * between the last two repeats a note rather than losing it. commit_folded_sections is a separate
 * step that the caller runs once its folds are done, since it takes the same lock again.
 */
#include "live/context/pending.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>
#include <system_error>

#include "common/records/id_validate.h"
#include "common/records/time.h"
#include "common/tracked/commit.h"
#include "common/tracked/error.h"
#include "common/tracked/seed.h"
#include "live/context/agent_files.h"
#include "live/context/pending_final_words.h"
#include "platform/dir_lock.h"
#include "platform/file_io.h"
#include "platform/file_kind.h"
#include "platform/file_text.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

// The name selects the kind and, for the two drop files, is also part of the file name; the title
// becomes the section's heading.
struct Kind {
    std::string_view name;
    std::string_view title;
};

// The two drop files of a project, then the final words kept in the home
// tree (pending_final_words.h), which no project holds.
constexpr Kind kDropKinds[] = {{"commune", "Pending Commune"}, {"signoff", "Pending Signoff"}};
constexpr Kind kFinalWordsEntry = {kFinalWordsKind, kFinalWordsTitle};

// The pointer refers to a constant of this file, so it stays valid after the call; null means that
// no kind has this name.
const Kind* find_kind(std::string_view name) {
    for (const Kind& k : kDropKinds) {
        if (k.name == name) return &k;
    }
    return name == kFinalWordsEntry.name ? &kFinalWordsEntry : nullptr;
}

void print_failure(std::string_view kind, std::string_view id, const fs::path& ctx,
                   std::string_view reason) {
    std::string line = "\x1b[31m\xE2\x9A\xA0 psyche-download: failed to append pending ";
    line += kind;
    line += " for ";
    line += id;
    line += " to ";
    line += ctx.string();
    line += ": ";
    line += reason;
    line += kind == kFinalWordsEntry.name ? " (kept file retained for retry)\x1b[0m\n"
                                   : " (drop file retained for retry)\x1b[0m\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// The size of the context file now; 0 when it is missing.
std::uint64_t current_size(const fs::path& ctx) {
    // lstat measures a link itself and not its target, in keeping with the append below, which
    // refuses a link; any failure of the call counts as 0.
    struct stat st {};
    return ::lstat(ctx.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

std::string pending_section(std::string_view title, std::string_view written,
                            std::string_view content) {
    std::string s = "\n## ";
    s += title;
    s += " (written ";
    s += written;
    s += ")\n";
    s += content;
    // The emptiness test comes first because back() on an empty string is undefined. Content "hi"
    // ends as "hi\n", content "hi\n" stays as it is, and empty content leaves one blank line under
    // the heading.
    if (content.empty() || content.back() != '\n') s += '\n';
    return s;
}

// Two empty fields mean that there was nothing to take or that the file was passed over quietly; a
// set error means that the note still waits. The two are not set together.
PendingFold fold_pending_drop(const fs::path& drop, std::string_view kind, std::string_view id) {
    PendingFold fold;
    const Kind* found = find_kind(kind);
    if (found == nullptr || !validate_agent_id(id)) return fold;
    // Most downloads find no note: they take no lock.
    if (!platform::exists_no_follow(drop)) return fold;
    const fs::path ctx = context_file_path(id);
    std::error_code ec;
    // The lock is taken in this directory, so it has to exist before the next step.
    fs::create_directories(ctx.parent_path(), ec);
    // The note is read only once the lock is held, so a fold that ran at
    // the same moment and took it first has already deleted it: a note is
    // folded in once.
    platform::DirLock lock(ctx.parent_path(), kContextLockWait);
    if (!lock.locked()) {
        fold.error = lock.error().message();
        return fold;
    }
    // Of the refusals only the size is reported. A note that another fold deleted while this one
    // waited for the lock ends here too, and that is no failure.
    auto file = platform::read_regular_file(drop, kMaxContextFileBytes, platform::LastLink::Refuse);
    if (!file) {
        if (file.error() == platform::FileRefusal::TooLarge) {
            fold.error = "the note " + drop.string() + " is larger than a context file may be";
        }
        return fold;
    }
    if (!is_valid_utf8(file.value().bytes)) return fold;
    // The date in the heading is the note's modification time, not the moment of the fold.
    std::string section = pending_section(found->title, format_local_rfc3339(file.value().mtime),
                                          file.value().bytes);
    // The limit is checked for the file as it would become, heading included: 100 stored bytes and
    // a section of 40 count as 140. Measuring under the lock keeps other folds from growing the
    // file in between.
    const std::uint64_t grown = current_size(ctx) + section.size();
    if (grown > kMaxContextFileBytes) {
        fold.error = "the file " + context_too_large_text(grown);
        return fold;
    }
    if (auto appended = platform::append_whole(ctx, section, platform::LastLink::Refuse);
        !appended) {
        fold.error = appended.error().message();
        return fold;
    }
    // The note goes only after its section is stored whole; deleting it first would lose it if the
    // append failed. The result is not looked at, as the section already counts as folded.
    fs::remove(drop, ec);
    fold.section = std::move(section);
    return fold;
}

bool fold_into_payload(std::string& out, const fs::path& file, std::string_view kind,
                       std::string_view id) {
    PendingFold fold = fold_pending_drop(file, kind, id);
    if (!fold.error.empty()) {
        print_failure(kind, id, context_file_path(id), fold.error);
        return false;
    }
    if (fold.section.empty()) return false;
    // The section itself starts with a line feed, so a payload ending in "text" becomes
    // "text\n\n## ..." and a blank line stands before the heading.
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += fold.section;
    return true;
}

void commit_folded_sections(std::string_view id) {
    auto warn = [id](const TrackedError& e) {
        const std::string line = "WARNING: tracked commit of the sections folded into " +
                                 std::string(id) + "'s context failed: " + e.display() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    };
    // A failure from here on is a warning and nothing more: the sections are already in the
    // context file, so the caller's payload stands.
    auto wt = ensure_agent_worktree(id);
    if (!wt) {
        warn(wt.error());
        return;
    }
    // Commits of one agent's worktree take its lock, as the folds did.
    platform::DirLock lock(wt.value(), kContextLockWait);
    if (!lock.locked()) {
        warn(TrackedError::io_error(lock.error()));
        return;
    }
    const std::string subject = compose_commit_subject(
        "pending-fold", id, "live_context", "sections folded in by psyche-download");
    if (auto c = commit_agent_payload(wt.value(), {std::string(kContextFileName)}, subject); !c) {
        warn(c.error());
    }
}

bool append_pending_sections(std::string& out, const fs::path& cwd, std::string_view id) {
    // The id becomes part of a file name below, so it is checked before a path is built from it.
    if (!validate_agent_id(id)) return false;
    const fs::path claude = cwd / ".claude";
    const auto drop_of = [&](const Kind& kind) {
        return claude / (std::string(id) + "-" + std::string(kind.name) + ".md");
    };
    // The worktree is made ready only for a note to fold in: a download
    // for an agent without one creates no worktree (nor branch).
    if (std::none_of(std::begin(kDropKinds), std::end(kDropKinds), [&](const Kind& kind) {
            // A link counts as present here; the fold later refuses it and leaves it in place.
            return platform::exists_no_follow(drop_of(kind));
        })) {
        return false;
    }
    (void)ensure_agent_worktree(id);
    bool appended = false;
    for (const Kind& kind : kDropKinds) {
        // Set and never cleared, so a signoff that fails does not hide a commune that was
        // appended.
        if (fold_into_payload(out, drop_of(kind), kind.name, id)) appended = true;
    }
    return appended;
}

}  // namespace rook
