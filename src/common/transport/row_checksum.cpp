/*
 * Folds the fields of one row into a 64-bit FNV-1a sum, so equal fields in the same order give an
 * equal number.
 */
#include "common/transport/row_checksum.h"

#include <bit>

namespace rook {

namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

class Fnv1a {
  public:
    void add(std::string_view bytes) {
        for (const char c : bytes) {
            sum_ ^= static_cast<unsigned char>(c);
            sum_ *= kFnvPrime;
        }
    }
    // Takes the low byte first by shifting, so the host's byte order does not change the sum.
    void add(int64_t value) {
        const auto bits = static_cast<uint64_t>(value);
        for (int i = 0; i < 8; ++i) {
            sum_ ^= (bits >> (8 * i)) & 0xff;
            sum_ *= kFnvPrime;
        }
    }
    // The length goes in first to mark where a text ends: "ab" then "c" and "a" then "bc" feed
    // different bytes.
    void add_text(std::string_view text) {
        add(static_cast<int64_t>(text.size()));
        add(text);
    }
    uint64_t sum() const { return sum_; }

  private:
    uint64_t sum_ = kFnvOffset;
};

}  // namespace

int64_t row_checksum(int64_t id, std::string_view from_id, std::string_view body,
                     int64_t created_at, int64_t ttl_seconds, int64_t deferred) {
    Fnv1a h;
    h.add(id);
    h.add_text(from_id);
    h.add_text(body);
    h.add(created_at);
    h.add(ttl_seconds);
    h.add(deferred);
    return std::bit_cast<int64_t>(h.sum());
}

}  // namespace rook
