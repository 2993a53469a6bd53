/*
 * Builds the JSON that offers agents to launch, or that reports where a given name is in use, and
 * prints it on stdout. Without a name the project's history is split into live and offline agents,
 * and how many are offline decides the kind of answer. With a name the perch records are searched
 * for that id and the other directories they point to are collected. The text grows in one string
 * that the object writer and direct appends share, so keys, values and the closing call must come
 * in output order. Directories are compared as lists of components after links have been resolved
 * where possible.
 */
#include "live/picker.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>

#include "cli/handlers.h"
#include "common/base/join.h"
#include "common/home/agent_ids.h"
#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/records/id_validate.h"
#include "common/records/strict_json.h"
#include "common/records/time.h"
#include "common/records/types.h"
#include "common/transport/running_listener.h"
#include "platform/file_text.h"

namespace rook::picker {

namespace fs = std::filesystem;
namespace sj = strict_json;

namespace {

// Leaves room for the longest starter name within the 64 characters of an id: 52 + 1 for the dash
// + 11 for `bug-handler` = 64. A longer starter name needs a smaller limit here.
constexpr std::size_t kMaxPrefix = 52;
// Caps the offered answers; the starter and pick questions carry their full list in
// "body_addendum".
constexpr std::size_t kOptionCount = 3;

struct Ranked {
    std::string id;
    // Last activity as epoch time, so a larger value is more recent.
    std::int64_t time = 0;
};

// The current directory as the system reports it; empty when unreadable.
fs::path current_dir() {
    std::error_code ec;
    fs::path dir = fs::current_path(ec);
    return ec ? fs::path{} : dir;
}

// Canonical form of `p`, else `p` unchanged.
fs::path canonical_or_same(const fs::path& p) {
    if (p.empty()) return p;
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    // canonical fails for a path that does not exist, so a recorded directory that is gone is
    // still compared, as it was written.
    return ec ? p : c;
}

fs::path repository_path() {
    return canonical_or_same(current_dir());
}

// Both characters separate on every platform, so recorded paths in Windows form split as well.
bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// (rooted, components without "." and empty ones)
std::pair<bool, std::vector<std::string_view>> split_path(std::string_view text) {
    // Kept apart because leading separators leave no component: `/a/b` and `a/b` have equal parts.
    // `/a//./b/` gives true with `a` and `b`, while ".." stays an ordinary component. The parts
    // are views into `text`, which must outlive them.
    const bool rooted = !text.empty() && is_separator(text.front());
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_separator(text[i])) ++i;
        std::size_t j = i;
        while (j < text.size() && !is_separator(text[j])) ++j;
        std::string_view part = text.substr(i, j - i);
        if (!part.empty() && part != ".") parts.push_back(part);
        i = j;
    }
    return {rooted, std::move(parts)};
}

std::string list_line(std::string_view a, std::string_view b) {
    std::string line = "- ";
    line += a;
    line += " \u2014 ";
    line += b;
    return line;
}

// One offered answer of the question.
struct Option {
    std::string label;
    std::string description;
};

// The "options" member: an array of {"label", "description"} objects.
void write_options(sj::ObjectWriter& spec, std::string& out, const std::vector<Option>& options) {
    // The writer places just the key; the array is then appended straight to `out`, which must be
    // the string `spec` writes to. The commas between elements are therefore set by hand.
    spec.key("options");
    out += '[';
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (i != 0) out += ',';
        sj::ObjectWriter o(out);
        o.string("label", options[i].label);
        o.string("description", options[i].description);
        o.end();
    }
    out += ']';
}

void sort_ranked(std::vector<Ranked>& list) {
    std::stable_sort(list.begin(), list.end(), [](const Ranked& a, const Ranked& b) {
        // Most recent first. Equal times fall back to the id, so the order does not depend on the
        // order of the history.
        if (a.time != b.time) return a.time > b.time;
        return a.id < b.id;
    });
}

