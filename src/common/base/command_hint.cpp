/*
 * Copies the arguments between backquotes as they stand, without quoting or escaping them.
 */
#include "common/base/command_hint.h"

namespace rook {

std::string rook_command(std::string_view args) {
    std::string out = "`rook ";
    out += args;
    out += '`';
    return out;
}

}  // namespace rook
