#pragma once
// Drop files: a Self leaves `<self>-commune.md` or `<self>-signoff.md` in its
// project's `.claude` directory, its listener announces the file to the
// Psyche as a file_drop event, and the wrapper gives the file's text to the
// Psyche's session (a resumed run when a commune's turn in the line of
// messages comes, head_of_line.h; the final session for a signoff).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rook::wrapper {

enum class FileDropOutcome {
    Miss,       // not a usable file_drop event: an ordinary message
    Continue,   // handled (or nothing usable): next iteration
    BreakLoop,  // a signoff was handled: the loop ends
};

// What the file_drop arm needs of the wrapper.
class FileDropDispatcher {
  public:
    virtual ~FileDropDispatcher() = default;
    virtual FileDropOutcome dispatch_drop(const std::string& kind, const std::string& path) = 0;
    virtual void log_line(const std::string& msg) = 0;
};

// The unescaped value of `key="…"` in `header` (exact letter case, first
// occurrence); nothing when missing, unterminated or empty.
std::optional<std::string> extract_attr_value(std::string_view header, std::string_view key);

// (kind, path) of the first file_drop event in `msg`: kind "commune" or
// "signoff", path ending in "-<kind>.md" and holding "/.claude/".
std::optional<std::pair<std::string, std::string>> parse_file_drop_event(std::string_view msg);

FileDropOutcome handle_file_drop_arm(FileDropDispatcher& dispatcher, std::string_view msg);

// What consuming a drop file needs: the Self, its project's directory, the
// log, and the two runs, each giving the assistant's exit code (-1 when it
// could not be run). The final run calls `words_kept` once the signoff's
// words are kept where the next generation gets them should the run fail
// (final_words.h); the drop file has then done its part.
struct DropConsumer {
    std::string self_id;
    // The Self's project directory (its perch's cwd, else the working
    // directory); only files directly in its `.claude` are taken.
    std::filesystem::path project_dir;
    std::function<void(const std::string&)> log;
    std::function<int(const std::string& envelope)> commune_run;
    std::function<int(const std::string& envelope, const std::function<void()>& words_kept)>
        final_run;
    // When this generation of the Psyche started (UNIX seconds; 0 when not
    // known). A signoff drop written before it was left by an earlier
    // generation: it is folded into the stored context and never ends this
    // generation.
    std::int64_t generation_started = 0;
};

// How often one commune event reads its file again when the Self rewrote
// it while the Psyche was reading it.
inline constexpr int kMaxDropRounds = 3;

// Reads the drop file, runs the assistant with its envelope and, when the
// run exited 0, deletes the file unless it was rewritten meanwhile: a newer
// commune is run again (at most kMaxDropRounds runs in all), a newer
// signoff stays for the next generation's context. A signoff drop goes as
// soon as its words are kept for the final run, whatever that run's
// outcome; when they could not be kept it is deleted only after a run that
// exited 0. A path outside the Self's `.claude`, with "."
// or ".." parts, named other than `<self>-<kind>.md`, a symbolic link or not
// a regular file is refused and left untouched. Continue for a commune,
// BreakLoop for a signoff that was run.
FileDropOutcome process_file_drop(const DropConsumer& consumer, const std::string& kind,
                                  const std::string& path);

// At a wrapper's start: a commune drop still lying in the Self's `.claude`
// (its run was cut short when an earlier wrapper was killed, or it was
// given up; the Self's listener announces a path only once) is announced
// again, as the listener announces it, unless an undelivered event in the
// Psyche's spool, or the line of messages kept (`in_line`), already names
// it. Gives the number announced.
int announce_left_commune_drops(std::string_view self_id, const std::filesystem::path& project_dir,
                                const std::function<void(const std::string&)>& log,
                                const std::vector<std::string>& in_line = {});

}  // namespace rook::wrapper
