#include "common/base/fnv1a.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace rook {
namespace {

// The published 64-bit FNV-1a values; an integer is its eight little-endian
// bytes, and a text is its length so and then its bytes.
TEST(Fnv1a, GivesThePublishedSumsAndItsEncodings) {
    const auto sum_of = [](const std::string& bytes) {
        Fnv1a h;
        h.add(bytes);
        return h.sum();
    };
    EXPECT_EQ(sum_of(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(sum_of("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(sum_of("foobar"), 0x85944171f73967e8ULL);

    Fnv1a number;
    number.add(int64_t{0x0102030405060708});
    EXPECT_EQ(number.sum(), sum_of(std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8)));
    Fnv1a text;
    text.add_text("ab");
    EXPECT_EQ(text.sum(), sum_of(std::string("\x02\0\0\0\0\0\0\0ab", 10)));
    // Two texts never run into each other.
    Fnv1a ab_c, a_bc;
    ab_c.add_text("ab");
    ab_c.add_text("c");
    a_bc.add_text("a");
    a_bc.add_text("bc");
    EXPECT_NE(ab_c.sum(), a_bc.sum());
}

}  // namespace
}  // namespace rook
