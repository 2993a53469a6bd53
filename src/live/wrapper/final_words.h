#pragma once
// The words the Psyche's final session is given, and what becomes of them
// when that session fails. Besides the init_signoff envelope, the final
// session takes the commune and echo-commune briefs that reached the
// Psyche's spool while no inner poll was reading it (during a run, or the
// orphan rule's own last echo commune): they were meant for this
// generation. When the final session fails, its words are appended to the
// Self's signoff drop file, which the next download of the agent's context
// folds into the stored context, and the failure is recorded for the next
// `live start` or `live revive` to report.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "live/wrapper/state.h"

namespace rook::wrapper {

struct FinalWords {
    std::vector<std::string> parts;       // envelopes, in the order they arrived
    std::vector<std::int64_t> spool_ids;  // the spool rows they came from
    bool has_signoff = false;             // an init_signoff envelope is among them

    // The final session's message: the parts, one per line.
    std::string message() const;
};

// The undelivered rows of the Psyche's spool that the final session takes:
// init_signoff, commune and echo_commune envelopes, in spool order. Other
// messages stay for the next generation. Nothing when the spool cannot be
// read.
FinalWords waiting_final_words(std::string_view psyche_id);

// Marks the rows the final words came from delivered.
void mark_final_words_taken(std::string_view psyche_id, const FinalWords& words);

// The readable text of a final session's parts: the FINAL COMMUNE of each
// init_signoff envelope and the text of each commune, echo-commune or other
// message, each under a heading. Empty when there is nothing but a bare
// signoff.
std::string readable_final_words(const std::vector<std::string>& parts);

// The final session with the parts, one per line, as its message. When it
// fails, their readable words are appended to the Self's signoff drop file
// and the failure is logged and recorded. Gives the exit code.
int run_final_session(const WrapperState& state, const std::vector<std::string>& parts);

// A failed final session: logs it and records it for the next launch;
// `kept` is where its words are (empty: there were none).
void note_failed_final_save(const WrapperState& state, int exit_code, const std::string& kept);

}  // namespace rook::wrapper
