#pragma once
// Client of the terminal multiplexer `termhive.exe`, an outside program that
// the home tree's `bin` directory may hold. The client finds the executable
// and formats the text in which one message is shown to a session through
// the multiplexer.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/result.h"

namespace rook {

// Opens every message framed for the multiplexer.
inline constexpr std::string_view INCOMING_SENTINEL = "--- [INCOMING]";

// The file name of the multiplexer in the home tree's `bin` directory.
inline constexpr std::string_view TERMHIVE_EXE = "termhive.exe";

// The client's one failure: the executable is not there. `code` is always of
// the not-found kind (std::errc::no_such_file_or_directory).
struct TermhiveError {
    std::error_code code;
    std::string message;  // "termhive.exe not found at {path}"
};

class Termhive {
  public:
    // Finds `termhive.exe` in the `bin` directory (which is created when
    // missing). The file is not opened, run or checked for being executable.
    static Result<Termhive, TermhiveError> create();

    const std::filesystem::path& path() const { return path_; }

  private:
    explicit Termhive(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// "--- [INCOMING] message from {from} ---\n{body}"; the body is passed
// through unchanged.
std::string frame_message(std::string_view from, std::string_view body);

}  // namespace rook
