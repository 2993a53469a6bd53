/*
 * Folds a spool row's inserted values into one hash, stored on insert and recomputed by checks.
 */
#include "common/spool/row_checksum.h"

#include <bit>

#include "common/base/fnv1a.h"

namespace rook {

int64_t row_checksum(int64_t id, std::string_view from_id, std::string_view body,
                     int64_t created_at, int64_t ttl_seconds, int64_t deferred) {
    Fnv1a h;
    // Reordering these calls would make sums already stored stop matching.
    h.add(id);
    h.add_text(from_id);
    h.add_text(body);
    h.add(created_at);
    h.add(ttl_seconds);
    h.add(deferred);
    return std::bit_cast<int64_t>(h.sum());
}

}  // namespace rook
