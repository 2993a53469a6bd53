// How the uninstall's step names the processes it ends: the executable's
// file name and command word, and the perch each command line names.

#include "uninstall/plugin_processes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace rook {
namespace {

struct NamingCase {
    std::vector<std::string> argv;
    std::string command;
    std::optional<std::string> perch;
    std::optional<std::string> self;
};

TEST(PluginProcessNames, CommandAndPerchOfEachKind) {
    const std::vector<NamingCase> cases = {
        {{"rook", "poll", "bob"}, "rook poll", "bob", std::nullopt},
        {{"rook", "poll", "--timeout", "200", "carol", "listen"}, "rook poll", "carol",
         std::nullopt},
        {{"rook", "poll", "--once", "--", "-odd"}, "rook poll", "-odd", std::nullopt},
        {{"rook", "ring", "bob", "erin"}, "rook ring", "erin", std::nullopt},
        {{"rook", "ask", "bob"}, "rook ask", std::nullopt, std::nullopt},
        {{"rook", "_psyche-wrapper", "alpha", "600", "1", "alpha-1"}, "rook _psyche-wrapper",
         "alpha-psyche", "alpha"},
        {{"rook", "_spine-wrapper", "sp", "to"}, "rook _spine-wrapper", "sp", std::nullopt},
        {{"rook", "_touch-wrapper", "sp", "to"}, "rook _touch-wrapper", "to", std::nullopt},
        {{"rook", "live", "signoff", "alpha"}, "rook live signoff", std::nullopt, std::nullopt},
        {{"rook", "hook-check"}, "rook hook-check", std::nullopt, std::nullopt},
        // A perch id that could not be one is not printed.
        {{"rook", "poll", "../x\nfake line"}, "rook poll", std::nullopt, std::nullopt},
        // Another program among the plugin's files: its file name alone.
        {{"/x/stubborn", "-c", "trap '' TERM"}, "stubborn", std::nullopt, std::nullopt},
        {{}, "stubborn", std::nullopt, std::nullopt},
    };
    for (const NamingCase& c : cases) {
        platform::ExeProcess p;
        p.exe_path = c.command.starts_with("rook") ? "/cfg/tyx/1.0.0/rook" : "/cfg/tyx/1.0.0/stubborn";
        p.argv = c.argv;
        const ProcessName name = name_process(p);
        SCOPED_TRACE(c.command);
        EXPECT_EQ(name.command, c.command);
        EXPECT_EQ(name.perch, c.perch);
        EXPECT_EQ(name.wrapper_self, c.self);
    }
}

}  // namespace
}  // namespace rook
