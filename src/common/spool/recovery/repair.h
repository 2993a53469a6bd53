#pragma once
// The repair of a damaged spool: what can still be read out of a spool file
// that was set aside, and its write-ahead log, stored again in the perch's
// new spool.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace rook {

// What a repair read out of a spool file that was set aside (damaged).
struct SpoolRecovery {
    std::size_t waiting = 0;  // waiting rows stored in the perch's spool
    bool complete = false;    // every row the file held was read
    std::string unread;       // what could not be read, when not complete
    // The words for the rows stored waiting that the report names, each
    // set in parentheses (" (message(s) 3-5, 9 re-queued …; may have been
    // shown already)"): rows whose state the newest readings of them
    // disagree on, or that only an older copy, leaf pages outside the
    // table's tree, an unverified part of the log or a page size nothing
    // proves held. Empty when none. A list of more than 20 runs is written
    // to `<set-aside file>.named-ids` and the words name that file.
    std::string requeued;
    // Every id the report names, as ascending runs of ids (first, last):
    // rows not brought back or not read whole, and rows re-queued although
    // they may have been shown already.
    std::vector<std::pair<int64_t, int64_t>> named;
    // The highest id any copy of the damaged spool or the report names;
    // none when it could not be read.
    std::optional<int64_t> highest_id;
    // The id the table's `sqlite_sequence` row names when it lies so far
    // past every id the table names that it was taken for damage: ids from
    // one past highest_id on may be given again.
    std::optional<int64_t> sequence_damaged;
    bool names(int64_t id) const;
};

// What the pages of a damaged spool file and the frames of its log that
// verify show, read one page at a time without SQLite and without writing
// anything: what a repair must know before it sets the file aside.
struct SpoolSurvey {
    // The highest id that a row on any page names (of the ids that run on
    // from the lowest with gaps no wider than a sequence's reach: a cell
    // far past them is taken for damage), or that the table's
    // `sqlite_sequence` row names while it lies within reach of those rows
    // (a damaged one may name any id); none when no page names one.
    std::optional<int64_t> highest_id;
    // The length of the records of the rows a page shows waiting, each id
    // counted once (its longest), their overflow included.
    std::uint64_t waiting_bytes = 0;
    std::uint64_t bytes = 0;  // the file's length and its log's
};
Result<SpoolSurvey> survey_damaged_spool(const std::filesystem::path& file);

// Ids as the repair's rows name them: ascending runs such as "3-5, 9".
std::string id_runs_text(const std::vector<int64_t>& ids);

// One row as a page of a spool file (or a frame of its log that verifies)
// shows it, read from that page alone.
struct PageRow {
    int64_t id = 0;
    bool waiting = false;  // the page holds its delivered mark, as 0
    // The checksum it was stored with, when the page holds one.
    std::optional<int64_t> checksum;
    bool operator==(const PageRow&) const = default;
};
// Every row the pages of `file` and the frames of its log that verify
// show, each version once, ordered by id (the same reading as
// survey_damaged_spool). Nothing is written.
Result<std::vector<PageRow>> rows_on_pages(const std::filesystem::path& file);

// Reads the waiting rows that can still be read out of a spool file that
// was set aside (damaged) and its write-ahead log, and stores them in the
// perch's spool (deferred ones deferred), in their old order, in one
// transaction, raising the perch's `.has-messages` flag as a send does.
// Copies are read, never the set-aside files, newest first: the file with
// every intact transaction of its log applied (also those after a damaged
// frame, which SQLite drops), the same with its header or first page
// rebuilt where they are damaged, then, when the log could not be read
// whole, the file with its log as SQLite itself reads it (every
// transaction before the first damaged frame), and last the file without
// its log. Each copy is built in a scratch folder beside the set-aside
// file, page by page, and removed before the next is made; the pages of it
// that no intact source holds are its holes (see sql::WalSalvage).
//
// Each copy's table is read past what cannot be read: its rows are walked
// in id order, and where a page cannot be read each id after it is looked
// up by itself until the walk can go on, up to the highest id the table's
// tree or its indexes name, and the id its `sqlite_sequence` row names as
// far as one more page of rows reaches (ids past that, or past the
// lookups' budget, are named as not looked up). So every row that SQLite
// can read by its id comes back. A row whose state or text cannot be read
// whole is never stored cut short: it is named (by id) in `unread`, as are
// the ids whose place in the table cannot be read. Only waiting rows are
// held in memory; delivered ones are counted as runs of ids, their text
// never read.
//
// Every copy is read first, its rows kept as readings (by id, without
// their bytes: waiting or delivered, in the table's tree or outside it, the
// copy's age, whether it was read whole, whether its page size is proven),
// with the ids its index of waiting rows lists that its table marks
// delivered; then each id is decided once, by its readings of the highest
// rank (a proven page size, then the newest copy, then the tree): a copy
// read whole that lacks it shows it gone, and readings of that rank that
// disagree (waiting and delivered or gone) leave it waiting, named. A row
// that waits is stored with the best text read of it: one whose checksum
// matches wherever it was read, else one without a checksum read whole in
// the tree at a proven page size. Then each copy's holes whose most likely
// bytes can be told (sql::WalSalvage's unproven pages) are read as holding
// them: a waiting row found whole only there comes back, named, only when
// its stored checksum matches it and nothing read otherwise shows it
// waiting, delivered or gone. Last, an id that no copy brought back comes
// back, named, when the newest version of its page that the file or the
// log holds shows it waiting and a version of it matches its checksum. The
// recovery is complete when a copy with the log was read whole, the log
// yielded every committed transaction, and no id needed a name.
//
// `keep`, when given, chooses the rows stored: one it turns down is read as
// any other and not stored (a row that a later spool already carried on).
using KeepRow = std::function<bool(int64_t id, std::optional<int64_t> checksum)>;
Result<SpoolRecovery> recover_waiting_rows(const std::filesystem::path& damaged,
                                           std::string_view perch_id,
                                           const std::filesystem::path& rookery,
                                           const KeepRow& keep = nullptr);

}  // namespace rook
