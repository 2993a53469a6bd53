#include "messaging/setup.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "cli/commands.h"
#include "cli/handlers.h"
#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/home/project_history.h"
#include "common/home/record_changes.h"
#include "common/process/process.h"
#include "common/records/id_validate.h"
#include "common/spool/spool.h"
#include "platform/file_io.h"

namespace rook {

namespace fs = std::filesystem;

std::string choose_session_id(const std::optional<std::string>& given) {
    if (given && !given->empty()) {
        return *given;
    }
    if (const char* env = std::getenv("ROOK_SESSION_ID"); env != nullptr && *env != '\0') {
        return env;
    }
    return synthetic_session_id();
}

Status<> setup_perch(const PerchSetup& setup) {
    fs::path dir = perch_dir(setup.id);
    if (auto ec = create_private_directories(dir)) {
        return err("cannot create " + dir.string() + ": " + ec.message());
    }
    // A perch whose spool cannot be opened would take no message: every
    // send to it and every poll of it would fail.
    if (auto spool = pending_count(setup.id, rookery_dir()); !spool) {
        // Damage already names its repair; any other failure gets it once.
        return err("its message spool " + (dir / "spool.db").string() +
                   " cannot be opened: " + spool.error() +
                   (is_spool_damage(spool.error())
                        ? std::string()
                        : " (run `" + spool_repair() + "` to set a damaged spool aside)"));
    }
    std::optional<std::string> cwd;
    if (setup.state == PerchState::Live) {
        std::error_code ec;
        fs::path here = fs::current_path(ec);
        if (!ec) {
            cwd = to_forward_slash(here);
        }
    }
    InfoJson info =
        InfoJson::create(setup.id, setup.mode, setup.pid, choose_session_id(setup.session_id),
                         setup.state, setup.parent_pid ? setup.parent_pid : get_parent_pid(), cwd);
    if (auto w = write_perch_record(setup.id, info.to_json()); !w) {
        return err("cannot write " + info_file(setup.id).string() + ": " + w.error().message());
    }
    if (auto ready = platform::write_file_nofollow(ready_file(setup.id), "",
                                                   platform::WriteMode::Truncate);
        !ready) {
        return err("cannot write " + ready_file(setup.id).string() + ": " +
                   ready.error().message());
    }
    // An empty branch: the typed perch record needs the key on every entry.
    (void)append_project_history(setup.id, derive_current_repo_names(), std::string());
    return ok_status();
}

namespace {

PerchState state_for_mode(const std::string& mode) {
    if (mode == "live") {
        return PerchState::Live;
    }
    if (mode == "psyche") {
        return PerchState::Psyche;
    }
    if (mode == "working") {
        return PerchState::Working;
    }
    return PerchState::Listener;
}

}  // namespace

// `setup`: the perch is owned by the session that ran the command (the
// assistant process above it, else the calling process), since this command
// itself ends at once.
int handle_setup(const cli::Setup& args) {
    if (auto ok = check_spool_perch_id(args.id); !ok) {
        std::fprintf(stderr, "setup: %s\n", ok.error().c_str());
        return 1;
    }
    auto owner = get_parent_pid();
    PerchSetup setup{args.id, args.mode, state_for_mode(args.mode),
                     owner.value_or(static_cast<uint32_t>(::getppid())), std::nullopt};
    if (auto s = setup_perch(setup); !s) {
        std::fprintf(stderr, "setup: could not register perch '%s': %s\n", args.id.c_str(),
                     s.error().c_str());
        return 1;
    }
    std::printf("Perch '%s' registered (mode %s)\n", args.id.c_str(), args.mode.c_str());
    return 0;
}

}  // namespace rook
