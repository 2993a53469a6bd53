/*
 * Feeds tables of inputs to the checks for agent ids, UUID-shaped texts and single path
 * components, to the forward-slash conversion and to the trace switch. The tests do not depend on
 * each other; the trace test changes the environment only through scoped guards. Many refused
 * inputs break a single rule, so a failing row points at the rule that was lost.
 */
#include "common/records/id_validate.h"

#include <gtest/gtest.h>

#include "common/base/trace.h"
#include "support/test_env.h"

namespace rook {
namespace {

using namespace std::string_literals;

// Covers both ends of the length range, 1 and 64. No letter or digit is required, and a leading
// dash is allowed.
TEST(ValidateAgentId, Accepted) {
    for (const std::string& id :
         {"alpha"s, "alpha-1"s, "a_b_c"s, "A1"s, "X-Y-Z-9"s, std::string(64, 'z'), "-"s, "_"s}) {
        EXPECT_TRUE(validate_agent_id(id).ok()) << id;
    }
}

TEST(ValidateAgentId, RefusedWithExactMessage) {
    // The s suffix matters for "a\0b": a plain literal would end at the NUL and leave "a", which
    // is a valid id.
    const std::string refused[] = {
        ""s,
        "../x"s,
        "a/b"s,
        "a\\b"s,
        "a b"s,
        "a;b"s,
        "a|b"s,
        "a&b"s,
        "a$b"s,
        "a`b"s,
        "a\"b"s,
        "a'b"s,
        "a.b"s,
        "a\nb"s,
        "a\0b"s,
        std::string(65, 'x'),
        // 40 letters, one of them accented: refused for the character.
        std::string(20, 'a') + "\xC3\xA9" + std::string(19, 'a'),
    };
    for (const auto& id : refused) {
        auto r = validate_agent_id(id);
        ASSERT_FALSE(r.ok()) << id;
        EXPECT_EQ(r.error().id, id);
        // A bad length and a bad character share one message, which quotes the id unescaped.
        EXPECT_EQ(r.error().display(),
                  "invalid agent_id '" + id + "': must match [A-Za-z0-9_-]{1,64}");
    }
}

TEST(ForwardSlash, Conversions) {
    const std::pair<std::string, std::string> cases[] = {
        {"/home/someone/.claude/notes.md", "/home/someone/.claude/notes.md"},
        {"C:\\Users\\someone\\.claude\\notes.md", "C:/Users/someone/.claude/notes.md"},
        {"\\\\?\\C:\\Users\\someone\\.claude\\notes.md", "C:/Users/someone/.claude/notes.md"},
        {"//?/C:/x", "C:/x"},
        {"\\\\?/C:\\x", "C:/x"},
        {"\\\\?\\", ""},
        {"\\\\?", "//?"},
        {"\\\\?\\UNC\\server\\share\\f", "UNC/server/share/f"},
        {"\\\\.\\pipe\\x", "//./pipe/x"},
        {"\\\\server\\share", "//server/share"},
        {"a//b/../c/./d", "a//b/../c/./d"},
        {"", ""},
        // Invalid UTF-8 becomes U+FFFD, valid non-ASCII stays.
        {"a\xFF"
         "b\xC3\xA9",
         "a\xEF\xBF\xBD"
         "b\xC3\xA9"},
        {"x\xE2\x82", "x\xEF\xBF\xBD"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(to_forward_slash(std::string_view(in)), out) << in;
        EXPECT_EQ(to_forward_slash(std::filesystem::path(in)), out) << in;
    }
}

TEST(TraceSwitch, Values) {
    {
        test::ScopedEnv unset("TYX_TRACE", std::nullopt);
        EXPECT_FALSE(trace::enabled());
    }
    const std::pair<const char*, bool> cases[] = {
        {"", false},
        {"0", false},
        {"1", true},
        {"yes", true},
        {"00", true},
        {"false", true},
        {" 0", true},
        {"0 ", true},
        // Not valid UTF-8: unreadable as text, so off.
        {"1\xFF", false},
        {"\xC3", false},
    };
    for (const auto& [value, on] : cases) {
        // The guard lasts for one row, so enabled() has to read the variable anew on each call; a
        // remembered first answer would fail the later rows.
        test::ScopedEnv env("TYX_TRACE", std::string(value));
        EXPECT_EQ(trace::enabled(), on) << '"' << value << '"';
    }
}

TEST(UuidShape, AcceptsExactlyTheHexShape) {
    for (const std::string& ok : {"12345678-1234-1234-1234-123456789012"s, "ABCDEF12-3456-7890-ABCD-EF0123456789"s,
                                  "00000000-0000-0000-0000-000000000000"s, "abcdef12-3456-7890-AbCd-eF0123456789"s}) {
        EXPECT_TRUE(is_uuid_shape(ok)) << ok;
    }
    // Some rows keep the length of 36 and break only one thing: a dash moved by one place, '_' for
    // a dash, or '/', the character just before '0'.
    for (const std::string& bad :
         {""s, "not-a-uuid"s, "12345678-1234-1234-1234-12345678901"s, "12345678-1234-1234-1234-1234567890123"s,
          "123456781-234-1234-1234-123456789012"s, "12345678_1234-1234-1234-123456789012"s,
          "12345678-1234-1234-1234-12345678901Z"s, "G2345678-1234-1234-1234-123456789012"s,
          "12345678-1234-1234-1234-1234567890/2"s, "../../../../../../../../../etc/passwd"s,
          "--resume-1234-1234-1234-123456789012"s}) {
        EXPECT_FALSE(is_uuid_shape(bad)) << bad;
    }
}

TEST(PlainComponent, OnlyNamesThatStayUnderTheirDirectory) {
    for (const std::string& ok : {"p1"s, "a b"s, "line\nfeed"s, "..."s, ".hidden"s, "ü"s}) {
        EXPECT_TRUE(is_plain_component(ok)) << ok;
    }
    // A backslash is refused although Linux allows it in names. A NUL would cut the name short in
    // a system call, turning "nul\0in" into "nul".
    for (const std::string& bad : {""s, "."s, ".."s, "a/b"s, "/abs"s, "a\\b"s, "nul\0in"s}) {
        EXPECT_FALSE(is_plain_component(bad)) << bad;
    }
}

}  // namespace
}  // namespace rook
