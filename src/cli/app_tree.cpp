/*
 * Turns a tree of command declarations into a CLI11 application and keeps, beside each CLI11
 * object, a pointer to its declaration. The constructor creates the root application, then bind
 * adds arguments and recurses into subcommands. Help, usage and lookup work on that bound tree,
 * and collect_matches reads the values back after CLI11 has parsed. Bound records only borrow: the
 * root application owns the CLI11 objects, and the declarations must outlive the tree.
 */
#include "cli/app_tree.h"

#include "platform/file_text.h"

namespace rook::cli {

namespace {

constexpr const char* kCommandsGroup = "Commands";

// The two kinds differ in range: 4294967296 passes the wide check and fails the narrow one. CLI11
// takes an empty result as acceptance and other text as the error message.
CLI::Validator number_check(ArgKind kind) {
    const bool wide = kind == ArgKind::U64;
    return CLI::Validator(
        [wide](std::string& text) -> std::string {
            const bool ok =
                wide ? parse_decimal_u64(text).has_value() : parse_decimal_u32(text).has_value();
            if (ok) return {};
            return "invalid value '" + text + "': expected an unsigned decimal number from 0 to " +
                   (wide ? "18446744073709551615" : "4294967295");
        },
        "", "decimal");
}

CLI::Validator non_empty_path() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            return text.empty() ? "an empty path is not allowed" : std::string{};
        },
        "", "path");
}

// Text arguments must be valid UTF-8; only a path may hold other bytes.
CLI::Validator utf8_text() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            return is_valid_utf8(text) ? std::string{} : "invalid UTF-8 was detected in the value";
        },
        "", "utf8");
}

CLI::Option* add_argument(CLI::App& app, const ArgDecl& a) {
    const std::string help(a.help);
    CLI::Option* o = nullptr;
    if (a.positional) {
        o = app.add_option(a.value_name(), help)->type_name("");
        if (a.kind == ArgKind::TrailingList)
            o->expected(1, CLI::detail::expected_max_vector_size)->allow_extra_args();
        if (a.required) o->required();
    } else {
        std::string names = a.long_name();
        // A short name 'v' puts "-v," in front of the long name; CLI11 splits the list at the
        // comma.
        if (a.short_name != 0) names = std::string("-") + a.short_name + "," + names;
        if (a.kind == ArgKind::Flag) {
            o = app.add_flag(names)->description(help);
        } else {
            o = app.add_option(names, help)->type_name(a.value_name());
        }
    }
    // CLI11 only displays this text; collect_matches supplies the value when the option is not
    // given.
    if (a.default_value) o->default_str(std::string(*a.default_value));
    if (a.kind == ArgKind::U64 || a.kind == ArgKind::U32) o->check(number_check(a.kind));
    if (a.kind == ArgKind::Path) o->check(non_empty_path());
    if (a.kind == ArgKind::Text || a.kind == ArgKind::TrailingList) o->check(utf8_text());
    return o;
}

// The built-in `help` command beside the declared ones.
void add_help_command(CLI::App& app) {
    app.add_subcommand("help", "Print this message or the help of the given subcommand(s)")
        ->group(kCommandsGroup)
        ->add_option("COMMAND", "The command (and subcommand) whose help to print")
        ->type_name("")
        ->expected(1, CLI::detail::expected_max_vector_size)
        ->allow_extra_args();
}

void bind(BoundCommand& bound, const CommandDecl& decl, CLI::App& app, std::string path,
          std::string_view only = {}) {
    bound.decl = &decl;
    bound.app = &app;
    bound.path = std::move(path);
    for (const auto& a : decl.args) bound.args.push_back({&a, add_argument(app, a)});
    // Runs once all arguments exist, so a conflict may name one declared later. CLI11 records the
    // exclusion on both options, so one side's declaration is enough.
    for (const auto& a : bound.args) {
        if (a.decl->conflicts_with.empty()) continue;
        for (const auto& other : bound.args)
            if (other.decl->id == a.decl->conflicts_with) a.option->excludes(other.option);
    }
    for (const auto& sub : decl.subcommands) {
        if (!only.empty() && sub.name != only && sub.alias != only) continue;
        CLI::App* sub_app = app.add_subcommand(std::string(sub.name), std::string(sub.about));
        // An empty group keeps a subcommand out of the help while it still parses.
        sub_app->group(sub.hidden ? "" : kCommandsGroup);
        BoundCommand child;
        // The filter is not passed down, so a selected command gets its whole subtree.
        bind(child, sub, *sub_app, bound.path + " " + std::string(sub.name));
        bound.subcommands.push_back(std::move(child));
    }
    if (!decl.subcommands.empty()) {
        add_help_command(app);
        // The root alone may parse without a subcommand.
        if (bound.path != kProgramName) app.require_subcommand(1);
    }
}

}  // namespace

const BoundCommand* BoundCommand::find_subcommand(std::string_view name) const {
    // Without the empty-alias test, an empty name would match a command that has no alias.
    for (const auto& sub : subcommands)
        if (sub.decl->name == name || (!sub.decl->alias.empty() && sub.decl->alias == name))
            return &sub;
    return nullptr;
}

// CLI11 appends the command's own name to the prefix, so "rook live start" passes "rook live" and
// the root passes an empty string.
std::string BoundCommand::help() const {
    const auto cut = path.rfind(' ');
    return app->help(cut == std::string::npos ? std::string{} : path.substr(0, cut));
}

std::string BoundCommand::usage() const {
    return CLI::Formatter{}.make_usage(app, path);
}

AppTree::AppTree(std::string_view only_command)
    : app_(std::make_unique<CLI::App>(std::string(kAbout), std::string(kProgramName))) {
    app_->set_version_flag("--version", std::string(kProgramName) + " " + std::string(kVersion));
    bind(root_, root_command(), *app_, std::string(kProgramName), only_command);
}

// Flags and trailing lists get an entry even when not given: "false" and an empty list. Another
// argument with neither a value nor a default gets no entry, which is how a reader can tell it was
// absent.
ArgMatches collect_matches(const BoundCommand& command) {
    ArgMatches m;
    for (const auto& [decl, option] : command.args) {
        const bool given = option->count() > 0;
        if (decl->kind == ArgKind::Flag) {
            m.values[std::string(decl->id)] = {given ? "true" : "false"};
        } else if (decl->kind == ArgKind::TrailingList) {
            m.values[std::string(decl->id)] =
                given ? option->results() : std::vector<std::string>{};
        } else if (given) {
            m.values[std::string(decl->id)] = option->results();
        } else if (decl->default_value) {
            m.values[std::string(decl->id)] = {std::string(*decl->default_value)};
        }
    }
    return m;
}

}  // namespace rook::cli
