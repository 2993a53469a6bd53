#include "maintenance/store_check.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "common/base/join.h"
#include "common/base/text.h"
#include "common/home/paths.h"
#include "common/process/process.h"
#include "common/records/time.h"
#include "common/records/types.h"
#include "common/transport/registry.h"
#include "common/transport/spool.h"
#include "common/transport/sqlite_conn.h"
#include "common/transport/wal_check.h"
#include "platform/file_kind.h"
#include "platform/file_text.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

// Renames `file` and its -wal and -shm files to "<file>.damaged-<stamp>"
// (with the same suffixes, so the set-aside copy still opens with its WAL).
// A fresh database beside an old WAL would take on its pages, so the three
// go together. The new name of the database file, or the error.
Result<fs::path> set_aside(const fs::path& file) {
    const std::string stamp = format_local(unix_now(), "%Y%m%dT%H%M%S");
    fs::path aside = file;
    aside += ".damaged-" + stamp;
    for (int n = 2; platform::exists_no_follow(aside); ++n) {
        aside = file;
        aside += ".damaged-" + stamp + "-" + std::to_string(n);
    }
    for (const char* suffix : {"-wal", "-shm", ""}) {
        fs::path from = file;
        from += suffix;
        if (!platform::exists_no_follow(from)) continue;
        fs::path to = aside;
        to += suffix;
        std::error_code ec;
        fs::rename(from, to, ec);
        if (ec) {
            return err("cannot rename " + from.string() + ": " + ec.message());
        }
    }
    return aside;
}

// Checks a database file: its write-ahead log first, read as it is (an
// open would drop what follows a damaged frame, and the check's own close
// would copy the rest into the file and delete the log), then SQLite's
// quick check. Success, or what is wrong.
Status<> check_store_file(const fs::path& file) {
    if (auto log = sql::check_wal(file); log.damaged) {
        return err("its write-ahead log is damaged: " + log.why);
    }
    return sql::quick_check_file(file);
}

// The perches that say a listener of theirs is up: the ones to restart
// after their registrations are gone.
std::vector<std::string> listening_perches(const fs::path& rookery) {
    std::vector<std::string> ids;
    std::error_code ec;
    for (fs::directory_iterator it(rookery, ec), end; !ec && it != end; it.increment(ec)) {
        if (!platform::is_real_directory(it->path())) continue;
        if (!platform::exists_no_follow(it->path() / "ready")) continue;
        const auto text = read_utf8_file(it->path() / "info.json");
        if (!text) continue;
        const auto info = InfoJson::from_json(*text);
        if (!info) continue;
        const auto pid = info.value().pid.number();
        if (pid && !is_process_alive(*pid)) continue;
        ids.push_back(info.value().rook_id);
    }
    return ids;
}

void check_registry_file(const fs::path& rookery, bool fix, std::vector<DiagRow>& rows) {
    const fs::path file = rookery / ".registry";
    if (!platform::exists_no_follow(file)) return;
    auto checked = check_store_file(file);
    if (checked) return;
    if (!fix) {
        rows.push_back({"registry", DiagStatus::Fail,
                        "damaged registry " + file.string() + ": " + checked.error() +
                            " (run --fix to set it aside and start a fresh one)"});
        return;
    }
    auto aside = set_aside(file);
    if (!aside) {
        rows.push_back({"registry", DiagStatus::Fail,
                        "damaged registry (" + checked.error() + ") not set aside: " + aside.error()});
        return;
    }
    if (auto fresh = open_registry(rookery); !fresh) {
        rows.push_back({"registry", DiagStatus::Fail,
                        "set the damaged registry aside as " + aside.value().string() +
                            ", but a fresh one cannot be started: " + fresh.error()});
        return;
    }
    const auto listeners = listening_perches(rookery);
    std::string detail = "set the damaged registry aside as " + aside.value().string() +
                         " (with its -wal and -shm) and started a fresh one; ";
    if (listeners.empty()) {
        detail += "no running listener to restart";
    } else {
        detail += "restart these listeners, which senders can no longer find: " +
                  join(listeners, ", ");
    }
    rows.push_back({"registry", DiagStatus::Pass, detail});
}

void check_spool_files(const fs::path& rookery, bool fix, std::vector<DiagRow>& rows) {
    std::error_code ec;
    for (fs::directory_iterator it(rookery, ec), end; !ec && it != end; it.increment(ec)) {
        if (!platform::is_real_directory(it->path())) continue;
        const fs::path file = it->path() / "spool.db";
        if (!platform::exists_no_follow(file)) continue;
        const std::string id = text::utf8_lossy(it->path().filename().string());
        auto checked = check_store_file(file);
        if (checked) continue;
        const std::string name = "spool:" + id;
        if (!fix) {
            rows.push_back({name, DiagStatus::Fail,
                            "damaged spool " + file.string() + ": " + checked.error() +
                                " (run --fix to set it aside and keep what can be read)"});
            continue;
        }
        // No drainer may hand rows over meanwhile.
        auto lock = DrainLock::open(id, rookery);
        if (lock) (void)lock.value().take_within(DRAIN_LOCK_WAIT);
        auto aside = set_aside(file);
        if (!aside) {
            rows.push_back({name, DiagStatus::Fail,
                            "damaged spool (" + checked.error() + ") not set aside: " +
                                aside.error()});
            continue;
        }
        auto recovered = recover_waiting_rows(aside.value(), id, rookery);
        if (!recovered) {
            rows.push_back({name, DiagStatus::Fail,
                            "set the damaged spool aside as " + aside.value().string() +
                                ", but a fresh one cannot be written: " + recovered.error()});
            continue;
        }
        // A fresh file, even when nothing could be read.
        (void)pending_count(id, rookery);
        rows.push_back({name, DiagStatus::Pass,
                        "set the damaged spool aside as " + aside.value().string() +
                            " (with its -wal and -shm); read " +
                            std::to_string(recovered.value()) +
                            " waiting message(s) out of it into a fresh spool"});
    }
}

}  // namespace

std::vector<DiagRow> check_stores(bool fix) {
    std::vector<DiagRow> rows;
    const fs::path rookery = rookery_dir();
    check_registry_file(rookery, fix, rows);
    check_spool_files(rookery, fix, rows);
    return rows;
}

}  // namespace rook
