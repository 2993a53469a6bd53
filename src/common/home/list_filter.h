#pragma once
// The list modes of `list` and `live list`: the --all and --offline flags
// turned into one mode, and whether a mode shows a perch.

namespace rook {

enum class ListMode {
    Online,   // neither flag: the active perches only
    All,      // --all: online and offline alike
    Offline,  // --offline: offline perches only
};

// All when `all` is set, Offline when `offline` is set, Online otherwise.
ListMode list_mode_from_flags(bool all, bool offline);

// Whether a perch whose online answer is `online` is shown under `mode`.
bool shows(ListMode mode, bool online);

}  // namespace rook
