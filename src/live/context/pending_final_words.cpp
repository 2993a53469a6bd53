/*
 * Finds the final words kept in the status directory and folds those that no running wrapper holds
 * into the stored context. The file name carries the generation and pid, so
 * pending_final_words_path and the parsing in list_pending_final_words must keep the same form.
 * append_pending_final_words takes the sorted list, skips held files and leaves the locking,
 * appending and deleting to fold_into_payload.
 */
#include "live/context/pending_final_words.h"

#include <algorithm>
#include <system_error>

#include "common/base/text.h"
#include "common/home/paths.h"
#include "common/process/process.h"
#include "common/records/id_validate.h"
#include "common/tracked/seed.h"
#include "live/context/pending.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInfix = ".final-words-";
constexpr std::string_view kSuffix = ".md";

// The generation and pid of a kept file's name "<gen>-<pid>", after the
// Self's prefix; nothing for any other name.
bool parse_gen_pid(std::string_view rest, PendingFinalWords& kept) {
    // The first dash separates the two numbers: "3-412" gives generation 3 and pid 412.
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return false;
    const auto gen = text::parse_count(rest.substr(0, dash));
    const auto pid = text::parse_count(rest.substr(dash + 1));
    // Both bounds are checked before the casts, which would otherwise turn 4294967296 into 0.
    if (!gen || !pid || *gen > 0xFFFFFFFFull || *pid > 0xFFFFFFFFull) return false;
    kept.gen = static_cast<std::uint32_t>(*gen);
    kept.wrapper_pid = static_cast<std::uint32_t>(*pid);
    return true;
}

}  // namespace

fs::path pending_final_words_path(std::string_view self_id, std::uint32_t gen,
                               std::uint32_t wrapper_pid) {
    return join_component(status_dir(), std::string(self_id) + std::string(kInfix) +
                                            std::to_string(gen) + "-" +
                                            std::to_string(wrapper_pid) + std::string(kSuffix));
}

std::vector<PendingFinalWords> list_pending_final_words(std::string_view self_id) {
    std::vector<PendingFinalWords> found;
    if (!validate_agent_id(self_id)) return found;
    // Ids hold no '.', so no other Self's files share this prefix.
    const std::string prefix = std::string(self_id) + std::string(kInfix);
    std::vector<std::pair<fs::file_time_type, PendingFinalWords>> dated;
    std::error_code ec;
    // The error code ends the loop, so a directory that cannot be opened gives an empty list.
    for (fs::directory_iterator it(status_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) continue;
        PendingFinalWords kept;
        kept.path = it->path();
        // For the Self "ab", the name "ab.final-words-3-412.md" has 23 characters; less 15 for the
        // prefix and 3 for the suffix, the 5 of "3-412" remain. The prefix ends in a dash and so
        // cannot overlap the suffix, which keeps the subtraction from wrapping.
        const std::string_view rest = std::string_view(name).substr(
            prefix.size(), name.size() - prefix.size() - kSuffix.size());
        if (!parse_gen_pid(rest, kept)) continue;
        std::error_code tec;
        const auto time = fs::last_write_time(kept.path, tec);
        // A file whose time cannot be read is still listed, ahead of the dated ones.
        dated.emplace_back(tec ? fs::file_time_type::min() : time, std::move(kept));
    }
    std::sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) {
        // Equal times fall back to comparing paths as text, where generation 10 comes before
        // generation 9.
        return a.first != b.first ? a.first < b.first : a.second.path < b.second.path;
    });
    for (auto& [time, kept] : dated) found.push_back(std::move(kept));
    return found;
}

bool pending_final_words_held(std::string_view self_id, const PendingFinalWords& kept) {
    return kept.wrapper_pid != 0 && is_psyche_wrapper_of(kept.wrapper_pid, self_id);
}

bool append_pending_final_words(std::string& out, std::string_view self_id) {
    bool appended = false;
    bool ensured = false;
    for (const PendingFinalWords& kept : list_pending_final_words(self_id)) {
        if (pending_final_words_held(self_id, kept)) continue;
        // The worktree is made ready once, at the first file that is not held; when there is none,
        // nothing is created.
        if (!ensured) (void)ensure_agent_worktree(self_id);
        ensured = true;
        if (fold_into_payload(out, kept.path, kFinalWordsKind, self_id)) appended = true;
    }
    return appended;
}

}  // namespace rook
