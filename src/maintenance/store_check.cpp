#include "maintenance/store_check.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "common/base/join.h"
#include "common/base/text.h"
#include "common/home/atomic_write.h"
#include "common/home/paths.h"
#include "common/process/process.h"
#include "common/records/time.h"
#include "common/records/types.h"
#include "common/spool/recovery/repair.h"
#include "common/spool/recovery/scratch.h"
#include "common/spool/spool.h"
#include "common/spool/sqlite_conn.h"
#include "common/spool/wal_check.h"
#include "common/transport/registry.h"
#include "hooks/shown_cut.h"
#include "platform/dir_scan.h"
#include "platform/disk_space.h"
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

// Renames `file` and its -wal and -shm files to `aside` (with the same
// suffixes, so the set-aside copy still opens with its WAL). A fresh
// database beside an old WAL would take on its pages, so the three go
// together.
Status<> set_aside_as(const fs::path& file, const fs::path& aside) {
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
    return ok_status();
}

// set_aside_as "<file>.damaged-<stamp>": its new name, or the error.
Result<fs::path> set_aside(const fs::path& file) {
    const fs::path aside = aside_name(file);
    if (auto moved = set_aside_as(file, aside); !moved) return err(moved.error());
    return aside;
}

// Beside a set-aside spool while its read-out has not finished: written
// before the spool is set aside, removed once what was read out of it is
// committed (after the note below is written).
fs::path unfinished_marker(const fs::path& aside) {
    fs::path marker = aside;
    marker += ".unfinished";
    return marker;
}

// Beside a set-aside spool whose read-out finished: the repair's row.
fs::path read_out_note(const fs::path& aside) {
    fs::path note = aside;
    note += ".read-out";
    return note;
}

// The free disk a repair of a spool takes in its folder: the one working
// copy it reads at a time (at most the spool file and its -wal: the file
// with the log's pages applied), then the fresh spool and its -wal (each
// at most the records of the messages the pages show waiting, and a
// quarter more for the pages' own bytes), and 1 MiB for the pages every
// spool holds besides.
std::uint64_t repair_disk_needed(const SpoolSurvey& seen) {
    return seen.bytes + seen.waiting_bytes / 2 * 5 + (std::uint64_t{1} << 20);
}

