#include "hooks/hook_idle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "cli/handlers.h"
#include "common/base/warn.h"
#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/records/id_validate.h"
#include "common/records/types.h"
#include "common/transport/perch_lookup.h"
#include "platform/file_io.h"
#include "platform/file_text.h"
#include "platform/unique_fd.h"
#include "hooks/hook_input.h"
#include "hooks/hooks.h"

namespace rook {

namespace fs = std::filesystem;

fs::path more_done_path(std::string_view perch_id) {
    return perch_dir(perch_id) / ".more-done";
}

void maybe_create_more_done_sentinel(std::string_view perch_id) {
    if (const char* guard = std::getenv("ROOK_ECHO_COMMUNE"); guard != nullptr && *guard != '\0') {
        return;
    }
    if (!validate_agent_id(perch_id)) return;
    const auto text = read_utf8_file(info_file(perch_id));
    if (!text) return;
    const auto info = InfoJson::from_json(*text);
    if (!info) return;
    if (info.value().state != PerchState::Live || info.value().session_id.empty()) return;
    if (!perch_ready(psyche_id_for(perch_id))) return;

    const fs::path sentinel = more_done_path(perch_id);
    // Only a regular file is a sentinel. A link, FIFO, socket or device of
    // that name holds nothing the wrapper reads and is replaced; opening it
    // for writing could follow it elsewhere or wait for a reader for ever. A
    // directory is left where it is.
    struct stat st {};
    if (::lstat(sentinel.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) {
            warn("the idle sentinel " + sentinel.string() +
                 " is a directory; left as it is, no sentinel written");
            return;
        }
        if (::unlink(sentinel.c_str()) != 0 && errno != ENOENT) return;
    }
    // Create, or empty in place: the file keeps its inode and creation time.
    // Never blocking: a FIFO put there meanwhile fails the open (no reader)
    // or is refused below.
    const platform::UniqueFd fd(::open(sentinel.c_str(),
                                       O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                       0666));
    if (!fd.valid()) return;
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        (void)::ftruncate(fd.get(), 0);
    }
}

int handle_hook_idle(const cli::HookIdle&) {
    const std::string input = read_hook_stdin();
    const auto session = hook_input_session_id(input);
    std::optional<std::string_view> session_view;
    if (session) session_view = *session;
    if (const auto perch = find_own_perch(session_view)) {
        maybe_create_more_done_sentinel(*perch);
    }
    return 0;
}

}  // namespace rook
