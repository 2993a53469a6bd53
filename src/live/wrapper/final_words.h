#pragma once
// The words the Psyche's final session is given, and what is kept of them
// until that session has stored them. Besides the init_signoff envelope,
// the final session takes the commune and echo-commune briefs that reached
// the Psyche's spool while no inner poll was reading it (during a run, or
// the orphan rule's own last echo commune): they were meant for this
// generation. Their readable words are written to the home tree's status
// directory before the session starts (pending_final_words.h) and deleted once it
// exited 0, so that neither a failed session nor a killed wrapper loses
// them: the next psyche-download folds them into the stored context. A
// failed session is also recorded for the next `live start` or `live
// revive` to report.

#include <cstdint>
#include <functional>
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
// read, which is logged through `log` with the spool's error.
FinalWords waiting_final_words(std::string_view psyche_id,
                               const std::function<void(const std::string&)>& log);

// Marks the rows the final words came from delivered.
void mark_final_words_taken(std::string_view psyche_id, const FinalWords& words);

// The readable text of a final session's parts: the FINAL COMMUNE of each
// init_signoff envelope and the text of each commune, echo-commune or other
// message, each under a heading. Empty when there is nothing but a bare
// signoff.
std::string readable_final_words(const std::vector<std::string>& parts);

// The final session with the parts, one per line, as its message, and the
// messages still in line after them (head_of_line.h), which a REPLY of the
// session may answer. Before it starts, the parts' readable words are kept
// and `words_kept` is called; once it exited 0 the kept words are deleted,
// else the failure is logged and recorded. Gives the exit code.
int run_final_session(WrapperState& state, const std::vector<std::string>& parts,
                      const std::function<void()>& words_kept = {});

// The words of init_signoff envelopes that no final session will take (a
// signoff a killed wrapper left before its final session, or one found
// stale in the spool, which never ends a new wrapper): kept like a final
// session's, for the next psyche-download, under a heading that says `why`.
// Nothing when they hold no words.
void keep_untaken_final_words(const WrapperState& state, const std::vector<std::string>& parts,
                              std::string_view why);

}  // namespace rook::wrapper
