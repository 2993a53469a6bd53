#include "maintenance/store_check.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "common/base/join.h"
#include "common/base/text.h"
#include "common/home/paths.h"
#include "common/process/process.h"
#include "common/records/time.h"
#include "common/records/types.h"
#include "common/transport/registry.h"
#include "common/transport/repair.h"
#include "common/transport/spool.h"
#include "common/transport/sqlite_conn.h"
#include "common/transport/wal_check.h"
#include "hooks/shown_cut.h"
#include "platform/file_kind.h"
#include "platform/file_text.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

// The name "<path>.damaged-<stamp>" (with "-2", "-3", ... when taken) for
// `path` and the files set aside with it.
fs::path aside_name(const fs::path& path) {
    const std::string stamp = format_local(unix_now(), "%Y%m%dT%H%M%S");
    fs::path aside = path;
    aside += ".damaged-" + stamp;
    for (int n = 2; platform::exists_no_follow(aside); ++n) {
        aside = path;
        aside += ".damaged-" + stamp + "-" + std::to_string(n);
    }
    return aside;
}

// Renames `path` alone to its set-aside name; the new name, or the error.
Result<fs::path> set_aside_one(const fs::path& path) {
    const fs::path aside = aside_name(path);
    std::error_code ec;
    fs::rename(path, aside, ec);
    if (ec) {
        return err("cannot rename " + path.string() + ": " + ec.message());
    }
    return aside;
}

// Renames `file` and its -wal and -shm files to "<file>.damaged-<stamp>"
// (with the same suffixes, so the set-aside copy still opens with its WAL).
// A fresh database beside an old WAL would take on its pages, so the three
// go together. The new name of the database file, or the error.
Result<fs::path> set_aside(const fs::path& file) {
    const fs::path aside = aside_name(file);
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

// The files beside a database that SQLite or the drain lock open: each must
// be a regular file when it is there. A directory in the place of one (say
// the shared-memory index) makes every open of the database fail.
std::vector<fs::path> companions(const fs::path& file, bool with_lock) {
    std::vector<fs::path> out;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::path path = file;
        path += suffix;
        out.push_back(path);
    }
    if (with_lock) out.push_back(file.parent_path() / "spool.lock");
    return out;
}

// What is wrong with a path that should be a regular file when it is there:
// nothing, or its kind.
std::optional<std::string> odd_kind(const fs::path& path) {
    std::error_code ec;
    const auto kind = fs::status(path, ec).type();
    if (ec || kind == fs::file_type::not_found || kind == fs::file_type::regular) {
        return std::nullopt;
    }
    return kind == fs::file_type::directory ? "a directory" : "not a regular file";
}

// Sets aside, or reports, every companion of `file` that is no regular
// file. True when none is left in the way.
bool check_companions(const fs::path& file, bool with_lock, const std::string& name, bool fix,
                      std::vector<DiagRow>& rows) {
    bool clear = true;
    for (const fs::path& path : companions(file, with_lock)) {
        const auto kind = odd_kind(path);
        if (!kind) continue;
        const std::string what = path.string() + " is " + *kind + ", not a file";
        if (!fix) {
            rows.push_back({name, DiagStatus::Fail,
                            what + ": SQLite cannot use it, so nothing is read or written there "
                                   "(run --fix to set it aside)"});
            clear = false;
            continue;
        }
        auto aside = set_aside_one(path);
        if (!aside) {
            rows.push_back({name, DiagStatus::Fail, what + "; it could not be set aside: " +
                                                        aside.error()});
            clear = false;
            continue;
        }
        rows.push_back({name, DiagStatus::Pass, what + "; set it aside as " + aside.value().string()});
    }
    return clear;
}

