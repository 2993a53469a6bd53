/*
 * Runs one echo commune from start to end: it takes an excerpt of the Self's recent session, has a
 * one-off assistant run write briefs of it, and delivers those to the Psyche and, when asked, to
 * the Self. Control runs straight down handle_echo_commune; the functions before it build the
 * command, the prompt and the envelopes and read the answer. The time taken before the excerpt
 * becomes the next cursor only after a delivery, so a failed run does not move it.
 */
#include "live/wrapper/echo_commune.h"

#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/base/json_text.h"
#include "cli/handlers.h"
#include "common/base/escape.h"
#include "common/home/agent_ids.h"
#include "common/home/atomic_write.h"
#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/records/id_validate.h"
#include "common/records/markers.h"
#include "common/records/time.h"
#include "common/records/types.h"
#include "hooks/hook_input.h"
#include "live/wrapper/drops.h"
#include "live/wrapper/log.h"
#include "live/wrapper/run_limits.h"
#include "platform/file_lock.h"
#include "common/base/text.h"
#include "platform/process_group.h"
#include "messaging/send.h"

namespace rook::wrapper {

namespace fs = std::filesystem;

namespace {

// The handler runs detached with its standard streams on the null device:
// once the Self id is known its diagnostics also go to the wrapper log.
std::filesystem::path g_wrapper_log;

// Standard error always gets the line. The log file gets it only once g_wrapper_log is set, so the
// refusals of bad ids, which come earlier, go to standard error alone.
void diag(const std::string& line) {
    std::fprintf(stderr, "[echo-commune] %s\n", line.c_str());
    if (!g_wrapper_log.empty()) {
        wrapper_log_line(g_wrapper_log,
                         "[echo-commune pid=" + std::to_string(::getpid()) + "] " + line);
    }
}

class SendDeliverer final : public CommuneDeliverer {
  public:
    // Sent without a sender argument; the envelope's own from attribute still names one.
    void deliver_to_psyche(std::string_view target, std::string_view body) override {
        deliver_body_anonymous(target, body);
    }
    void deliver_to_self(std::string_view target, std::string_view sender,
                         std::string_view body) override {
        deliver_body(target, sender, body);
    }
};

struct RunOutput {
    int exit_code = -1;
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Starts the command, feeds the prompt while both outputs are drained (a
// run that answers before it has read everything cannot stall), and waits
// for it up to the assistant run's time limit.
std::optional<RunOutput> run_echo_command(const EchoCommand& command, const std::string& prompt,
                                          std::string& why) {
    platform::GroupSpawnSpec spec;
    spec.program = command.program;
    spec.args = command.args;
    spec.unset_env = command.unset_env;
    spec.set_env = command.set_env;
    spec.cwd = command.cwd.string();
    bound_assistant_run(spec);
    auto ran = platform::run_in_own_group(std::move(spec), prompt);
    if (!ran) {
        why = ran.error().message();
        return std::nullopt;
    }
    RunOutput out;
    // The exit code counts only when the process was waited for; otherwise -1 is given, which
    // briefs_from_run treats as a failed run.
    out.exit_code = ran.value().waited ? ran.value().exit_code : -1;
    out.timed_out = ran.value().timed_out;
    out.out = std::move(ran.value().out);
    out.err = std::move(ran.value().err);
    return out;
}

}  // namespace

EchoCommand build_echo_command(const fs::path& psyche_dir, std::string_view psyche_dir_text,
                               std::string_view transcript_dir_text) {
    EchoCommand c;
    c.program = "claude";
    c.cwd = psyche_dir;
    c.unset_env = {"ROOK_SESSION_ID"};
    c.set_env = {{std::string(ECHO_COMMUNE_ENV), "1"}, {std::string(PSYCHE_RUN_ENV), "1"}};
    // The prompt is not among the arguments, since run_echo_command feeds it to the process
    // separately. JSON output matters because briefs_from_run looks for the is_error flag in it.
    // The allowed tools name reading, searching and three git commands, and the added directories
    // are the two places the run may need to read.
    c.args = {"-p",
              "--model",
              "haiku",
              "--effort",
              "low",
              "--output-format",
              "json",
              "--no-session-persistence",
              "--disable-slash-commands",
              "--allowed-tools",
              "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)",
              "--add-dir",
              std::string(psyche_dir_text),
              "--add-dir",
              std::string(transcript_dir_text)};
    return c;
}

std::string compose_echo_commune(std::string_view from, std::string_view timestamp,
                                 const Stamp& stamp, std::string_view note, std::string_view body) {
    // Each value is escaped for its place, so a brief that holds markup cannot close the event
    // early. The stamp's attributes come right after a closing quote with no space added, so
    // event_attrs must bring its own leading space.
    return "<EVENT type=\"echo_commune\" from=\"" + event_attr_escape(from) + "\" timestamp=\"" +
           event_attr_escape(timestamp) + "\"" + stamp.event_attrs() + " note=\"" +
           event_attr_escape(note) + "\">" + event_body_escape(body) + "</EVENT>";
}

// Counts briefs, not sends: two non-empty briefs with forward_to_self make four deliveries and
// give 2. Both receivers get the same envelope, whose from is derived from self_id, while
// psyche_id only says where to send. An exception from the deliverer is not caught here and leaves
// the remaining briefs unsent.
std::size_t dispatch_commune_markers(std::string_view self_id, std::string_view psyche_id,
                                     const std::vector<std::string>& contents,
                                     std::string_view timestamp, const Stamp& stamp,
                                     bool forward_to_self, CommuneDeliverer& deliverer) {
    const std::string from = psyche_id_for(self_id);
    std::size_t delivered = 0;
    for (const auto& content : contents) {
        if (content.empty()) continue;
        const std::string envelope =
            compose_echo_commune(from, timestamp, stamp, kEchoCommuneNote, content);
        deliverer.deliver_to_psyche(psyche_id, envelope);
        if (forward_to_self) deliverer.deliver_to_self(self_id, from, envelope);
        ++delivered;
    }
    return delivered;
}

// The wording is tied to the reading code: the markers asked for here must be the ones
// briefs_from_run picks out, and they must stand in the last message because only the result text
// is searched. Change both sides together.
std::string echo_prompt(std::string_view self_id, const ExcerptOutcome& excerpt) {
    std::string p = "You write an echo commune: a brief of what the agent \"" +
                    std::string(self_id) +
                    "\" has done since its last commune, for its background partner (its "
                    "Psyche), who did not see that work.\n\n";
    if (excerpt.source == ExcerptSource::Ok) {
        p += "Read the excerpt file " + excerpt.excerpt.string() +
             ": JSON Lines, one conversation turn of the agent's session per line, oldest "
             "first.";
        if (excerpt.stats.lines == 0)
            p += " It is empty: nothing new was said since the last commune.";
        p += "\n";
    } else {
        p += "There is no excerpt this time (" + std::string(excerpt_tag(excerpt.source)) +
             "). The agent's transcripts are in " + excerpt.transcript_dir.string() +
             "; read them only if you can tell which part is recent.\n";
    }
    p += "\nWrite each brief between the markers [[COMMUNE]] and [[/COMMUNE]]: what was done, "
         "decided and left open, with file names and commits where they matter; a few short "
         "paragraphs at most. Several unrelated threads may get one brief each. Put the "
         "briefs in your final message, after any tool use: only your last message is read. "
         "When there is nothing worth telling, answer without markers.\n";
    return p;
}

// An empty list stands for a failed run as well as for an answer without markers, so the caller
// sends nothing in either case.
std::vector<std::string> briefs_from_run(int exit_code, std::string_view stdout_text) {
    // A failed model request prints its error as the answer and exits 1;
    // with JSON output it is flagged "is_error" even on exit 0.
    if (exit_code != 0) return {};
    // Output that is not a JSON object does not end the reading here: only a true is_error does,
    // and anything else is handed on to extract_result_text as it came.
    const nlohmann::json doc = parse_json_text(stdout_text);
    if (!doc.is_discarded() && doc.is_object()) {
        if (auto e = doc.find("is_error"); e != doc.end() && e->is_boolean() && e->get<bool>()) {
            return {};
        }
    }
    std::vector<std::string> briefs;
    for (auto& marker : parse_markers(extract_result_text(stdout_text))) {
        if (marker.type == kCommuneMarker) briefs.push_back(std::move(marker.content));
    }
    return briefs;
}

}  // namespace rook::wrapper

namespace rook {

// Gives 1 only when an id is refused. A request dropped because of the lock, a failed run and an
// answer without briefs all give 0; the diagnostics tell them apart.
int handle_echo_commune(const cli::EchoCommune& args) {
    using namespace wrapper;
    // The session id becomes a file name and the ids perch paths: all three
    // are checked before anything is read or started.
    if (!is_uuid_shape(args.session_uuid)) {
        diag("refusing session id '" + args.session_uuid + "': not a host session id");
        return 1;
    }
    for (const std::string* id : {&args.self_id, &args.psyche_id}) {
        if (auto valid = validate_agent_id(*id); !valid) {
            diag(valid.error().display());
            return 1;
        }
    }

    // Set only after self_id has passed validation, because the log's path is found from it.
    g_wrapper_log = psyche_wrapper_log_file(args.self_id);

    // One echo commune per Self at a time: a request while one runs is
    // dropped (the running one covers the same transcript).
    auto lock = platform::FileLock::open(perch_dir(args.self_id) / ".echo-commune.lock");
    // The lock belongs to this local and so lasts until the function returns, covering the run and
    // the delivery. Failing to open it does not stop the commune; failing to take it does.
    if (!lock) {
        diag("cannot open the echo-commune lock in the Self's perch; running unguarded");
    } else if (!lock.value().try_lock()) {
        diag(std::string("an echo commune for ") + args.self_id +
             " is already running; this request (" + (args.force ? "forced" : "cadence") +
             ") is dropped");
        return 0;
    }

    // Read before the excerpt is made, since it is later written as the cursor. If this is 1000
    // and the run ends at 1090, the cursor becomes 1000, so turns spoken during the run are left
    // for the next commune rather than skipped.
    const std::int64_t now = unix_now();
    const fs::path project = self_project_dir(args.self_id);
    const ExcerptOutcome excerpt = run_excerpt_step(args.session_uuid, args.self_id, project, now);
    diag("excerpt " + std::string(excerpt_tag(excerpt.source)) +
         (excerpt.source == ExcerptSource::Ok
              ? " lines=" + std::to_string(excerpt.stats.lines) +
                    " bytes=" + std::to_string(excerpt.stats.bytes) +
                    " skipped=" + std::to_string(excerpt.stats.skipped)
          : excerpt.error.empty() ? std::string()
                                  : ": " + excerpt.error));

    const fs::path root = tracked_root();
    const EchoCommand command =
        build_echo_command(root, root.string(), excerpt.transcript_dir.string());
    std::string why;
    const auto run = run_echo_command(command, echo_prompt(args.self_id, excerpt), why);
    // The excerpt is needed only while the run reads it, so it goes whether the run succeeded or
    // not; a failed removal is ignored.
    if (!excerpt.excerpt.empty()) {
        std::error_code ec;
        fs::remove(excerpt.excerpt, ec);
    }
    std::vector<std::string> briefs;
    // Without a run the list of briefs stays empty, so nothing is delivered below and the cursor
    // does not move.
    if (!run) {
        diag("could not start " + command.program + ": " + why);
    } else {
        briefs = briefs_from_run(run->exit_code, run->out);
        diag("run exit=" + std::to_string(run->exit_code) + " stdout_bytes=" +
             std::to_string(run->out.size()) + " stderr_bytes=" + std::to_string(run->err.size()) +
             " briefs=" + std::to_string(briefs.size()) +
             (run->timed_out ? " (ended at its time limit)" : ""));
        if (run->exit_code != 0) {
            // A failed run's reason: the host's error text, or its stderr.
            const std::string said = extract_result_text(run->out);
            if (!text::trim(said).empty()) log_block(g_wrapper_log, "[echo-commune] failed run said:", said);
        }
        if (!text::trim(run->err).empty()) log_block(g_wrapper_log, "[echo-commune] run stderr:", run->err);
    }

    const Stamp here = stamp();
    SendDeliverer deliverer;
    const std::size_t delivered =
        dispatch_commune_markers(args.self_id, args.psyche_id, briefs, now_local_rfc3339(), here,
                                 args.forward_to_self, deliverer);
    if (delivered > 0) {
        // The cursor moves only past work that reached the Psyche.
        if (excerpt.source == ExcerptSource::Ok) write_last_commune_epoch(args.self_id, now);
        agent_ids::bump(project / agent_ids::kAgentIdsFile, args.self_id,
                        agent_ids::BumpEvent::EchoCommune);
    }
    diag("delivered " + std::to_string(delivered) + " brief(s) to " + args.psyche_id +
         (args.forward_to_self && delivered > 0 ? " and " + args.self_id : std::string()));
    return 0;
}

}  // namespace rook
