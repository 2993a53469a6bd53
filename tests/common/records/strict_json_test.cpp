// The JSON text the program writes without building a tree: strings and
// objects must come out byte for byte as the JSON library's compact dump of
// the same value, escapes and replaced invalid UTF-8 included.

#include "common/records/strict_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace rook {
namespace {

std::string json_library_text(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string append_string_text(std::string_view text) {
    std::string out;
    strict_json::append_string(out, text);
    return out;
}

TEST(JsonText, StringsAreWrittenAsTheLibraryWritesThem) {
    std::vector<std::string> texts = {
        "",
        "plain text / with a slash",
        "a \"quoted\" back\\slash",
        "line\nfeed\r\ttab\bback\fform",
        std::string("nul\0byte", 8),
        "\x7F delete",
        "caf\xC3\xA9 \xE2\x80\x94 em dash, \xF0\x9F\x90\xA6 bird, \xE2\x80\xA8 separator",
        // not UTF-8: replaced
        "\xFF",
        "x\xC3",
        "\xC3(",
        "\xE2\x82",
        "\xC0\xAF overlong",
        "\xED\xA0\x80 surrogate",
        "\xF4\x90\x80\x80 too high",
        "a\xFF"
        "b\"c\x01",
    };
    // Every ASCII byte alone, and all of them in one text.
    std::string ascii;
    for (int c = 0; c < 0x80; ++c) {
        texts.push_back(std::string(1, static_cast<char>(c)));
        ascii += static_cast<char>(c);
    }
    texts.push_back(ascii);
    for (const auto& text : texts) {
        // Each at every offset of an eight-byte run, and followed by one.
        for (std::size_t lead = 0; lead < 9; ++lead) {
            const std::string framed = std::string(lead, 'a') + text + std::string(lead, 'z');
            EXPECT_EQ(append_string_text(framed), json_library_text(nlohmann::ordered_json(framed)))
                << framed;
        }
    }
}

TEST(JsonText, ObjectsAreWrittenAsTheLibraryWritesThem) {
    std::string out;
    strict_json::ObjectWriter w(out);
    w.string("kind", "pick");
    w.string("a \"key\"\n", "value \\ \x01");
    w.number("n", 4294967296ULL);
    w.boolean("yes", true);
    w.boolean("no", false);
    w.key("list");
    out += "[]";
    w.key("inner");
    strict_json::ObjectWriter inner(out);
    inner.string("text", "caf\xC3\xA9\xFF");
    inner.end();
    w.end();

    nlohmann::ordered_json expected = nlohmann::ordered_json::object();
    expected["kind"] = "pick";
    expected["a \"key\"\n"] = "value \\ \x01";
    expected["n"] = 4294967296ULL;
    expected["yes"] = true;
    expected["no"] = false;
    expected["list"] = nlohmann::ordered_json::array();
    expected["inner"]["text"] = "caf\xC3\xA9\xFF";
    EXPECT_EQ(out, json_library_text(expected));

    std::string empty;
    strict_json::ObjectWriter none(empty);
    none.end();
    EXPECT_EQ(empty, "{}");
}

}  // namespace
}  // namespace rook
