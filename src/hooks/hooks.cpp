#include "hooks/hooks.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "cli/handlers.h"
#include "common/transport/hook_output.h"
#include "common/home/paths.h"
#include "common/records/id_validate.h"
#include "common/transport/perch_lookup.h"
#include "common/transport/spool.h"
#include "hooks/hook_input.h"
#include "hooks/shown_cut.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

// A handover retried with a smaller batch converges quickly (the batch only
// shrinks); this bounds it whatever other drainers do meanwhile.
constexpr int kMaxHandoverRounds = 16;

bool write_stdout(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) return false;
    return std::fflush(stdout) == 0;
}

void touch_file(const fs::path& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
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

// Reads the hook's input only as far as its top-level "session_id": a
// PreToolUse input carries the whole tool input (a file being written, for
// one), and the host puts the session id first.
class SessionIdReader : public nlohmann::json::json_sax_t {
  public:
    std::optional<std::string> found;

    bool key(string_t& k) override {
        at_session_key_ = depth_ == 1 && k == "session_id";
        return true;
    }
    bool string(string_t& v) override {
        if (!at_value()) return true;
        found = v;
        return false;  // nothing more is needed
    }
    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool start_object(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        // A top-level array is no hook input.
        return depth_ == 0 ? false : open();
    }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    bool at_value() {
        const bool here = at_session_key_;
        at_session_key_ = false;
        return here;
    }
    // A session id of another type ends the search: the input has none.
    bool scalar() { return !at_value(); }
    bool open() {
        if (at_value()) return false;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    int depth_ = 0;
    bool at_session_key_ = false;
};

// Hands one claimed batch of waiting rows to the block. A batch that does
// not fit whole is given back, and the caller claims it again with the
// smaller limit; only a batch shown whole is marked delivered. A first row
// too long to show whole is shown cut once and listed in the perch's
// shown-cut file, so later runs pass over it and `poll` hands it over.
struct BlockHandover {
    const BlockSink& show;
    std::string_view perch_id;
    fs::path perch_dir;
    // More rows than can fit whole are never needed: one more than that
    // shows that some must stay.
    std::size_t limit = MAX_WHOLE_MESSAGES + 1;
    bool truncated = false;  // an earlier batch held more than fits
    bool retry = false;      // claim again with `limit`
    bool shown = false;
    bool shown_cut = false;    // the first row was shown cut (and listed)
    bool rows_behind = false;  // rows stay waiting behind it

    bool operator()(const std::vector<SpoolRow>& rows) {
        auto block = compose_pending_block(to_messages(rows), perch_id);
        if (block.delivered == rows.size()) {
            shown = show(block.text);
            return shown;
        }
        if (block.delivered == 0) {
            // Not even the first message fits: show its start once and keep
            // it waiting for `poll`, which prints it whole.
            shown = show(block.text);
            if (shown) {
                add_shown_cut(perch_dir, rows.front().id);
                shown_cut = true;
            }
            // With a full batch, more rows may wait beyond it.
            rows_behind = rows.size() > 1 || rows.size() == limit;
            return false;
        }
        limit = block.delivered;
        truncated = true;
        retry = true;
        return false;
    }
};

}  // namespace

std::string hook_answer_json(std::string_view event_name, std::string_view context) {
    nlohmann::ordered_json answer;
    answer["hookSpecificOutput"]["hookEventName"] = std::string(event_name);
    answer["hookSpecificOutput"]["additionalContext"] = std::string(context);
    return answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::string> hook_input_session_id(std::string_view input) {
    SessionIdReader reader;
    nlohmann::json::sax_parse(input, &reader);
    if (!reader.found || !is_usable_session_id(*reader.found)) return std::nullopt;
    return reader.found;
}

bool hand_over_pending_block(std::string_view perch_id, const BlockSink& show) {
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

    BlockHandover handover{show, perch_id, dir};
    // Rows shown cut before are left to `poll`.
    RowPicks picks;
    picks.skip = read_shown_cut(dir);
    bool rows_left = false;  // something still waits after this run
    for (int round = 0; round < kMaxHandoverRounds; ++round) {
        handover.retry = false;
        handover.shown_cut = false;
        handover.rows_behind = false;
        // A hook never waits on a listener that is printing: it skips the
        // perch and leaves the flag set for the next hook.
        auto handed = handover_rows(perch_id, rookery, DrainScope::All, handover.limit,
                                    std::ref(handover), LockWait::Skip, picks);
        if (handover.retry) continue;
        // An error here is a veto (rows kept), a busy drain lock or a
        // database failure; either way rows may still wait. A row just shown
        // cut does not count: the flag would only bring every later run back
        // to it.
        if (!handed) rows_left = !handover.shown_cut || handover.rows_behind;
        break;
    }
    if (rows_left || handover.truncated) touch_file(flag);
    return handover.shown;
}

int run_message_hook(std::string_view event_name) {
    // A host that stops reading must not kill us mid-write; the write fails
    // instead and the messages stay waiting.
    std::signal(SIGPIPE, SIG_IGN);
    const auto input = read_hook_stdin();
    // A sub-agent's hooks carry the parent session's id: what they show
    // reaches only the sub-agent. The messages stay waiting, untouched, for
    // the main conversation's next hook.
    if (hook_input_from_subagent(input)) return 0;
    auto session_id = hook_input_session_id(input);
    if (!session_id) {
        if (const char* env = std::getenv("ROOK_SESSION_ID"); env != nullptr && *env != '\0') {
            session_id = env;
        }
    }
    const auto perch = find_own_perch(session_id);
    if (!perch) return 0;
    hand_over_pending_block(*perch, [&](const std::string& block) {
        return write_stdout(hook_answer_json(event_name, block) + "\n");
    });
    return 0;
}

int handle_hook_check(const cli::HookCheck&) {
    return run_message_hook(PRE_TOOL_USE_EVENT);
}

int handle_hook_prompt(const cli::HookPrompt&) {
    return run_message_hook(USER_PROMPT_SUBMIT_EVENT);
}

}  // namespace rook
