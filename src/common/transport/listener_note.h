#pragma once
// The listener note: a small file in a perch's directory (".listener") in
// which the perch's streaming listener (`poll`) names its address, its
// process (pid and start time) and the descriptor of its listening socket.
// It lets a sender reach the listener without opening the registry.
//
// The note is a hint, never the truth about an address (the registry is): a
// sender uses it only after checking, once connected, that the process it
// names is still the one that wrote it, still runs `poll` for the perch, and
// holds at that descriptor the very socket that listens on that address.
// Any doubt (no note, a stale or foreign answer) sends the sender to the
// registry.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace rook {

struct ListenerNote {
    std::string address;        // "127.0.0.1:<port>", as the registry holds it
    std::uint32_t pid = 0;      // the listening process
    long long start_ticks = 0;  // its start time (clock ticks after boot)
    int fd = -1;                // its listening socket's descriptor

    bool operator==(const ListenerNote&) const = default;
};

// One line: address, pid, start ticks and descriptor, blank-separated.
std::string format_listener_note(const ListenerNote& note);
// Nothing unless the text is exactly such a line (with its line feed).
std::optional<ListenerNote> parse_listener_note(std::string_view text);

// <rookery>/<id>/.listener
std::filesystem::path listener_note_path(const std::filesystem::path& rookery, std::string_view id);

// The note of this process's listener on `fd` at `address`: written whole
// (a reader sees the old note or the new one). Fails when the perch
// directory is missing or the start time cannot be read; else the note.
Result<ListenerNote> write_listener_note(const std::filesystem::path& rookery, std::string_view id,
                                         std::string_view address, int fd);

// The perch's note; nothing when it is missing or unreadable.
std::optional<ListenerNote> read_listener_note(const std::filesystem::path& rookery,
                                               std::string_view id);

// The same read relative to the rookery open at `rookery_fd` (a scan of many
// perches builds no path for each). `id` must be one plain path component.
std::optional<ListenerNote> read_listener_note_at(int rookery_fd, std::string_view id);

// Removes the perch's note only while it is `mine` (never a newer
// listener's).
void remove_listener_note(const std::filesystem::path& rookery, std::string_view id,
                          const ListenerNote& mine);

}  // namespace rook
