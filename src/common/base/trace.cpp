#include "common/base/trace.h"

#include <cstdlib>
#include <string_view>

#include "platform/file_text.h"

namespace rook::trace {

bool enabled() {
    const char* value = std::getenv("TYX_TRACE");
    if (value == nullptr) return false;
    std::string_view v(value);
    // A value that is not valid UTF-8 cannot be read as text, so it counts
    // as unset, like every other problem with the variable.
    if (!is_valid_utf8(v)) return false;
    return !v.empty() && v != "0";
}

}  // namespace rook::trace
