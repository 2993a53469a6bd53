#include "hooks/hooks.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "cli/handlers.h"
#include "common/base/join.h"
#include "common/base/json_text.h"
#include "common/home/paths.h"
#include "common/records/id_validate.h"
#include "common/records/strict_json.h"
#include "common/spool/spool.h"
#include "common/transport/hook_output.h"
#include "common/transport/perch_lookup.h"
#include "hooks/hook_input.h"
#include "hooks/shown_cut.h"
#include "platform/file_io.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

bool write_stdout(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) return false;
    return std::fflush(stdout) == 0;
}

// Creates the empty marker file, or empties it and moves its modification
// time; a symbolic link in its place is left alone.
void touch_file(const fs::path& path) {
    (void)platform::open_for_write_nofollow(path, platform::WriteMode::Truncate);
}

// Whether the hooks last looked into the spool after the perch's `ready`
// file was written. Any doubt (a file missing, a time unreadable) says no.
bool looked_since_ready(const fs::path& checked, const fs::path& ready) {
    std::error_code ec;
    const auto looked = fs::last_write_time(checked, ec);
    if (ec) return false;
    const auto up = fs::last_write_time(ready, ec);
    if (ec) return false;
    return looked > up;
}

std::vector<RookMessage> to_messages(const std::vector<SpoolRow>& rows) {
    std::vector<RookMessage> messages;
    messages.reserve(rows.size());
    for (const auto& row : rows) messages.push_back(RookMessage{row.from_id, row.body});
    return messages;
}

// How long a hook waits for a lock of the spool file: a hook runs before
// every tool call, so one that another process's long write holds up would
// hold up the session. What it cannot record now waits for the next hook.
constexpr std::chrono::milliseconds kHookLockWait{100};

// Chooses what one hook run shows of the waiting rows it read: the leading
// rows that fit whole into the block (they are then marked delivered before
// the block is shown). When not even the first fits, its start is shown cut
// once, listed in the perch's shown-cut file first, so later runs pass over
// it and `poll` hands it over; nothing is marked then.
struct BlockChoice {
    const BlockSink& show;
    std::string_view perch_id;
    fs::path perch_dir;
    // Listed rows found delivered: struck out of the list when it is next
    // written.
    std::vector<int64_t> listed_delivered;
    std::string text;          // the block of the rows taken
    bool shown = false;
    bool shown_cut = false;    // the first row was shown cut (and listed)
    bool rows_behind = false;  // rows were left waiting behind those taken
    bool read_any = false;     // some row was waiting

    std::size_t choose(const std::vector<SpoolRow>& rows) {
        read_any = true;
        auto block = compose_pending_block(to_messages(rows), perch_id);
        // The batch holds one row more than can fit whole, so a row left
        // out of it also shows that more may wait beyond it.
        rows_behind = rows.size() > std::max<std::size_t>(block.delivered, 1);
        if (block.delivered > 0) {
            text = std::move(block.text);
            return block.delivered;
        }
        // Listed first: a run that cannot record it shows nothing, rather
        // than the same cut start on every run.
        if (add_shown_cut(perch_dir, rows.front().id, listed_delivered)) {
            shown = show(block.text);
            shown_cut = shown;
        }
        return 0;
    }
};

}  // namespace

std::string hook_answer_json(std::string_view event_name, std::string_view context) {
    std::string text;
    text.reserve(context.size() + 80);
    strict_json::ObjectWriter answer(text);
    answer.key("hookSpecificOutput");
    strict_json::ObjectWriter output(text);
    output.string("hookEventName", event_name);
    output.string("additionalContext", context);
    output.end();
    answer.end();
    return text;
}

std::string refused_spool_line(std::string_view perch_id, std::string_view error) {
    std::string line = "[rook] The messages waiting for perch ";
    line += perch_id;
    line += " cannot be shown: ";
    line += error;
    if (!is_spool_damage(error)) {
        line += " (run `" + spool_repair() + "`)";
    }
    // Said to the session, whose shell has the program as $ROOK (the hook's
    // own environment may not say it runs for a session).
    line = replace_all(line, "(run `rook ", "(run `$ROOK ");
    // One line, whatever the error holds.
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::replace(line.begin(), line.end(), '\r', ' ');
    return line;
}