// "12 MB" (millions of bytes), rounded up or down.
std::string megabytes(std::uint64_t bytes, bool up) {
    constexpr std::uint64_t kMega = 1000000;
    return std::to_string(bytes / kMega + (up && bytes % kMega != 0 ? 1 : 0)) + " MB";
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

// Reads the set-aside spool `aside` out into the perch's spool (`into`
// names it), then notes the read-out finished and removes its marker: a
// Pass row when nothing was left behind, else a Fail row naming what was
// not read. `lead` opens the row (what was done before). `top`: the
// highest id the set-aside file names, as far as its pages tell, for the
// hooks' list of messages shown cut when nothing could be read out.
// `keep`, when given, chooses the rows stored (see recover_waiting_rows).
void read_out(const fs::path& aside, const std::string& id, const fs::path& rookery,
              const std::string& name, const std::string& lead, const std::string& into,
              std::optional<int64_t> top, const KeepRow& keep, std::vector<DiagRow>& rows) {
    const fs::path perch = aside.parent_path();
    const fs::path marker = unfinished_marker(aside);
    auto recovered = recover_waiting_rows(aside, id, rookery, keep);
    // Written after the repair's row: the shown-cut list's own failure.
    std::vector<DiagRow> list_rows;
    if (!recovered) {
        rows.push_back({name, DiagStatus::Fail,
                        lead + "but what it holds could not be read out into " + into + ": " +
                            recovered.error() + "; " + marker.string() +
                            " marks the read-out unfinished, and the next --fix finishes it" +
                            settle_shown_cut(perch, top, name, list_rows)});
        rows.insert(rows.end(), list_rows.begin(), list_rows.end());
        return;
    }
    // A fresh file, even when nothing could be read.
    (void)pending_count(id, rookery);
    const SpoolRecovery& got = recovered.value();
    std::string detail = lead + "read " + std::to_string(got.waiting) +
                         " waiting message(s) out of it into " + into;
    detail += got.requeued;
    if (got.sequence_damaged) {
        detail += " (the table's sqlite_sequence row names id " +
                  std::to_string(*got.sequence_damaged) +
                  ", far past every id it holds: taken for damage, so the fresh spool gives "
                  "ids from " +
                  std::to_string(got.highest_id.value_or(0) + 1) +
                  " up, which may repeat ids given before)";
    }
    const std::string list_words = settle_shown_cut(perch, got.highest_id, name, list_rows);
    DiagRow row{name, DiagStatus::Pass, detail + list_words};
    if (!got.complete) {
        // Something may be left behind: the kept file holds it.
        row = {name, DiagStatus::Fail,
               detail + ", but not all of it could be read (" + got.unread +
                   "); what was not read stays in " + aside.string() + list_words};
    }
    // Finished: noted, then unmarked. A marker that stays (the note could
    // not be written) only makes the next --fix read it out again, which
    // stores nothing twice.
    if (atomic_write_string(read_out_note(aside), format_diag_row(row) + "\n")) {
        std::error_code ec;
        fs::remove(marker, ec);
    }
    rows.push_back(std::move(row));
    rows.insert(rows.end(), list_rows.begin(), list_rows.end());
}

// Sets the damaged spool `file` of perch `id` aside and reads what it
// still holds into a fresh spool (see read_out). `cause`, when given, opens
// the row (why a spool whose file passed the check was set aside). First
// the damaged file's pages are read, without writing anything: when the
// disk lacks the room the repair takes, nothing is set aside and a Fail row
// says how much it needs. The set-aside file's name goes to `handled`.
void set_aside_and_read_out(const fs::path& file, const std::string& id, const fs::path& rookery,
                            const std::string& name, const std::string& damage,
                            const std::string& cause, std::set<fs::path>& handled,
                            std::vector<DiagRow>& rows) {
    const fs::path perch = file.parent_path();
    const std::string not_aside = cause + "damaged spool (" + damage + ") not set aside: ";
    auto surveyed = survey_damaged_spool(file);
    SpoolSurvey seen;
    if (surveyed) {
        seen = surveyed.value();
    } else {
        // Pages that cannot be read at all: the copy is still the file's size.
        for (const char* suffix : {"", "-wal"}) {
            fs::path part = file;
            part += suffix;
            std::error_code ec;
            const auto bytes = fs::file_size(part, ec);
            if (!ec) seen.bytes += bytes;
        }
    }
    const std::uint64_t needed = repair_disk_needed(seen);
    if (const auto room = platform::free_bytes(perch); room && *room < needed) {
        rows.push_back({name, DiagStatus::Fail,
                        not_aside + "the repair needs about " + megabytes(needed, true) +
                            " free in " + perch.string() + ", which has " +
                            megabytes(*room, false) +
                            "; nothing was changed (make room, then run --fix again)"});
        return;
    }
    // No drainer may hand rows over meanwhile.
    auto lock = DrainLock::open(id, rookery);
    if (lock) (void)lock.value().take_within(DRAIN_LOCK_WAIT);
    const fs::path aside = aside_name(file);
    const fs::path marker = unfinished_marker(aside);
    if (auto marked = atomic_write_string(
            marker, "the read-out of " + aside.filename().string() +
                        " into the perch's spool has not finished: `doctor --fix` finishes it\n");
        !marked) {
        rows.push_back({name, DiagStatus::Fail,
                        not_aside + "cannot write " + marker.string() + ": " +
                            marked.error().message()});
        return;
    }
    if (auto moved = set_aside_as(file, aside); !moved) {
        std::error_code ec;
        fs::remove(marker, ec);
        rows.push_back({name, DiagStatus::Fail, not_aside + moved.error()});
        return;
    }
    handled.insert(aside);
    // The fresh spool's ids start above every id the set-aside file names
    // before anything is read out of it, so none is given twice even when
    // the read-out cannot finish.
    (void)restore_spool_rows(id, {}, seen.highest_id, rookery);
    read_out(aside, id, rookery, name,
             cause + "set the damaged spool aside as " + aside.string() +
                 " (with its -wal and -shm); ",
             "a fresh spool", seen.highest_id, nullptr, rows);
}

// What the repairs of a spool leave in a perch's folder: the spool files
// set aside ("spool.db.damaged-<time>", with "-2", "-3", ... when taken),
// oldest first, and the names of the entries that may be a repair's
// scratch folder.
struct RepairFiles {
    std::vector<fs::path> asides;
    std::vector<std::string> scratch;
};
RepairFiles repair_files(const fs::path& perch_dir) {
    constexpr std::string_view kPrefix = "spool.db.damaged-";
    RepairFiles out;
    // Read through one descriptor, no path built for an entry that is not
    // one: every perch pays this listing.
    platform::DirScan scan(perch_dir);
    while (auto entry = scan.next()) {
        if (is_repair_scratch_name(*entry)) {
            if (!scan.surely_not_directory()) out.scratch.emplace_back(*entry);
            continue;
        }
        if (!entry->starts_with(kPrefix)) continue;
        const std::string_view stamp = entry->substr(kPrefix.size());
        if (stamp.empty() || stamp.find_first_not_of("0123456789T-") != std::string_view::npos) {
            continue;
        }
        std::error_code ec;
        const fs::path path = perch_dir / *entry;
        if (fs::symlink_status(path, ec).type() == fs::file_type::regular) {
            out.asides.push_back(path);
        }
    }
    std::sort(out.asides.begin(), out.asides.end());
    return out;
}

// The ids of the messages that the set-aside spool `asides[at]` shows
// waiting and that neither the perch's spool nor a spool set aside after
// it holds (by id, and by stored checksum where the pages show one), as
// text runs such as "3-5, 9" with their count; and which rows a later
// set-aside spool carried on. Empty when none.
struct Unaccounted {
    std::size_t count = 0;
    std::string ids;
    std::set<std::pair<int64_t, std::optional<int64_t>>> carried;
    std::string error;
};
Unaccounted unaccounted_rows(const std::vector<fs::path>& asides, std::size_t at,
                             const std::string& id, const fs::path& rookery) {
    Unaccounted out;
    auto shown = rows_on_pages(asides[at]);
    if (!shown) {
        out.error = shown.error();
        return out;
    }
    for (std::size_t later = at + 1; later < asides.size(); ++later) {
        auto rows = rows_on_pages(asides[later]);
        if (!rows) continue;
        for (const PageRow& row : rows.value()) {
            out.carried.emplace(row.id, row.checksum);
            out.carried.emplace(row.id, std::nullopt);
        }
    }
    std::vector<std::pair<int64_t, std::optional<int64_t>>> waiting;
    for (const PageRow& row : shown.value()) {
        if (row.waiting && out.carried.count({row.id, row.checksum}) == 0) {
            waiting.emplace_back(row.id, row.checksum);
        }
    }
    auto missing = ids_not_held(id, waiting, rookery);
    if (!missing) {
        out.error = missing.error();
        return out;
    }
    std::vector<int64_t> ids = std::move(missing).value();
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    out.count = ids.size();
    out.ids = id_runs_text(ids);
    return out;
}

// A perch's set-aside spools whose read-out no finished one accounts for:
// one marked unfinished, and one that an older release set aside (it left
// no note) while it shows waiting messages that no later spool holds.
// Without fix one Warn row names them; with fix each is read out into the
// perch's spool (rows a later set-aside spool carried on stay out) and
// noted. A set-aside spool whose read-out finished, or that this run set
// aside (`handled`), costs a look at its note only.
void check_set_aside_spools(const std::vector<fs::path>& asides, const std::string& id,
                            const fs::path& rookery, const std::string& name, bool fix,
                            const std::set<fs::path>& handled, std::vector<DiagRow>& rows) {
    std::vector<std::string> warnings;
    for (std::size_t at = 0; at < asides.size(); ++at) {
        const fs::path& aside = asides[at];
        if (handled.count(aside) != 0 || platform::exists_no_follow(read_out_note(aside))) {
            continue;
        }
        const bool unfinished = platform::exists_no_follow(unfinished_marker(aside));
        const Unaccounted left = unaccounted_rows(asides, at, id, rookery);
        if (!unfinished && left.error.empty() && left.count == 0) {
            // Set aside by an older release, and every message it shows
            // waiting is held: noted, so no later doctor reads it again.
            if (fix) {
                (void)atomic_write_string(read_out_note(aside),
                                          "every message it shows waiting is held by the perch's "
                                          "spool or a spool set aside after it\n");
            }
            continue;
        }
        const std::string shows =
            !left.error.empty()
                ? "its pages could not be read (" + left.error + ")"
                : std::to_string(left.count) + " message(s) it shows waiting" +
                      (left.count == 0 ? "" : " (id(s) " + left.ids + ")") +
                      " are not in the spool";
        if (!fix) {
            warnings.push_back(
                (unfinished ? "the read-out of the set-aside spool " + aside.string() +
                                  " did not finish: "
                            : "the set-aside spool " + aside.string() +
                                  " was never read out whole: ") +
                shows);
            continue;
        }
        // No drainer may mark a row by an id that the read-out moves.
        auto lock = DrainLock::open(id, rookery);
        if (lock) (void)lock.value().take_within(DRAIN_LOCK_WAIT);
        const auto carried = left.carried;
        const KeepRow keep = [&carried](int64_t row_id, std::optional<int64_t> checksum) {
            return carried.count({row_id, checksum}) == 0;
        };
        const std::string lead =
            unfinished ? "finished the read-out of the set-aside spool " + aside.string() +
                             ", which a repair left unfinished (" + shows + "): "
                       : "read out the set-aside spool " + aside.string() +
                             ", which no repair read out whole (" + shows + "): ";
        read_out(aside, id, rookery, name, lead, "the spool", std::nullopt, keep, rows);
    }
    if (!warnings.empty()) {
        rows.push_back({name, DiagStatus::Warn,
                        join(warnings, "; ") +
                            " (the waiting messages it holds may never be shown; run --fix to "
                            "read them out into the spool)"});
    }
}

// The scratch folders in a perch's folder (`names`, from its listing) that
// a repair killed in its read-out left, which no running repair owns: a
// Warn row names them, and with fix they are removed. None is named or
// removed while a repair runs there.
void check_repair_scratch(const fs::path& perch_dir, const std::vector<std::string>& names,
                          const std::string& name, bool fix, std::vector<DiagRow>& rows) {
    if (names.empty()) return;
    const LeftScratch left = left_repair_scratch(perch_dir, names, fix);
    std::vector<std::string> found, removed;
    for (const fs::path& path : left.found) found.push_back(path.string());
    for (const fs::path& path : left.removed) removed.push_back(path.string());
    const std::string why = " left by a repair that did not finish";
    if (!fix && !found.empty()) {
        rows.push_back({name, DiagStatus::Warn,
                        "scratch folder(s) " + join(found, ", ") + why +
                            " (a `doctor --fix` killed while it read a set-aside spool out), "
                            "holding only its working copies (run --fix to remove them)"});
    }
    if (!removed.empty()) {
        rows.push_back({name, DiagStatus::Pass,
                        "removed the scratch folder(s) " + join(removed, ", ") + why});
    }
    if (!left.error.empty()) {
        rows.push_back({name, DiagStatus::Fail,
                        "scratch folder(s) in " + perch_dir.string() + why + ": " +
                            left.error});
    }
}

// A spool whose file passes the quick check may still have an index that
// disagrees with its table (a stale page): a Fail row, and with fix the
// indexes rebuilt from the table, every row kept. Indexes that cannot be
// rebuilt (a page of another tree where an index's page belongs, say) make
// the spool one that every drain refuses: with fix it is then set aside
// and read out as a damaged one.
void check_spool_index(const Status<>& indexed, const fs::path& file, const std::string& id,
                       const fs::path& rookery, const std::string& name, bool fix,
                       std::set<fs::path>& handled, std::vector<DiagRow>& rows) {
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
                               handled, rows);
        return;
    }
    const std::vector<int64_t>& witnessed = rebuilt.value().witnessed;
    const std::vector<int64_t>& unlisted = rebuilt.value().unlisted;
    if (witnessed.empty() && unlisted.empty()) {
        rows.push_back({name, DiagStatus::Pass,
                        what + "; rebuilt them from the table, every message kept"});
        return;
    }
    const auto id_list = [](const std::vector<int64_t>& ids) {
        std::vector<std::string> texts;
        for (int64_t one : ids) texts.push_back(std::to_string(one));
        return join(texts, ", ");
    };
    std::vector<std::string> named;
    // The index was the only witness that these waited: they wait again.
    if (!witnessed.empty()) {
        named.push_back("message(s) " + id_list(witnessed) +
                        " wait again: the index listed them waiting where the table marks them "
                        "delivered, and which is true cannot be told; may have been shown "
                        "already");
    }
    // The index is the only witness that these no longer wait: they stay.
    if (!unlisted.empty()) {
        named.push_back("message(s) " + id_list(unlisted) +
                        " still wait: the table marks them waiting where the index did not list "
                        "them, no checksum covers the mark, and which is true cannot be told; "
                        "may have been shown already");
    }
    rows.push_back({name, DiagStatus::Fail,
                    what + "; rebuilt them from the table, every message kept, and " +
                        join(named, "; and ")});
}


