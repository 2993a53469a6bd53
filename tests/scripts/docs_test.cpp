// The README and the pages of docs/ as a reader follows them: every command
// line they show is one the program accepts, and the README's first examples
// run as written, with the built program, in a scratch home tree.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli/definition.h"
#include "cli/parse.h"
#include "support/msg_support.h"
#include "support/test_env.h"

namespace rook {
namespace {

namespace fs = std::filesystem;
using test::ProcResult;
using test::RunOptions;
using test::TempDir;

// The code a page shows: its indented blocks line by line (a comment cut
// off) and its inline code spans.
std::vector<std::string> code_of(const std::string& page) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < page.size()) {
        std::size_t end = page.find('\n', at);
        if (end == std::string::npos) end = page.size();
        const std::string line = page.substr(at, end - at);
        at = end + 1;
        if (line.starts_with("    ") && !line.starts_with("     ")) {
            const std::size_t comment = line.find(" #");
            out.push_back(line.substr(4, comment == std::string::npos ? comment : comment - 4));
            continue;
        }
        for (std::size_t open = line.find('`'); open != std::string::npos;) {
            const std::size_t close = line.find('`', open + 1);
            if (close == std::string::npos) break;
            out.push_back(line.substr(open + 1, close - open - 1));
            open = line.find('`', close + 1);
        }
    }
    // Spans wrapped over two lines are lost above: join each paragraph's
    // lines and take its spans again.
    std::string flowing = std::regex_replace(page, std::regex("([^\n])\n(?=[^\n ])"), "$1 ");
    for (std::size_t open = flowing.find('`'); open != std::string::npos;) {
        const std::size_t close = flowing.find('`', open + 1);
        if (close == std::string::npos) break;
        const std::string span = flowing.substr(open + 1, close - open - 1);
        if (span.find('\n') == std::string::npos) out.push_back(span);
        open = flowing.find('`', close + 1);
    }
    return out;
}

// The words of a command line after `rook` (or `$ROOK`; `$LIVE` stands for
// `rook live`), up to the end of the command: a pipe, a redirection, `;`,
// `&&` or a closing parenthesis. Quotes are taken off their words.
std::vector<std::string> command_words(const std::string& rest) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (char c : rest) {
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else {
                word += c;
            }
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
            continue;
        }
        if (c == '|' || c == '>' || c == ';' || c == '&' || c == ')') break;
        if (c == ' ') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
            continue;
        }
        word += c;
        in_word = true;
    }
    if (in_word) words.push_back(word);
    return words;
}

// A shown command line with its placeholders filled in: a synopsis's
// alternatives `[A | B]` become A, brackets go, `<...>` and upper-case names
// become plain values of their kind. Empty when the line elides its
// arguments ("rook live …"): that is no command line to run.
std::vector<std::string> filled_in(std::string text) {
    text = std::regex_replace(text, std::regex(R"(\[([^\]|]*)\|[^\]]*\])"), "$1");
    text = std::regex_replace(text, std::regex(R"([\[\]])"), "");
    text = std::regex_replace(text, std::regex(R"(<command>)"), "list");
    text = std::regex_replace(text, std::regex(R"(<[^>]*>)"), "bob");
    text = std::regex_replace(text, std::regex(R"(\b(SECONDS|MS|PERIOD|GEN|N)\b)"), "5");
    text = std::regex_replace(text, std::regex(R"(\bTIME_SPEC\b)"), "+30m");
    text = std::regex_replace(text, std::regex(R"(\b[A-Z][A-Z_]+\b(\.\.\.)?)"), "bob");
    std::vector<std::string> words = command_words(text);
    for (const auto& w : words) {
        if (w == "…" || w == "...") return {};
    }
    return words;
}

// Every `rook …`, `$ROOK …` and `$LIVE …` command line of the page's code.
std::vector<std::string> shown_command_lines(const std::string& page) {
    std::vector<std::string> out;
    const std::regex start(R"((^|[\s(|])(rook|\$ROOK|\$LIVE) )");
    for (const std::string& code : code_of(page)) {
        for (std::sregex_iterator it(code.begin(), code.end(), start), end; it != end; ++it) {
            const std::size_t from = static_cast<std::size_t>(it->position(2));
            out.push_back(code.substr(from));
        }
    }
    return out;
}

