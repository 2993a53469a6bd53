/*
 * Turns a listener's address, pid, start time and descriptor into one line of text and back, and
 * keeps that line in the perch's directory. The writer fills in its own process's pid and start
 * time and replaces the note atomically; both readers, by path or by open directory, pass the
 * bytes through the same strict parser. Removal goes through the reader too, so it acts on a note
 * only after all four fields compare equal.
 */
#include "common/transport/listener_note.h"

#include <unistd.h>

#include <charconv>

#include "common/home/atomic_write.h"
#include "common/home/paths.h"
#include "platform/file_io.h"
#include "platform/proc_file.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNoteBytes = 256;

// Takes one decimal number and the blank (or final line feed) after it.
template <typename T>
bool take_note_number(std::string_view& text, T& value, char after) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // An `end` at the end of the text means the separator is missing, and that test must come
    // before `*end` is read. With "42 7\n" and a blank as `after`, `value` becomes 42 and "7\n" is
    // left.
    if (ec != std::errc() || end == text.data() || end == text.data() + text.size() ||
        *end != after) {
        return false;
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
    return true;
}

}  // namespace

std::string format_listener_note(const ListenerNote& note) {
    return note.address + ' ' + std::to_string(note.pid) + ' ' + std::to_string(note.start_ticks) +
           ' ' + std::to_string(note.fd) + '\n';
}

std::optional<ListenerNote> parse_listener_note(std::string_view text) {
    ListenerNote note;
    const auto blank = text.find(' ');
    if (blank == 0 || blank == std::string_view::npos) {
        return std::nullopt;
    }
    note.address = std::string(text.substr(0, blank));
    text.remove_prefix(blank + 1);
    // The calls follow the order of the fields, each consuming its own separator. from_chars
    // accepts a minus sign for the signed fields, hence the range checks; text left after the line
    // feed rejects the whole note.
    if (!take_note_number(text, note.pid, ' ') || !take_note_number(text, note.start_ticks, ' ') ||
        !take_note_number(text, note.fd, '\n') || !text.empty() || note.pid == 0 ||
        note.start_ticks < 0 || note.fd < 0) {
        return std::nullopt;
    }
    return note;
}

fs::path listener_note_path(const fs::path& rookery, std::string_view id) {
    return join_component(rookery, id) / ".listener";
}

Result<ListenerNote> write_listener_note(const fs::path& rookery, std::string_view id,
                                         std::string_view address, int fd) {
    const auto self = platform::read_proc_stat("self");
    if (!self || self->start_ticks < 0) {
        return err("cannot read this process's start time");
    }
    ListenerNote note{std::string(address), static_cast<std::uint32_t>(::getpid()),
                      self->start_ticks, fd};
    if (auto s = atomic_write_string(listener_note_path(rookery, id), format_listener_note(note));
        !s) {
        return err(s.error().message());
    }
    return note;
}

std::optional<ListenerNote> read_listener_note(const fs::path& rookery, std::string_view id) {
    auto file = platform::read_regular_file(listener_note_path(rookery, id), kMaxNoteBytes,
                                            platform::LastLink::Refuse);
    if (!file) {
        return std::nullopt;
    }
    return parse_listener_note(file.value().bytes);
}

std::optional<ListenerNote> read_listener_note_at(int rookery_fd, std::string_view id) {
    std::string relative(id);
    relative += "/.listener";
    auto file = platform::read_regular_file_at(rookery_fd, relative.c_str(), kMaxNoteBytes,
                                               platform::LastLink::Refuse);
    if (!file) {
        return std::nullopt;
    }
    return parse_listener_note(file.value().bytes);
}

void remove_listener_note(const fs::path& rookery, std::string_view id, const ListenerNote& mine) {
    // A missing or malformed note reads as nullopt, which equals no note, so nothing is removed
    // then.
    if (read_listener_note(rookery, id) == mine) {
        std::error_code ec;
        fs::remove(listener_note_path(rookery, id), ec);
    }
}

}  // namespace rook
