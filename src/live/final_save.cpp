/*
 * Keeps a record of a final save that failed and turns it into warnings later.
 * record_failed_final_save writes the record, and final_words_report takes it, which deletes it,
 * so a failure is told once. The report then adds the kept files that the record does not already
 * name and that no running wrapper holds. Where a log was moved meanwhile, the warnings name its
 * new place.
 */
#include "live/final_save.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "common/base/json_text.h"
#include "common/home/atomic_write.h"
#include "common/home/paths.h"
#include "common/records/id_validate.h"
#include "live/context/agent_files.h"
#include "live/context/pending_final_words.h"
#include "platform/file_io.h"

namespace rook {

namespace fs = std::filesystem;

fs::path failed_final_save_path(std::string_view self_id) {
    return join_component(status_dir(), std::string(self_id) + ".final-save-failed.json");
}

void record_failed_final_save(std::string_view self_id, const FailedFinalSave& failure) {
    if (!validate_agent_id(self_id)) return;
    const nlohmann::json record = {{"failed_at", failure.failed_at},
                                   {"exit_code", failure.exit_code},
                                   {"kept", failure.words_file},
                                   {"kept_heading", failure.words_heading},
                                   {"log", failure.log}};
    (void)atomic_write_string(failed_final_save_path(self_id), record.dump(2));
}

// Reading consumes the record: a second call finds nothing until another failure is written.
std::optional<FailedFinalSave> take_failed_final_save(std::string_view self_id) {
    if (!validate_agent_id(self_id)) return std::nullopt;
    const fs::path path = failed_final_save_path(self_id);
    auto file = platform::read_regular_file_nofollow(path);
    if (!file) return std::nullopt;
    std::error_code ec;
    // Removed before parsing, so a record that is not a JSON object is dropped and does not come
    // back at the next call. The bytes are already in memory.
    fs::remove(path, ec);
    const nlohmann::json doc = parse_json_text(file.value().bytes);
    if (!doc.is_object()) return std::nullopt;
    FailedFinalSave failure;
    // A key that is missing or not a string reads as empty text, which the warning treats as
    // nothing to mention.
    auto text = [&](const char* key) {
        auto it = doc.find(key);
        return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    failure.failed_at = text("failed_at");
    failure.words_file = text("kept");
    failure.words_heading = text("kept_heading");
    failure.log = text("log");
    if (auto it = doc.find("exit_code"); it != doc.end() && it->is_number_integer()) {
        failure.exit_code = it->get<int>();
    }
    return failure;
}

namespace {

// Where a log that a wrapper wrote is now: moved aside by this launch, or
// where it was. (Every launch takes the record, so the log it names is the
// one this launch found.)
std::string log_now(const std::string& log, const MovedLog& moved) {
    // With a log moved from "a" to "b", a record naming "a" yields "b" and one naming "c" stays
    // "c". The paths are compared as text.
    return !moved.to.empty() && log == moved.from.string() ? moved.to.string() : log;
}

// Whether the agent's stored context holds `line` (the heading of what a
// psyche-download folded in).
bool context_holds(std::string_view self_id, const std::string& line) {
    // An empty string is found in any text, so without this test a record lacking a heading would
    // pass as folded in.
    if (line.empty()) return false;
    const auto text = read_stored_text(context_file_path(self_id));
    return text && text->find(line) != std::string::npos;
}

}  // namespace

std::string failed_final_save_warning(std::string_view self_id, const FailedFinalSave& failure,
                                      const MovedLog& moved) {
    std::string line = "WARNING: the last final save of " + std::string(self_id);
    if (!failure.failed_at.empty()) line += " (" + failure.failed_at + ")";
    line += " failed";
    // A negative code stands for an assistant that never ran, so no number is shown for it.
    line += failure.exit_code >= 0 ? " with exit code " + std::to_string(failure.exit_code)
                                   : std::string(": the assistant could not be run");
    std::error_code ec;
    // The cases go from the surest sign to the weakest: no file named, the file still there, its
    // heading found in the stored context, and last neither of them. The file is tested before the
    // context because a file still present is still waiting to be folded. A failed existence check
    // counts as absent.
    if (failure.words_file.empty()) {
        line += "; it had no final words to keep";
    } else if (fs::exists(failure.words_file, ec)) {
        line += "; its final words are kept in " + failure.words_file +
                " and reach the agent's stored context at its next psyche-download";
    } else if (context_holds(self_id, failure.words_heading)) {
        line += "; its final words, kept in " + failure.words_file +
                ", have since been folded into the agent's stored context, " +
                context_file_path(self_id).string();
    } else {
        line += "; its final words were kept in " + failure.words_file + ", which is gone";
    }
    if (!failure.log.empty()) line += " (see " + log_now(failure.log, moved) + ")";
    return line + "\n";
}

// Gives an empty string when there is nothing to tell, otherwise one line for each warning, the
// recorded failure first.
std::string final_words_report(std::string_view self_id, const MovedLog& moved) {
    std::string report;
    const auto failed = take_failed_final_save(self_id);
    if (failed) report += failed_final_save_warning(self_id, *failed, moved);
    for (const PendingFinalWords& kept : list_pending_final_words(self_id)) {
        // The warning above has already told of this file. The match is on the path's text, so the
        // record must spell the path as the listing does.
        if (failed && kept.path.string() == failed->words_file) continue;
        // Its wrapper still runs and may yet store these words, so a warning would come too early.
        if (pending_final_words_held(self_id, kept)) continue;
        report += "WARNING: final words of " + std::string(self_id) + " (generation " +
                  std::to_string(kept.gen) + ") that no final session stored are kept in " +
                  kept.path.string() +
                  "; the next psyche-download folds them into the agent's stored context";
        // The moved log belongs to one generation; kept words of generation 4 do not point to a
        // log of generation 5.
        if (!moved.to.empty() && kept.gen == moved.gen) {
            report += " (see " + moved.to.string() + ")";
        }
        report += "\n";
    }
    return report;
}

}  // namespace rook
