/*
 * Records and checks that a Self no longer wants to hear about drift in a project. The marker's
 * name joins the two ids, so suppress_drift_result and is_suppressed meet at the same path through
 * suppression_marker_path. Asking for that path may create the directory, even for a mere check.
 */
#include "live/context/suppress.h"

#include <system_error>

#include "common/home/paths.h"
#include "common/records/id_validate.h"
#include "platform/file_io.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

fs::path suppression_dir_path() {
    return tyx_home() / "suppressions";
}

}  // namespace

fs::path suppression_dir() {
    const fs::path dir = suppression_dir_path();
    std::error_code ec;
    // The link itself is looked at, so even a dangling link counts as present and nothing is
    // created in its place.
    if (!fs::exists(fs::symlink_status(dir, ec))) (void)create_private_directories(dir);
    return dir;
}

fs::path suppression_marker_path(std::string_view self_id, std::string_view project) {
    std::string name(self_id);
    name += "__";
    name += project;
    name += ".marker";
    return join_component(suppression_dir(), name);
}

bool is_suppressed(std::string_view self_id, std::string_view project) {
    std::error_code ec;
    const auto st = fs::symlink_status(suppression_marker_path(self_id, project), ec);
    return !ec && fs::exists(st);
}

Status<> suppress_drift_result(std::string_view self_id, std::string_view project) {
    if (!validate_agent_id(self_id)) return err("INVALID_ID:" + std::string(self_id));
    // The project becomes part of the file name just as the Self id does, so it has to pass the
    // same check.
    if (!validate_agent_id(project)) return err("INVALID_ID:" + std::string(project));
    const fs::path dir = suppression_dir_path();
    // Created here although the path function below would do it too, because that one drops the
    // error and this one can report it.
    if (auto ec = create_private_directories(dir); ec) {
        return err("failed to create suppression dir: " + ec.message());
    }
    const fs::path marker = suppression_marker_path(self_id, project);
    // A symbolic link at the marker's path is refused, never written through.
    if (auto written = platform::write_file_nofollow(marker, "", platform::WriteMode::Truncate);
        !written) {
        return err("failed to write suppression marker: " + marker.string() + ": " +
                   written.error().message());
    }
    return ok_status();
}

}  // namespace rook
