/*
 * Tracing is on when TYX_TRACE is neither empty nor exactly 0, read anew at each call.
 */
#include "common/trace.h"

#include <cstdlib>
#include <string_view>

namespace rook::trace {

bool enabled() {
    const char* value = std::getenv("TYX_TRACE");
    if (value == nullptr) return false;
    std::string_view v(value);
    return !v.empty() && v != "0";
}

}  // namespace rook::trace