TEST(Docs, EveryCommandLineTheyShowIsOneTheProgramAccepts) {
    std::size_t checked = 0;
    for (const auto& [where, page] : test::doc_pages()) {
        for (const std::string& shown : shown_command_lines(page)) {
            const bool live = shown.starts_with("$LIVE");
            std::vector<std::string> words = filled_in(shown.substr(shown.find(' ') + 1));
            if (words.empty()) continue;
            ++checked;
            // A command named in passing ("`rook setup` of that name",
            // "`rook live start` sets these up"): the command exists.
            const auto* level = &cli::root_command();
            if (live) level = level->find_subcommand("live");
            std::size_t named = 0;
            while (named < words.size() && level->find_subcommand(words[named]) != nullptr) {
                level = level->find_subcommand(words[named++]);
            }
            if (named == words.size()) continue;
            std::vector<std::string> args = {"rook"};
            if (live) args.emplace_back("live");
            args.insert(args.end(), words.begin(), words.end());
            auto parsed = cli::parse_cli(args, cli::TreeScope::Whole);
            const bool accepted = parsed || parsed.error().kind == cli::ErrorKind::DisplayHelp;
            EXPECT_TRUE(accepted) << where << ": `" << shown << "`: "
                                  << (parsed ? "" : parsed.error().message);
        }
    }
    // The pages do show commands (the scan found them).
    EXPECT_GT(checked, 50u);
}

// The paragraph of `page` (a code block and what surrounds it) that holds
// `marker`, as its lines.
std::vector<std::string> block_with(const std::string& page, const std::string& marker) {
    const std::size_t hit = page.find(marker);
    if (hit == std::string::npos) return {};
    std::size_t from = page.rfind("\n\n", hit);
    from = from == std::string::npos ? 0 : from + 2;
    std::size_t to = page.find("\n\n", hit);
    if (to == std::string::npos) to = page.size();
    std::vector<std::string> lines;
    std::size_t at = from;
    while (at < to) {
        std::size_t end = page.find('\n', at);
        if (end == std::string::npos || end > to) end = to;
        lines.push_back(page.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::string without_comment(const std::string& line) {
    const std::size_t comment = line.find(" #");
    std::string out = line.substr(0, comment);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    while (out.starts_with(" ")) out.erase(0, 1);
    return out;
}

// The README's first example, pasted into two fresh shells as it stands:
// each shell's block runs as one script in a source tree whose build/plain
// holds the program, with nothing set but HOME and a plain PATH (no
// TYX_HOME: both meet in the user's default home tree). Shell 1 sets bob up
// and listens; shell 2's message arrives as the line the example says.
TEST(Docs, TheReadmesFirstExampleRunsAsShown) {
    const std::string readme = test::read_file(test::source_dir() / "README.md");
    const std::vector<std::string> first = block_with(readme, "    # shell 1: ");
    const std::vector<std::string> second = block_with(readme, "    # shell 2: ");
    ASSERT_GE(first.size(), 3u) << "the README's first example is gone";
    ASSERT_GE(second.size(), 3u) << "the README's first example has no second shell";

    // The script of one shell, and the line it says shell 1 prints.
    std::string expected;
    auto script_of = [&](const std::vector<std::string>& block) {
        std::string script;
        for (const std::string& raw : block) {
            // A fixed path under /tmp fails for the second user of a machine.
            EXPECT_EQ(raw.find("/tmp/"), std::string::npos) << raw;
            if (raw.starts_with("    # shell 1 prints: ")) {
                expected = raw.substr(std::string("    # shell 1 prints: ").size());
            }
            const std::string line = without_comment(raw);
            if (!line.empty()) script += line + "\n";
        }
        return script;
    };
    const std::string shell1 = script_of(first);
    const std::string shell2 = script_of(second);
    ASSERT_FALSE(expected.empty());

    TempDir tmp;
    const fs::path root = tmp.path() / "rook";
    fs::create_directories(root / "build" / "plain");
    fs::create_symlink(test::rook_binary(), root / "build" / "plain" / "rook");
    const fs::path user = tmp.path() / "user";
    fs::create_directories(user);
    const std::map<std::string, std::optional<std::string>> fresh_shell = {
        {"HOME", user.string()},        {"PATH", "/usr/bin:/bin"},
        {"TYX_HOME", std::nullopt},     {"LOCALAPPDATA", std::nullopt},
        {"USERPROFILE", std::nullopt},  {"XDG_DATA_HOME", std::nullopt},
        {"ROOK_SESSION_ID", std::nullopt}};

    test::BackgroundProcess::Options first_shell;
    first_shell.env = fresh_shell;
    first_shell.cwd = root;
    test::BackgroundProcess listener("/bin/sh", {"-c", shell1}, first_shell);
    EXPECT_EQ(listener.read_line(), "Perch 'bob' registered (mode listen)")
        << listener.stderr_text();
    const fs::path note = user / ".local" / "share" / "tyx" / "rookery" / "bob" / ".listener";
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(note); })) << listener.stderr_text();

    RunOptions second_shell;
    second_shell.env = fresh_shell;
    second_shell.cwd = root;
    const ProcResult sent = test::run_program("/bin/sh", {"-c", shell2}, second_shell);
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(sent.out, "Delivered to bob\n");
    EXPECT_EQ(sent.err, "");
    EXPECT_EQ(listener.read_line(), expected);
    listener.stop();
    EXPECT_EQ(listener.stderr_text(), "");
}

