// Whether a path lies inside a directory, by the text of both.

#include "platform/path_inside.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rook::platform {
namespace {

TEST(PathInside, WholeComponentsOfTheTextOnly) {
    struct Case {
        std::string path;
        std::string dir;
        bool inside;
    };
    const std::vector<Case> cases = {
        {"/a/plugin/1.0.0/rook", "/a/plugin", true},
        {"/a/plugin/rook", "/a/plugin/", true},
        {"/a/plugin/./x/../rook", "/a/plugin", true},
        // Another directory whose name begins with the same text.
        {"/a/plugin-x/rook", "/a/plugin", false},
        {"/a/pluginrook", "/a/plugin", false},
        // The directory itself, its parent, and a way out of it.
        {"/a/plugin", "/a/plugin", false},
        {"/a/plugin/", "/a/plugin", false},
        {"/a", "/a/plugin", false},
        {"/a/plugin/../rook", "/a/plugin", false},
        // A relative path is never inside an absolute directory.
        {"a/plugin/rook", "/a/plugin", false},
        {"", "/a/plugin", false},
        {"/a/plugin/rook", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " in " + c.dir);
        EXPECT_EQ(path_inside(c.path, c.dir), c.inside);
    }
    EXPECT_TRUE(path_inside_any("/b/tyx/rook", {"/a/tyx", "/b/tyx"}));
    EXPECT_FALSE(path_inside_any("/c/tyx/rook", {"/a/tyx", "/b/tyx"}));
    EXPECT_FALSE(path_inside_any("/a/tyx/rook", {}));
}

}  // namespace
}  // namespace rook::platform
