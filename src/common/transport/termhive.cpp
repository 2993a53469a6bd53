#include "common/transport/termhive.h"

#include "common/home/paths.h"

namespace rook {

Result<Termhive, TermhiveError> Termhive::create() {
    auto path = bin_dir() / TERMHIVE_EXE;
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    // Any failure to read the metadata counts as "not there"; a broken link
    // or an unreadable directory is as useless to us as a missing file.
    if (ec || !std::filesystem::exists(st)) {
        return err_of(TermhiveError{std::make_error_code(std::errc::no_such_file_or_directory),
                                    std::string(TERMHIVE_EXE) + " not found at " + path.string()});
    }
    return Termhive(std::move(path));
}

std::string frame_message(std::string_view from, std::string_view body) {
    std::string text(INCOMING_SENTINEL);
    text += " message from ";
    text += from;
    text += " ---\n";
    text += body;
    return text;
}

}  // namespace rook
