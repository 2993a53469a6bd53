/*
 * Decides whether a process is this home's listener for a perch, and from that whether the perch
 * is up. Matchers built from a perch id test a process's arguments, and serves_this_home then ties
 * the process to this home. ListenerFinder takes candidate pids from the perch's note and then its
 * registry row, and puts each through that test before reporting it, so a stale pid alone proves
 * nothing.
 */
#include "common/transport/running_listener.h"

#include <fcntl.h>

#include <system_error>
#include <utility>
#include <vector>

#include "common/home/perches.h"
#include "common/process/process.h"
#include "common/records/id_validate.h"
#include "common/records/types.h"
#include "common/transport/listener_note.h"
#include "platform/file_kind.h"

namespace rook {

namespace fs = std::filesystem;

platform::ArgsMatch poll_listener_args(std::string id) {
    return platform::command_with_first_positional(
        "poll", std::move(id),
        std::vector<std::string>(kPollValueOptions.begin(), kPollValueOptions.end()));
}

platform::ArgsMatch perch_listener_process_of(std::string id) {
    // `ring TARGET FROM` listens as FROM while it waits for the reply.
    auto poll = poll_listener_args(id);
    // `ring` (alias `ask`) declares no option that takes a value.
    auto ring = platform::command_with_positional({"ring", "ask"}, 2, std::move(id), {});
    // The lambda owns both matchers, so it stays usable after this function returns.
    return [poll = std::move(poll), ring = std::move(ring)](const std::vector<std::string>& args) {
        return poll(args) || ring(args);
    };
}

std::optional<std::string> listened_perch(const std::vector<std::string>& args) {
    if (args.empty()) return std::nullopt;
    std::optional<std::string> id;
    if (args[0] == "poll") {
        // The value options must be named, or their values would count as positional: in `poll
        // --timeout 5 heron` the first positional is heron, not 5.
        id = platform::positional_argument(
            args, 1, std::vector<std::string>(kPollValueOptions.begin(), kPollValueOptions.end()));
    } else if (args[0] == "ring" || args[0] == "ask") {
        id = platform::positional_argument(args, 2);
    }
    if (!id || !validate_agent_id(*id)) return std::nullopt;
    return id;
}

bool is_home_listener(std::uint64_t pid, std::string_view id) {
    return platform::is_this_program(pid, poll_listener_args(std::string(id))) &&
           serves_this_home(pid);
}

bool is_home_listener_process(std::uint64_t pid, std::string_view id) {
    return platform::is_this_program(pid, perch_listener_process_of(std::string(id))) &&
           serves_this_home(pid);
}

// rookery_ is declared before rookery_fd_ and so is set first; the open must use the member, as
// the parameter has been moved from. With an empty path or a failed open, running() reads notes by
// path instead.
ListenerFinder::ListenerFinder(fs::path rookery)
    : rookery_(std::move(rookery)),
      rookery_fd_(rookery_.empty()
                      ? -1
                      : ::open(rookery_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

const RegistryRow* ListenerFinder::row(std::string_view id) {
    if (!rows_) {
        // Set before the file is looked for, so a missing or unreadable registry is remembered as
        // empty and not tried again until forget_rows().
        rows_.emplace();
        // Asking creates no registry: a home where nothing ever listened
        // has none.
        if (platform::exists_no_follow(rookery_ / ".registry")) {
            if (auto listed = list_registry_rows(rookery_)) {
                for (RegistryRow& r : listed.value()) {
                    // Copied, because the row that holds the id is moved in the same call. If an
                    // id is listed twice, emplace keeps the first row.
                    std::string key = r.id;
                    rows_->emplace(std::move(key), std::move(r));
                }
            }
        }
    }
    const auto found = rows_->find(id);
    // The pointer leads into rows_, so it must not be used after forget_rows().
    return found == rows_->end() ? nullptr : &found->second;
}

std::optional<RunningListener> ListenerFinder::running(std::string_view id) {
    const auto note = rookery_fd_.valid() ? read_listener_note_at(rookery_fd_.get(), id)
                                          : read_listener_note(rookery_, id);
    // A note whose process fails the test does not end the search; the registry row may still name
    // a live listener.
    if (note && is_home_listener(note->pid, id)) {
        return RunningListener{note->pid, note->address};
    }
    const RegistryRow* r = row(id);
    // The range is checked before the pid is narrowed to 32 bits: 4294967297 would otherwise be
    // reported as pid 1.
    if (r && r->pid > 0 && r->pid <= static_cast<std::int64_t>(UINT32_MAX) &&
        is_home_listener(static_cast<std::uint64_t>(r->pid), id)) {
        return RunningListener{static_cast<std::uint32_t>(r->pid), r->address};
    }
    return std::nullopt;
}

std::optional<RunningListener> running_home_listener(std::string_view id,
                                                     const fs::path& rookery) {
    ListenerFinder finder(rookery);
    return finder.running(id);
}

bool perch_up(std::string_view id, const InfoJson& info, const RecordWritten& written,
              const std::function<bool()>& ready, ListenerFinder& listeners) {
    if (perch_owner_runs(info, written) && ready()) return true;
    return listeners.running(id).has_value();
}

bool perch_up(std::string_view id, ListenerFinder& listeners) {
    const auto record = read_perch_info_written(id);
    if (!record) return false;
    // The write time came with the record in one read, so the owner is judged against the time
    // that belongs to this record.
    return perch_up(
        id, record->first, [&] { return std::optional<std::int64_t>(record->second); },
        [&] { return perch_ready(id); }, listeners);
}

}  // namespace rook
