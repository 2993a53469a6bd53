// The pure pieces of the SessionStart hook: version texts, the export lines
// and their reading back, the settings update, the auto-pick gates, the
// echo-commune request and the resume blocks.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session_start/auto_pick.h"
#include "session_start/env_exports.h"
#include "session_start/resume.h"
#include "session_start/session_start.h"
#include "session_start/settings_sync.h"
#include "session_start/trampoline.h"

namespace rook {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Pins the grammar of parse_version. Each part may carry leading zeros or one plus sign, so
// "01.2.10" equals 1.2.10, but a sign without a digit ("+.1.2"), a minus, a blank, an empty part
// or a fourth part yields nullopt. The largest accepted part is 4294967295, the top of an unsigned
// 32-bit number; 4294967296 is refused rather than wrapped to 0.
TEST(PluginVersionText, ParsesThreeUnsignedParts) {
    const std::vector<std::pair<std::string, std::optional<PluginVersion>>> cases = {
        {"1.10.24", PluginVersion{1, 10, 24}},
        {"0.0.0", PluginVersion{0, 0, 0}},
        {"01.2.10", PluginVersion{1, 2, 10}},
        {"+1.+2.+3", PluginVersion{1, 2, 3}},
        {"4294967295.0.1", PluginVersion{4294967295u, 0, 1}},
        {"4294967296.0.0", std::nullopt},
        {"1.2", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1.2.3-beta", std::nullopt},
        {"1..3", std::nullopt},
        {"1.2.", std::nullopt},
        {"-1.2.3", std::nullopt},
        {"+.1.2", std::nullopt},
        {" 1.2.3", std::nullopt},
        {"", std::nullopt},
        {"notes", std::nullopt},
    };
    // The text itself is streamed as the failure message, so a failing row can be told from its
    // neighbours.
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_version(text), want) << text;
    // Order is by number, not by character: 9 is less than 10 in the middle part, while a plain
    // text comparison would put "1.10.0" before "1.9.9".
    EXPECT_LT(*parse_version("1.9.9"), *parse_version("1.10.0"));
}

// Writing and reading back are checked as a pair. Inside double quotes the shell still acts on the
// double quote, dollar sign, backtick and backslash, so these four come out with a backslash in
// front. A line feed, carriage return or NUL has no one-line form here, and the answer is nullopt
// instead of a line.
TEST(EnvExports, ValuesSurviveTheShellQuotes) {
    struct Case {
        std::string value;
        std::optional<std::string> line;
    };
    const std::vector<Case> cases = {
        {"/opt/tyx/1.10.24/rook", "export ROOK=\"/opt/tyx/1.10.24/rook\"\n"},
        {"/a b/rook", "export ROOK=\"/a b/rook\"\n"},
        {"/a\"b/$HOME/`id`/c\\d", "export ROOK=\"/a\\\"b/\\$HOME/\\`id\\`/c\\\\d\"\n"},
        {"", "export ROOK=\"\"\n"},
        {"/a\nexport ROOK=/evil", std::nullopt},
        {"/a\r", std::nullopt},
        {std::string("/a\0b", 4), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto line = export_line("ROOK", c.value);
        EXPECT_EQ(line, c.line) << c.value;
        // Only an accepted value has a line to read back. parse_rook_from_env_file must undo the
        // escapes exactly, so /a"b comes back as /a"b and not with its added backslash.
        if (line) {
            EXPECT_EQ(parse_rook_from_env_file(*line), c.value) << *line;
        }
    }
    // LIVE holds the same program path followed by " live" inside one pair of quotes, so it is a
    // single value in the shell.
    EXPECT_EQ(program_export_lines("/p/rook"),
              "export ROOK=\"/p/rook\"\nexport LIVE=\"/p/rook live\"\n");
    // One unfit path refuses both lines together; a caller does not get LIVE without ROOK.
    EXPECT_EQ(program_export_lines("/p\n/rook"), std::nullopt);
}

// Assignments in a sourced file overwrite one another, so the reader has to answer with the last
// ROOK line. A line that does not parse is passed over: with "/good" followed by an unterminated
// line the answer stays "/good". An empty quoted value gives an empty string, which differs from
// nullopt for no such line. ROOK_SESSION_ID shares the first letters and must not match.
TEST(EnvExports, LastRookLineWins) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"export ROOK=\"/old/rook\"\nexport LIVE=\"/old/rook live\"\nexport ROOK=\"/new/rook\"\n",
         "/new/rook"},
        {"export ROOK=\"/a\"\r\nexport ROOK=\"/b\"\r\n", "/b"},
        {"export ROOK_SESSION_ID=\"12345678-1234-1234-1234-123456789012\"\n", std::nullopt},
        {"export LIVE=\"/x live\"\n", std::nullopt},
        {"export ROOK=/unquoted\n", std::nullopt},
        {"  export ROOK=\"/indented\"\n", std::nullopt},
        {"export ROOK=\"/good\"\nexport ROOK=\"/unterminated\n", "/good"},
        {"export ROOK=\"\"", ""},
        {"export ROOK=\"/a\" # note\n", "/a"},
        {"", std::nullopt},
    };
    // Text after the closing quote is ignored and CRLF endings are tolerated, but an indented or
    // unquoted line does not count, although a shell would accept it.
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_rook_from_env_file(text), want) << text;
}

