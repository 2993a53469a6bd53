#include "maintenance/stop_notice.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/base/json_text.h"
#include "cli/handlers.h"
#include "common/base/warn.h"
#include "common/home/paths.h"
#include "hooks/hook_input.h"
#include "maintenance/primer.h"
#include "maintenance/version_changelog.h"
#include "platform/file_text.h"

namespace rook {

namespace {

std::string answer_line(const std::string& block) {
    nlohmann::ordered_json answer;
    answer["decision"] = "block";
    answer["reason"] = block;
    return answer.dump() + "\n";
}

// The text of $CLAUDE_PLUGIN_ROOT/CHANGELOG.md; nothing when the variable is
// unset or empty or the file cannot be read as UTF-8.
std::optional<std::string> read_plugin_changelog() {
    const char* root = std::getenv("CLAUDE_PLUGIN_ROOT");
    if (root == nullptr || *root == '\0') return std::nullopt;
    return read_utf8_file(std::filesystem::path(root) / "CHANGELOG.md");
}

std::optional<std::string> date_of(const std::vector<ChangelogEntry>& entries,
                                   const VersionTriple& version) {
    for (const auto& e : entries) {
        if (e.version == version) return e.date;
    }
    return std::nullopt;
}

std::string changelog_block(const std::string& old_text, const VersionTriple& old_version,
                            const std::string& new_text, const VersionTriple& new_version) {
    const auto changelog = read_plugin_changelog();
    std::vector<ChangelogEntry> entries;
    if (changelog) entries = parse_changelog(*changelog);
    const std::uint64_t steps =
        std::max<std::uint64_t>(1, sections_between(entries, old_version, new_version).size());
    return build_block_reason(old_text, new_text, date_of(entries, old_version),
                              date_of(entries, new_version), steps, changelog.has_value());
}

bool stop_hook_active(std::string_view input, bool& readable) {
    const auto value = parse_json_text(input);
    readable = !value.is_discarded() && value.is_object();
    if (!readable) return false;
    const auto it = value.find("stop_hook_active");
    return it != value.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::optional<std::string> stop_hook_answer(std::string_view stop_input) {
    bool readable = false;
    if (stop_hook_active(stop_input, readable) || !readable) return std::nullopt;

    const std::string running = current_version();
    const auto running_triple = parse_semver_tuple(running);
    if (!running_triple) return std::nullopt;  // nothing to compare against
    // A home tree that cannot be made does not stop this hook, as it stops
    // the others: the Stop hook only ever adds a notice, and without its
    // record there is none to give. It says why, and the hook ends with 0.
    if (auto home = find_tyx_home(); !home) {
        warn(home.error());
        return std::nullopt;
    }

    const auto recorded = read_sentinel();
    const auto recorded_triple =
        recorded ? parse_semver_tuple(*recorded) : std::optional<VersionTriple>();
    if (!recorded_triple) {
        // A damaged file is kept, never written over.
        std::string aside;
        const bool writable = set_unusable_sentinel_aside(aside);
        if (!aside.empty()) warn(aside);
        if (!writable || !write_sentinel(running)) return std::nullopt;
        return answer_line(build_primer_body());
    }
    if (*recorded_triple >= *running_triple) return std::nullopt;
    if (!write_sentinel(running)) return std::nullopt;
    return answer_line(changelog_block(*recorded, *recorded_triple, running, *running_triple));
}

int handle_hook_stop(const cli::HookStop&) {
    // A host that stops reading must not kill us mid-write.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string input = read_hook_stdin();
    // The program's own headless runs and a user's `claude -p` runs never see
    // a notice: both rely on asking the user, which only an attended session
    // can. The notice stays due for the user's next interactive session.
    if (in_headless_agent_run() || !in_attended_session()) return 0;
    if (auto answer = stop_hook_answer(input)) {
        std::fwrite(answer->data(), 1, answer->size(), stdout);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace rook
