#pragma once
// The plugin-update notice: the running version, the last-seen-version record
// in the home tree (`last-seen-version.json`), the version sections of the
// plugin's CHANGELOG.md, and the <tyx-version-changelog> block that asks the
// assistant to offer the user the changelog of the versions in between.
//
// Version texts are "plain": three dot-separated runs of ASCII digits, no
// sign, blank or suffix (leading zeros allowed). Their triples compare part
// by part, major first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace rook {

using VersionTriple = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

// The package version, also what the command line reports.
std::string_view package_version();

// The running version: the package version, or in a build with debug checks
// on (no NDEBUG) a non-empty TYX_OVERRIDE_PKG_VERSION unchanged.
std::string current_version();

bool is_plain_semver(std::string_view text);

// The triple of a plain version text whose parts fit 32 bits; nothing else.
std::optional<VersionTriple> parse_semver_tuple(std::string_view text);

// A changelog version heading "## [X.Y.Z] - YYYY-MM-DD" (one leading
// byte-order mark and trailing white space allowed): its triple and date.
std::optional<std::pair<VersionTriple, std::string>> parse_h2(std::string_view line);

struct ChangelogEntry {
    VersionTriple version{};
    std::string date;       // "YYYY-MM-DD" as written
    std::string body;       // the lines up to the next heading, joined by "\n"
    std::size_t heading_line = 0;  // the heading's line number, from 1

    bool operator==(const ChangelogEntry&) const = default;
};

// The version sections of a changelog text, in the order of the text.
std::vector<ChangelogEntry> parse_changelog(std::string_view text);

// The entries with old < version <= new, in the order given.
std::vector<const ChangelogEntry*> sections_between(const std::vector<ChangelogEntry>& entries,
                                                    const VersionTriple& old_version,
                                                    const VersionTriple& new_version);

// The plain version recorded in <home>/last-seen-version.json; nothing when
// the file is missing, unreadable, malformed or holds no plain "version".
std::optional<std::string> read_sentinel();
// Before the last-seen-version file is written anew: sets it aside (kept
// beside it) when there is one that read_sentinel gives nothing for, and
// says so in `line`. False when such a file is there and could not be
// moved: it is then not to be written over.
bool set_unusable_sentinel_aside(std::string& line);

// Replaces <home>/last-seen-version.json with {"version":"<version>"}.
// Callers pass plain version texts only.
Status<std::error_code> write_sentinel(std::string_view version);

// The <tyx-version-changelog> block (no final line feed). A pure formatter:
// values are inserted as given, the step count as given (0 included).
std::string build_block_reason(std::string_view old_version, std::string_view new_version,
                               const std::optional<std::string>& old_date,
                               const std::optional<std::string>& new_date,
                               std::uint64_t step_count, bool changelog_resolved);

// `version-remind OLD`: sets the record back to OLD so that the notice comes
// again. 0 on success; 1 with a message on standard error for a text that is
// not a plain version or a failed write.
int run_version_remind(std::string_view old_version);

}  // namespace rook
