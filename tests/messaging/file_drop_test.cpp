/*
 * Checks how files dropped in a project's .claude directory turn into events. scan_drop_files
 * lists what is present now, dedupe_drops holds that list against a set kept by the caller and
 * returns what is new, and compose_file_drop_event builds the envelope. announce_drop_files is
 * tested for the whole path, ending in the spool of the psyche. The same set must be passed on
 * every call, since it is the memory of what was announced.
 */
#include "messaging/file_drop.h"

#include <gtest/gtest.h>

#include "common/home/paths.h"
#include "common/spool/spool.h"
#include "messaging/events.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

class FileDrops : public TempHomeTest {
  protected:
    fs::path project() const { return home() / "proj"; }
    // The text is empty by default because presence alone makes a drop.
    void drop(const std::string& kind, const std::string& text = "") {
        write_file(project() / ".claude" / ("me-" + kind + ".md"), text);
    }
};

TEST_F(FileDrops, ScanFindsPresentFilesCommuneFirst) {
    EXPECT_TRUE(scan_drop_files(project(), "me").empty());
    drop("signoff");
    auto one = scan_drop_files(project(), "me");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].kind, "signoff");
    drop("commune");  // empty files count
    auto both = scan_drop_files(project(), "me");
    ASSERT_EQ(both.size(), 2u);
    // The signoff file was written first, so this order comes from the scan and not from the time
    // of creation.
    EXPECT_EQ(both[0].kind, "commune");
    EXPECT_EQ(both[1].kind, "signoff");
    for (const auto& d : both) {
        EXPECT_EQ(d.path.find('\\'), std::string::npos);
        EXPECT_FALSE(d.path.starts_with("//?/"));
        EXPECT_TRUE(d.path.ends_with("/.claude/me-" + d.kind + ".md")) << d.path;
    }
    EXPECT_TRUE(scan_drop_files(project(), "other").empty());
}

TEST_F(FileDrops, EachPresentFileIsAnnouncedOnceUntilItGoes) {
    drop("commune");
    drop("signoff");
    // Holds the drops announced and still present, carried from one scan to the next.
    std::set<std::string> emitted;
    EXPECT_EQ(dedupe_drops(emitted, scan_drop_files(project(), "me")).size(), 2u);
    EXPECT_EQ(emitted.size(), 2u);
    EXPECT_TRUE(dedupe_drops(emitted, scan_drop_files(project(), "me")).empty());

    fs::remove(project() / ".claude" / "me-commune.md");
    EXPECT_TRUE(dedupe_drops(emitted, scan_drop_files(project(), "me")).empty());
    // The scan that misses a file also forgets it, which lets the same path be announced again
    // once it returns.
    EXPECT_EQ(emitted.size(), 1u);
    drop("commune");
    auto again = dedupe_drops(emitted, scan_drop_files(project(), "me"));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].kind, "commune");
    EXPECT_TRUE(dedupe_drops(emitted, scan_drop_files(project(), "me")).empty());
}

TEST(FileDropEvent, ExactTemplateWithEscapedValues) {
    EXPECT_EQ(compose_file_drop_event("commune", "/p/.claude/me-commune.md", "me"),
              "<EVENT type=\"file_drop\" kind=\"commune\" path=\"/p/.claude/me-commune.md\" "
              "from=\"me\"></EVENT>");
    std::string event = compose_file_drop_event("signoff", "/a<b>&\"c/.claude/me-signoff.md", "me");
    EXPECT_NE(event.find("path=\"/a&lt;b&gt;&amp;&quot;c/.claude/me-signoff.md\""),
              std::string::npos);
    // The composed event counts as a pre-formed envelope, so a listener passes it on without
    // escaping it a second time.
    EXPECT_TRUE(body_is_typed_event_envelope(event));
    EXPECT_EQ(parse_event_from_attr(event), "me");
}

TEST_F(FileDrops, AnnouncingSendsNewDropsToThePsyche) {
    drop("commune", "text");
    std::set<std::string> emitted;
    announce_drop_files("me", project(), emitted);
    announce_drop_files("me", project(), emitted);  // nothing new
    auto rows = peek_all("me-psyche", rookery_dir());
    ASSERT_TRUE(rows);
    // One row after two calls: the second found the drop already in the set.
    ASSERT_EQ(rows.value().size(), 1u);
    EXPECT_EQ(rows.value()[0].from_id, "me");
    EXPECT_TRUE(rows.value()[0].body.starts_with("<EVENT type=\"file_drop\" kind=\"commune\""));
}

}  // namespace
}  // namespace rook::test