// The rewrite works in place: each ROOK and LIVE line takes the new program at its old position,
// and other lines, blank ones included, keep their order. It adds no program lines where there
// were none, as "Y=2" shows. Line endings are normalised: CRLF becomes a line feed, a missing
// final one is added, and so empty text turns into a single line feed.
TEST(EnvExports, RewriteReplacesEveryProgramLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"export ROOK=\"/o\"\nexport LIVE=\"/o live\"\nexport ROOK_SESSION_ID=\"s\"\nX=1\n"
         "export ROOK=\"/o2\"\nexport LIVE=\"/o2 live\"\n",
         "export ROOK=\"/n\"\nexport LIVE=\"/n live\"\nexport ROOK_SESSION_ID=\"s\"\nX=1\n"
         "export ROOK=\"/n\"\nexport LIVE=\"/n live\"\n"},
        {"export ROOK=\"/o\"\r\nY=2\r\n", "export ROOK=\"/n\"\nY=2\n"},
        {"Y=2", "Y=2\n"},
        {"", "\n"},
        {"a\n\nb\n", "a\n\nb\n"},
    };
    for (const auto& [before, after] : cases) {
        EXPECT_EQ(rewrite_program_exports(before, "/n"), after) << before;
    }
    // The new path goes through the same escaping as export_line, so /a$b is written with a
    // backslash before the dollar sign.
    EXPECT_EQ(rewrite_program_exports("export ROOK=\"/o\"\n", "/a$b"), "export ROOK=\"/a\\$b\"\n");
}

// A resumed session gets the same three lines again: only what the file
// does not already end with is appended.
TEST(EnvExports, AppendsOnlyWhatTheFileDoesNotEndWith) {
    // The three lines are compared as an ordered run. What counts is whether the end of the file
    // matches a leading part of the run: ending with ROOK leaves LIVE and S to add, ending with
    // ROOK and LIVE leaves only S. If S differs, the end matches no leading part, and the whole
    // run is appended so that the new values come last.
    const std::string lines = "export ROOK=\"/p\"\nexport LIVE=\"/p live\"\nexport S=\"a\"\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", lines},
        {lines, ""},
        {"X=1\n" + lines, ""},
        // The file ends with the first two lines: only the third is missing.
        {"X=1\nexport ROOK=\"/p\"\nexport LIVE=\"/p live\"\n", "export S=\"a\"\n"},
        {"export ROOK=\"/p\"\n", "export LIVE=\"/p live\"\nexport S=\"a\"\n"},
        // Another session id, or another program: all three again.
        {"export ROOK=\"/p\"\nexport LIVE=\"/p live\"\nexport S=\"b\"\n", lines},
        {"export ROOK=\"/q\"\nexport LIVE=\"/q live\"\nexport S=\"a\"\n", lines},
        // Whole lines only: a line that merely ends like the first one.
        {"Xexport ROOK=\"/p\"\nexport LIVE=\"/p live\"\n", lines},
        // A last line without its line feed gets one before the lines.
        {"X=1", "\n" + lines},
        {"X=1\n" + lines.substr(0, lines.size() - 1), "\n" + lines},
    };
    for (const auto& [contents, appended] : cases) {
        EXPECT_EQ(env_text_to_append(contents, lines), appended) << contents;
    }
    // With nothing to append the answer is empty.
    EXPECT_EQ(env_text_to_append("a\n", ""), "");
}