std::string prompt_new_spec() {
    std::optional<std::string> prefix;
    const fs::path dir = current_dir();
    // An unreadable directory, the file system root (whose filename is empty) or a name that is
    // not UTF-8 leaves the prefix unset, and the starters keep their bare names.
    if (!dir.empty()) {
        const std::string base = dir.filename().string();
        if (!base.empty() && is_valid_utf8(base)) prefix = starter_pool_repo_prefix(base);
    }
    // In a directory `My App` the prefix is `MyApp`, so `scout` is offered as `MyApp-scout`.
    auto label = [&](std::string_view name) {
        return prefix ? *prefix + "-" + std::string(name) : std::string(name);
    };
    std::string out;
    sj::ObjectWriter spec(out);
    spec.string("kind", "prompt-new");
    spec.string("header", "Agent");
    spec.string("question",
                "No agents in this repo's history yet. Pick a starter or type your own.");
    std::vector<Option> options;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < starter_pool().size(); ++i) {
        const Starter& s = starter_pool()[i];
        // The first three starters become answers, while every starter goes into the list in the
        // addendum.
        if (i < kOptionCount) options.push_back({label(s.name), std::string(s.description)});
        lines.push_back(list_line(label(s.name), s.description));
    }
    write_options(spec, out, options);
    spec.string("body_addendum",
                "No agents in this repo's history yet. Pick a starter or type your own short "
                "single-word ID.\n\nFull starter pool:\n" +
                    join(lines, "\n") +
                    "\n\n(Or type any other ID \u2014 must match [A-Za-z0-9_-]{1,64}.)");
    spec.end();
    return out;
}

std::string spec_without_name() {
    const auto history = agent_ids::read_from(fs::path(agent_ids::kAgentIdsFile)).ids;
    // A clock set before 1970 counts as 0, so the ages are never computed from a negative time.
    const std::int64_t now = std::max<std::int64_t>(unix_now(), 0);
    if (history.empty()) return prompt_new_spec();
    const fs::path repo = repository_path();

    std::vector<Ranked> live, offline;
    ListenerFinder listeners(rookery_dir());
    for (const auto& entry : history) {
        Ranked r{entry.id, agent_ids::iso_to_epoch(entry.last_active)};
        // Live as `live list` says it: the one rule of the listings.
        if (validate_agent_id(entry.id) && perch_up(entry.id, listeners)) {
            live.push_back(std::move(r));
        } else {
            offline.push_back(std::move(r));
        }
    }
    sort_ranked(live);
    sort_ranked(offline);

    std::string out;
    sj::ObjectWriter spec(out);
    // The history is not empty here, so without offline agents at least one is live and there is
    // something to fork.
    if (offline.empty()) {
        spec.string("kind", "all-live");
        spec.string("header", "Agent");
        spec.string("question",
                    "All known agents in this repo are currently live. Fork one or type a fresh "
                    "name in Other.");
        std::vector<Option> options;
        for (std::size_t i = 0; i < live.size() && i < kOptionCount; ++i) {
            const bool here = perch_matches_repo(live[i].id, repo);
            options.push_back(
                {"Fork " + live[i].id, "live (" + relative_time(live[i].time, now) + ", " +
                                           (here ? "this repo" : "other repo") + ")"});
        }
        write_options(spec, out, options);
        spec.end();
        return out;
    }
    // A single offline agent is chosen without a question, however many others are live, so this
    // object has no header or options.
    if (offline.size() == 1) {
        spec.string("kind", "auto");
        spec.string("id", offline.front().id);
        spec.end();
        return out;
    }
    spec.string("kind", "pick");
    spec.string("header", "Agent");
    spec.string("question", "Which agent to launch?");
    std::vector<Option> options;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < offline.size(); ++i) {
        std::string age = relative_time(offline[i].time, now);
        // The line has to be built before the next statement moves `age` away.
        lines.push_back(list_line(offline[i].id, age));
        if (i < kOptionCount) options.push_back({offline[i].id, std::move(age)});
    }
    write_options(spec, out, options);
    spec.string("body_addendum", "All known agents in this repo:\n" + join(lines, "\n") +
                                     "\n\n(Or type a different name as 'Other'.)");
    spec.end();
    return out;
}

