#pragma once
// Reading one session's entry of the rookery's session cache file. The file
// is one JSON object written compactly by the perch lookup: each member is
// a session id with either the directory name of its perch (a text) or
// {"none": stamp} for a session found to own no perch. The hooks read it on
// every run and need one member of up to 64, so the compact form is scanned
// without building a JSON value; any other text takes the full parse, with
// the same answer.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace rook {

struct SessionCacheEntry {
    // The member's text value: the perch directory name it remembers.
    std::optional<std::string> perch_dir;
    // The stamp of {"none": stamp}.
    std::optional<std::string> none_stamp;

    bool operator==(const SessionCacheEntry&) const = default;
};

// The entry the generic JSON value of the cache holds for `session_id`
// (nothing of either kind when it holds no such member, or a member of
// another form).
SessionCacheEntry session_cache_entry(const nlohmann::ordered_json& cache,
                                      std::string_view session_id);

// The same, from the file's text: a text that is not a JSON object counts
// as an empty cache; of a member given twice, the last counts.
SessionCacheEntry find_session_cache_entry(std::string_view text, std::string_view session_id);

}  // namespace rook