bool hand_over_pending_block(std::string_view perch_id, const BlockSink& show,
                             std::string* refused) {
    if (!check_spool_perch_id(perch_id)) return false;
    const auto rookery = rookery_dir();
    const auto dir = rookery / fs::path(std::string(perch_id));
    const auto flag = dir / ".has-messages";
    const auto checked = dir / ".hook-checked";
    std::error_code ec;
    if (!fs::exists(dir / "spool.db", ec)) return false;
    // Every insert writes the flag after its row is committed, so without the
    // flag nothing arrived since the last look. The one exception is a perch
    // taken down (which removes the flag) with rows still waiting and set up
    // again: its `ready` file is then newer than our last look.
    if (!fs::exists(flag, ec) && looked_since_ready(checked, dir / "ready")) return false;
    // Marked and cleared before reading: an insert that commits after our
    // read sets the flag again, so no waiting row is ever left unseen.
    touch_file(checked);
    fs::remove(flag, ec);

    BlockChoice choice{show, perch_id, dir, {}, {}};
    // Rows shown cut before are left to `poll`, as long as they wait.
    RowPicks picks;
    const auto listed = read_shown_cut(dir);
    auto waiting = still_waiting(perch_id, listed, rookery);
    if (!waiting && refused != nullptr && is_spool_damage(waiting.error())) {
        *refused = waiting.error();
        touch_file(flag);  // still waiting for the repair
        return false;
    }
    if (waiting) {
        picks.skip = std::move(waiting).value();
        for (int64_t id : listed) {
            if (!std::binary_search(picks.skip.begin(), picks.skip.end(), id)) {
                choice.listed_delivered.push_back(id);
            }
        }
    } else {
        picks.skip = listed;
    }
    MarkFirstHandover handover;
    handover.choose = [&](const std::vector<SpoolRow>& rows) { return choice.choose(rows); };
    handover.show = [&](const std::vector<SpoolRow>&) {
        choice.shown = show(choice.text);
        return choice.shown;
    };
    handover.lock_wait = kHookLockWait;
    // A hook never waits on a listener that is printing: it skips the perch
    // and leaves the flag set for the next hook. More rows than fit whole
    // are never needed: one more shows that some must stay.
    auto handed = handover_marked_first(perch_id, rookery, DrainScope::All,
                                        MAX_WHOLE_MESSAGES + 1, handover, LockWait::Skip, picks);
    // An error here is a busy drain lock, marks that could not be written
    // or a block that could not be shown: the rows still wait. A row just
    // shown cut does not count: the flag would only bring every later run
    // back to it.
    if (!handed && refused != nullptr && is_spool_damage(handed.error())) {
        *refused = handed.error();
    }
    bool rows_left = true;
    if (handed) {
        if (handed.value() > 0) {
            rows_left = choice.rows_behind;
        } else {
            rows_left = choice.read_any && (!choice.shown_cut || choice.rows_behind);
        }
    }
    if (rows_left) touch_file(flag);
    return choice.shown;
}

int run_message_hook(std::string_view event_name) {
    // A host that stops reading must not kill us mid-write; the write fails
    // instead and the messages stay waiting.
    std::signal(SIGPIPE, SIG_IGN);
    const auto input = read_hook_session(read_hook_stdin());
    // A sub-agent's hooks carry the parent session's id: what they show
    // reaches only the sub-agent. The messages stay waiting, untouched, for
    // the main conversation's next hook.
    if (input.from_subagent) return 0;
    auto session_id = input.session_id;
    if (!session_id) {
        if (const char* env = std::getenv("ROOK_SESSION_ID"); env != nullptr && *env != '\0') {
            session_id = env;
        }
    }
    const auto perch = find_own_perch(session_id);
    if (!perch) return 0;
    std::string refused;
    hand_over_pending_block(
        *perch,
        [&](const std::string& block) {
            return write_stdout(hook_answer_json(event_name, block) + "\n");
        },
        &refused);
    // Once per prompt, not at every tool call: the session learns why its
    // messages stopped and what repairs the spool.
    if (!refused.empty() && event_name == USER_PROMPT_SUBMIT_EVENT) {
        (void)write_stdout(hook_answer_json(event_name, refused_spool_line(*perch, refused)) +
                           "\n");
    }
    return 0;
}

int handle_hook_check(const cli::HookCheck&) {
    return run_message_hook(PRE_TOOL_USE_EVENT);
}

int handle_hook_prompt(const cli::HookPrompt&) {
    return run_message_hook(USER_PROMPT_SUBMIT_EVENT);
}

}  // namespace rook