// The two ways the README gives to put `rook` on PATH, run from a source
// tree whose build/plain holds the program.
TEST(Docs, TheReadmesWaysToPutRookOnPathWork) {
    const std::string readme = test::read_file(test::source_dir() / "README.md");
    const std::vector<std::string> block = block_with(readme, "build/plain/rook ~/.local/bin/rook");
    ASSERT_EQ(block.size(), 2u) << "the README's PATH block changed";
    TempDir tmp;
    const fs::path root = tmp.path() / "rook";
    fs::create_directories(root / "build" / "plain");
    fs::copy_file(test::rook_binary(), root / "build" / "plain" / "rook");
    int n = 0;
    for (const std::string& raw : block) {
        SCOPED_TRACE(raw);
        // A home of its own per way, so one cannot lean on the other.
        const fs::path home = tmp.path() / ("user" + std::to_string(++n));
        fs::create_directories(home);
        RunOptions opts;
        opts.cwd = root;
        opts.env = {{"HOME", home.string()},
                    {"PATH", (home / ".local" / "bin").string() + ":/usr/bin:/bin"},
                    {"TYX_HOME", (tmp.path() / "tyx").string()}};
        const ProcResult r = test::run_program(
            "/bin/sh", {"-c", without_comment(raw) + " && cd / && rook --version"}, opts);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with("rook ")) << r.out;
    }
}

// The anchors of a page's headings, as the hosting site makes them: lower
// case, blanks as '-', other punctuation but '-' and '_' dropped.
std::set<std::string> heading_anchors(const std::string& page) {
    std::set<std::string> out;
    const std::regex heading(R"((^|\n)#+ ([^\n]*))");
    for (std::sregex_iterator it(page.begin(), page.end(), heading), end; it != end; ++it) {
        std::string anchor;
        for (char c : (*it)[2].str()) {
            const auto u = static_cast<unsigned char>(c);
            if (std::isalnum(u) != 0) {
                anchor += static_cast<char>(std::tolower(u));
            } else if (c == ' ') {
                anchor += '-';
            } else if (c == '-' || c == '_') {
                anchor += c;
            }
        }
        out.insert(anchor);
    }
    return out;
}

// Links between the pages lead to pages, and headings, that exist.
TEST(Docs, LinksBetweenThePagesLeadToPagesThatExist) {
    const std::regex link(R"(\]\(([^)#:]*)(#[^)]*)?\))");
    std::size_t links = 0;
    for (const auto& [where, page] : test::doc_pages()) {
        const fs::path dir = (test::source_dir() / where).parent_path();
        for (std::sregex_iterator it(page.begin(), page.end(), link), end; it != end; ++it) {
            ++links;
            const fs::path target = (*it)[1].str().empty() ? test::source_dir() / where
                                                           : dir / (*it)[1].str();
            ASSERT_TRUE(fs::exists(target)) << where << ": " << (*it)[0];
            if ((*it)[2].matched && target.extension() == ".md") {
                EXPECT_TRUE(heading_anchors(test::read_file(target))
                                .contains((*it)[2].str().substr(1)))
                    << where << ": " << (*it)[0];
            }
        }
    }
    EXPECT_GT(links, 20u);
}

}  // namespace
}  // namespace rook
