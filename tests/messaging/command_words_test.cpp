// How the program's own messages name a command the user is to run: as
// `$ROOK …` inside an assistant session (ROOK_SESSION_ID set), whose shell
// has the program's path in ROOK, and as `rook …` in a plain shell; and a
// repair is named once.

#include <gtest/gtest.h>

#include <functional>

#include "support/test_env.h"

namespace rook::test {
namespace {

class CommandWords : public TempHomeTest {};

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(CommandWords, AssistantSessionsAreToldOfDollarRookAndShellsOfRook) {
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::vector<std::string> args;
        std::string stdin_text;
        std::vector<std::string> commands;  // named once each, after the program
    };
    const std::vector<Case> cases = {
        {"stop names how to receive again",
         [] { ASSERT_EQ(run_rook({"setup", "bob"}).exit_code, 0); },
         {"stop", "bob"},
         "",
         {"setup bob`", "poll bob`"}},
        {"a send to a stopped perch names how to bring it back",
         [] {},
         {"send", "bob", "alice"},
         "hi",
         {"setup bob`", "poll bob`"}},
        {"setup over a damaged spool names the repair once",
         [this] { fs::create_directories(home() / "rookery" / "carol" / "spool.db"); },
         {"setup", "carol"},
         "",
         {"doctor --fix`"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        for (const bool in_session : {false, true}) {
            SCOPED_TRACE(in_session ? "in a session" : "in a shell");
            RunOptions opts;
            opts.stdin_text = c.stdin_text;
            opts.env["ROOK_SESSION_ID"] =
                in_session ? std::optional<std::string>("6d1f0c1e-4c8e-4f5b-9a6e-2b7f1d3c5a90")
                           : std::nullopt;
            const auto r = run_rook(c.args, opts);
            const std::string said = r.out + r.err;
            for (const auto& command : c.commands) {
                EXPECT_EQ(occurrences(said, "`" + std::string(in_session ? "$ROOK " : "rook ") +
                                                command),
                          1u)
                    << said;
                EXPECT_EQ(occurrences(said, "`" + std::string(in_session ? "rook " : "$ROOK ") +
                                                command),
                          0u)
                    << said;
            }
        }
    }
}

}  // namespace
}  // namespace rook::test
