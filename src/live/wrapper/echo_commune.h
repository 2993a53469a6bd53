#pragma once
// `_echo-commune`: a one-shot child of the psyche wrapper that has a small
// headless assistant run write briefs of the Self's recent work from an
// excerpt of its transcript, and delivers each brief as one echo_commune
// envelope to the Psyche (and, when asked, to the Self).

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/tracked/stamp.h"
#include "live/wrapper/excerpt.h"

namespace rook::wrapper {

// The note of every echo_commune envelope.
inline constexpr std::string_view kEchoCommuneNote = "Echo commune brief \u2014 auto-fired";

// The marker type whose contents are the briefs.
inline constexpr std::string_view kCommuneMarker = "COMMUNE";

// The summarising run, prepared but not started.
struct EchoCommand {
    std::string program;                                       // "claude"
    std::filesystem::path cwd;                                 // the tracked root
    std::vector<std::string> unset_env;                        // ROOK_SESSION_ID
    std::vector<std::pair<std::string, std::string>> set_env;  // ROOK_ECHO_COMMUNE=1
    std::vector<std::string> args;                             // the fifteen options
};

EchoCommand build_echo_command(const std::filesystem::path& psyche_dir,
                               std::string_view psyche_dir_text,
                               std::string_view transcript_dir_text);

// <EVENT type="echo_commune" from=".." timestamp=".."STAMP note="..">BODY</EVENT>
std::string compose_echo_commune(std::string_view from, std::string_view timestamp,
                                 const Stamp& stamp, std::string_view note, std::string_view body);

// Where the envelopes go; the handler's maps to the fire-and-forget sends.
class CommuneDeliverer {
  public:
    virtual ~CommuneDeliverer() = default;
    virtual void deliver_to_psyche(std::string_view target, std::string_view body) = 0;
    virtual void deliver_to_self(std::string_view target, std::string_view sender,
                                 std::string_view body) = 0;
};

// One envelope per non-empty content, from "<self_id>-psyche": to the
// Psyche, then (forward_to_self) to the Self with that sender, before the
// next content. Returns the number of briefs delivered.
std::size_t dispatch_commune_markers(std::string_view self_id, std::string_view psyche_id,
                                     const std::vector<std::string>& contents,
                                     std::string_view timestamp, const Stamp& stamp,
                                     bool forward_to_self, CommuneDeliverer& deliverer);

// The text the summarising run gets on standard input: it names the excerpt
// file (or says by its tag why there is none) and asks for the briefs.
std::string echo_prompt(std::string_view self_id, const ExcerptOutcome& excerpt);

// The briefs of a run's output: nothing unless it exited 0 with an answer
// that is no error, else the contents of its COMMUNE markers in order.
std::vector<std::string> briefs_from_run(int exit_code, std::string_view stdout_text);

}  // namespace rook::wrapper