// The checks of one perch's spool: its files, then its set-aside spools.
void check_spool(const fs::path& perch_dir, const fs::path& rookery, bool fix,
                 std::vector<DiagRow>& rows) {
    const fs::path file = perch_dir / "spool.db";
    const std::string id = text::utf8_lossy(perch_dir.filename().string());
    const std::string name = "spool:" + id;
    if (!check_companions(file, true, name, fix, rows)) return;
    std::set<fs::path> handled;
    if (platform::exists_no_follow(file)) {
        Status<> indexes = ok_status();
        auto checked = check_store_file(file, &indexes);
        if (checked) {
            check_spool_index(indexes, file, id, rookery, name, fix, handled, rows);
        } else if (!fix) {
            rows.push_back({name, DiagStatus::Fail,
                            "damaged spool " + file.string() + ": " + checked.error() +
                                " (run --fix to set it aside and keep what can be read)"});
            return;
        } else {
            set_aside_and_read_out(file, id, rookery, name, checked.error(), "", handled, rows);
        }
    }
    const RepairFiles left = repair_files(perch_dir);
    check_set_aside_spools(left.asides, id, rookery, name, fix, handled, rows);
    check_repair_scratch(perch_dir, left.scratch, name, fix, rows);
}

void check_spool_files(const fs::path& rookery, bool fix, std::vector<DiagRow>& rows) {
    std::error_code ec;
    for (fs::directory_iterator it(rookery, ec), end; !ec && it != end; it.increment(ec)) {
        if (!platform::is_real_directory(it->path())) continue;
        check_spool(it->path(), rookery, fix, rows);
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