// Checks a database file: its write-ahead log first, read as it is (an
// open would drop what follows a damaged frame, and the check's own close
// would copy the rest into the file and delete the log), then SQLite's
// quick check. Success, or what is wrong. For a spool (`indexes` given) the
// check of its indexes against its table follows on the same connection,
// its verdict stored in `indexes`.
Status<> check_store_file(const fs::path& file, Status<>* indexes = nullptr) {
    if (auto log = sql::check_wal(file); log.damaged) {
        return err("its write-ahead log is damaged: " + log.why);
    }
    if (indexes == nullptr) {
        return sql::quick_check_file(file);
    }
    auto found = check_spool_file(file);
    *indexes = std::move(found.indexes);
    return std::move(found.file);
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
    if (!check_companions(file, false, "registry", fix, rows)) return;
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

// The hooks' list of messages shown cut names rows by id. A repair keeps
// every id and starts the fresh spool's ids above the highest one it read,
// so a listed id up to it still names the same message; one above it, or
// any when the highest id could not be read, may be taken by a later
// message, which the hooks would then pass over for good: it is struck.
// The words for the repair's row (empty when nothing changed); a Fail row
// of its own when the list could not be written.
std::string settle_shown_cut(const fs::path& perch_dir, std::optional<int64_t> highest,
                             const std::string& name, std::vector<DiagRow>& rows) {
    const StruckShownCut struck = strike_shown_cut_above(perch_dir, highest);
    const fs::path list = perch_dir / SHOWN_CUT_FILE;
    if (!struck.error.empty()) {
        rows.push_back({name, DiagStatus::Fail,
                        "the hooks' list of messages shown cut, " + list.string() +
                            ", names ids a later message may take, and it could not be " +
                            "changed (" + struck.error + "): remove it, or the hooks may " +
                            "pass over such a message"});
        return {};
    }
    if (struck.emptied && !highest) {
        return "; emptied the hooks' list of messages shown cut (" + list.string() +
               "): the highest id the damaged spool held could not be read, so a later message "
               "could take an id it listed (a message shown cut before is shown cut again)";
    }
    if (struck.ids.empty()) return {};
    std::vector<std::string> ids;
    for (int64_t id : struck.ids) ids.push_back(std::to_string(id));
    return "; struck id(s) " + join(ids, ", ") + " from the hooks' list of messages shown cut (" +
           list.string() + "): they lie above the highest id read, so a later message could " +
           "take them";
}

// Sets the damaged spool `file` of perch `id` aside and reads what it
// still holds into a fresh spool: a Pass row when nothing was left behind,
// else a Fail row naming what was not read. `cause`, when given, opens the
// row (why a spool whose file passed the check was set aside).
void set_aside_and_read_out(const fs::path& file, const std::string& id, const fs::path& rookery,
                            const std::string& name, const std::string& damage,
                            const std::string& cause, std::vector<DiagRow>& rows) {
    // No drainer may hand rows over meanwhile.
    auto lock = DrainLock::open(id, rookery);
    if (lock) (void)lock.value().take_within(DRAIN_LOCK_WAIT);
    auto aside = set_aside(file);
    if (!aside) {
        rows.push_back({name, DiagStatus::Fail,
                        cause + "damaged spool (" + damage + ") not set aside: " + aside.error()});
        return;
    }
    auto recovered = recover_waiting_rows(aside.value(), id, rookery);
    // Written after the repair's row: the shown-cut list's own failure.
    std::vector<DiagRow> list_rows;
    const fs::path perch = file.parent_path();
    if (!recovered) {
        rows.push_back({name, DiagStatus::Fail,
                        cause + "set the damaged spool aside as " + aside.value().string() +
                            ", but a fresh one cannot be written: " + recovered.error() +
                            settle_shown_cut(perch, std::nullopt, name, list_rows)});
        rows.insert(rows.end(), list_rows.begin(), list_rows.end());
        return;
    }
    // A fresh file, even when nothing could be read.
    (void)pending_count(id, rookery);
    const SpoolRecovery& got = recovered.value();
    std::string detail = cause + "set the damaged spool aside as " + aside.value().string() +
                         " (with its -wal and -shm); read " + std::to_string(got.waiting) +
                         " waiting message(s) out of it into a fresh spool";
    detail += got.requeued;
    const std::string list_words = settle_shown_cut(perch, got.highest_id, name, list_rows);
    if (got.complete) {
        rows.push_back({name, DiagStatus::Pass, detail + list_words});
    } else {
        // Something may be left behind: the kept file holds it.
        rows.push_back({name, DiagStatus::Fail,
                        detail + ", but not all of it could be read (" + got.unread +
                            "); what was not read stays in " + aside.value().string() +
                            list_words});
    }
    rows.insert(rows.end(), list_rows.begin(), list_rows.end());
}

// A spool whose file passes the quick check may still have an index that
// disagrees with its table (a stale page): a Fail row, and with fix the
// indexes rebuilt from the table, every row kept. Indexes that cannot be
// rebuilt (a page of another tree where an index's page belongs, say) make
// the spool one that every drain refuses: with fix it is then set aside
// and read out as a damaged one.
void check_spool_index(const Status<>& indexed, const fs::path& file, const std::string& id,
                       const fs::path& rookery, const std::string& name, bool fix,
                       std::vector<DiagRow>& rows) {
    if (indexed) return;
    const std::string what = "the indexes of spool " + file.string() +
                             " disagree with its table (" + indexed.error() + ")";
    if (!fix) {
        rows.push_back({name, DiagStatus::Fail,
                        what + ": messages may be handed over again, or never "
                               "(run --fix to rebuild the indexes from the table)"});
        return;
    }
    auto rebuilt = rebuild_spool_indexes(id, rookery);
    if (!rebuilt) {
        set_aside_and_read_out(file, id, rookery, name, indexed.error(),
                               what + "; they could not be rebuilt (" + rebuilt.error() + "), so ",
                               rows);
        return;
    }
    const std::vector<int64_t>& witnessed = rebuilt.value();
    if (witnessed.empty()) {
        rows.push_back({name, DiagStatus::Pass,
                        what + "; rebuilt them from the table, every message kept"});
        return;
    }
    // The index was the only witness that these waited: they wait again.
    std::vector<std::string> ids;
    for (int64_t witness : witnessed) ids.push_back(std::to_string(witness));
    rows.push_back({name, DiagStatus::Fail,
                    what + "; rebuilt them from the table, every message kept, and message(s) " +
                        join(ids, ", ") +
                        " wait again: the index listed them waiting where the table marks them "
                        "delivered, and which is true cannot be told; may have been shown "
                        "already"});
}


void check_spool_files(const fs::path& rookery, bool fix, std::vector<DiagRow>& rows) {
    std::error_code ec;
    for (fs::directory_iterator it(rookery, ec), end; !ec && it != end; it.increment(ec)) {
        if (!platform::is_real_directory(it->path())) continue;
        const fs::path file = it->path() / "spool.db";
        const std::string id = text::utf8_lossy(it->path().filename().string());
        const std::string name = "spool:" + id;
        if (!check_companions(file, true, name, fix, rows)) continue;
        if (!platform::exists_no_follow(file)) continue;
        Status<> indexes = ok_status();
        auto checked = check_store_file(file, &indexes);
        if (checked) {
            check_spool_index(indexes, file, id, rookery, name, fix, rows);
            continue;
        }
        if (!fix) {
            rows.push_back({name, DiagStatus::Fail,
                            "damaged spool " + file.string() + ": " + checked.error() +
                                " (run --fix to set it aside and keep what can be read)"});
            continue;
        }
        set_aside_and_read_out(file, id, rookery, name, checked.error(), "", rows);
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
