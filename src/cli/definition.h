#pragma once
// The declared `rook` command line: the root command, its 32 top-level
// commands and the 15 subcommands of `live`, with their arguments, value
// names, defaults, help and about texts. The parser and the help pages are
// built from these declarations; nothing else describes the command line.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rook::cli {

enum class ArgKind {
    Text,          // any text, stored unchanged
    U64,           // unsigned decimal, 0 to 18446744073709551615
    U32,           // unsigned decimal, 0 to 4294967295
    Path,          // a file-system path; an empty value is refused
    Flag,          // takes no value; true when given
    TrailingList,  // last positional: every later word, dashes included
};

struct ArgDecl {
    std::string_view id;  // the record field it fills; long option = id in kebab-case
    bool positional = false;
    ArgKind kind = ArgKind::Text;
    bool required = false;
    std::optional<std::string_view> default_value;
    std::string_view help;
    std::string_view conflicts_with;  // id of another argument of the command, or empty
    char short_name = 0;              // a short option letter, or 0

    std::string long_name() const;   // "--reply-to"
    std::string value_name() const;  // "REPLY_TO"
    bool takes_value() const { return kind != ArgKind::Flag; }
};

struct CommandDecl {
    std::string_view name;
    std::string_view alias;  // a hidden alias, or empty
    bool hidden = false;
    std::string_view about;
    std::vector<ArgDecl> args;
    // Commands with subcommands (`live`) require one and show their help
    // when given none.
    std::vector<CommandDecl> subcommands;

    const ArgDecl* find_arg(std::string_view id) const;
    const ArgDecl* find_long(std::string_view long_name_without_dashes) const;
    const ArgDecl* find_short(char letter) const;
    const ArgDecl* trailing_list() const;
    // Finds a subcommand by its name or alias.
    const CommandDecl* find_subcommand(std::string_view name) const;
};

inline constexpr std::string_view kProgramName = "rook";
inline constexpr std::string_view kAbout = "Carrier rook messaging for Claude Code";
inline constexpr std::string_view kVersion = ROOK_VERSION;

// The 32 top-level commands in declaration order (`live` with its
// subcommands already attached).
std::vector<CommandDecl> define_commands();

// Returns the `live` declaration with its 15 subcommands appended in order.
CommandDecl define_live_subcommands(CommandDecl live);

// The root command: `rook` with the 32 commands as its subcommands. Built
// once and shared.
const CommandDecl& root_command();

}  // namespace rook::cli
