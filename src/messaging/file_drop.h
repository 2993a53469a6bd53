#pragma once
// Drop files: a live Self leaves <id>-commune.md or <id>-signoff.md in the
// project's .claude directory for its Psyche; the Self's listener announces
// each one once to the Psyche's perch as a file_drop event.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace rook {

struct Drop {
    std::string kind;  // "commune" or "signoff"
    std::string path;  // canonical absolute path, forward slashes

    bool operator==(const Drop&) const = default;
};

// The drops of `agent_id` present under `dir`/.claude, commune first.
std::vector<Drop> scan_drop_files(const std::filesystem::path& dir, std::string_view agent_id);

// Forgets emitted paths that are no longer present, then returns the drops
// not yet emitted and records them.
std::vector<Drop> dedupe_drops(std::set<std::string>& emitted, const std::vector<Drop>& drops);

// <EVENT type="file_drop" kind="{}" path="{}" from="{}"></EVENT>
std::string compose_file_drop_event(std::string_view kind, std::string_view path,
                                    std::string_view from);

// The Self listener's step: scan `dir` for the Self's drops and send every
// new one to "<self_id>-psyche" with the Self as sender.
void announce_drop_files(std::string_view self_id, const std::filesystem::path& dir,
                         std::set<std::string>& emitted);

}  // namespace rook
