#pragma once
// The declared command line materialised as a CLI11 application tree. The
// tree renders the help pages and parses the arguments of one command.

#include "cli/cli11.h"
#include <memory>
#include <string>
#include <vector>

#include "cli/definition.h"
#include "cli/matches.h"

namespace rook::cli {

struct BoundArg {
    const ArgDecl* decl;
    CLI::Option* option;
};

struct BoundCommand {
    const CommandDecl* decl = nullptr;
    CLI::App* app = nullptr;
    std::string path;  // "rook", "rook live", "rook live start"
    std::vector<BoundArg> args;
    std::vector<BoundCommand> subcommands;  // in declaration order

    const BoundCommand* find_subcommand(std::string_view name) const;  // name or alias
    std::string help() const;
    std::string usage() const;
};

class AppTree {
  public:
    // The whole tree, or, with a command's name or alias, the root with only
    // that command's part below it. A command's part renders and parses
    // exactly as it does in the whole tree; only the root's own help page,
    // usage and list of names need the whole tree.
    explicit AppTree(std::string_view only_command = {});
    AppTree(const AppTree&) = delete;
    AppTree& operator=(const AppTree&) = delete;

    const BoundCommand& root() const { return root_; }

  private:
    std::unique_ptr<CLI::App> app_;
    BoundCommand root_;
};

// The values of a successfully parsed command, by argument id.
ArgMatches collect_matches(const BoundCommand& command);

}  // namespace rook::cli
