#pragma once
// The checksum a spool row is stored with: what proves, when a damaged
// spool is read out, that a row's id, sender, text, creation time,
// lifetime and deferred mark are the ones that were inserted. Its state
// (`delivered`) changes after the insert and is not covered.

#include <cstdint>
#include <string_view>

namespace rook {

// The row's values as inserted, in a fixed encoding (each integer as eight
// little-endian bytes, each text as its length so and its bytes), hashed
// with 64-bit FNV-1a: any one changed byte changes the sum. Stored in the
// `checksum` column as the signed integer of the same bits.
int64_t row_checksum(int64_t id, std::string_view from_id, std::string_view body,
                     int64_t created_at, int64_t ttl_seconds, int64_t deferred);

}  // namespace rook
