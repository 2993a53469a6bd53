#include "live/context/agent_files.h"

#include "common/home/paths.h"

namespace rook {

std::filesystem::path context_file_path(std::string_view agent_id) {
    return agent_worktree_path(agent_id) / kContextFileName;
}

std::filesystem::path memformat_file_path(std::string_view agent_id) {
    return agent_worktree_path(agent_id) / kMemformatFileName;
}

}  // namespace rook
