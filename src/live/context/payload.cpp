#include "live/context/payload.h"

#include <filesystem>
#include <system_error>

#include "common/records/id_validate.h"
#include "common/tracked/git.h"
#include "common/tracked/stamp.h"
#include "common/base/text.h"
#include "live/context/agent_files.h"
#include "live/context/front_matter.h"
#include "live/context/pending_final_words.h"
#include "live/context/pending.h"
#include "live/context/suppress.h"

namespace rook {

namespace fs = std::filesystem;

const std::string_view kDriftDirective =
    "<!-- ATTENTION SELF: this project has advanced since your last commune/signoff.\n"
    "Compare <psyche-stamp/> against <current/> above.\n"
    "Fire AskUserQuestion with:\n"
    "  header: \"Project drift\"\n"
    "  question: \"This project has advanced since my involvement. Should I catch up?\"\n"
    "  multiSelect: true\n"
    "  options:\n"
    "    - \"Observe new commits\"\n"
    "    - \"Skip for now\"\n"
    "    - \"Don't ask again\"\n"
    "NOTE: \"Peek at peer contexts\" option is NOT YET AVAILABLE in v1.8 Phase 23 and MUST NOT "
    "be offered.\n"
    "-->\n";

namespace {

constexpr std::string_view kPulseLogHeading = "## Pulse Log (gen";

bool metadata_exists(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::status(p, ec);
    return !ec && fs::exists(st);
}

// Drift: same project, and the machine, branch or HEAD moved; a marker for
// the pair silences it.
bool shows_drift(const Stamp& stored, const Stamp& current, std::string_view agent_id) {
    if (stored.project != current.project) return false;
    if (stored.branch == current.branch && stored.head_sha == current.head_sha &&
        stored.machine == current.machine) {
        return false;
    }
    return !is_suppressed(agent_id, current.project);
}

}  // namespace

std::optional<std::string> download_payload(std::string_view agent_id) {
    if (!validate_agent_id(agent_id)) return std::nullopt;
    const fs::path ctx = context_file_path(agent_id);
    const fs::path memformat = memformat_file_path(agent_id);
    std::string payload;
    bool found = false;

    if (metadata_exists(memformat)) {
        if (auto text = read_stored_text(memformat)) {
            payload += "<memformat>\n";
            payload += *text;
            payload += "</memformat>\n\n";
            found = true;
        }
    }

    // Read once: the stamp and the body come from the same text, in which a
    // byte that is not UTF-8 reads as U+FFFD.
    std::optional<std::string> context;
    if (metadata_exists(ctx)) context = read_stored_text(ctx);
    std::optional<Stamp> stored;
    if (context) stored = parse_yaml_frontmatter_text(*context);
    if (stored) payload += "<psyche-stamp" + stored->event_attrs() + "/>\n";

    // Its warning (no HEAD here) is said only when a payload is printed.
    const UnsaidStamp made = stamp_unsaid();
    const Stamp& current = made.stamp;
    std::uint64_t since = 0;
    if (stored && stored->head_sha) since = commits_since_cwd(*stored->head_sha).value_or(0);
    const std::uint64_t unpulled = commits_unpulled_cwd().value_or(0);
    payload += "<current" + current.event_attrs() + " commits_since=\"" + std::to_string(since) +
               "\" commits_unpulled=\"" + std::to_string(unpulled) + "\"/>\n";

    if (stored && shows_drift(*stored, current, agent_id)) payload += kDriftDirective;

    if (context) {
        payload += strip_frontmatter(*context);
        found = true;
    }

    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    bool folded = !ec && append_pending_sections(payload, cwd, agent_id);
    // Final words no final session stored wait in the home tree, not in a
    // project: they are folded in from any directory.
    if (append_pending_final_words(payload, agent_id)) folded = true;
    if (folded) {
        found = true;
        // What was folded in is stored context: committed at once, not
        // left for the next run that changes the context.
        commit_folded_sections(agent_id);
    }

    if (!found) return std::nullopt;
    say_stamp_warning(made.warning);
    return payload;
}

std::optional<std::string> download_payload_for_injection(std::string_view agent_id) {
    auto payload = download_payload(agent_id);
    if (!payload) return std::nullopt;
    return strip_pulse_log(*payload);
}

std::string strip_pulse_log(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        if (text.substr(start).starts_with(kPulseLogHeading)) {
            std::string out(text::trim_end(text.substr(0, start)));
            out += '\n';
            return out;
        }
        const auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return std::string(text);
}

}  // namespace rook
