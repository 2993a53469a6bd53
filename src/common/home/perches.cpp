/*
 * Reads perch records and marker files under the rookery and works out from them which perches
 * exist and which are up. PerchScan walks the rookery entry by entry and answers questions about
 * the entry it stands on; enumerate_perches drives it to collect the usable records. Liveness
 * starts from the ready file and then asks whether a process named in the record still runs, using
 * the record's write time. soft_stop_perch takes that ready file away, which turns the answer to
 * down.
 */
#include "common/home/perches.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "common/base/fatal.h"
#include "common/base/warn.h"
#include "platform/dir_scan.h"
#include "platform/file_io.h"
#include "platform/file_kind.h"
#include "platform/file_stamp.h"
#include "platform/file_text.h"
#include "common/home/paths.h"
#include "common/process/process.h"
#include "common/records/types.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

bool exists_at(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Gives nothing both for a file that cannot be read and for one that does not parse, so callers
// cannot tell the two apart.
std::optional<InfoJson> read_info(const fs::path& info_path) {
    auto text = read_utf8_file(info_path);
    if (!text) return std::nullopt;
    auto parsed = InfoJson::from_json(*text);
    if (!parsed) return std::nullopt;
    return std::move(parsed).value();
}

// Whether `dir` (an entry directly under the rookery) is a directory that
// stays inside the rookery, whose resolved path is `root`. A symbolic link
// counts only when it resolves to a directory below `root`, so nothing done
// to a perch's files reaches outside the rookery through one.
bool dir_within(const fs::path& dir, const fs::path& root) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(dir, ec);
    if (ec) return false;
    if (fs::is_directory(st)) return true;
    // An empty root means the rookery could not be resolved. It must be refused here, because the
    // prefix test below would match any target against it.
    if (!fs::is_symlink(st) || root.empty()) return false;
    const fs::path target = fs::canonical(dir, ec);
    if (ec || !fs::is_directory(target, ec) || ec) return false;
    // Compares whole components, so with root /h/rookery the target /h/rookery/a passes while
    // /h/rookery2/a and /h/rookery itself do not.
    auto [r, t] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
    return r == root.end() && t != target.end();
}

// A failure gives an empty path, which makes dir_within turn down every symbolic link but still
// accept real directories.
fs::path resolved(const fs::path& rookery) {
    std::error_code ec;
    fs::path root = fs::canonical(rookery, ec);
    return ec ? fs::path() : root;
}

fs::path resolved_rookery() {
    return resolved(rookery_dir());
}

}  // namespace

std::vector<std::pair<std::string, InfoJson>> enumerate_perches() {
    std::vector<std::pair<std::string, InfoJson>> out;
    PerchScan scan;
    while (auto name = scan.next()) {
        // A new record for each perch, so no field of the previous one carries over.
        InfoJson info;
        if (!scan.read_record(info)) continue;
        out.emplace_back(std::string(*name), std::move(info));
    }
    return out;
}

// scan_ is built from rookery_, so rookery_ has to be declared before it in the class.
PerchScan::PerchScan() : rookery_(rookery_dir()), scan_(rookery_) {}

std::optional<std::string_view> PerchScan::next() {
    while (auto name = scan_.next()) {
        // A directory the listing names as one is not examined again.
        if (scan_.surely_not_directory()) continue;
        // Entries whose kind the listing leaves open, symbolic links among them, need the closer
        // check.
        if (!scan_.surely_directory()) {
            // Resolved at the first entry that needs it and kept for the rest of the walk.
            if (!root_) root_ = resolved(rookery_);
            if (!dir_within(rookery_ / fs::path(*name), *root_)) continue;
        }
        if (!is_valid_utf8(*name)) continue;
        name_ = *name;
        return name_;
    }
    // With the name empty, ready() and the record readers answer no or nothing once the walk has
    // ended.
    name_ = {};
    return std::nullopt;
}

bool PerchScan::ready() const {
    return !name_.empty() && scan_.exists(name_, "ready");
}

std::optional<std::int64_t> PerchScan::record_written() const {
    const char* relative = name_.empty() ? nullptr : scan_.relative(name_, "info.json");
    if (relative == nullptr) return std::nullopt;
    const auto stamp = platform::file_stamp_at(scan_.fd(), relative);
    if (!stamp) return std::nullopt;
    // Nanoseconds to whole milliseconds: 1700000000123456789 becomes 1700000000123.
    return stamp->mtime_ns / 1000000;
}

bool PerchScan::read_record(InfoJson& record) const {
    auto text = read_record_text();
    return text && InfoJson::read_into(*text, record);
}

std::optional<std::string> PerchScan::read_record_text() const {
    const char* relative = name_.empty() ? nullptr : scan_.relative(name_, "info.json");
    if (relative == nullptr) return std::nullopt;
    return read_utf8_file_at(scan_.fd(), relative);
}

bool perch_dir_within_rookery(std::string_view perch_id) {
    return dir_within(perch_dir(perch_id), resolved_rookery());
}

std::optional<InfoJson> read_perch_info(std::string_view perch_id) {
    return read_info(info_file(perch_id));
}

// The text and its modification time come from one read, so the time belongs to the record that
// was parsed even if another process replaces the file meanwhile.
std::optional<std::pair<InfoJson, std::int64_t>> read_perch_info_written(
    std::string_view perch_id) {
    auto file = platform::read_regular_file(info_file(perch_id), kMaxTextFileBytes,
                                            platform::LastLink::Follow);
    if (!file || !is_valid_utf8(file.value().bytes)) return std::nullopt;
    auto parsed = InfoJson::from_json(file.value().bytes);
    if (!parsed) return std::nullopt;
    return std::pair<InfoJson, std::int64_t>(std::move(parsed).value(),
                                             file.value().identity.mtime_ns / 1000000);
}

