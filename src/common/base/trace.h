#pragma once
// The trace switch: diagnostic trace lines are printed only while TYX_TRACE
// is set to valid UTF-8 text other than the empty text or "0".

namespace rook::trace {

// Reads TYX_TRACE afresh on every call.
bool enabled();

}  // namespace rook::trace
