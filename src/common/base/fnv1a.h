#pragma once
// The 64-bit FNV-1a hash: bytes in, one word out, any one changed byte
// changing it. Not for secrets: for telling whether stored bytes are the
// ones written.

#include <cstdint>
#include <string_view>

namespace rook {

class Fnv1a {
  public:
    void add(std::string_view bytes) {
        for (const char c : bytes) {
            sum_ ^= static_cast<unsigned char>(c);
            sum_ *= kPrime;
        }
    }
    // Eight little-endian bytes.
    void add(int64_t value) {
        const auto bits = static_cast<uint64_t>(value);
        for (int i = 0; i < 8; ++i) {
            sum_ ^= (bits >> (8 * i)) & 0xff;
            sum_ *= kPrime;
        }
    }
    // The text's length (as above), then its bytes: two texts never run
    // into each other.
    void add_text(std::string_view text) {
        add(static_cast<int64_t>(text.size()));
        add(text);
    }
    uint64_t sum() const { return sum_; }

  private:
    static constexpr uint64_t kOffset = 0xcbf29ce484222325ULL;
    static constexpr uint64_t kPrime = 0x100000001b3ULL;
    uint64_t sum_ = kOffset;
};

}  // namespace rook
