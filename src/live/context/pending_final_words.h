#pragma once
// Final words pending for the next generation. Before the Psyche's final
// session starts, its wrapper writes the words it gives that session (the
// signoff's final commune and the communes and echo-commune briefs that
// waited with it) to `<self>.final-words-<gen>-<pid>.md` in the home tree's
// status directory (the generation and the wrapper's pid), and deletes the
// file once the session has stored them (it exited 0). A file left there
// (the session failed, or its wrapper was killed) is folded into the
// agent's stored context by the next psyche-download, from whatever
// directory it runs, as a "Pending Final Words" section. It is no drop
// file: no listener announces it and no wrapper takes it for a signoff.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace rook {

// The kind of fold (in its failure line) and the title of its section.
inline constexpr std::string_view kFinalWordsKind = "final words";
inline constexpr std::string_view kFinalWordsTitle = "Pending Final Words";

struct PendingFinalWords {
    std::filesystem::path path;
    std::uint32_t gen = 0;
    std::uint32_t wrapper_pid = 0;  // the wrapper whose final session they wait for
};

// <home>/status/<self id>.final-words-<gen>-<pid>.md
std::filesystem::path pending_final_words_path(std::string_view self_id, std::uint32_t gen,
                                            std::uint32_t wrapper_pid);

// The kept files of `self_id`, oldest first (modification time, then name).
// Nothing for an id that fails validate_agent_id.
std::vector<PendingFinalWords> list_pending_final_words(std::string_view self_id);

// Whether the wrapper that kept them still runs: its final session may
// still store them, so they are not folded in yet.
bool pending_final_words_held(std::string_view self_id, const PendingFinalWords& kept);

// Folds every kept file of `self_id` that no running wrapper holds into the
// agent's live_context.md (the same lock, limits and failure line as a drop
// file) and appends its section to `out`. True when any was appended.
bool append_pending_final_words(std::string& out, std::string_view self_id);

}  // namespace rook