// compute_settings_update answers nullopt both when the two values are right already and when the
// root is no object, so a caller writes only when it gets a document. An env that is missing, null
// or a text is replaced by a fresh object; an existing env object keeps its other keys.
TEST(SettingsUpdate, WritesOnlyOnDrift) {
    const std::string rook = "/n/rook";
    const std::string live = "/n/rook live";
    struct Case {
        std::string name;
        std::string before;
        std::optional<std::string> after;  // compact
    };
    // The expected texts also fix the order of keys. A key that exists is changed where it stands,
    // and a missing one goes to the end: from A, LIVE, B the result is A, LIVE, B, ROOK.
    const std::vector<Case> cases = {
        {"in line", R"({"env":{"ROOK":"/n/rook","LIVE":"/n/rook live"}})", std::nullopt},
        {"in line with other keys",
         R"({"a":1,"env":{"X":"1","LIVE":"/n/rook live","ROOK":"/n/rook"}})", std::nullopt},
        {"older values keep key order",
         R"({"permissions":{"allow":["x"]},"env":{"ROOK":"/o","LIVE":"/o live"},"z":0})",
         R"({"permissions":{"allow":["x"]},"env":{"ROOK":"/n/rook","LIVE":"/n/rook live"},"z":0})"},
        {"no env", R"({"permissions":{}})",
         R"({"permissions":{},"env":{"ROOK":"/n/rook","LIVE":"/n/rook live"}})"},
        {"env a text", R"({"env":"x","b":2})",
         R"({"env":{"ROOK":"/n/rook","LIVE":"/n/rook live"},"b":2})"},
        {"env null", R"({"env":null})", R"({"env":{"ROOK":"/n/rook","LIVE":"/n/rook live"}})"},
        {"live missing", R"({"env":{"ROOK":"/n/rook"}})",
         R"({"env":{"ROOK":"/n/rook","LIVE":"/n/rook live"}})"},
        {"other env keys stay in order, missing appended",
         R"({"env":{"A":"1","LIVE":"old","B":"2"}})",
         R"({"env":{"A":"1","LIVE":"/n/rook live","B":"2","ROOK":"/n/rook"}})"},
        {"rook not a text", R"({"env":{"ROOK":1,"LIVE":"/n/rook live"}})",
         R"({"env":{"ROOK":"/n/rook","LIVE":"/n/rook live"}})"},
        {"case counts", R"({"env":{"ROOK":"/N/rook","LIVE":"/n/rook live"}})",
         R"({"env":{"ROOK":"/n/rook","LIVE":"/n/rook live"}})"},
        {"root an array", R"([1])", std::nullopt},
        {"root a text", R"("x")", std::nullopt},
    };
    for (const auto& c : cases) {
        // The ordered JSON type matters here: the default nlohmann type sorts its keys, so the
        // dump could not show whether the user's order was kept.
        auto updated = compute_settings_update(OrderedJson::parse(c.before), rook, live);
        // This has to be an ASSERT, since the comparison below dereferences c.after, which holds a
        // value only when both sides agree.
        ASSERT_EQ(updated.has_value(), c.after.has_value()) << c.name;
        if (updated) {
            EXPECT_EQ(updated->dump(), *c.after) << c.name;
        }
    }
}

// First the reading of the hook input, then the gates, then the printed answer. A member of the
// wrong type is treated as absent, and an unrelated one such as a numeric session_id does no harm.
// A repeated source key voids the input even when both values agree.
TEST(AutoPick, InputAndGates) {
    const std::vector<
        std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>>
        inputs = {
            {"", std::nullopt, std::nullopt},
            {"not json", std::nullopt, std::nullopt},
            {R"({"source":"startup"})", "startup", std::nullopt},
            {R"({"source":"startup","agent_type":"psyche"})", "startup", "psyche"},
            {R"({"source":"startup","agent_type":null})", "startup", std::nullopt},
            {R"({"source":"startup","source":"startup"})", std::nullopt, std::nullopt},
            {R"({"source":7})", std::nullopt, std::nullopt},
            {R"({"session_id":5,"source":"clear","other":[1]})", "clear", std::nullopt},
            {R"(["startup"])", std::nullopt, std::nullopt},
        };
    for (const auto& [input, source, agent] : inputs) {
        const auto parsed = parse_auto_pick_source_input(HookInput(input));
        EXPECT_EQ(parsed.source, source) << input;
        EXPECT_EQ(parsed.agent_type, agent) << input;
    }

    // The baseline that passes the gates: source "startup", no agent type, no environment flag and
    // false as the last argument. The checks that follow change one condition at a time, so a
    // failure points to a single gate.
    const AutoPickSourceInput startup{"startup", std::nullopt};
    EXPECT_TRUE(should_emit_auto_pick({}, startup, false));
    EXPECT_FALSE(should_emit_auto_pick({}, startup, true));
    // The source is compared exactly, including case, so "Startup" is as unfit as "resume".
    for (const char* source : {"clear", "compact", "resume", "", "STARTUP", "Startup"}) {
        EXPECT_FALSE(should_emit_auto_pick({}, {source, std::nullopt}, false)) << source;
    }
    EXPECT_FALSE(should_emit_auto_pick({}, {std::nullopt, std::nullopt}, false));
    // Presence of an agent type closes the gate, not its text: the empty string blocks just as
    // "psyche" does.
    EXPECT_FALSE(should_emit_auto_pick({}, {"startup", ""}, false));
    EXPECT_FALSE(should_emit_auto_pick({}, {"startup", "psyche"}, false));
    // Pointers to members let one loop raise each flag alone, which shows that any one of these
    // five is enough to block.
    for (bool AutoPickEnvSnapshot::*flag :
         {&AutoPickEnvSnapshot::handoff_child, &AutoPickEnvSnapshot::trampoline_guard,
          &AutoPickEnvSnapshot::echo_commune, &AutoPickEnvSnapshot::skip_resume,
          &AutoPickEnvSnapshot::team_name}) {
        AutoPickEnvSnapshot env;
        env.*flag = true;
        EXPECT_FALSE(should_emit_auto_pick(env, startup, false));
    }

    // The payload ends up as text inside additionalContext, not as a nested object, hence the
    // escaped quotes in the expected dump. In the raw string literals \n is two characters, the
    // JSON escape for a line feed, while the line itself ends with a real one.
    const auto line = auto_pick_line(R"({"kind":"auto","id":"a"})");
    ASSERT_TRUE(line.ends_with("}\n"));
    const auto answer = OrderedJson::parse(line);
    EXPECT_EQ(
        answer.dump(),
        R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":)"
        R"("<tyx-live-auto-pick>\n{\"kind\":\"auto\",\"id\":\"a\"}\n</tyx-live-auto-pick>"}})");
}

