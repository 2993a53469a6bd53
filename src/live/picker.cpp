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
#include "common/records/time.h"
#include "common/records/types.h"
#include "platform/file_text.h"

namespace rook::picker {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxPrefix = 52;
constexpr std::size_t kOptionCount = 3;

struct Ranked {
    std::string id;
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
    return ec ? p : c;
}

fs::path repository_path() {
    return canonical_or_same(current_dir());
}

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// (rooted, components without "." and empty ones)
std::pair<bool, std::vector<std::string_view>> split_path(std::string_view text) {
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

Json option(std::string_view label, std::string_view description) {
    Json o = Json::object();
    o["label"] = std::string(label);
    o["description"] = std::string(description);
    return o;
}

void sort_ranked(std::vector<Ranked>& list) {
    std::stable_sort(list.begin(), list.end(), [](const Ranked& a, const Ranked& b) {
        if (a.time != b.time) return a.time > b.time;
        return a.id < b.id;
    });
}

Json prompt_new_spec() {
    std::optional<std::string> prefix;
    const fs::path dir = current_dir();
    if (!dir.empty()) {
        const std::string base = dir.filename().string();
        if (!base.empty() && is_valid_utf8(base)) prefix = starter_pool_repo_prefix(base);
    }
    auto label = [&](std::string_view name) {
        return prefix ? *prefix + "-" + std::string(name) : std::string(name);
    };
    Json spec = Json::object();
    spec["kind"] = "prompt-new";
    spec["header"] = "Agent";
    spec["question"] = "No agents in this repo's history yet. Pick a starter or type your own.";
    Json options = Json::array();
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < starter_pool().size(); ++i) {
        const Starter& s = starter_pool()[i];
        if (i < kOptionCount) options.push_back(option(label(s.name), s.description));
        lines.push_back(list_line(label(s.name), s.description));
    }
    spec["options"] = std::move(options);
    spec["body_addendum"] =
        "No agents in this repo's history yet. Pick a starter or type your own short single-word "
        "ID.\n\nFull starter pool:\n" +
        join(lines, "\n") + "\n\n(Or type any other ID \u2014 must match [A-Za-z0-9_-]{1,64}.)";
    return spec;
}

Json spec_without_name() {
    const auto history = agent_ids::read_from(fs::path(agent_ids::kAgentIdsFile)).ids;
    const std::int64_t now = std::max<std::int64_t>(unix_now(), 0);
    if (history.empty()) return prompt_new_spec();
    const fs::path repo = repository_path();

    std::vector<Ranked> live, offline;
    for (const auto& entry : history) {
        Ranked r{entry.id, agent_ids::iso_to_epoch(entry.last_active)};
        if (validate_agent_id(entry.id) && is_perch_online(entry.id)) {
            live.push_back(std::move(r));
        } else {
            offline.push_back(std::move(r));
        }
    }
    sort_ranked(live);
    sort_ranked(offline);

    Json spec = Json::object();
    if (offline.empty()) {
        spec["kind"] = "all-live";
        spec["header"] = "Agent";
        spec["question"] =
            "All known agents in this repo are currently live. Fork one or type a fresh name in "
            "Other.";
        Json options = Json::array();
        for (std::size_t i = 0; i < live.size() && i < kOptionCount; ++i) {
            const bool here = perch_matches_repo(live[i].id, repo);
            options.push_back(
                option("Fork " + live[i].id, "live (" + relative_time(live[i].time, now) + ", " +
                                                 (here ? "this repo" : "other repo") + ")"));
        }
        spec["options"] = std::move(options);
        return spec;
    }
    if (offline.size() == 1) {
        spec["kind"] = "auto";
        spec["id"] = offline.front().id;
        return spec;
    }
    spec["kind"] = "pick";
    spec["header"] = "Agent";
    spec["question"] = "Which agent to launch?";
    Json options = Json::array();
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < offline.size(); ++i) {
        const std::string age = relative_time(offline[i].time, now);
        if (i < kOptionCount) options.push_back(option(offline[i].id, age));
        lines.push_back(list_line(offline[i].id, age));
    }
    spec["options"] = std::move(options);
    spec["body_addendum"] = "All known agents in this repo:\n" + join(lines, "\n") +
                            "\n\n(Or type a different name as 'Other'.)";
    return spec;
}

Json resolve_spec(const std::string& name) {
    Json spec = Json::object();
    spec["kind"] = "resolve";
    spec["name"] = name;
    if (auto bad = validate_agent_id(name); !bad) {
        spec["error"] = "invalid id: " + bad.error().display();
        spec["in_this_repo_history"] = false;
        spec["live"] = false;
        spec["other_repos"] = Json::array();
        return spec;
    }
    const auto history = agent_ids::read_from(fs::path(agent_ids::kAgentIdsFile)).ids;
    const bool in_history =
        std::any_of(history.begin(), history.end(), [&](const auto& e) { return e.id == name; });
    const fs::path repo = repository_path();
    bool live = false;
    std::vector<std::string> others;
    auto add = [&](const std::string& text) {
        if (std::find(others.begin(), others.end(), text) == others.end()) others.push_back(text);
    };
    for (const auto& [dir_name, record] : enumerate_perches()) {
        if (is_worker_perch(dir_name) || record.rook_id != name) continue;
        if (is_perch_online(dir_name)) live = true;
        if (!record.cwd) {
            if (!in_history) add("<unknown>");
            continue;
        }
        const fs::path where = canonical_or_same(fs::path(*record.cwd));
        if (same_path(where.string(), repo.string())) continue;
        if (auto last = final_component(*record.cwd); last && is_valid_utf8(*last)) add(*last);
    }
    spec["in_this_repo_history"] = in_history;
    spec["live"] = live;
    Json list = Json::array();
    for (const auto& o : others) list.push_back(o);
    spec["other_repos"] = std::move(list);
    return spec;
}

}  // namespace

const std::vector<Starter>& starter_pool() {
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
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (ok) out += c;
    }
    return out;
}

std::optional<std::string> starter_pool_repo_prefix(std::string_view basename) {
    std::string safe = id_safe_chars(basename);
    if (safe.empty()) return std::nullopt;
    if (safe.size() > kMaxPrefix) safe.resize(kMaxPrefix);
    return safe;
}

bool same_path(std::string_view a, std::string_view b) {
    return split_path(a) == split_path(b);
}

std::optional<std::string> final_component(std::string_view path_text) {
    auto [rooted, parts] = split_path(path_text);
    (void)rooted;
    if (parts.empty() || parts.back() == "..") return std::nullopt;
    return std::string(parts.back());
}

bool perch_matches_repo(std::string_view perch_id, const fs::path& repo) {
    const auto record = read_perch_info(perch_id);
    if (!record || !record->cwd) return true;
    const fs::path where = canonical_or_same(fs::path(*record->cwd));
    return same_path(where.string(), repo.string());
}

Json build_spec(const std::optional<std::string>& name) {
    return name ? resolve_spec(*name) : spec_without_name();
}

std::string spec_text(const Json& spec) {
    return spec.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace rook::picker

namespace rook {

int handle_live_pick_spec(const cli::live::PickSpec& args) {
    const std::string text = picker::spec_text(picker::build_spec(args.resolve)) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace rook
