#include "common/transport/session_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rook {
namespace {

// The scan of the file's text gives what the generic JSON value gives, for
// the compact form the lookup writes and for every other text.
TEST(SessionCacheEntry, ScanAgreesWithTheFullParse) {
    const std::vector<std::string> texts = {
        R"({})",
        R"({"s1":"p01"})",
        R"({"s0":"p00","s1":"p01","s2":{"none":"0123456789abcdef"}})",
        R"({"s1":{"none":"0123456789abcdef"},"s2":"p02"})",
        R"({"s1":"p01","s1":"p02"})",                    // given twice: the last counts
        R"({"s1":"p01","s1":{"none":"ab"}})",
        R"({"s1":{"none":"ab"},"s1":"p03"})",
        R"({"s1":"j)" "\xC3\xBC" R"(rgen"})",             // non-ASCII
        R"({"s1":"a)" "\xC3\x28" R"("})",                // not UTF-8
        R"({"s1":"a\"b"})",                              // escapes
        R"({"s\u0031":"p01"})",
        R"({"s1" : "p01"})",                             // white space
        R"( {"s1":"p01"} )",
        "{\"s1\":\"p01\"}\n",
        R"({"s1":{"none":"ab","other":1}})",             // other forms of a member
        R"({"s1":{"None":"ab"}})",
        R"({"s1":{"none":5}})",
        R"({"s1":{}})",
        R"({"s1":5})",
        R"({"s1":null})",
        R"({"s1":["p01"]})",
        R"({"s1":"p01",})",                              // not JSON at all
        R"({"s1":"p01")",
        R"({"s1":"p01"}x)",
        R"({"s1")",
        R"("s1")",
        R"(["s1","p01"])",
        "",
        "{\"s1\":\"p\x01\"}",
    };
    for (const auto& text : texts) {
        for (const std::string session : {"s1", "s2", "s0", "", "s"}) {
            const auto generic = nlohmann::ordered_json::parse(text, nullptr, false);
            EXPECT_EQ(find_session_cache_entry(text, session), session_cache_entry(generic, session))
                << text << " / " << session;
        }
    }
}

TEST(SessionCacheEntry, ReadsBothKindsOfMember) {
    const std::string text = R"({"a":"p01","b":{"none":"00ff"}})";
    EXPECT_EQ(find_session_cache_entry(text, "a").perch_dir, "p01");
    EXPECT_FALSE(find_session_cache_entry(text, "a").none_stamp);
    EXPECT_EQ(find_session_cache_entry(text, "b").none_stamp, "00ff");
    EXPECT_FALSE(find_session_cache_entry(text, "b").perch_dir);
    EXPECT_EQ(find_session_cache_entry(text, "c"), SessionCacheEntry{});
}

}  // namespace
}  // namespace rook
