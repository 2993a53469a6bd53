/*
 * Forwards both kinds of child start to the platform layer in Replace mode, and turns the
 * capturing start's error codes into fixed texts.
 */
#include "common/process/win_spawn.h"

#include "platform/spawn.h"

namespace rook {

Result<CapturedOutput> spawn_capture_no_inherit(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const EnvList& env) {
    auto r = platform::run_capture(program, args, env, platform::EnvMode::Replace);
    if (!r) {
        switch (r.error()) {
            case platform::CaptureError::StdoutPipe:
                return err("CreatePipe (stdout) failed");
            case platform::CaptureError::StderrPipe:
                return err("CreatePipe (stderr) failed");
            case platform::CaptureError::StartFailed:
                // Leaves the switch for the shared return below, which also covers a code that
                // matches no case.
                break;
        }
        return err("CreateProcessW failed");
    }
    CapturedOutput out;
    out.exit_code = r.value().exit_code;
    // Moved rather than copied, as captured output can be large and r is not read again.
    out.stdout_bytes = std::move(r.value().out);
    out.stderr_bytes = std::move(r.value().err);
    return out;
}

Result<std::uint32_t> spawn_detached_no_inherit(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const EnvList& env) {
    return platform::start_detached(program, args, env, platform::EnvMode::Replace);
}

}  // namespace rook
