#pragma once
// Reading a file the program keeps (its own JSON state: the Psyche's
// message lists, the pulse file, the project's agent ids), and setting one
// aside that cannot be used. A reader that would write the file again takes
// an unusable one out of the way first, keeping it beside the original
// under a new name and saying so in one line, so that nothing it writes in
// its place loses what the old file held.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/file_io.h"
#include "platform/file_text.h"
#include "platform/result.h"

namespace rook {

struct KeptFile {
    enum class State { Missing, Read, Unusable };
    State state = State::Missing;
    std::string text;     // State::Read: the whole file, valid UTF-8
    std::string problem;  // State::Unusable: why, after the file's name ("is not UTF-8 text")
    platform::FileIdentity identity;  // the file read (Read and Unusable, when it could be opened)
    bool identified = false;
};

// The whole file. Missing when nothing is at the path; Unusable when
// something is there but cannot be read whole as UTF-8 text: no regular
// file, larger than `max_bytes`, unreadable, not UTF-8. A path that a file
// stands in the way of (where a directory belongs) is Unusable too, its
// problem naming that file: "cannot be read: /h/pulses is not a directory".
KeptFile read_kept_file(const std::filesystem::path& path,
                        std::size_t max_bytes = kMaxTextFileBytes);

// Moves the file aside to "<name>.bad-<UTC time>" (with "-<n>" added when
// that name is taken): never over another file, and only while it is still
// the file `read` found (another process may have replaced it meanwhile).
// Gives the new path, or why the file could not be moved.
Result<std::filesystem::path> set_kept_file_aside(const std::filesystem::path& path,
                                                  const KeptFile& read);

// The one line that says an unusable file was set aside (or could not be):
// "<name> <problem>; kept it as <new name>", or
// "<name> <problem>; left it as it is (<why>)"; just "<name> <problem>"
// when no file can be at the path at all (a folder on its way is none).
std::string describe_set_aside(const std::filesystem::path& path, std::string_view problem,
                               const Result<std::filesystem::path>& kept);

// What a reader that writes the file again found in it.
template <class T>
struct KeptValue {
    std::optional<T> value;      // the file read and parsed; nothing when missing or unusable
    std::string problem;         // the set-aside line, when the file could not be used
    bool left_in_place = false;  // ... and could not be moved: never to be written over
};

// The file read whole (at most `max_bytes`) and given to `parse`
// (std::optional<T>(std::string_view)); a file that cannot be read or
// parsed is set aside and the line that says so kept in `problem`.
template <class T, class Parse>
KeptValue<T> load_kept_file(const std::filesystem::path& path, std::size_t max_bytes,
                            Parse parse) {
    KeptValue<T> out;
    const KeptFile file = read_kept_file(path, max_bytes);
    if (file.state == KeptFile::State::Missing) return out;
    std::string why = file.problem;
    if (file.state == KeptFile::State::Read) {
        if (std::optional<T> value = parse(file.text)) {
            out.value = std::move(value);
            return out;
        }
        why = "does not parse";
    }
    const auto kept = set_kept_file_aside(path, file);
    out.problem = describe_set_aside(path, why, kept);
    out.left_in_place = !kept;
    return out;
}

}  // namespace rook
