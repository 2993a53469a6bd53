#include "live/final_save.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "common/base/json_text.h"
#include "common/home/atomic_write.h"
#include "common/home/paths.h"
#include "common/records/id_validate.h"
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
                                   {"kept", failure.kept},
                                   {"log", failure.log}};
    (void)atomic_write_string(failed_final_save_path(self_id), record.dump(2));
}

std::optional<FailedFinalSave> take_failed_final_save(std::string_view self_id) {
    if (!validate_agent_id(self_id)) return std::nullopt;
    const fs::path path = failed_final_save_path(self_id);
    auto file = platform::read_regular_file_nofollow(path);
    if (!file) return std::nullopt;
    std::error_code ec;
    fs::remove(path, ec);
    const nlohmann::json doc = parse_json_text(file.value().bytes);
    if (!doc.is_object()) return std::nullopt;
    FailedFinalSave failure;
    auto text = [&](const char* key) {
        auto it = doc.find(key);
        return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    failure.failed_at = text("failed_at");
    failure.kept = text("kept");
    failure.log = text("log");
    if (auto it = doc.find("exit_code"); it != doc.end() && it->is_number_integer()) {
        failure.exit_code = it->get<int>();
    }
    return failure;
}

std::string failed_final_save_warning(std::string_view self_id, const FailedFinalSave& failure) {
    std::string line = "WARNING: the last final save of " + std::string(self_id);
    if (!failure.failed_at.empty()) line += " (" + failure.failed_at + ")";
    line += " failed";
    line += failure.exit_code >= 0 ? " with exit code " + std::to_string(failure.exit_code)
                                   : std::string(": the assistant could not be run");
    if (!failure.kept.empty()) {
        line += "; its final words were kept in " + failure.kept +
                " and reach the agent's stored context at its next psyche-download";
    } else {
        line += "; it had no final words to keep";
    }
    if (!failure.log.empty()) line += " (see " + failure.log + ")";
    return line + "\n";
}

}  // namespace rook
