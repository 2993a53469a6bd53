#include "live/context/amend.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/home/atomic_write.h"
#include "common/home/paths.h"
#include "common/records/time.h"
#include "common/tracked/commit.h"
#include "common/tracked/info.h"
#include "common/tracked/seed.h"
#include "common/tracked/stamp.h"
#include "common/base/text.h"
#include "live/context/agent_files.h"
#include "platform/dir_lock.h"
#include "platform/file_io.h"

namespace rook {

namespace fs = std::filesystem;
namespace tt = text;

namespace {

std::atomic<bool> g_commit_warned{false};

void warn_commit_failed(std::string_view id, const TrackedError& e) {
    if (g_commit_warned.exchange(true)) return;
    std::string line = "WARNING: tracked commit failed for ";
    line += id;
    line += ": ";
    line += e.display();
    line += " (payload still on disk; further failures silenced)\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string no_context_text(std::string_view id) {
    return "NO-CONTEXT:" + std::string(id) + " (nothing to amend \xE2\x80\x94 no stored context)";
}

std::string errno_text() {
    return std::error_code(errno, std::generic_category()).message();
}

bool entry_exists(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    return !ec && fs::exists(st);
}

// Steps that change the file: read it, build the new content, replace it.
// Runs under the agent directory's lock. The stored bytes are kept as they
// are, also bytes that are not UTF-8 (written by something else): the
// amendment only adds its section after them.
Result<Unit> rewrite_context(std::string_view id, const fs::path& ctx, std::string_view body) {
    if (!entry_exists(ctx)) return err(no_context_text(id));
    auto stored =
        platform::read_regular_file(ctx, kMaxContextFileBytes, platform::LastLink::Follow);
    if (!stored && stored.error() == platform::FileRefusal::TooLarge) {
        std::error_code ec;
        const auto size = fs::file_size(ctx, ec);
        return err("failed to write amended context: " + ctx.string() + " " +
                   context_too_large_text(ec ? kMaxContextFileBytes + 1 : size));
    }
    if (!stored) {
        std::error_code ec = stored.error();
        if (std::error_code dir_ec; fs::is_directory(ctx, dir_ec)) {
            ec = std::make_error_code(std::errc::is_a_directory);
        }
        return err("failed to read context file: " + ec.message());
    }
    const std::string when = now_local_rfc3339();
    const std::string front = stamp().yaml_frontmatter();
    const std::string content = amended_content(stored.value().bytes, when, front, body);
    if (content.size() > kMaxContextFileBytes) {
        return err("failed to write amended context: " + ctx.string() + " " +
                   context_too_large_text(content.size()));
    }
    // A file the user made read-only stays refused, as an in-place write
    // would be.
    if (::access(ctx.c_str(), W_OK) != 0)
        return err("failed to write amended context: " + errno_text());
    auto written = atomic_write_keeping_mode(ctx, content);
    if (!written) return err("failed to write amended context: " + written.error().message());
    return Unit{};
}

}  // namespace

std::string amended_content(std::string_view existing, std::string_view when,
                            std::string_view front_matter, std::string_view body) {
    std::string out(tt::trim_end(existing));
    out += "\n\n## Post-Signoff Amendment (";
    out += when;
    out += ")\n";
    out += front_matter;
    out += body;
    out += '\n';
    return out;
}

Result<AmendSignoffOutcome> amend_signoff_result(std::string_view id, std::string_view raw_body) {
    const std::string body(tt::trim(raw_body));
    if (body.empty()) return err("empty amendment body");
    // Checked for every source of the body (command line and standard
    // input): a stored context stays text.
    if (!tt::is_valid_utf8(body)) return err("amendment body is not valid UTF-8");

    // The id check the worktree makes, asked first: from here on the
    // worktree fails only on git or the disk.
    if (!validate_id_chars(id)) return err("INVALID_ID:" + std::string(id));
    // An agent that never stored a context gets none made now: refused
    // before its worktree (and branch) would be created.
    if (!agent_context_may_exist(id)) return err(no_context_text(id));

    fs::path wt;
    if (auto ensured = ensure_agent_worktree(id)) {
        wt = ensured.value();
    } else {
        wt = agent_worktree_path(id);
        std::error_code ec;
        fs::create_directories(wt, ec);
        if (ec) return err("failed to create worktree dir: " + ec.message());
        warn_commit_failed(id, ensured.error());
    }

    const fs::path ctx = wt / kContextFileName;
    {
        platform::DirLock lock(wt, kContextLockWait);
        if (!lock.locked())
            return err("failed to write amended context: " + lock.error().message());
        if (auto r = rewrite_context(id, ctx, body); !r) return err(r.error());
    }

    write_last_commune_epoch_now(id);
    const bool info_written = bump_tracked_agent_info_here(id, "signoff");

    std::vector<std::string> files = {std::string(kContextFileName)};
    if (info_written) files.emplace_back("info.json");
    const std::string subject = compose_commit_subject("amend-signoff", id, "live_context", body);

    auto again = ensure_agent_worktree(id);
    if (!again) {
        warn_commit_failed(id, again.error());
    } else {
        // Commits of one agent's worktree take its lock, so a seal of the
        // sessions log never meets this commit's index lock.
        platform::DirLock lock(again.value(), kContextLockWait);
        if (auto c = commit_agent_payload(again.value(), files, subject); !c) {
            warn_commit_failed(id, c.error());
        }
    }
    return AmendSignoffOutcome{true};
}

}  // namespace rook