std::optional<std::int64_t> record_written_at(const fs::path& info_path) {
    const auto stamp = platform::file_stamp(info_path);
    if (!stamp) return std::nullopt;
    return stamp->mtime_ns / 1000000;
}

// Tries the record's own pid, then the parent's, and returns the one that runs. With pid 40 gone
// and parent 30 running, the answer is 30.
std::optional<std::uint32_t> running_perch_owner(const InfoJson& info,
                                                 const RecordWritten& written) {
    // The outer optional says whether written() was called, the inner one what it answered; an
    // answer of nothing is thus kept and not asked for again.
    std::optional<std::optional<std::int64_t>> when;  // asked once, when needed
    const auto runs = [&](std::uint32_t pid) {
        // A dead pid settles the matter without asking for the write time. A live one does not,
        // since the system may have given the number to another process.
        if (!is_process_alive(pid)) return false;
        if (!when) when = written();
        return recorded_process_runs(pid, *when);
    };
    if (auto pid = info.pid.number(); pid && runs(*pid)) return pid;
    // A parent equal to the pid was already turned down above. When the pid is no number, the
    // parent is still tried.
    if (info.parent_pid && *info.parent_pid != info.pid.number() && runs(*info.parent_pid)) {
        return info.parent_pid;
    }
    return std::nullopt;
}

bool perch_owner_runs(const InfoJson& info, const RecordWritten& written) {
    return running_perch_owner(info, written).has_value();
}

bool perch_info_exists(std::string_view perch_id) {
    return exists_at(info_file(perch_id));
}

bool perch_info_exists(std::string_view perch_id, const fs::path& rookery) {
    return exists_at(info_file(rookery, perch_id));
}

std::string perch_not_set_up_text(std::string_view perch_id) {
    return "no perch '" + std::string(perch_id) + "' is set up in the home tree " +
           home_tree_text();
}

bool agent_perch_record_exists(std::string_view self_id) {
    return perch_info_exists(self_id) || perch_info_exists(psyche_id_for(self_id));
}

bool perch_ready(std::string_view perch_id) {
    return exists_at(ready_file(perch_id));
}

bool perch_ready(std::string_view perch_id, const fs::path& rookery) {
    return exists_at(ready_file(rookery, perch_id));
}

// Without a ready file the perch is down and the record is not even read.
bool perch_liveness(std::string_view perch_id) {
    if (!perch_ready(perch_id)) return false;
    const auto record = read_perch_info_written(perch_id);
    // No usable record, or no numeric pid: the benefit of the doubt.
    if (!record || !record->first.pid.number()) return true;
    return perch_owner_runs(record->first,
                            [&] { return std::optional<std::int64_t>(record->second); });
}

// Looks at the last "-w" and needs text before it and only digits after it: "a-w12" passes, while
// "-w3", "a-w" and "a-w1x" do not.
bool is_worker_perch(std::string_view perch_id) {
    const auto pos = perch_id.rfind("-w");
    if (pos == std::string_view::npos || pos == 0) return false;
    const auto digits = perch_id.substr(pos + 2);
    if (digits.empty()) return false;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::string synthetic_session_id() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // A negative count would turn into a huge number in the unsigned cast below.
    if (nanos < 0) stop_command("System clock before UNIX epoch");
    return std::to_string(static_cast<std::uint64_t>(nanos)) + "-" +
           std::to_string(static_cast<long>(::getpid()));
}

bool soft_stop_perch(const fs::path& perch_dir, std::error_code* why_up) {
    // Files only: unlink refuses a directory of the same name, which stays
    // (fs::remove would take an empty one). ready goes first: from that
    // moment every liveness test says down.
    int ready_errno = 0;
    for (const char* name : {"ready", "poison", ".idle-ready", ".has-messages"}) {
        // Only the failure to remove ready is remembered; the other files may be missing or stay
        // without changing the result.
        if (::unlink((perch_dir / name).c_str()) != 0 && ready_errno == 0 &&
            name == std::string_view("ready")) {
            ready_errno = errno;
        }
    }
    std::error_code ec;
    fs::directory_iterator it(perch_dir / "inbox", ec);
    if (!ec) {
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            const fs::path p = it->path();
            const fs::path ext = p.extension();  // ".msg"; a lone leading dot is no extension
            // Entries with another extension stay in the inbox.
            if (ext != ".msg") continue;
            ::unlink(p.c_str());
        }
    }
    // The file's absence decides, not what unlink returned, so a perch that had no ready file to
    // begin with counts as stopped.
    if (!platform::exists_no_follow(perch_dir / "ready")) return true;
    if (why_up != nullptr) {
        // No failure of its own: another process put it back meanwhile.
        *why_up = std::error_code(ready_errno != 0 ? ready_errno : EEXIST, std::generic_category());
    }
    return false;
}

// Gives the recorded working directory when it is still a directory. Otherwise it warns with the
// reason and falls back to the current directory, so callers get a path in every case.
fs::path self_project_dir(std::string_view self_id) {
    std::string why;
    if (auto info = read_perch_info(self_id); !info) {
        why = "its perch record cannot be read";
    } else if (!info->cwd || info->cwd->empty()) {
        why = "its perch record names no working directory";
    } else {
        std::error_code ec;
        if (fs::is_directory(*info->cwd, ec)) return fs::path(*info->cwd);
        why = "its recorded working directory " + *info->cwd + " is not a directory";
    }
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) cwd = fs::path(".");
    // Once per Self and reason: a wrapper asks on every pass of its loop.
    const std::string self(self_id);
    warn_once("self_project_dir:" + self + ":" + why,
              "Self " + self + ": " + why + "; using " + cwd.string() +
                  " for its drop files and stamps");
    return cwd;
}

}  // namespace rook
