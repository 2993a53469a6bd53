#include "live/fork.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "cli/handlers.h"
#include "common/home/agent_ids.h"
#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/records/period.h"
#include "common/records/id_validate.h"
#include "common/tracked/commit.h"
#include "common/tracked/info.h"
#include "common/tracked/seed.h"
#include "live/launch.h"
#include "platform/file_io.h"
#include "platform/file_kind.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

std::string no_source_context_text(const std::string& src) {
    return "NO_CONTEXT:" + src + " (no agents/" + src +
           "/live_context.md \xE2\x80\x94 nothing to fork)";
}

}  // namespace

Status<> fork_refusal(std::string_view src, std::string_view new_id) {
    const std::string source(src);
    const std::string target(new_id);
    if (auto v = validate_agent_id(src); !v) {
        return err("INVALID_SRC:" + source + " (" + v.error().display() + ")");
    }
    if (auto v = validate_agent_id(new_id); !v) {
        return err("INVALID_NEW_ID:" + target + " (" + v.error().display() + ")");
    }
    if (src == new_id) return err("INVALID_FORK:" + source + " src and new_id must differ");
    if (perch_info_exists(target)) {
        return err("COLLISION:" + target + " already has a perch (use a different new_id)");
    }
    // A new id without a perch may still own a stored context (a stopped
    // agent), in its worktree or, when that folder was deleted, on its
    // branch, which ensuring the worktree checks out again: copying over it
    // would lose that context.
    const fs::path dst_dir = agent_worktree_path(new_id);
    if (platform::exists_no_follow(dst_dir / "live_context.md") ||
        agent_branch_holds(new_id, "live_context.md")) {
        return err("COLLISION:" + target + " already has a stored context (use a different new_id)");
    }
    // A source that never stored a context is refused before anything is
    // made for either id.
    if (!agent_context_may_exist(src)) return err(no_source_context_text(source));
    return ok_status();
}

Status<> fork_files_only(std::string_view src, std::string_view new_id) {
    if (auto refused = fork_refusal(src, new_id); !refused) return refused;
    const std::string source(src);
    const std::string target(new_id);
    std::error_code ec;
    const fs::path dst_dir = agent_worktree_path(new_id);
    (void)ensure_agent_worktree(src);
    auto worktree = ensure_agent_worktree(new_id);

    const fs::path src_dir = agent_worktree_path(src);
    const fs::path src_context = src_dir / "live_context.md";
    if (!fs::exists(src_context, ec)) return err(no_source_context_text(source));
    const fs::path dst_context = dst_dir / "live_context.md";
    fs::create_directories(dst_context.parent_path(), ec);
    ec.clear();
    if (auto copied = platform::copy_file_nofollow(src_context, dst_context); !copied) {
        return err("COPY_FAILED:" + src_context.string() + " -> " + dst_context.string() + " (" +
                   copied.error().message() + ")");
    }

    bool memformat = false;
    const fs::path src_memformat = src_dir / "memformat.xml";
    if (fs::exists(src_memformat, ec)) {
        if (auto copied = platform::copy_file_nofollow(src_memformat, dst_dir / "memformat.xml");
            !copied) {
            std::fprintf(stderr, "[fork] memformat copy failed (non-fatal): %s\n",
                         copied.error().message().c_str());
        } else {
            memformat = true;
        }
    }

    const bool info_written = bump_tracked_agent_info_here(new_id, "commune");

    std::vector<std::string> files = {"live_context.md"};
    if (memformat) files.emplace_back("memformat.xml");
    if (info_written) files.emplace_back("info.json");
    const std::string subject = compose_commit_subject(
        "context-save", new_id, memformat ? "memformat" : "live_context", "fork");

    if (!worktree) worktree = ensure_agent_worktree(new_id);
    std::optional<std::string> failure;
    if (!worktree) {
        failure = worktree.error().display();
    } else if (auto c = commit_agent_payload(worktree.value(), files, subject); !c) {
        failure = c.error().display();
    }
    if (failure) {
        std::fprintf(stderr, "[fork] tracked commit failed for %s (payload still on disk): %s\n",
                     target.c_str(), failure->c_str());
    }
    return ok_status();
}

int handle_live_fork(const cli::live::Fork& args) {
    if (auto bounded = check_period("--period", args.period, 1); !bounded) {
        std::fprintf(stderr, "live fork: %s\n", bounded.error().c_str());
        return 1;
    }
    // The fork's agent could not run: nothing is copied.
    if (auto user = refuse_psyche_user("live fork"); !user) {
        std::fprintf(stderr, "%s\n", user.error().c_str());
        return 1;
    }
    // Refused before the lock, which would make the new id's perch folder
    // (the ids are valid and differ from here on).
    if (auto refused = fork_refusal(args.src, args.new_id); !refused) {
        std::fprintf(stderr, "%s\n", refused.error().c_str());
        return 1;
    }
    // The new id's launch lock, held from the checks to the start: a second
    // fork (or a launch) of that id meanwhile is refused, and this one
    // checks again, copies, commits and starts the agent whole.
    auto lock = take_launch_lock(args.new_id);
    if (!lock) {
        std::fprintf(stderr, "COLLISION:%s %s (use a different new_id)\n", args.new_id.c_str(),
                     lock.error().c_str());
        return 1;
    }
    if (auto forked = fork_files_only(args.src, args.new_id); !forked) {
        std::fprintf(stderr, "%s\n", forked.error().c_str());
        return 1;
    }
    std::printf("Forked %s into %s\n", args.src.c_str(), args.new_id.c_str());
    std::fflush(stdout);
    return run_live_launch_locked(args.new_id, args.period, agent_ids::BumpEvent::Start);
}

}  // namespace rook
