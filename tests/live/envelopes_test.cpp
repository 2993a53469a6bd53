/*
 * Pins the exact text of the commune and init_signoff events. Each composer takes a timestamp, a
 * stamp and a body, and writes the stamp's fields as attributes of the opening tag, leaving out
 * those that are unset. The two differ in their bodies: a commune body is escaped, a signoff
 * message is inserted as it stands.
 */
#include "live/envelopes.h"

#include <gtest/gtest.h>

namespace rook {
namespace {

Stamp full_envelope_stamp() {
    return Stamp{"m", "p", "main", "abc1234", "hello"};
}
// With the three optional fields unset, their attributes must vanish entirely instead of appearing
// empty.
Stamp bare_envelope_stamp() {
    return Stamp{"m", "p", std::nullopt, std::nullopt, std::nullopt};
}

// The ampersand has to be replaced first, or the ones introduced by the other replacements would
// be escaped again. An entity already in the body therefore gains a second level, and a line feed
// becomes a break tag.
TEST(CommuneEnvelope, Forms) {
    EXPECT_EQ(
        commune_envelope("ts", full_envelope_stamp(), "body"),
        "<EVENT type=\"commune\" timestamp=\"ts\" machine=\"m\" project=\"p\" branch=\"main\" "
        "head_sha=\"abc1234\" head_subject=\"hello\">body</EVENT>");
    EXPECT_EQ(commune_envelope("ts", bare_envelope_stamp(), "body"),
              "<EVENT type=\"commune\" timestamp=\"ts\" machine=\"m\" project=\"p\">body</EVENT>");
    // The body is escaped, "&" first, and cannot close the envelope early.
    EXPECT_EQ(commune_envelope("ts", bare_envelope_stamp(), "a<b&c\nd &lt; \"q\" </EVENT>"),
              "<EVENT type=\"commune\" timestamp=\"ts\" machine=\"m\" project=\"p\">"
              "a&lt;b&amp;c<br>d &amp;lt; &quot;q&quot; &lt;/EVENT&gt;</EVENT>");
}

TEST(InitSignoffEnvelope, Forms) {
    const std::string head =
        "<EVENT type=\"init_signoff\" timestamp=\"2026-05-13T22:00:00-07:00\" machine=\"m\" project=\"p\">";
    EXPECT_EQ(compose_init_signoff_payload("2026-05-13T22:00:00-07:00", bare_envelope_stamp(),
                                           std::string("shutting down for the night")),
              head +
                  "Signoff initiated by Self<br><br>FINAL COMMUNE:<br>shutting down for the "
                  "night</EVENT>");
    // No message at all drops the FINAL COMMUNE part, unlike an empty message.
    EXPECT_EQ(compose_init_signoff_payload("2026-05-13T22:00:00-07:00", bare_envelope_stamp(),
                                           std::nullopt),
              head + "Signoff initiated by Self</EVENT>");
    // An empty message still gives the FINAL COMMUNE form; a message is not escaped.
    EXPECT_EQ(compose_init_signoff_payload("2026-05-13T22:00:00-07:00", bare_envelope_stamp(),
                                           std::string()),
              head + "Signoff initiated by Self<br><br>FINAL COMMUNE:<br></EVENT>");
    EXPECT_EQ(
        compose_init_signoff_payload("t", full_envelope_stamp(), std::string("a<b&\"c\nd")),
        "<EVENT type=\"init_signoff\" timestamp=\"t\" machine=\"m\" project=\"p\" branch=\"main\" "
        "head_sha=\"abc1234\" head_subject=\"hello\">Signoff initiated by Self<br><br>FINAL "
        "COMMUNE:<br>a<b&\"c\nd</EVENT>");
}

}  // namespace
}  // namespace rook