// The whole text must have the shape 8-4-4-4-12 in hexadecimal digits. Letters of either case pass
// and are kept as given. A last group of 11 digits fails, and so does a path that merely ends in a
// valid id.
TEST(EchoCommuneRequest, OnlyForAUuidShapedPriorSession) {
    EXPECT_EQ(build_fire_echo_commune_body("12345678-1234-1234-1234-123456789012", "clear"),
              "FIRE_ECHO_COMMUNE_NOW prior_session=12345678-1234-1234-1234-123456789012 "
              "forward_to_self=true source=clear");
    EXPECT_EQ(build_fire_echo_commune_body("ABCDEF12-3456-7890-abcd-EF0123456789", "compact"),
              "FIRE_ECHO_COMMUNE_NOW prior_session=ABCDEF12-3456-7890-abcd-EF0123456789 "
              "forward_to_self=true source=compact");
    for (const char* bad : {"prior-uuid", "", "12345678-1234-1234-1234-12345678901",
                            "/tmp/12345678-1234-1234-1234-123456789012"}) {
        EXPECT_EQ(build_fire_echo_commune_body(bad, "clear"), std::nullopt) << bad;
    }
}

// Exact starts, ends and line-feed counts hold the layout of the blocks, so an added or lost line
// shows up even where the wording is checked only in part.
TEST(ResumeBlocks, ShapesOfTheBlocks) {
    const std::string listener = resume::listener_block("bob");
    EXPECT_TRUE(
        listener.starts_with("<rook-active-perch id=\"bob\" live=\"false\">\n"
                             "You have an active rook listener running as \"bob\".\n\n"
                             "Key commands:\n"));
    EXPECT_NE(
        listener.find("- Send messages: $ROOK deliver <target> bob or $ROOK send <target> bob\n"),
        std::string::npos);
    EXPECT_TRUE(listener.ends_with(
        "- Stop listening: /tyx:force-stop bob\n\nDO NOT run /tyx:listen -- your listener is "
        "already active.\n</rook-active-perch>\n"));
    EXPECT_EQ(std::count(listener.begin(), listener.end(), '\n'), 11);

    const std::string live = resume::live_block("al");
    EXPECT_EQ(std::count(live.begin(), live.end(), '\n'), 17);
    EXPECT_NE(live.find("You are Self. Your Psyche (al-psyche) monitors you in the background.\n"),
              std::string::npos);
    EXPECT_NE(live.find("(canonical \u2014 Write tool to .claude/al-commune.md per the skill)\n"),
              std::string::npos);
    EXPECT_NE(live.find("- Schedule reminders: $ROOK new-alarm al <time> -- <message>\n"),
              std::string::npos);

    // White space at the end of the context is cut, so the closing tag follows "body" directly.
    // The block itself still ends with a line feed, which keeps the next block on its own line.
    EXPECT_EQ(resume::context_block("al", "body\n\n  \n"),
              "<psyche-context id=\"al\">\nbody</psyche-context>\n");
    const std::string orphan = resume::orphan_warning("al");
    EXPECT_EQ(std::count(orphan.begin(), orphan.end(), '\n'), 10);
    // The line feeds around the command are part of the search: it must stand alone on its line,
    // ready to be copied.
    EXPECT_NE(orphan.find("\n$ROOK poll al listen --live\n"), std::string::npos);
    EXPECT_NE(orphan.find("\n$LIVE revive al\n</rook_orphan_warning>\n"), std::string::npos);
}

}  // namespace
}  // namespace rook
