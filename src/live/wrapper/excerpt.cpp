/*
 * Reads a session's JSONL transcript, keeps the conversation lines stamped after a saved cursor
 * and copies the newest of them that fit a byte cap into a fresh file. run_excerpt_step drives it:
 * find_transcript picks the path, read_last_commune_epoch supplies the cursor, read_selected_lines
 * streams the file through keep_line, and write_excerpt creates the output. Reading ends before
 * writing starts, so a taken output name costs another write but no second read. Failures travel
 * as error codes until run_excerpt_step turns them into an ExcerptSource.
 */
#include "live/wrapper/excerpt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <deque>
#include <nlohmann/json.hpp>

#include "common/base/json_text.h"
#include "common/home/paths.h"
#include "common/records/time.h"
#include "platform/file_io.h"
#include "platform/file_text.h"
#include "platform/unique_fd.h"

namespace rook::wrapper {

namespace fs = std::filesystem;

namespace {

// How many taken names the excerpt step passes over before it gives up.
constexpr int kMaxNameAttempts = 1000;

// Needs an array with a text or thinking block; content given as a bare string is rejected, unlike
// a user turn's. A turn with text beside a tool call is kept whole, tool block included.
bool content_keeps_assistant(const nlohmann::json& content) {
    if (!content.is_array()) return false;
    for (const auto& block : content) {
        if (!block.is_object()) continue;
        auto type = block.find("type");
        if (type != block.end() && type->is_string() && (*type == "text" || *type == "thinking")) {
            return true;
        }
    }
    return false;
}

// Works by exclusion: one tool_result block drops the whole turn, even with text beside it, while
// an array without one is kept, an empty array included.
bool content_keeps_user(const nlohmann::json& content) {
    if (content.is_string() || content.is_object()) return true;
    if (!content.is_array()) return false;
    for (const auto& block : content) {
        if (!block.is_object()) continue;
        auto type = block.find("type");
        if (type != block.end() && type->is_string() && *type == "tool_result") return false;
    }
    return true;
}

}  // namespace

std::string_view excerpt_tag(ExcerptSource source) {
    switch (source) {
        case ExcerptSource::Ok:
            return "ok";
        case ExcerptSource::Missing:
            return "missing-transcript";
        case ExcerptSource::IoErr:
            return "transcript-io-error";
    }
    return "unknown";
}

bool keep_line(std::string_view line, std::int64_t last_epoch) {
    // A line that does not parse is dropped without being counted; `skipped` covers only the lines
    // read_selected_lines rejects as non-UTF-8.
    const nlohmann::json doc = parse_json_text(line);
    if (doc.is_discarded() || !doc.is_object()) return false;
    auto ts = doc.find("timestamp");
    if (ts == doc.end() || !ts->is_string()) return false;
    const auto instant = parse_rfc3339(ts->get_ref<const std::string&>());
    // Equality counts as already covered: with last_epoch 100, a line at 100 is dropped and one at
    // 101 is kept.
    if (!instant || *instant <= last_epoch) return false;
    auto type = doc.find("type");
    if (type == doc.end() || !type->is_string()) return false;
    const bool assistant = *type == "assistant";
    if (!assistant && *type != "user") return false;
    // Points into `doc`, so it must not outlive this call.
    const nlohmann::json* content = nullptr;
    if (auto message = doc.find("message"); message != doc.end() && message->is_object()) {
        if (auto c = message->find("content"); c != message->end()) content = &*c;
    }
    if (content == nullptr) return false;
    return assistant ? content_keeps_assistant(*content) : content_keeps_user(*content);
}

Result<SelectedLines, std::error_code> read_selected_lines(const fs::path& src_jsonl,
                                                   std::int64_t last_epoch,
                                                   std::uint64_t tail_cap) {
    platform::UniqueFd fd(::open(src_jsonl.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return err_of(platform::last_error());

    // The cap is applied as lines arrive: the newest lines that fit are the
    // same whether the oldest are dropped now or at the end.
    std::deque<std::string> kept;
    std::uint64_t total = 0;
    std::uint64_t skipped = 0;
    // Takes one line without its '\n'. The UTF-8 check comes before the cursor test, so `skipped`
    // also counts lines older than the cursor.
    auto take = [&](std::string_view raw) {
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        if (!is_valid_utf8(raw)) {
            ++skipped;
            return;
        }
        if (!keep_line(raw, last_epoch)) return;
        kept.emplace_back(raw);
        // The extra byte is the '\n' write_excerpt adds, which keeps the written file within
        // tail_cap.
        total += raw.size() + 1;
        // With a cap of 10, lines of 3, 4 and 5 bytes cost 4, 5 and 6: the third brings the total
        // to 15, dropping the first leaves 11, dropping the second leaves 6. A line that alone
        // exceeds the cap empties the queue, itself included.
        while (total > tail_cap && !kept.empty()) {
            total -= kept.front().size() + 1;
            kept.pop_front();
        }
    };

    std::string pending;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err_of(platform::last_error());
        }
        if (n == 0) break;
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        for (;;) {
            const auto nl = chunk.find('\n');
            if (nl == std::string_view::npos) {
                pending.append(chunk);
                break;
            }
            // `pending` carries the start of a line cut off by the end of a read, so take() sees
            // whole lines, and a multi-byte character split between reads is rejoined before the
            // UTF-8 check.
            pending.append(chunk.substr(0, nl));
            take(pending);
            pending.clear();
            chunk.remove_prefix(nl + 1);
        }
    }
    // The last line may lack its '\n'. If it is a JSON object only partly written so far,
    // keep_line fails to parse it and drops it.
    if (!pending.empty()) take(pending);
    return SelectedLines{std::vector<std::string>(std::make_move_iterator(kept.begin()),
                                              std::make_move_iterator(kept.end())),
                     skipped};
}

Result<ExcerptStats, std::error_code> write_excerpt(const fs::path& destination,
                                                    const SelectedLines& kept) {
    // O_EXCL makes a taken name fail here, before anything is written, which run_excerpt_step
    // answers with the next name. The removals below are reached only for a file this call
    // created.
    platform::UniqueFd fd(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return err_of(platform::last_error());
    ExcerptStats stats;
    stats.skipped = kept.skipped;
    std::string out;
    for (const auto& line : kept.lines) {
        out.append(line);
        out.push_back('\n');
    }
    if (auto ec = platform::write_all(fd.get(), out)) {
        std::error_code ignored;
        fs::remove(destination, ignored);  // ours, and of no use half written
        return err_of(ec);
    }
    // Some file systems report a failed write only at close, so the file counts as written only
    // after this succeeds. An empty selection still leaves an empty file and is a success.
    if (auto ec = fd.close()) {
        std::error_code ignored;
        fs::remove(destination, ignored);
        return err_of(ec);
    }
    stats.bytes = out.size();
    stats.lines = kept.lines.size();
    return stats;
}

Result<ExcerptStats, std::error_code> extract_excerpt(const fs::path& src_jsonl,
                                                      const fs::path& destination,
                                                      std::int64_t last_epoch,
                                                      std::uint64_t tail_cap) {
    auto kept = read_selected_lines(src_jsonl, last_epoch, tail_cap);
    if (!kept) return err_of(kept.error());
    return write_excerpt(destination, kept.value());
}

std::int64_t read_last_commune_epoch(std::string_view self_id) {
    const auto text = read_utf8_file(last_commune_epoch_path(self_id));
    if (!text) return 0;
    std::string_view t = *text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) {
        t.remove_suffix(1);
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // The whole text must be one number: "1700\n" gives 1700 after the trim, while "12x", " 12",
    // an empty file and a value too large for 64 bits give 0.
    if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return 0;
    return value;
}

fs::path transcript_path(std::string_view session_uuid, const fs::path& project_dir) {
    return claude_projects_root() / encode_project_path(project_dir) /
           (std::string(session_uuid) + ".jsonl");
}

fs::path find_transcript(std::string_view session_uuid, const fs::path& project_dir) {
    const fs::path expected = transcript_path(session_uuid, project_dir);
    std::error_code ec;
    if (fs::exists(expected, ec)) return expected;
    // The host keeps a session's file in the folder of the directory where the
    // session started: a Self started in a subdirectory, or resumed from
    // another directory, has it in a folder of its own.
    const std::string name = std::string(session_uuid) + ".jsonl";
    fs::directory_iterator it(claude_projects_root(), ec);
    if (ec) return expected;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        if (!it->is_directory(type_ec)) continue;
        const fs::path candidate = it->path() / name;
        if (fs::is_regular_file(candidate, type_ec)) return candidate;
    }
    // With no match the expected path is still returned; opening it then fails, and
    // run_excerpt_step reports that as Missing and has a folder to name.
    return expected;
}

ExcerptOutcome run_excerpt_step(std::string_view session_uuid, std::string_view self_id,
                                const fs::path& project_dir, std::int64_t now) {
    ExcerptOutcome outcome;
    const fs::path transcript = find_transcript(session_uuid, project_dir);
    // Set before the first early return, so failed outcomes carry the folder as well.
    outcome.transcript_dir = transcript.parent_path();
    const std::int64_t cursor = read_last_commune_epoch(self_id);
    auto kept = read_selected_lines(transcript, cursor, kExcerptTailCap);
    if (!kept) {
        // Judged by the open itself, so a transcript that vanishes after find_transcript saw it
        // also counts as Missing.
        if (kept.error() == std::errc::no_such_file_or_directory) {
            outcome.source = ExcerptSource::Missing;
        } else {
            outcome.source = ExcerptSource::IoErr;
            outcome.error = kept.error().message();
        }
        return outcome;
    }
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        const fs::path destination = echo_input_path(now + attempt);
        auto written = write_excerpt(destination, kept.value());
        if (written) {
            outcome.source = ExcerptSource::Ok;
            outcome.excerpt = destination;
            outcome.stats = written.value();
            return outcome;
        }
        // Only a taken name is worth another attempt: if `now` is 1000 and that name exists, 1001
        // is tried next. Other errors end the step at once.
        if (written.error() != std::errc::file_exists) {
            outcome.source = ExcerptSource::IoErr;
            outcome.error = written.error().message();
            return outcome;
        }
    }
    outcome.source = ExcerptSource::IoErr;
    outcome.error = "no free excerpt file name";
    return outcome;
}

}  // namespace rook::wrapper
