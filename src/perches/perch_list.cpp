#include "perches/perch_list.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/base/json_text.h"
#include "common/base/warn.h"
#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/home/project_history.h"
#include "common/spool/spool.h"
#include "common/transport/registry.h"
#include "common/transport/running_listener.h"
#include "perches/records_copy.h"
#include "platform/file_text.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

// The perch's info.json as it stands on disk, pretty-printed, so keys the
// program does not know are shown too; the record read earlier when the
// file has changed into something unreadable meanwhile.
std::string pretty_record(const ListedPerch& perch) {
    using Json = nlohmann::ordered_json;
    auto text = read_utf8_file(info_file(perch.id));
    Json value = parse_json_text<Json>(text ? *text : std::string());
    if (value.is_discarded() || !value.is_object()) {
        value = Json::parse(perch.info.to_json(), nullptr, false);
    }
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// The spool's waiting messages; a perch without a spool has none (and none
// is created by asking).
std::string pending_text(const std::string& id, const fs::path& rookery) {
    std::error_code ec;
    if (!fs::exists(perch_dir(id) / "spool.db", ec)) return "0";
    auto count = pending_count(id, rookery);
    if (!count) {
        warn("cannot count the waiting messages of '" + id + "': " + count.error());
        return "unknown";
    }
    return std::to_string(count.value());
}

// Whether messages to the perch are pushed as they arrive: the listener
// that runs for it (this home's `poll <id>`). ONLINE alone may mean only
// that the session that set the perch up still runs, whose hooks show its
// messages.
std::string listener_text(const std::string& id, const fs::path& rookery,
                          ListenerFinder& listeners) {
    if (auto running = listeners.running(id)) {
        return running->address + " (pid " + std::to_string(running->pid) + ")";
    }
    auto row = registry_row(id, rookery);
    if (!row) return "none";
    return "none (a registration at " + row->address + " by pid " + std::to_string(row->pid) +
           ", which is not its listener any more)";
}

}  // namespace

std::optional<std::string> rookery_unreadable() {
    const RookeryReach rookery = reach_rookery();
    if (!rookery.unreachable) return std::nullopt;
    return "cannot read the rookery " + rookery.path.string() + ": " +
           rookery.unreachable.message();
}

Result<std::vector<ListedPerch>> select_perches(const PerchListOptions& options,
                                                const PerchKind& kind) {
    std::vector<std::string> repo_names;
    if (options.here) repo_names = derive_current_repo_names();
    std::vector<ListedPerch> found;
    if (auto reached = rookery_unreadable()) return err(std::move(*reached));
    const PerchRecords perches;
    if (const auto why = perches.unreadable()) {
        return err("cannot read the rookery " + rookery_dir().string() + ": " + why->message());
    }
    ListenerFinder listeners(rookery_dir());
    // Every record is read into this one, and copied only when listed.
    InfoJson info;
    for (const PerchRecordText& perch : perches.records()) {
        if (!InfoJson::read_into(perch.text, info) || !kind(perch.name, info)) continue;
        // Online: up by the one rule of the listings and `doctor` (its
        // owner asked before its `ready`: the perches of ended sessions
        // keep their `ready`).
        const bool online = perch_up(
            perch.name, info, [&] { return perches.record_written(perch.name); },
            [&] { return perches.ready(perch.name); }, listeners);
        if (!shows(options.mode, online)) continue;
        if (options.here && !perch_has_any_repo_history(perch.name, repo_names)) continue;
        found.push_back(ListedPerch{std::string(perch.name), info, online});
    }
    // Sorted by id through their indices: each record is moved once more.
    std::vector<std::size_t> order(found.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return found[a].id < found[b].id; });
    std::vector<ListedPerch> out;
    out.reserve(found.size());
    for (std::size_t i : order) out.push_back(std::move(found[i]));
    return out;
}

std::string perch_tag_line(const ListedPerch& perch) {
    return std::string(perch.online ? kOnlineTag : kOfflineTag) + ":" + perch.id;
}

std::string render_perch_list(const std::vector<ListedPerch>& perches, bool verbose) {
    std::string out;
    const fs::path rookery = verbose ? rookery_dir() : fs::path();
    ListenerFinder listeners(rookery);
    for (const ListedPerch& perch : perches) {
        out += perch_tag_line(perch) + "\n";
        if (!verbose) continue;
        out += pretty_record(perch) + "\n";
        out += "pending: " + pending_text(perch.id, rookery) + "\n";
        out += "listener: " + listener_text(perch.id, rookery, listeners) + "\n";
    }
    return out;
}

int print_perch_list(std::string_view command, const PerchListOptions& options,
                     const PerchKind& kind) {
    auto selected = select_perches(options, kind);
    if (!selected) {
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(command.size()), command.data(),
                     selected.error().c_str());
        return 1;
    }
    const std::string text = render_perch_list(selected.value(), options.verbose);
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return written && std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace rook