std::string resolve_spec(const std::string& name) {
    std::string out;
    sj::ObjectWriter spec(out);
    spec.string("kind", "resolve");
    spec.string("name", name);
    // An invalid name is answered before the history or any perch is read. The object keeps the
    // keys of the normal answer and adds "error", so a reader finds the same fields in both cases.
    if (auto bad = validate_agent_id(name); !bad) {
        spec.string("error", "invalid id: " + bad.error().display());
        spec.boolean("in_this_repo_history", false);
        spec.boolean("live", false);
        spec.key("other_repos");
        out += "[]";
        spec.end();
        return out;
    }
    const auto history = agent_ids::read_from(fs::path(agent_ids::kAgentIdsFile)).ids;
    const bool in_history =
        std::any_of(history.begin(), history.end(), [&](const auto& e) { return e.id == name; });
    const fs::path repo = repository_path();
    bool live = false;
    std::vector<std::string> others;
    // Keeps the order of first appearance and drops repeats: perches in `/x/api` and `/y/api` give
    // one entry `api`. The linear search replaces a set, which would sort the names.
    auto add = [&](const std::string& text) {
        if (std::find(others.begin(), others.end(), text) == others.end()) others.push_back(text);
    };
    ListenerFinder listeners(rookery_dir());
    for (const auto& [dir_name, record] : enumerate_perches()) {
        // The match is on the id inside the record, not on the directory name, so more than one
        // perch can match; whether it is up is then asked by directory name.
        if (is_worker_perch(dir_name) || record.rook_id != name) continue;
        // Comes before the directory checks, so a perch in this repo also makes the name live
        // although it is not listed among the other repos.
        if (perch_up(dir_name, listeners)) live = true;
        if (!record.cwd) {
            // Without a directory the perch cannot be placed. It is reported as unknown only if
            // this project's history does not hold the name.
            if (!in_history) add("<unknown>");
            continue;
        }
        const fs::path where = canonical_or_same(fs::path(*record.cwd));
        if (same_path(where.string(), repo.string())) continue;
        // The comparison used the resolved path, but the name shown comes from the recorded text,
        // so a link keeps its own name. A record of `/` or one ending in ".." adds nothing.
        if (auto last = final_component(*record.cwd); last && is_valid_utf8(*last)) add(*last);
    }
    spec.boolean("in_this_repo_history", in_history);
    spec.boolean("live", live);
    spec.key("other_repos");
    out += '[';
    for (std::size_t i = 0; i < others.size(); ++i) {
        if (i != 0) out += ',';
        sj::append_string(out, others[i]);
    }
    out += ']';
    spec.end();
    return out;
}

}  // namespace

const std::vector<Starter>& starter_pool() {
    // Built once, on the first call. The order matters, since the leading entries become the
    // offered answers, and the length of the names is tied to kMaxPrefix.
    static const std::vector<Starter> pool = {
        {"bug-handler", "starter: bug investigation specialist"},
        {"executor", "starter: task execution"},
        {"planner", "starter: planning and design"},
        {"reviewer", "starter: code review"},
        {"architect", "starter: system architecture"},
        {"debugger", "starter: debugging deep-dives"},
        {"scout", "starter: codebase exploration"},
        {"mapper", "starter: dependency/structure mapping"},
        {"tester", "starter: test authoring"},
        {"runner", "starter: build/CI runs"},
    };
    return pool;
}

std::string id_safe_chars(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Explicit ASCII ranges keep the locale out of it. Each byte of a non-ASCII character
        // fails the test, so `Café-1` in UTF-8 becomes `Caf-1`.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (ok) out += c;
    }
    return out;
}

std::optional<std::string> starter_pool_repo_prefix(std::string_view basename) {
    std::string safe = id_safe_chars(basename);
    if (safe.empty()) return std::nullopt;
    // Only single-byte characters are left, so the cut cannot split one.
    if (safe.size() > kMaxPrefix) safe.resize(kMaxPrefix);
    return safe;
}

// `/srv/app/` equals `/srv//./app` but not `srv/app`. Case counts and ".." is not resolved, so
// callers that care about links pass canonical paths.
bool same_path(std::string_view a, std::string_view b) {
    return split_path(a) == split_path(b);
}

std::optional<std::string> final_component(std::string_view path_text) {
    auto [rooted, parts] = split_path(path_text);
    (void)rooted;
    if (parts.empty() || parts.back() == "..") return std::nullopt;
    // Copied because the parts only point into `path_text`: `/srv/app/.` returns `app`.
    return std::string(parts.back());
}

bool perch_matches_repo(std::string_view perch_id, const fs::path& repo) {
    const auto record = read_perch_info(perch_id);
    if (!record || !record->cwd) return true;
    // Only the recorded side is resolved here, so `repo` must already be canonical, as
    // repository_path returns it; otherwise a link would make equal directories differ.
    const fs::path where = canonical_or_same(fs::path(*record->cwd));
    return same_path(where.string(), repo.string());
}

std::string build_spec(const std::optional<std::string>& name) {
    // An empty string is still a name and goes to resolve_spec; only an absent one opens the
    // picker.
    return name ? resolve_spec(*name) : spec_without_name();
}

}  // namespace rook::picker

namespace rook {

int handle_live_pick_spec(const cli::live::PickSpec& args) {
    // The newline belongs to the command's output alone; build_spec returns the bare JSON so that
    // it can be embedded.
    const std::string text = picker::build_spec(args.resolve) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace rook
