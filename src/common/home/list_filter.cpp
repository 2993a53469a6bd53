/*
 * Two flags become one mode, --all winning when both are set, and a perch's online answer is
 * tested against it.
 */
#include "common/home/list_filter.h"

namespace rook {

ListMode list_mode_from_flags(bool all, bool offline) {
    if (all) return ListMode::All;
    if (offline) return ListMode::Offline;
    return ListMode::Online;
}

bool shows(ListMode mode, bool online) {
    switch (mode) {
        case ListMode::All:
            return true;
        case ListMode::Online:
            return online;
        case ListMode::Offline:
            return !online;
    }
    // Reached only by a value outside the enum.
    return false;
}

}  // namespace rook
