/*
 * Locates an agent's stored context files in its worktree and reads them with a size limit. The
 * path functions only build names and do not tell whether the file exists; read_stored_text
 * answers that by giving nothing.
 */
#include "live/context/agent_files.h"

#include <cstdio>

#include "common/base/text.h"
#include "common/home/paths.h"
#include "platform/file_io.h"

namespace rook {

namespace fs = std::filesystem;

std::filesystem::path context_file_path(std::string_view agent_id) {
    return agent_worktree_path(agent_id) / kContextFileName;
}

std::filesystem::path memformat_file_path(std::string_view agent_id) {
    return agent_worktree_path(agent_id) / kMemformatFileName;
}

std::optional<std::string> read_stored_text(const fs::path& path) {
    // KeepHead makes an oversized file come back shortened, with `cut` set, where a refusal would
    // hide it all.
    auto file = platform::read_regular_file(path, kMaxContextFileBytes, platform::LastLink::Follow,
                                            platform::OverLimit::KeepHead);
    if (!file) return std::nullopt;
    if (file.value().cut) {
        // Written past the limit by something else: its head is still served.
        std::fprintf(stderr,
                     "WARNING: %s is larger than %zu MiB; only its first %zu MiB are read\n",
                     path.c_str(), kMaxContextFileBytes >> 20, kMaxContextFileBytes >> 20);
        std::fflush(stderr);
    }
    // Decoding comes after the cut, so a character split at the limit becomes a replacement
    // character and the text stays valid UTF-8.
    return text::utf8_lossy(file.value().bytes);
}

// The size is given in bytes and the limit in MiB: the shift by 20 turns 16777216 into 16.
std::string context_too_large_text(std::size_t new_size) {
    return "would grow to " + std::to_string(new_size) + " bytes, over the " +
           std::to_string(kMaxContextFileBytes >> 20) + " MiB a context file may hold";
}

}  // namespace rook
