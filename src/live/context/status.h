#pragma once
// The psyche status file <home>/status/<self id>.json: the generation of
// the Psyche's session, its name and its start time. The boot bookkeeping
// reads the generation back to label the sessions log it seals.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rook {

struct PsycheStatus {
    std::uint32_t generation = 0;
    std::string session_name;
    std::string last_started;  // local "%Y-%m-%dT%H:%M:%S%:z"
    // The pulse period (seconds) the generation was started with, which a
    // revive without --period keeps; written as "period" only when known.
    std::optional<std::uint64_t> period = std::nullopt;

    bool operator==(const PsycheStatus&) const = default;
};

// <home>/status/<id>.json (the status directory is created when missing).
std::filesystem::path psyche_status_path(std::string_view id);

// The record, or nothing: the id fails validate_agent_id, the file is
// missing, unreadable or not UTF-8, or its JSON is not exactly one object
// holding generation (digits only, unsigned 32-bit), session_name and
// last_started (strings) once each; other keys are ignored. A "period"
// (at most once) that is not a whole number of seconds from 1 to one week
// is left out of the record.
std::optional<PsycheStatus> read_psyche_status(std::string_view id);

// Replaces the file (temporary sibling, then rename) with the pretty
// two-blank form, no final line feed. Silent; an invalid id writes nothing.
void write_psyche_status(std::string_view id, const PsycheStatus& status);

// The rendered file text.
std::string render_psyche_status(const PsycheStatus& status);
// The reading rules applied to a text.
std::optional<PsycheStatus> parse_psyche_status(std::string_view text);

}  // namespace rook
