// The repair of a damaged spool, run by the built program's `doctor --fix`
// (and called in this process) over spools made by the program and then
// damaged several times at once: every message it re-queues is the one sent
// with that id, it never says Pass while a waiting message is missing,
// never brings back a delivered or deleted message without naming it, loses
// no message that SQLite reads or whose pages are intact, takes each row's
// state from the newest copy that holds it, and raises the flag the hooks
// look at.

#include "common/spool/recovery/repair.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/big_endian.h"
#include "common/home/paths.h"
#include "common/records/time.h"
#include "common/spool/recovery/db_image.h"
#include "common/spool/row_checksum.h"
#include "common/spool/spool.h"
#include "common/spool/sqlite_conn.h"
#include "common/spool/wal_frames.h"
#include "support/msg_support.h"
#include "support/spool_damage.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

// What SQLite reads of one row when it asks for it by its id.
enum class ById { Unreadable, Absent, Waiting, Delivered };
struct RowById {
    ById state = ById::Absent;
    std::string body;
};
using ReadById = std::map<int64_t, RowById>;

// One message of a spool made for a trial.
struct MadeRow {
    int64_t id = 0;
    std::string body;
    bool waiting = false;
};

// The seeded damage table. A seed chooses a spool (see choose_trial: its
// kind, of senders, drains and marks, a listener's kept connection or a
// reader holding the log; its page size; whether an older release shared
// it), made once by the program the first time a trial asks for it, with
// rows sent, handed over and left waiting by `rook send` and `rook poll
// --once` children as well. Each trial damages a copy of it one to four
// times at once, in the file and the log, repairs it (even seeds through
// `rook doctor --fix`, odd ones by calling the repair itself) and judges
// the outcome by the oracles of support/spool_damage.h. A trial is
// replayed from its seed alone:
//
//   ROOK_REPAIR_SEED=<seed> ROOK_REPAIR_TRIALS=1 rook_tests --gtest_filter='RepairDamage.Seeded*'
//
// ROOK_REPAIR_TRIALS sets how many trials run (from ROOK_REPAIR_SEED, 1
// unless set): a long campaign is that many more. ROOK_TEST_KEEP=1 keeps
// each trial's files (the set-aside spool among them) to look into.
constexpr uint64_t kRepairTrialsPerRun = 100;

// Damage made by hand to a made spool's files, for a named trial.
using HandMade = std::function<Damage(const SpoolBytes&)>;

// Hand-made damage to a spool's log: `change` edits the log's bytes, given
// its frames in use and the bytes of one frame, and returns the frames
// (from 0) whose pages the damage may have taken.
HandMade log_damage(
    std::string what,
    std::function<std::vector<std::size_t>(std::string& wal, const std::vector<WalFrame>& frames,
                                           std::size_t frame_bytes)>
        change) {
    return [what = std::move(what), change = std::move(change)](const SpoolBytes& undamaged) {
        Damage d;
        d.bytes = undamaged;
        d.what = what;
        const auto frames = wal_frames_in_use(undamaged.wal);
        if (frames.size() < 16) {
            d.what += " (not done: the log holds " + std::to_string(frames.size()) + " frames)";
            return d;
        }
        for (std::size_t f : change(d.bytes.wal, frames, 24 + wal_page_size(undamaged.wal))) {
            d.pages.insert(frames.at(f).page);
        }
        return d;
    };
}

// The first frame from `from` on that commits (`commits`) or not, never the
// log's last commit (whose lost header is a documented limit).
std::size_t frame_from(const std::vector<WalFrame>& frames, std::size_t from, bool commits) {
    std::size_t last_commit = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].commits) last_commit = i;
    }
    while (from < frames.size() && (frames[from].commits != commits || from == last_commit)) {
        ++from;
    }
    return std::min(from, last_commit == 0 ? 0 : last_commit - 1);
}

// Frame `from` copied over frame `to`; two frames swapped; a frame's page
// zeroed or one of its bits flipped; a frame zeroed whole, header too.
void copy_frame(std::string& wal, const std::vector<WalFrame>& frames, std::size_t bytes,
                std::size_t from, std::size_t to) {
    wal.replace(frames[to].offset, bytes, wal, frames[from].offset, bytes);
}
void swap_frames(std::string& wal, const std::vector<WalFrame>& frames, std::size_t bytes,
                 std::size_t a, std::size_t b) {
    const std::string kept = wal.substr(frames[a].offset, bytes);
    copy_frame(wal, frames, bytes, b, a);
    wal.replace(frames[b].offset, bytes, kept);
}
void zero_page_of(std::string& wal, const std::vector<WalFrame>& frames, std::size_t bytes,
                  std::size_t f) {
    std::fill_n(wal.begin() + static_cast<std::ptrdiff_t>(frames[f].offset + 24), bytes - 24, '\0');
}
void flip_in_page_of(std::string& wal, const std::vector<WalFrame>& frames, std::size_t f) {
    const std::size_t at = frames[f].offset + 24 + 1000;
    wal[at] = static_cast<char>(wal[at] ^ 0x10);
}
void zero_frame(std::string& wal, const std::vector<WalFrame>& frames, std::size_t bytes,
                std::size_t f) {
    std::fill_n(wal.begin() + static_cast<std::ptrdiff_t>(frames[f].offset), bytes, '\0');
}

// Trials of the table named by what they once found, each replayed by
// every run that names no seed of its own (ROOK_REPAIR_NAMED=<name> runs
// one alone): a spool and the choices its damage is made of (see
// damage_spool: per damage its kind, 0 to 13 in the order of DamageKind,
// then its places), or the damage made by hand.
struct NamedTrial {
    const char* name;
    SpoolShape shape;
    std::size_t damages;
    std::vector<uint32_t> choices;
    bool pass = false;  // the repair must say Pass and name no id
    // The spool made without the children's sends and hand-over, as the
    // repair fuzz target makes it.
    bool alone = false;
    // When not zero: `doctor --fix` runs first with this many bytes free
    // (ROOK_TEST_FREE_BYTES), too few for the repair, which must set
    // nothing aside; then with room, as in every trial.
    uint64_t short_disk = 0;
    HandMade hand_made{};
};
const std::vector<NamedTrial>& named_trials() {
    static const std::vector<NamedTrial> trials = {
        // Page 1 zeroed: a copy with a rebuilt first page reads the whole
        // table; the leaf pages that the copy without a schema finds
        // outside any tree are older readings of the same rows.
        {"page-1-zeroed", {SpoolKind::Short}, 1, {0, 0}, true},
        // The same where rows were deleted with their cells left on their
        // pages: none of those comes back.
        {"page-1-zeroed-loose-deletes", {SpoolKind::Short, 4096, true}, 1, {0, 0}, true},
        // Frames 4 and 1 swapped, page 1 copied over page 10, frame 1
        // copied over frame 2, page 1 zeroed: a waiting row whose every
        // page is intact still comes back.
        {"swap-copy-copy-zero", {SpoolKind::Short}, 4, {7, 3, 0, 3, 0, 8, 8, 0, 0, 0, 0}},
        // The same on the short spool as the repair fuzz target makes it:
        // its input 00 00 00 03 07 03 00 03 00 08 08 00 00 00, which lost
        // message 55.
        {"swap-copy-copy-zero-alone", {SpoolKind::Short}, 4, {7, 3, 0, 3, 0, 8, 8, 0, 0, 0, 0},
         false, true},
        // A waiting row's delivered mark turned delivered in the file while
        // the index of waiting rows still lists it: the index is the only
        // witness, and the row comes back, named.
        {"mark-flipped-index-lists-it", {SpoolKind::Short}, 1, {9, 0}},
        {"mark-flipped-index-lists-it-held", {SpoolKind::HeldLog}, 1, {9, 0}},
        // The same, then the pages of the two indexes swapped (32,768-byte
        // pages, an older release's rows, the file grown past its last
        // page, the header's schema cookie flipped): each index's root now
        // holds the other's entries, and the witness is an entry the index
        // of expiring rows holds for a row without a time to live. The
        // indexes are rebuilt and the row waits again, named.
        // Pages 30 and 2 swapped (a leaf stands at the table's root), the
        // header's schema cookie flipped, the file cut to four pages and a
        // part where its header names 33: a copy whose rebuilt first page
        // names the cut file's length reads a whole tree of one leaf, but
        // holds only part of the state the header names. No Pass: the
        // messages the cut pages held were waiting.
        {"file-cut-leaf-at-the-root", {SpoolKind::Short}, 3, {2, 29, 1, 11, 4, 0, 23, 4, 16798}},
        // The same damage with page 1 zeroed (and 'deferred' flipped in
        // the schema text), so no header names the size the cut file had:
        // the copy with a rebuilt first page reads the one leaf at the root
        // whole, while the index of waiting rows lists 21 ids the table does
        // not hold. A transaction deletes a row and its index entries
        // together: each is named as a waiting message that could not be
        // read, and the repair does not say Pass.
        {"file-cut-leaf-at-the-root-page-1-zeroed", {SpoolKind::Short}, 4,
         {5, 2, 22, 1, 12, 0, 6, 2, 3, 4, 19378, 0, 0}},
        {"mark-flipped-index-pages-swapped", {SpoolKind::Listener, 32768, true}, 4,
         {9, 12, 8, 2, 4, 3, 13, 13789, 11, 4, 0, 10}},
        // 1024-byte pages, rows without a checksum, no log, one bit of the
        // header's page size flipped (0x0400 made 0x0c00): copies read at a
        // guessed page size re-queue no text that was not sent.
        {"older-page-size-bit", {SpoolKind::Older, 1024}, 1, {1, 0, 0, 16, 3}},
        // The same flip as a damage of the header's page-size field.
        {"older-page-size-field", {SpoolKind::Older, 1024}, 1, {10, 0, 0, 3}},
        // Page 1 zeroed, then a bit of its page-size field flipped (zeros
        // made 0x0001, 65,536): bytes without the magic text name a size
        // that proves nothing, and the file is read at the size its pages
        // show. Every waiting message comes back, and the fresh spool's
        // ids start above every id a readable leaf shows.
        {"page-1-zeroed-page-size-flipped", {SpoolKind::Short}, 2, {0, 0, 10, 0, 0, 8}},
        // 32,768-byte pages, rows without a checksum, page 1 zeroed and its
        // page-size field made 4096, two pages swapped: no text is re-queued
        // from a reading at a size nothing proves.
        {"older-page-1-zeroed-page-size-flipped-p32768", {SpoolKind::Listener, 32768, true}, 3,
         {0, 0, 10, 0, 0, 4, 2, 4, 1}},
        // 32,768-byte pages, some rows without a checksum: two bits of
        // page 7's cell pointers flipped (one pointer sent past the page's
        // end), the header's database size flipped, page 1 copied over page
        // 2 and then zeroed. Nothing names the page size, so the pages'
        // cells show it: the leaf with the one stray pointer still counts
        // its other cells at its own size, which must win over 65,536
        // (where that pointer falls inside the window but page 8 starts
        // none), and the message on page 8 with its overflow page intact
        // comes back.
        {"older-p32768-cell-pointer-flipped-page-1-zeroed", {SpoolKind::Listener, 32768, true}, 4,
         {1, 6, 1, 30, 7, 23, 0, 11, 1, 0, 12, 3, 0, 0, 0, 0}, false, true},
        // 16,384-byte pages, pages 10 and 11 swapped, the file cut inside
        // page 10, pages 1 and 4 swapped: nothing names the page size. At
        // 4096 the cut page's first quarter holds the cells at the start of
        // a full leaf, whose other pointers all lie past it; those cells
        // must not count toward 4096 (where nothing reads), or no message
        // comes back and a send after the repair takes an id the set-aside
        // file shows.
        {"p16384-file-cut-inside-a-leaf-page-1-moved", {SpoolKind::Short, 16384}, 3,
         {8, 2, 9, 9, 4, 155000, 7, 2, 3, 0}},
        // No log, the header's page-size field made 0x1200 (no size at
        // all), the file cut inside its sixteenth page: the database size
        // the header names (31 pages) spans the cut file at 2048, half its
        // own size, where no leaf reads. The pages show 4096, and every
        // message with a checksum whose pages are intact comes back.
        {"older-page-size-invalid-file-cut", {SpoolKind::Listener, 4096, true}, 2,
         {10, 0, 0, 1, 4, 63668}},
        // A disk too small for the repair: `doctor --fix` sets nothing
        // aside, and with room it brings every waiting message back under
        // its id; a later send takes an id never given.
        {"short-disk-then-room", {SpoolKind::Short}, 1, {1, 20, 0, 700, 3}, false, false, 4096},
        // 100 bytes past the file's last whole page: nothing is damaged,
        // and the repair says so.
        {"bytes-past-the-last-page", {SpoolKind::Short}, 1, {13, 99}, true},
        // Pages other than 4096 bytes whose size no header names, with
        // bytes past the last whole page. 8192-byte pages, no log, the
        // header's page-size field flipped, a page flipped, 7283 bytes past
        // the last page: the database size the header names spans the file
        // at 8192 with those bytes, and every message whose pages are
        // intact comes back.
        {"page-size-flipped-bytes-past-the-last-page", {SpoolKind::Short, 8192}, 3,
         {11, 0, 0, 13, 1, 15, 7, 8164, 1, 7246, 0, 5259, 4, 6882, 7, 4981, 6, 6144, 1, 3335, 1,
          1754, 7, 13, 7282}},
        // 32,768-byte pages, the file cut, page 1 zeroed, pages 2 and 5
        // swapped, page 4 zeroed: nothing names the page size, the pages
        // show it, and the fresh spool's ids start above every id a
        // readable leaf shows.
        {"page-1-zeroed-file-cut-p32768", {SpoolKind::Short, 32768}, 4,
         {4, 257286, 13, 0, 5, 2, 1, 3, 0, 3}},
        // 32,768-byte pages, 25190 bytes past the last page, page 8 zeroed,
        // pages 6 and 8 swapped, then pages 1 and 6: page 1 is zeros, and
        // the leaves read at the size their pages show.
        {"page-1-moved-bytes-past-the-last-page-p32768", {SpoolKind::Short, 32768}, 4,
         {13, 25189, 0, 7, 7, 2, 5, 6, 6, 2, 0, 4}},
        // One bit of a column's name in the schema text flipped
        // (`created_at` made `greated_at`) in a spool without a log: sends
        // and drains fail until the repair, which must see it.
        {"schema-column-name", {SpoolKind::Older}, 1, {12, 0, 3, 0, 2}},
        // `delivered … DEFAULT 0` made `DEFAULT 1`: an older release's
        // sends would store their messages delivered.
        {"schema-default-turned", {SpoolKind::Older}, 1, {12, 0, 9, 8, 0}},
        // The log's header damaged (its checksum) and frame 1 zeroed: the
        // later frames' running sums still verify, so every waiting row
        // whose bytes are intact comes back, and no delivered one is shown
        // again unnamed.
        {"log-header-and-frame-1", {SpoolKind::HeldLog}, 2, {11, 24, 0, 5, 0}},
        {"log-header-and-frame-1-listener", {SpoolKind::Listener}, 2, {11, 24, 0, 5, 0}},
        // 1024-byte pages, rows deleted with their cells left on their
        // pages, the log's first two frames swapped and a bit of its
        // header's magic flipped: no frame verifies where it lies, yet each
        // runs on from the header or from another frame, so the log is read
        // under a header rebuilt from them. (Were it read as having no
        // frame, the file alone shows the last deleted message waiting:
        // every message such a copy brings back may have been shown or
        // withdrawn by the log's transactions, and is named.)
        {"log-unreadable-loose-delete", {SpoolKind::Short, 1024, true}, 2, {7, 1, 0, 11, 2, 1}},
        // 65,536-byte pages: the table's root (page 2) swapped with its last
        // leaf (page 7), whose newest version the log holds. The old leaf
        // in the root's place is the tree; the newest one lies outside it
        // and shows four of its rows delivered, which the tree shows
        // waiting: they come back named.
        {"root-swapped-with-leaf-newest-outside", {SpoolKind::Short, 65536}, 2, {0, 2, 2, 1, 5}},
        // The same where a copy of the last leaf lies over the root and the
        // newest leaf, outside the tree, lacks the rows deleted since (their
        // cells left on their pages): they come back named.
        {"leaf-copied-over-root-deleted-outside", {SpoolKind::Short, 65536, true}, 4,
         {3, 1, 2, 10, 0, 0, 14, 3, 6, 1, 4, 166363}},
        // Rows deleted with their cells left on their pages, and a copy of
        // the newest state whose tree still holds an older version of such
        // a page: a deleted row read waiting there comes back named. The
        // root (page 2) swapped with its last leaf (page 7), both of whose
        // frames in the log lost their pages: the copy is not read whole,
        // and the old leaf in the root's place shows two deleted rows.
        {"loose-delete-root-swapped-leaf-frames-lost", {SpoolKind::Short, 65536, true}, 4,
         {2, 1, 5, 5, 8, 6, 5, 3, 43228, 3, 38110, 0, 59227, 7, 28466, 1, 5, 5}},
        // Frames 7 and 1 swapped, page 6 flipped, frame 6 copied over frame
        // 1 (both write page 2), bytes past the last page: the copy reads
        // whole, but a page of it is not the newest version the log's
        // committed frames hold, and a deleted row waits on it.
        {"loose-delete-whole-copy-not-newest", {SpoolKind::Listener, 65536, true}, 4,
         {7, 6, 0, 1, 5, 6, 52918, 0, 55754, 1, 6816, 2, 64651, 2, 24343, 4, 10970, 2, 26194, 7,
          13, 48220, 8, 5, 0}},
        // Two transactions that each write pages 2, 6 and 7 with the same
        // bytes; frames 6 and 10 swapped, page 3 copied over page 2, the
        // two frames of page 6 swapped: the frame after each of those runs
        // on from the sum of the swapped-in frame's bytes as well as from
        // the stored sum of the other, and only the stored sum puts the
        // later transaction after the earlier one. A row deleted in it
        // (its cell left on its page) must not come back unnamed.
        {"identical-frames-swapped-loose-delete", {SpoolKind::Listener, 65536, true}, 3,
         {7, 5, 8, 3, 2, 1, 7, 2, 6}},
        // Frames 8 and 5 (both page 4) swapped, frame 7 (a commit of the
        // leaf, page 7) copied over frame 3, then frame 3's page zeroed: its
        // header still stores frame 7's checksum, and the moved frame 8 runs
        // on from it as from frame 7 itself. Taken as written after frame 3,
        // the last commit (which deletes a row) is applied before frames 4
        // to 7, whose leaf still holds the row: it must not wait again
        // unnamed under a Pass.
        {"header-copy-zeroed-frames-swapped-delete", {SpoolKind::Short, 65536, true}, 3,
         {7, 7, 4, 8, 6, 2, 5, 2}},
        // 8,192-byte pages: another page copied over the page of the index
        // of waiting rows, and a waiting row's mark turned delivered. Its
        // witness is gone, so nothing confirms any delivered mark: the
        // repair must not say Pass.
        {"mark-flipped-index-page-overwritten", {SpoolKind::Short, 8192}, 2, {3, 14, 3, 9, 0}},
        // 32,768-byte pages: `delivered` in the schema text made
        // `eelivered`, so SQLite reads neither the table nor its index; the
        // last leaf (page 9) copied over the table's root and a waiting
        // row's mark turned delivered in that copy. The index of waiting
        // rows, read from its own pages, still lists it: the row comes
        // back, named.
        {"mark-flipped-schema-unreadable-index-pages-list-it", {SpoolKind::Short, 32768}, 4,
         {10, 2, 0, 29, 12, 0, 5, 0, 0, 8, 3, 8, 1, 9, 6}},
        // Trials of long campaigns that once found a fault: a file cut to
        // less than a page, a row whose checksum SQLite could not read, a
        // copy that read a row delivered on one page and waiting on
        // another, a row whose cell's length overran it, a leaf with a
        // damaged cell pointer, a delivered mark turned into a text, a
        // damaged name of the checksum column in the schema.
        {"file-cut-below-a-page", {SpoolKind::Short}, 4,
         {6, 2, 15, 26, 7, 2, 25, 27, 6, 2, 4, 17, 4, 0}},
        {"checksum-unreadable", {SpoolKind::Short}, 4,
         {3, 4, 12, 8, 1, 32, 3, 2233, 0, 1028, 4, 2414, 2, 2047, 2, 0, 28, 3, 21, 19}},
        {"delivered-on-one-page-waiting-on-another", {SpoolKind::Short}, 3,
         {3, 19, 3, 1, 22, 7, 1000, 3, 1368, 5, 2841, 1, 3278, 3, 1970, 1, 39, 5, 3385, 0, 3161,
          5, 7, 2, 31, 7}},
        {"cell-length-overran", {SpoolKind::Short}, 1,
         {5, 1, 27, 5, 934, 4, 1483, 2, 2586, 5, 3851, 2, 1152, 5, 2486, 4}},
        {"damaged-cell-pointer", {SpoolKind::Short}, 2,
         {1, 4, 3, 249, 1, 3511, 5, 3937, 0, 2312, 1, 1, 29, 7, 299, 7, 108, 1, 2598, 3, 4058, 4,
          2865, 0, 2089, 1, 2655, 5, 20, 5}},
        {"mark-turned-text", {SpoolKind::Listener}, 2,
         {1, 5, 7, 2522, 3, 3910, 5, 2659, 3, 221, 6, 3435, 4, 2854, 3, 426, 2, 842, 5,
          1, 9, 7, 1776, 2, 1909, 7, 2333, 1, 2378, 7, 29, 6, 1352, 2, 403, 3, 1804, 5}},
        {"checksum-column-name", {SpoolKind::Short}, 3,
         {3, 24, 9, 2, 10, 24, 7, 1, 0, 6, 1964, 3, 4073, 2, 2189, 4, 487, 2, 3372, 4, 1848, 6,
          2913, 7}},
        // Rows without a checksum whose own overflow page the damage
        // changed, on a spool an older release shared: the page zeroed, a
        // bit of it flipped with the schema's names damaged too, the file
        // cut inside it. Nothing in the files tells such a text from the
        // one sent; the row is judged by what its own place holds.
        {"older-overflow-page-zeroed", {SpoolKind::Short, 4096, true}, 1, {0, 31}},
        {"older-overflow-page-flipped-schema-flipped", {SpoolKind::Short, 4096, true}, 4,
         {1, 31, 7, 1058, 7, 2328, 6, 4012, 1, 2934, 2, 1047, 2, 1581, 4, 220, 3, 1693, 3, 12, 0,
          3, 0, 4, 12, 0, 4, 1, 0, 6, 4, 2, 834, 5, 4016, 3, 3291, 3}},
        {"older-file-cut-in-overflow", {SpoolKind::Short, 4096, true}, 1, {4, 123483}},
        // One bit flipped in the next page's number that the last overflow
        // page of a row without a checksum holds: SQLite never reads it and
        // reads the row whole, and so must the repair.
        {"older-overflow-chain-end-pointer-flipped", {SpoolKind::Short, 4096, true}, 1,
         {1, 30, 0, 0, 0}, false, true},
        // A leaf of rows without a checksum copied over a page before it, and
        // a bit of an interior page flipped so that the walk of the tree
        // does not reach the leaf: the copy, read first, claims a row's
        // overflow chain, so only the copy reads that row whole. SQLite reads
        // it through the leaf its key leads to, which holds the same bytes.
        {"older-leaf-copy-claims-the-chain-first", {SpoolKind::Short, 4096, true}, 2,
         {1, 1, 0, 12, 7, 3, 31, 7}, false, true},
        // The last leaf copied over page 8, a row of the copy with an
        // overflow chain marked delivered, pages 1 and 2 swapped so that no
        // tree is walked: the copy, read first, claims the chain, and the
        // leaf itself, which the log holds newer and shows the row waiting,
        // must still read it whole. Both readings stand outside the tree, so
        // the row waits, named.
        {"leaf-copy-marked-delivered-claims-the-chain-first", {SpoolKind::Short}, 4,
         {3, 31, 7, 3, 31, 7, 9, 0, 2, 0, 0}, false, true},
        // A leaf of rows without a checksum copied over two other pages, an
        // overflow page zeroed, then bits of the leaf flipped: its last cell
        // pointer leads into another cell's bytes (a row of id 0 that is no
        // row of the table) and its content offset past its cells. SQLite
        // still reads the other rows whole by their keys, and so must the
        // walk of the tree: the leaf's other cells ascend, and the first of
        // them, whose key leads there and not to the copies, comes back.
        {"older-leaf-pointer-into-a-cell-copied-twice", {SpoolKind::Short, 4096, true}, 4,
         {3, 31, 7, 3, 31, 23, 0, 9, 1, 31, 7, 1920, 0, 6, 1, 0, 0, 0, 0, 6, 7, 15, 1, 1881, 6,
          382, 2},
         false, true},
        // Rows without a checksum that SQLite reads whole through the
        // table's tree at a page size the log proves: the file cut inside
        // the table's root, whose header and first cells (the right-most
        // child among them) are intact; a copy of the root written over
        // one of its children, so a walk of the whole tree meets pages
        // twice while each row's key still leads to its leaf; a high bit of
        // one of the root's cell pointers flipped (SQLite reads the offset
        // within the page), a frame zeroed and a mark flipped besides.
        {"older-file-cut-through-the-root", {SpoolKind::Short, 4096, true}, 1, {4, 5746}},
        {"older-file-cut-through-the-root-p65536", {SpoolKind::Short, 65536, true}, 1,
         {4, 114884}},
        {"older-root-copied-over-a-child", {SpoolKind::Short, 65536, true}, 2,
         {3, 1, 4, 6, 6, 0, 9125, 5}},
        {"older-root-cell-pointer-high-bit", {SpoolKind::Short, 4096, true}, 3,
         {5, 2, 9, 1, 1, 1, 4, 1215, 6, 22, 4, 2733, 2, 3268, 5, 723, 2}},
        // The same high bit of the root's first cell pointer flipped in
        // the file, and bits of its right-most leaf (page 32) flipped: a
        // high bit of that leaf's first cell pointer, and the text of the
        // row before the one that lies there whole. SQLite takes both
        // pointers within their pages and reads that row whole through the
        // tree; the walk must reach the leaf as SQLite's search does, or
        // no reading of the row is kept (a leaf outside the tree with a
        // stray pointer is not read at all). It comes back.
        {"older-root-and-leaf-cell-pointers-high-bits", {SpoolKind::Short, 4096, true}, 2,
         {1, 1, 0, 12, 7, 1, 31, 7, 3583, 7, 3849, 0, 8, 4, 2913, 7, 1312, 1, 825, 1, 825, 1,
          2361, 2},
         false, true},
        // 512-byte pages, rows without a checksum: a page of a waiting
        // row's overflow chain copied over a page of the large delivered
        // row's chain, which then runs on into the waiting row's pages.
        // The delivered row's chain does not read whole and proves no page
        // its own: the waiting row, whose cell and chain are intact and
        // which SQLite reads whole, comes back.
        {"older-p512-page-copied-into-another-chain", {SpoolKind::Short, 512, true}, 1,
         {3, 223, 68}},
        // 512-byte pages, rows without a checksum, the schema's leaf that
        // holds the messages table's entry (page 3) overwritten by a copy
        // of page 69, page 77 copied over page 219, pages 222 and 17
        // zeroed: no schema names the table's root. The root is told by the
        // pages (the one table page no interior page names whose tree reads
        // whole with rows of the table's shape), and every row on an intact
        // leaf of that tree comes back.
        {"older-p512-schema-entry-overwritten", {SpoolKind::Short, 512, true}, 4,
         {0, 221, 3, 76, 217, 3, 68, 2, 0, 16}},
        // The same told past holes: the held log's spool cut to 30 pages
        // (the tree's pages past them held by no intact source), page 15
        // zeroed, pages 20 and 3 swapped and page 3 (the schema entry's
        // leaf) zeroed. The rows on the tree's intact leaves, which the
        // log holds, come back.
        {"older-p512-schema-entry-zeroed-file-cut", {SpoolKind::HeldLog, 512, true}, 4,
         {4, 15371, 0, 14, 2, 19, 2, 13, 2}},
        // The held log's spool, rows without a checksum, 512-byte pages:
        // page 3, the schema's leaf that holds the messages table's entry,
        // swapped with page 23, a leaf of the table. Page 1's schema leads
        // to a leaf of the table (not the schema's: its rows are left for
        // the search outside the tree), and the schema's leaf stands where
        // the table's page belongs, naming the table's root. The rows on
        // the tree's intact leaves come back; the moved leaf's row is found
        // outside the tree.
        {"older-p512-schema-leaf-swapped-with-table-leaf", {SpoolKind::HeldLog, 512, true}, 1,
         {2, 2, 21}},
        // The same swap (pages 3 and 25), the schema text's "DEFAULT 0"
        // flipped, and pages 24 and 11 swapped: the log holds a later
        // version of page 25, so in the copy with the log no page holds the
        // schema's leaf that names the table's root. Only the file's own
        // page 25 does; the root never moves, so that copy's tree is walked
        // from it, and the rows on its intact leaves come back.
        // An older release's spool of 8,192-byte pages: its last leaf
        // (page 19) copied over the leaf before it. SQLite's checks of the
        // file pass and only the index of waiting rows disagrees: it lists
        // a waiting message of the overwritten leaf that the table no
        // longer holds. Rebuilding the indexes from the table would drop it
        // and say every message was kept; the spool is repaired instead,
        // and the message named.
        {"older-p8192-leaf-copied-over-the-one-before", {SpoolKind::Listener, 8192, true}, 1,
         {3, 18, 17}},
        // An older release's spool of 2,048-byte pages: a bit of one row's
        // key flipped on a leaf (35 reads 51, out of order among its
        // neighbours), a bit of another row's text flipped, and the log's
        // last commit frame damaged. The leaf's other rows, some without a
        // checksum, are read whole where the tree leads, as SQLite reads
        // them: they come back, and the id whose key was damaged is named.
        {"older-p2048-leaf-key-out-of-order", {SpoolKind::Short, 2048, true}, 2,
         {1, 53, 1, 1838, 1, 2016, 4, 6, 2, 6, 917, 3, 988, 1, 1320, 5, 381, 7, 1767, 7, 966, 5,
          1566, 6}},
        // An older release's spool of 32,768-byte pages: a bit of a leaf's
        // cell count flipped (28 cells read as 60), with other bits of the
        // leaf, the header's freelist count and a grown file. The stale
        // slots past the pointer array repeat pointers it holds or lead off
        // the cells: the leaf's 28 rows, some without a checksum, come back
        // as SQLite reads them.
        // An older release's spool of 16,384-byte pages: bits of page 1
        // flipped, one of them in the schema's name of the messages table
        // ("messagEs"), which SQLite reads as the same table (names match
        // in either case); page 1 copied over an unused page and the log
        // header's page size flipped. The table's tree is where that entry
        // leads: its rows without a checksum come back as SQLite reads them.
        {"older-p16384-table-name-case-flipped", {SpoolKind::Short, 16384, true}, 4,
         {11, 10, 7, 1, 0, 3, 16002, 5, 7059, 7, 14837, 6, 10546, 5, 3, 0, 4, 1, 0, 3, 9083, 3,
          12014, 3, 4579, 5, 5757, 3}},
        {"older-p32768-leaf-cell-count-grown", {SpoolKind::Listener, 32768, true}, 3,
         {11, 3, 0, 1, 1, 6, 5, 16854, 0, 4, 5, 26911, 3, 3684, 5, 15880, 7, 22292, 1, 13, 23478}},
        // An older release's spool of 512-byte pages: a leaf of one cell
        // whose cell count is flipped (1 read as 9, the slots past the
        // pointer array zeros) and bits of that cell's text flipped, with a
        // mark flipped, 'id' of the schema text made 'yd' and the log's
        // last frame copied over its first. SQLite cannot look the row up
        // through that array; the scan alone reads its cell, on a damaged
        // page, and no checksum proves its text: it is named as not read
        // whole, never re-queued with bytes that were never sent.
        {"older-p512-leaf-cell-count-grown-text-flipped", {SpoolKind::Short, 512, true}, 4,
         {9, 5, 12, 0, 0, 0, 4, 8, 1, 0, 1, 209, 5, 170, 1, 443, 3, 4, 3, 467, 2, 204, 7, 431, 2}},
        {"older-p512-schema-leaf-swapped-its-place-rewritten", {SpoolKind::HeldLog, 512, true}, 3,
         {12, 0, 10, 5, 1, 2, 2, 23, 2, 23, 10}},
        // The held log's spool, rows without a checksum, 512-byte pages:
        // an overflow page (26) copied over the schema's leaf that holds the
        // messages table's entry (page 3), and a leaf of the table (21)
        // swapped with an overflow page (20). No version of any page names
        // the table's root, and two table pages no interior page names hold
        // rows: the root, whose tree reads whole but for the child now
        // holding the overflow page's bytes, and the moved leaf, whose ids
        // lie within that child's bounds. The root is the table's, and the
        // rows on the tree's intact leaves come back.
        {"older-p512-schema-leaf-overwritten-leaf-swapped-out", {SpoolKind::HeldLog, 512, true}, 2,
         {3, 25, 2, 2, 19, 19}},
        // The same spool with page 26 zeroed, the file cut to 14 pages and
        // 2 bytes, and the file's page 4 (the sequence table's leaf) copied
        // over page 10 (a leaf of the messages table) and over page 3 (the
        // schema's leaf that holds the messages table's entry). No version
        // of any page names the table's root, and the one table page no
        // interior page names reads whole but for a child that holds
        // another table's leaf. That page is the root: the rows on the
        // tree's intact leaves, which the log holds, come back. The repair
        // fuzz target's input 02 08 01 fb 00 19 20 ff ff ff ff ff ff ff 36
        // cd 04 23 00 lost message 33.
        {"older-p512-schema-leaf-and-table-leaf-overwritten-by-another-table",
         {SpoolKind::HeldLog, 512, true}, 4, {0, 25, 4, 7169, 3, 3, 8, 3, 3, 2}, false, true},
        // The same spool with the file's pages 3 (the schema's leaf that
        // holds the messages table's entry) and 4 (the sequence table's
        // leaf) swapped, then pages 28 and 33 swapped and 28 copied over 33
        // (a leaf of the messages table twice, one copy named by no interior
        // page). The schema's tree leads to the sequence table's leaf, whose
        // cell is no schema row, and the log writes page 4 again, so only
        // the file's page 4 still names the root: the schema does not read
        // whole, that schema leaf names the root, and the rows on the
        // tree's intact leaves come back, the log's message 27 among them.
        {"older-p512-schema-leaf-swapped-with-sequence-leaf-leaf-copied",
         {SpoolKind::HeldLog, 512, true}, 3, {2, 2, 2, 2, 27, 31, 3, 27, 31}, false, true},
        // The same spool with the file's page 57 (a leaf of the messages
        // table) copied over page 53 (another leaf of it), the file grown
        // by 167 bytes and page 3 (the schema's leaf that holds the
        // messages table's entry, which no frame of the log writes) zeroed.
        // Only the pages can tell the root: its tree reads whole but for
        // page 53, whose cells, all of the table's shape, lie outside the
        // bounds its parent gives it (another leaf's bytes), so that tree
        // is the root and the rows on its intact leaves come back, the
        // log's message 27 (its leaf and overflow chain intact) among them.
        // The repair fuzz target's input 02 08 37 02 73 71 6c 29 74 6c 29
        // 74 65 ... lost message 27.
        {"older-p512-schema-leaf-zeroed-table-leaf-copied-over-another",
         {SpoolKind::HeldLog, 512, true}, 3, {3, 56, 52, 13, 166, 13, 2}, false, true},
        // The same damage with pages 57 and 53 swapped instead: each of the
        // two children holds the other's leaf, its ids outside the bounds
        // its parent gives it, so both count as lost, the tree still tells
        // the root, and the rows on its intact leaves come back (messages
        // 33, 37 and 40, their cells and overflow chains intact, among them).
        {"older-p512-schema-leaf-zeroed-table-leaves-swapped",
         {SpoolKind::HeldLog, 512, true}, 3, {2, 56, 52, 13, 166, 13, 2}, false, true},
        // The same spool with the file's pages 3 (the schema's leaf that
        // holds the messages table's entry, which no frame of the log
        // writes) and 57 (a stale leaf of the messages table) swapped, then
        // the file cut to 40 pages and 258 bytes: the schema's leaf is gone,
        // and where page 1's tree leads to it stands a leaf of the table's
        // shape. That leaf is a child of the schema's tree, no root: the one
        // root the pages tell is the table's, whose tree reads whole, and
        // the rows on its intact leaves come back, the log's message 33 (its
        // leaf and overflow chain intact) among them. The repair fuzz
        // target's input 02 08 01 5d 02 02 6f 20 51 01 ... lost message 33.
        {"older-p512-schema-leaf-swapped-with-table-leaf-file-cut",
         {SpoolKind::HeldLog, 512, true}, 2, {2, 2, 55, 4, 20737}, false, true},
        // The same spool with page 26 zeroed, the file cut to 14 pages and
        // 2 bytes, the file's page 2 (the messages table's root, which the
        // log writes again) copied over page 10 (its first child) and page 4
        // (sqlite_sequence's leaf) copied over page 3 (the schema's leaf
        // that holds the messages table's entry, which no frame of the log
        // writes): no schema names the table's root. The root's child 10
        // now holds an older root, its keys ascending past the bounds the
        // root gives that child: another interior page's bytes, as a child
        // that is no table page, so the root's tree reads whole but for it
        // and the pages tell the root. The rows on its intact leaves come
        // back, the log's messages 33, 37 and 40 (their leaf intact) among
        // them. The repair fuzz target's input 02 08 01 fb 00 19 20 ff ff
        // ef ff ff 29 cd 04 23 00 lost message 33.
        {"older-p512-schema-leaf-overwritten-root-copied-over-its-child",
         {SpoolKind::HeldLog, 512, true}, 4, {0, 25, 4, 7169, 3, 1, 8, 3, 3, 2}, false, true},
        // The same spool with page 28 (an overflow page) copied over page 3
        // (the schema's leaf that holds the messages table's entry, which no
        // frame of the log writes), pages 3 and 4 swapped (sqlite_sequence's
        // leaf now at 3), pages 28 and 33 swapped and page 28 copied over
        // page 33: no schema names the table's root, and page 28, where an
        // overflow page belongs, holds a copy of leaf 33 (message 13) that
        // no interior page names, a second tree of the table's shape beside
        // the root's. The root's message 11 (on leaf 27) leads to page 28
        // as its overflow page, as SQLite reads it: the copy there is no
        // root, so the pages tell the root, and the log's messages 27, 33,
        // 37 and 40 (their leaves intact) come back. The repair fuzz
        // target's input 02 08 37 ff ff ff 02 02 02 02 02 ff ff ff ff ff
        // lost message 27.
        {"older-p512-table-page-copied-over-schema-leaf-pages-moved",
         {SpoolKind::HeldLog, 512, true}, 4, {3, 27, 2, 2, 2, 2, 2, 27, 31, 3, 27, 31}, false, true},
        // 512-byte pages: page 2 copied over page 6, a schema page no frame
        // of the log writes again, so every copy SQLite reads fails on its
        // schema; frames 56 and 47 swapped, bits of page 30 and of the log's
        // header flipped. Message 23 (about 2 KB) runs on to overflow pages,
        // its leaf and chain intact: read from its leaf's version through
        // the newest proven version of each page of its chain, whole and
        // matching its checksum, it comes back.
        {"p512-schema-page-overwritten-overflowing-row", {SpoolKind::Listener, 512}, 4,
         {7, 55, 46, 1, 29, 2, 357, 3, 70, 1, 185, 7, 11, 17, 4, 3, 1, 4}},
        // Rows without a checksum on a spool an older release shared, its
        // log intact: bits of a leaf flipped in the file (the log holds a
        // newer version of that leaf, without one of its rows), another
        // leaf zeroed so that no copy reads whole. The file alone is older
        // than anything SQLite reads: its text of a row is never stored.
        {"older-leaf-flipped-in-the-file-only", {SpoolKind::Short, 4096, true}, 2,
         {1, 29, 6, 1928, 3, 2115, 7, 1139, 1, 4050, 6, 2221, 3, 857, 0, 1594, 0, 0, 27}},
        // The same kind where the log's frames cannot be placed where they
        // lie: frames 4 and 5 swapped and frame 4's page zeroed, so the log
        // as SQLite reads it stops before the frame that rewrote the leaf
        // whose bits are flipped in the file. The newest copy holds that
        // leaf without the row; the older copies' text of it is never
        // stored, and the row is named.
        {"older-leaf-flipped-frames-unplaced", {SpoolKind::Short, 4096, true}, 3,
         {5, 3, 1, 29, 7, 3112, 6, 330, 7, 788, 0, 3294, 3, 2516, 6, 3329, 2, 1614, 4, 2329, 0, 7,
          3, 3}},
        // The same kind where a copy cuts the newest copy's tree off: frame
        // 10 copied over frame 6 (a commit, whose page is then unknown), so
        // the pages at the top of the tree are holes of the newest copy;
        // bits of leaf 30 flipped in the file. A later commit's version of
        // leaf 30, without one of its rows, lies outside the walk; the
        // older copies' text of that row is never stored, and it is named.
        {"older-leaf-flipped-newest-cut-off", {SpoolKind::Short, 4096, true}, 2,
         {8, 9, 5, 1, 29, 4, 243, 7, 3067, 1, 2355, 4, 695, 0, 1293, 7}},
        // The repair fuzz target's kept input held-log-swap-copy-swap-flip,
        // on the held log as it makes it: frames 37 and 41 swapped,
        // frame 3 (a commit) copied over frame 2, frames 2 and 73 swapped,
        // a bit of page 7 flipped; message 27, whose pages are intact, was
        // lost.
        {"swap-copy-swap-flip-alone", {SpoolKind::HeldLog}, 4,
         {7, 36, 39, 8, 2, 1, 7, 1, 71, 1, 6}, false, true},
        // The held log at 65,536-byte pages: frames 37 and 55 (page 4)
        // swapped, frames 20 and 30 swapped, frame 54 (page 3) copied over
        // frame 36. The moved frame 55 verifies at 37, after the copy of 54,
        // so the last commit (frame 56, page 7, the only version holding
        // message 43) is placed there and applied before the older versions
        // of its page. No copy reads message 43, and no frame that verifies
        // shows it; its cell is intact in frame 56 and matches its checksum,
        // and no proven version of page 7 lacks it between ids it holds: it
        // comes back, named.
        {"held-moved-frame-after-copy-last-commit-early", {SpoolKind::HeldLog, 65536}, 3,
         {7, 36, 53, 7, 19, 28, 8, 53, 35}},
        // The short spool's log holds two transactions that each write
        // pages 3, 4 and 32 (the last leaf, message 55 on it in the second
        // only). Frames of pages 3 and 4 moved and written over so that the
        // frame written right after the header lies away from the first
        // place, or a copy of it stands for its damaged original: the first
        // transaction's page 32 must not be taken as newer than the
        // second's. Each lost message 55, whose pages are intact.
        // Frame 4 copied over frame 5, page 6 zeroed, a bit of frame 2
        // flipped, frames 4 and 1 swapped.
        {"copy-zero-flip-swap-alone", {SpoolKind::Short}, 4,
         {8, 3, 3, 0, 5, 6, 1, 0, 0, 0, 7, 3, 0}, false, true},
        // The same with two bits of frame 2 flipped.
        {"copy-zero-flip2-swap-alone", {SpoolKind::Short}, 4,
         {8, 3, 3, 0, 5, 6, 1, 1, 3351, 0, 4085, 4, 7, 3, 0}, false, true},
        // Frames 5 and 1 swapped, page 19 copied over page 18, frame 2
        // copied over frame 1, pages 27 and 15 swapped.
        {"swap-copy-copy-swap-alone", {SpoolKind::Short}, 4,
         {7, 4, 0, 3, 18, 17, 8, 1, 0, 2, 26, 14}, false, true},
        // Frame 6 (the last commit) copied over frame 5, frame 1 copied over
        // frame 2, a bit of frame 1 flipped, frames 4 and 2 swapped.
        {"copy-copy-flip-swap-alone", {SpoolKind::Short}, 4,
         {8, 5, 4, 8, 0, 0, 6, 0, 0, 0, 0, 7, 3, 1}, false, true},
        // Pages 11 and 9 swapped, four bits of frame 2 flipped, frames 4 and
        // 1 swapped, frame 6 copied over frame 5.
        {"swap-flip-swap-copy-alone", {SpoolKind::Short}, 4,
         {2, 10, 8, 6, 1, 3, 1024, 1, 3699, 3, 3848, 0, 1331, 1, 7, 3, 0, 8, 5, 4}, false, true},
        // Two pages swapped, a page copied over another, frames 5 and 2
        // swapped, frame 3 copied over frame 2 (the repair fuzz target's kept
        // input short-swap-copy-swap-copy-frame-3-over-2): the frame written
        // right after one a checksum places takes the place after it.
        {"swap-copy-swap-copy-frame-3-over-2-alone", {SpoolKind::Short}, 4,
         {2, 2, 25, 3, 27, 10, 7, 4, 1, 8, 2, 1}, false, true},
        // Frames 5 and 2 swapped, pages 1 and 22 zeroed, frame 1 copied over
        // frame 4 (the repair fuzz target's input 00 00 00 03 07 04 0b 00 00
        // 00 95 5c 60 20 …): frame 2, moved to right after the copy of frame
        // 1, runs on from that copy and verifies where it lies, but was
        // written right after frame 1 itself. Taken after the copy, it put
        // the second transaction before the first, whose page 32 lacks
        // message 55: that message, whose pages are intact, must come back.
        {"swap-zero-zero-copy-frame-1-over-4-alone", {SpoolKind::Short}, 4,
         {7, 4, 1, 0, 0, 0, 21, 8, 0, 2}, false, true},
        // A byte past the last page, a waiting row's mark flipped while the
        // index lists it, and the page of its text zeroed: the index still
        // witnesses that it waits, so it is named, and no Pass is said.
        {"mark-flipped-text-lost", {SpoolKind::Listener, 4096, true}, 3,
         {13, 0, 9, 8, 7, 0, 26}},
        // A waiting row's mark flipped while the index lists it, with
        // frames of the log copied over others: in the copy with the log,
        // SQLite reads the row delivered through a page that is a hole (or
        // a leaf outside the tree), so its cell cannot prove the witness's
        // text. The index still shows it waiting at that copy's age: the
        // delivered reading decides nothing alone, and the row, whose text
        // an older copy proves by its checksum, waits, named.
        {"mark-flipped-frames-copied-witness-unproven", {SpoolKind::HeldLog, 8192}, 4,
         {8, 46, 54, 6, 20, 6, 371, 3, 6014, 7, 2734, 5, 8123, 5, 2524, 2, 3494, 2, 2334, 6, 9, 1,
          2, 6, 6}},
        {"mark-flipped-page-and-frame-copied-witness-unproven", {SpoolKind::Listener}, 3,
         {3, 9, 8, 8, 73, 111, 9, 1}},
        {"mark-flipped-frame-copied-pages-swapped-witness-unproven", {SpoolKind::Listener}, 4,
         {9, 3, 8, 36, 21, 2, 5, 8, 12, 2, 10, 6, 6}},
        // 65,536-byte pages: frame 8 (page 3) copied over frame 59 (page 7, a
        // commit), the log header's magic flipped, a waiting row's mark
        // turned delivered in the file's page 2, page 4 zeroed. The copy
        // with the log holds the leaf the row moved to (page 6) as a hole,
        // so only the copies without the log read the row, delivered; a
        // frame that verifies, newer than the file, shows it waiting on that
        // leaf and nothing later shows it otherwise. The file's delivered
        // reading is not its newest proven one: it comes back, named.
        {"mark-flipped-in-file-newest-leaf-a-hole", {SpoolKind::Listener, 65536}, 4,
         {8, 7, 57, 11, 3, 1, 9, 1, 0, 3}},
        // 65,536-byte pages, rows without a checksum: a later frame of a
        // page copied over an earlier one, then its own page zeroed, page 1
        // flipped and two pages of the file swapped. The log's order rests
        // on a guess, and the copy with every transaction applied holds the
        // right-most leaf as the first transaction left it, with a row the
        // second deleted (its frame verifies where it lies): that copy is
        // not the newest state, and the row, if it waits, is named.
        {"older-frame-copied-back-leaf-older-than-verifying-frame",
         {SpoolKind::Listener, 65536, true}, 4,
         {8, 7, 2, 1, 0, 3, 60229, 2, 34268, 4, 49988, 5, 6559, 7, 2, 7, 4, 5, 7}},
        // 8192-byte pages, rows without a checksum: page 17 zeroed, the
        // page of frame 1 (a commit) zeroed, page 18 flipped (one key of it
        // made far larger than the keys after it), a frame of page 4 copied
        // over a commit frame of page 15. The copy with the log holds the
        // table's root as a hole; the copies without it walk the flipped
        // leaf, which SQLite reads by id. Each row after the flipped key is
        // read there, not skipped: message 49, without a checksum, which
        // SQLite reads whole, comes back.
        {"older-leaf-key-flipped-past-the-rows-after-it", {SpoolKind::Short, 8192, true}, 4,
         {0, 16, 5, 0, 1, 17, 7, 1163, 2, 6000, 2, 4675, 4, 6033, 6, 21, 2, 7631, 0, 2805, 6, 6616,
          7, 8, 6, 2}},
        // 8192-byte pages, rows without a checksum: page 16 copied over
        // page 5, pages 17 and 18 swapped, four bits of page 7 flipped, one
        // of them turning delivered message 21's mark (serial type 9, the
        // integer 1) into 8 (the integer 0). The row reads waiting and no
        // checksum covers the mark, while the index of waiting rows, read
        // whole, does not list it: it never waits again unnamed.
        {"older-mark-turned-waiting-index-lacks-it", {SpoolKind::Listener, 8192, true}, 3,
         {5, 3, 15, 4, 5, 2, 17, 16, 1, 6, 3, 4177, 7, 1554, 0, 1637, 5, 4055, 4}},
        // The same flip alone: SQLite's quick check passes and only the
        // index of waiting rows disagrees with the table, so the doctor's fix
        // rebuilds the indexes. Message 21 stays waiting, named.
        {"older-mark-turned-waiting-indexes-rebuilt", {SpoolKind::Listener, 8192, true}, 1,
         {1, 6, 0, 1554, 0}},
        // A file grown past its last whole page with page 1 zeroed, on
        // spools of large pages an older release shared, as the repair fuzz
        // target makes them: no page size divides the file's length, and
        // every size is tried. Page 2 copied over page 1 first (message 32
        // was lost); the header's first freelist page flipped between two
        // zeroings, a swap of frames without a log zeroing page 1 again
        // (message 22 was lost).
        {"grown-copied-zeroed-alone", {SpoolKind::Short, 16384, true}, 3,
         {13, 5145, 3, 1, 0, 0, 0}, false, true},
        {"grown-zeroed-freelist-alone", {SpoolKind::Listener, 32768, true}, 4,
         {13, 27880, 0, 0, 10, 2, 0, 18, 7, 0, 0}, false, true},
        // The listener's spool of 16,384-byte pages, rows without a
        // checksum, as the repair fuzz target makes it: the file grown past
        // its last whole page, the table's root (page 2) swapped with its
        // leaf of ids 26-31 (page 7), whose newest version, in the log, no
        // longer holds 31 (withdrawn). The copy with the log walks the file's
        // old version of that leaf at the root, outside which the log's
        // version of page 7 holds the same ids: message 31 was delivered
        // again unnamed; it must be named if it waits.
        {"grown-root-swapped-with-a-leaf-the-log-rewrote-alone", {SpoolKind::Listener, 16384, true},
         2, {13, 12922, 2, 6, 1}, false, true},
        // 65,536-byte pages, rows without a checksum, as the repair fuzz
        // target makes them: the table's root (page 2) copied over its
        // first leaf (page 6), and its last leaf (page 7, whose newest
        // versions are in the log) copied over page 5. The walk of the tree
        // meets page 7 first under the copied root, where its keys do not
        // belong, so the leaf stands outside the walked tree beside its
        // older copy at page 5, cell for cell the same. The rows SQLite
        // reads there through the root come back: their keys lead to page 7
        // (message 33 was lost).
        {"root-over-leaf-leaf-over-index-alone", {SpoolKind::Short, 65536, true}, 2,
         {3, 1, 4, 3, 6, 4}, false, true},
        // 16,384-byte pages, as the repair fuzz target makes them (three
        // frames in the log: pages 3, 4 and 12, the last a commit): a bit
        // of the log header's checkpoint sequence flipped, the page of
        // frame 1 zeroed, the file header's database size flipped, frame 3
        // copied over frame 2. No header, the log's own or one rebuilt from
        // its frames, makes any frame verify or run on from another, yet
        // the frames still hold page 12's newest version: message 55,
        // whole there with its checksum matching, comes back, named (it
        // was lost).
        {"log-header-first-frame-and-commit-copy-alone", {SpoolKind::Short, 16384}, 4,
         {11, 7, 4, 5, 0, 10, 1, 0, 17, 8, 2, 1}, false, true},
        // The same spool: a bit of the log header's page size flipped, frame
        // 3 (page 12, the commit) copied over frame 1 and then frame 1 over
        // frame 2, a bit of the file header's page size flipped. Neither
        // header names a size SQLite allows and no frame verifies anywhere,
        // yet the frames hold pages of the size the file's pages show:
        // message 55, whole in them with its checksum matching, comes back,
        // named (it was lost: the frames were not read at all).
        {"both-page-sizes-flipped-commit-copied-over-alone", {SpoolKind::Short, 16384}, 4,
         {11, 8, 3, 8, 2, 0, 8, 0, 0, 10, 0, 0, 5}, false, true},
        // The log's order, one row per rule that puts its frames back in
        // their writer's order (see docs/storage.md).
        // Moved frames are put back where their checksums chain: two intact
        // frames of the held log swapped.
        {"log-two-frames-swapped", {SpoolKind::HeldLog}, 0, {}, false, false, 0,
         log_damage("swapped two frames of the log",
                    [](std::string& wal, const auto& frames, std::size_t bytes) {
                        const std::size_t a = frame_from(frames, 2, false);
                        const std::size_t b = frame_from(frames, frames.size() / 2, false);
                        swap_frames(wal, frames, bytes, a, b);
                        return std::vector<std::size_t>{a, b};
                    })},
        // A copy says nothing of where it was written: an early frame and
        // the one after it copied over two later ones.
        {"log-frames-copied-over-later-ones", {SpoolKind::Listener}, 0, {}, false, false, 0,
         log_damage("copied frames 3 and 4 over two later ones",
                    [](std::string& wal, const auto& frames, std::size_t bytes) {
                        const std::size_t a = frames.size() / 3;
                        const std::size_t b = frames.size() * 2 / 3;
                        copy_frame(wal, frames, bytes, 2, a);
                        copy_frame(wal, frames, bytes, 3, b);
                        return std::vector<std::size_t>{a, b};
                    })},
        // A lost frame stays where it lies, in its transaction's page order:
        // a frame zeroed whole, header too, in the middle of the log.
        {"log-frame-zeroed-whole", {SpoolKind::HeldLog}, 0, {}, false, false, 0,
         log_damage("zeroed a frame whole",
                    [](std::string& wal, const auto& frames, std::size_t bytes) {
                        const std::size_t f = frame_from(frames, frames.size() / 2, false);
                        zero_frame(wal, frames, bytes, f);
                        return std::vector<std::size_t>{f};
                    })},
        // A commit frame ends its transaction even when its page is lost,
        // and a size that only it names never takes pages away.
        {"log-commit-frame-page-flipped", {SpoolKind::HeldLog}, 0, {}, false, false, 0,
         log_damage("flipped a bit in the page of a commit frame",
                    [](std::string& wal, const auto& frames, std::size_t) {
                        const std::size_t f = frame_from(frames, frames.size() / 3, true);
                        flip_in_page_of(wal, frames, f);
                        return std::vector<std::size_t>{f};
                    })},
        {"log-commit-size-flipped", {SpoolKind::HeldLog}, 0, {}, false, false, 0,
         log_damage("flipped a bit of the database size a commit frame names",
                    [](std::string& wal, const auto& frames, std::size_t) {
                        const std::size_t f = frame_from(frames, frames.size() / 3, true);
                        char& size = wal[frames[f].offset + 6];
                        size = static_cast<char>(size ^ 1);
                        return std::vector<std::size_t>{f};
                    })},
        // A frame moved and then damaged takes the place of the frame it
        // swapped with: the order rests on a guess, and the frames as they
        // lie are read too.
        {"log-frames-swapped-one-damaged", {SpoolKind::Listener}, 0, {}, false, false, 0,
         log_damage("swapped two frames of the log, then flipped a bit in one of them",
                    [](std::string& wal, const auto& frames, std::size_t bytes) {
                        const std::size_t a = frame_from(frames, frames.size() / 4, false);
                        const std::size_t b = frame_from(frames, frames.size() * 3 / 4, false);
                        swap_frames(wal, frames, bytes, a, b);
                        flip_in_page_of(wal, frames, a);
                        return std::vector<std::size_t>{a, b};
                    })},
        // A whole copy stands for its own damaged original: a frame copied
        // over a later one, its own page then flipped.
        {"log-copy-stands-for-damaged-original", {SpoolKind::Listener}, 0, {}, false, false, 0,
         log_damage("copied a frame over a later one, then flipped a bit of its own page",
                    [](std::string& wal, const auto& frames, std::size_t bytes) {
                        const std::size_t a = frame_from(frames, frames.size() / 4, false);
                        const std::size_t b = frame_from(frames, frames.size() * 3 / 4, false);
                        copy_frame(wal, frames, bytes, a, b);
                        flip_in_page_of(wal, frames, a);
                        return std::vector<std::size_t>{a, b};
                    })},
        // A damaged log header is rebuilt from the salts its later frames
        // agree on: with frame 1 zeroed, moved or its page lost, every
        // waiting message intact in later frames comes back, and no
        // delivered one waits again unnamed.
        {"log-header-and-frame-1-zeroed", {SpoolKind::HeldLog}, 0, {}, false, false, 0,
         log_damage("zeroed the log's header and frame 1 whole",
                    [](std::string& wal, const auto& frames, std::size_t bytes) {
                        std::fill_n(wal.begin(), 32, '\0');
                        zero_frame(wal, frames, bytes, 0);
                        return std::vector<std::size_t>{0};
                    })},
        {"log-header-flipped-frame-1-page-zeroed", {SpoolKind::HeldLog}, 0, {}, false, false, 0,
         log_damage("flipped a bit of the log header's salt, zeroed the page of frame 1",
                    [](std::string& wal, const auto& frames, std::size_t bytes) {
                        wal[17] = static_cast<char>(wal[17] ^ 4);
                        zero_page_of(wal, frames, bytes, 0);
                        return std::vector<std::size_t>{0};
                    })},
        {"log-header-flipped-frame-1-moved", {SpoolKind::Listener}, 0, {}, false, false, 0,
         log_damage("flipped a bit of the log header's checksum, swapped frame 1 with a later one",
                    [](std::string& wal, const auto& frames, std::size_t bytes) {
                        wal[27] = static_cast<char>(wal[27] ^ 1);
                        const std::size_t b = frame_from(frames, frames.size() / 2, false);
                        swap_frames(wal, frames, bytes, 0, b);
                        return std::vector<std::size_t>{0, b};
                    })},
        // The log header's magic flipped (its header rebuilt from the
        // frames), the freelist fields of page 1 flipped in frame 4, frames
        // 4 and 10 swapped, so that both lie lost, each with the frame
        // written right after it lying right after the other: the two are
        // put back in each other's place, and the last transaction's new
        // message in frame 11 comes back.
        {"log-magic-flipped-lost-frames-swapped", {SpoolKind::Short, 512}, 4,
         {11, 3, 5, 10, 2, 1, 4, 7, 9, 3, 10, 3, 1, 4}},
        // A bit of the log header's second salt flipped and its checksum
        // written to match, so the header verifies while no frame carries
        // the salts it names; the file cut short, so that only the log
        // holds its newer pages: the header is rebuilt from the salts its
        // frames share, every waiting message those frames hold comes back,
        // and no id the log shows is given again.
        {"log-header-salt-flipped-checksum-matching-file-cut", {SpoolKind::Listener}, 0, {},
         false, false, 0, [](const SpoolBytes& undamaged) {
             Damage d = log_damage(
                 "flipped a bit of the log header's second salt, its checksum written to match",
                 [](std::string& wal, const auto&, std::size_t) {
                     wal[21] = static_cast<char>(wal[21] ^ 8);
                     const bool big = (be32(wal, 0) & 1) != 0;
                     const sql::wal::Checksum sum =
                         sql::wal::add_checksum({}, std::string_view(wal).substr(0, 24), big);
                     put_be32(wal, 24, sum.s1);
                     put_be32(wal, 28, sum.s2);
                     return std::vector<std::size_t>{};
                 })(undamaged);
             const std::size_t page = wal_page_size(undamaged.wal);
             const std::size_t length = d.bytes.db.size() / 4 + page / 3;
             for (std::size_t p = length / page + 1; p <= d.bytes.db.size() / page; ++p) {
                 d.pages.insert(static_cast<uint32_t>(p));
             }
             d.bytes.db.resize(length);
             d.what += "; cut the file to " + std::to_string(length) + " bytes";
             return d;
         }},
        // The held log, 32,768-byte pages: bit 3 of byte 23 (the second
        // salt) and bit 3 of byte 28 (its checksum's matching bit) of the
        // log header flipped, so the header verifies while no frame
        // carries its salts, and SQLite reads the log as empty; five bits
        // flipped in the page of frame 52 (page 3). The file alone reads
        // clean, so the check must call the log damaged: the frames run on
        // from the header with their own salts. Every message the frames
        // before 52 commit comes back, and no id they show is given again.
        {"log-header-salt-and-checksum-bit-flipped-file-whole", {SpoolKind::HeldLog, 32768}, 3,
         {11, 23, 3, 11, 28, 3, 6, 51, 4, 26655, 2, 10271, 2, 5643, 3, 16038, 2, 18743, 1}},
        // The same kind of damage in an older short spool: bit 1 of byte 21
        // (the second salt) and bit 1 of byte 30 of the log header flipped,
        // and a waiting row of page 33 marked delivered. SQLite reads the
        // file alone, where message 46, deleted in the log, still waits: it
        // must not wait again unnamed.
        {"older-log-header-salt-and-checksum-bit-flipped-row-marked", {SpoolKind::Short, 4096, true},
         3, {11, 30, 1, 9, 18, 11, 21, 1}},
        // 8192-byte pages, rows without a checksum, as the repair fuzz
        // target makes the spool: pages 5 and 9 zeroed, four bits flipped in
        // the page of frame 6 (the table's root, in the log's last commit),
        // six in page 19 of the file, which held message 52 before that
        // commit moved it to page 18. SQLite stops the log at the failing
        // frame and reads 52 whole from the file's page 19, its text
        // flipped; the copy with every verifying frame applied reads it on
        // page 18 with the text that was sent, outside the tree its root
        // gives. Two texts of one message, no checksum to tell which was
        // sent: the older one is not re-queued, and 52 is named.
        {"older-p8192-flipped-text-on-the-page-the-log-replaced", {SpoolKind::Short, 8192, true}, 4,
         {0, 4, 0, 8, 6, 5, 3, 2758, 3, 7003, 3, 6912, 0, 3705, 0,
          1, 18, 5, 3901, 5, 3328, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, true},
        // 512-byte pages, rows without a checksum, as the repair fuzz target
        // makes the spool: the log's first frame (page 1) copied over its
        // last, the commit frame of page 211, where the log's only
        // transaction moved message 52's cell from page 222; then that
        // first frame's page zeroed, and one bit flipped in page 219, an
        // overflow page of 52 that the log never writes. The transaction
        // reads as unfinished, and SQLite reads the file alone: 52 on page
        // 222 with the flipped text, the only version of page 219 the files
        // ever held, on 52's chain in the newest state too. What must hold:
        // 52 waits with the text as sent or as its place holds it, no other.
        {"older-p512-lost-commit-frame-flipped-overflow-page", {SpoolKind::Short, 512, true}, 3,
         {8, 0, 3, 5, 0, 1, 218, 0, 97, 4}, false, true},
        // 4096-byte pages, rows without a checksum: five bits flipped in the
        // page of frame 1 (page 21, a commit), a waiting row of page 30
        // marked delivered, four bits flipped in the page of frame 8 (page
        // 30, the commit of the transaction that deleted message 46) and
        // seven in the file's page 30, one of them in 46's text. Neither
        // frame verifies, so every copy reads page 30 from the file, 46
        // whole with the flipped text; frame 8's leaf holds 45 and 47
        // without it. A deleted row's older text, its damage unseen: 46 is
        // named, never re-queued with bytes that were never sent.
        {"older-both-versions-of-a-page-flipped-deleted-row-on-the-file-page",
         {SpoolKind::Short, 4096, true}, 4,
         {6, 0, 4, 2688, 2, 3370, 2, 428, 3, 1446, 1, 264, 2, 9, 7, 6, 7, 3, 1947, 1, 3688, 5,
          981, 3, 1246, 0, 1, 29, 6, 863, 1, 3765, 7, 1419, 2, 557, 6, 3634, 3, 788, 5, 299, 1}},
        // 1024-byte pages, rows without a checksum, as the repair fuzz
        // target makes the spool: two bits flipped in the page of frame 2
        // (page 101, a commit), one of them in a cell's rowid, which then
        // reads 32, an id the file's pages hold for another row; then the
        // page of frame 4 (page 103, a commit) zeroed. Frame 2 does not
        // verify, yet its leaf reads whole, ids ascending: 32, 37, 38, 40,
        // as if 33 to 36 were deleted. Message 33, which SQLite
        // reads whole in the tree, was never deleted: it must come back. A
        // cell whose id was flipped into another row's holds another row,
        // and the leaf tells no deletion.
        {"older-p1024-flipped-rowid-in-an-unverified-leaf", {SpoolKind::Short, 1024, true}, 3,
         {6, 1, 0, 972, 2, 6, 1, 0, 804, 7, 5, 3}, false, true},
        // 16384-byte pages, rows without a checksum, no log, as the repair
        // fuzz target makes the spool: page 3 (the leaf of sqlite_sequence)
        // zeroed; four bits flipped in page 12, the table's last leaf, one
        // in message 52's text and one in the cell pointer of 53, the cell
        // after it, which now leads to zeros (rowid 0) below the cells. The
        // lookup by id searches among the leaf's cells by their keys and
        // misses 52; the walk of the table reads 52 in its place, whole,
        // with the flipped text, the only version the files hold. What
        // must hold: 52 waits with the text as sent or as its place holds
        // it, no other.
        {"older-p16384-flipped-text-and-next-cell-pointer-on-the-last-leaf",
         {SpoolKind::Short, 16384, true}, 2,
         {6, 0, 2, 8, 1, 11, 3, 5893, 3, 19, 7, 15393, 4, 10726, 0}, false, true},
        // An older spool: the page of frame 8 (page 30, the commit that
        // withdrew message 46) zeroed, a bit of frame 2 flipped, page 3
        // zeroed, and seven bits of the file's page 30 flipped, one in
        // 46's text, two in rows whose checksums then fail (40, 44). The
        // withdrawal is lost, and the file's tree, read whole at its
        // header's size, holds 46 waiting: it comes back, named, with the
        // text the file's page holds, the only one the files show.
        {"older-withdrawal-lost-text-flipped-on-the-file-page",
         {SpoolKind::Short, 4096, true}, 4,
         {5, 7, 6, 1, 0, 1541, 5, 0, 2, 1, 29, 6, 3314, 3, 829, 2, 2096, 6, 2365, 2, 1346, 1, 1480,
          6, 860, 3}},
    };
    return trials;
}

uint64_t repair_env_number(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::strtoull(text, nullptr, 10);
}

class RepairDamage : public TempHomeTest {
  public:
    fs::path db(const std::string& id) const { return rookery_dir() / id / "spool.db"; }
    fs::path wal(const std::string& id) const { return rookery_dir() / id / "spool.db-wal"; }

    // A spool as the program leaves it: a large message and many older
    // ones delivered, waiting ones (one deferred) among and after more
    // delivered ones, the last few still in the log. Ids follow the order
    // of the sends.
    std::vector<MadeRow> make_spool(const std::string& id) {
        std::vector<MadeRow> made;
        const auto send = [&](const std::string& body, bool deferred = false) {
            auto sent = deferred ? spool_message_deferred(id, "alice", body, rookery_dir())
                                 : spool_message(id, "alice", body, rookery_dir());
            EXPECT_TRUE(sent.ok()) << (sent.ok() ? "" : sent.error());
            made.push_back({static_cast<int64_t>(made.size()) + 1, body, true});
        };
        const auto deliver_all = [&] {
            auto drained = drain_all(id, rookery_dir());
            EXPECT_TRUE(drained.ok());
            for (auto& row : made) row.waiting = false;
        };
        send("big " + std::string(60000, 'b'));
        for (int i = 1; i <= 60; ++i) send("old " + std::to_string(i) + " " + std::string(900, 'o'));
        deliver_all();
        for (int i = 1; i <= 6; ++i) send("mid " + std::to_string(i));
        send("deferred 1", true);
        std::vector<int64_t> drained;
        for (int i = 1; i <= 20; ++i) {
            send("later " + std::to_string(i) + " " + std::string(300, 'l'));
            if (i % 2 == 0) drained.push_back(made.back().id);
        }
        EXPECT_TRUE(mark_delivered(id, drained, rookery_dir()).ok());
        for (auto& row : made) {
            if (std::find(drained.begin(), drained.end(), row.id) != drained.end()) {
                row.waiting = false;
            }
        }
        for (int i = 1; i <= 4; ++i) send("new " + std::to_string(i));
        return made;
    }

    // SQLite reading ids 1 to `top` each by itself from a copy (made in
    // `copy_dir`) of the spool file of `id` and its log as they are now.
    // A row whose sender or text is not text counts as unreadable.
    ReadById read_by_id(const std::string& id, int64_t top, const fs::path& copy_dir) {
        fs::create_directories(copy_dir);
        fs::copy_file(db(id), copy_dir / "spool.db");
        if (fs::exists(wal(id))) fs::copy_file(wal(id), copy_dir / "spool.db-wal");
        ReadById rows;
        for (int64_t i = 1; i <= top; ++i) rows[i] = {ById::Unreadable, {}};
        sqlite3* h = nullptr;
        if (sqlite3_open((copy_dir / "spool.db").c_str(), &h) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(h,
                                   "SELECT delivered, from_id, body FROM messages WHERE id = ?1",
                                   -1, &st, nullptr) == SQLITE_OK) {
                for (int64_t i = 1; i <= top; ++i) {
                    sqlite3_reset(st);
                    sqlite3_bind_int64(st, 1, i);
                    const int rc = sqlite3_step(st);
                    if (rc == SQLITE_DONE) {
                        rows[i] = {ById::Absent, {}};
                    } else if (rc == SQLITE_ROW && sqlite3_column_type(st, 1) == SQLITE_TEXT &&
                               sqlite3_column_type(st, 2) == SQLITE_TEXT) {
                        const auto* text =
                            reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
                        rows[i] = {sqlite3_column_int64(st, 0) != 0 ? ById::Delivered
                                                                     : ById::Waiting,
                                   std::string(text, static_cast<std::size_t>(
                                                         sqlite3_column_bytes(st, 2)))};
                    }
                }
            }
            sqlite3_finalize(st);
        }
        sqlite3_close(h);
        return rows;
    }

    // The bodies of the rows the spool of `id` holds waiting now, read by id.
    std::multiset<std::string> waiting_now(const std::string& id, int64_t top,
                                           const std::string& copy_name) {
        std::multiset<std::string> bodies;
        for (const auto& [row_id, row] : read_by_id(id, top, home() / copy_name)) {
            if (row.state == ById::Waiting) bodies.insert(row.body);
        }
        return bodies;
    }

    // `doctor --fix`; its line about the spool of `id`, empty when none.
    std::string fix(const std::string& id, int* exit_code = nullptr) {
        const auto r = run_rook({"doctor", "--fix"});
        if (exit_code != nullptr) *exit_code = r.exit_code;
        const std::string name = "  spool:" + id + "  ";
        std::size_t at = r.out.find(name);
        if (at == std::string::npos) return {};
        at = r.out.rfind('\n', at);
        at = at == std::string::npos ? 0 : at + 1;
        return r.out.substr(at, r.out.find('\n', at) - at);
    }

    // The seeded damage table (below).
    struct Made {
        MadeSpool spool;
        Undamaged undamaged;
    };

    // The spool of `shape`, made by the program in this test's home tree
    // the first time a trial asks for it (with the children's sends and
    // hand-over unless `alone`); null when it could not be made.
    const Made* made_for(const SpoolShape& shape, bool alone) {
        const std::string name = spool_shape_name(shape) + (alone ? "-alone" : "");
        for (const Made& m : made_) {
            if (m.spool.name == name) return &m;
        }
        auto spool = make_spool_of(shape, alone, "made-" + name);
        if (!spool) return nullptr;
        made_.push_back({std::move(*spool), {}});
        made_.back().undamaged =
            look_undamaged(made_.back().spool, home() / ("look-" + made_.back().spool.name));
        return &made_.back();
    }

    // A spool of `shape` made by the program as the perch `perch` (with the
    // children's sends and hand-over unless `alone`), the same bytes on
    // every run: this process and the children fix their clocks and seed
    // SQLite alike. Nothing when it could not be made.
    std::optional<MadeSpool> make_spool_of(const SpoolShape& shape, bool alone,
                                           const std::string& perch) {
        const std::string name = spool_shape_name(shape) + (alone ? "-alone" : "");
        const MadeAlike alike;
        SpoolMaker maker(rookery_dir(), perch);
        if (alone) {
            fill_spool(shape, maker);
        } else {
            fill_spool(shape, maker, [&](SpoolMaker& m) { children_send_and_take(m); });
        }
        std::string error;
        auto spool = maker.finish(name, error);
        EXPECT_TRUE(spool) << name << ": " << error;
        return spool;
    }

    // Messages that `rook send` children queue (one anonymous, one
    // deferred, one of 2 KB), then one that `rook poll --once` hands over.
    void children_send_and_take(SpoolMaker& m) {
        struct ChildSend {
            std::string from, body;
            bool deferred;
        };
        const std::vector<ChildSend> sends = {
            {"frank", "from a child " + std::string(2000, 'f'), false},
            {"", "from an anonymous child", false},
            {"frank", "deferred from a child", true},
        };
        for (const auto& s : sends) {
            std::vector<std::string> args = {"send", m.perch()};
            if (!s.from.empty()) args.push_back(s.from);
            if (s.deferred) args.push_back("--deferred");
            RunOptions opts;
            opts.env = made_alike_env();
            opts.stdin_text = s.body;
            const auto sent = run_rook(args, opts);
            EXPECT_EQ(sent.exit_code, 0) << sent.err;
            m.sent_elsewhere(s.from, s.body, s.deferred);
        }
        RunOptions opts;
        opts.env = made_alike_env();
        const auto polled = run_rook({"poll", m.perch(), "--once"}, opts);
        EXPECT_EQ(polled.exit_code, 0) << polled.err;
        EXPECT_NE(polled.out.find("<EVENT"), std::string::npos) << polled.out;
        m.handed_over_elsewhere();
    }

    // `rook doctor --fix` in a home tree of its own holding the damaged
    // spool; with `short_disk`, first once with that many bytes free.
    Repaired repair_by_doctor(const Damage& damage, const fs::path& dir, int64_t top,
                              uint64_t short_disk, std::string& said) {
        const fs::path trial_home = dir / "home";
        const fs::path rookery = trial_home / "rookery";
        write_spool_bytes(rookery / "bob" / "spool.db", damage.bytes);
        RunOptions opts;
        opts.env["TYX_HOME"] = trial_home.string();
        opts.timeout_ms = 300000;
        Repaired got;
        if (short_disk != 0) {
            RunOptions short_opts = opts;
            short_opts.env["ROOK_TEST_FREE_BYTES"] = std::to_string(short_disk);
            const auto r = run_rook({"doctor", "--fix"}, short_opts);
            said += "with " + std::to_string(short_disk) + " bytes free: " + r.out.substr(0, 600);
            if (r.exit_code != 0 && r.exit_code != 1) {
                got.crashed = "`doctor --fix` on a short disk ended with " +
                              std::to_string(r.exit_code) + ": " + r.err.substr(0, 2000);
                return got;
            }
            // Nothing set aside, and the spool where it was.
            bool aside = false;
            for (const auto& entry : fs::directory_iterator(rookery / "bob")) {
                aside = aside || entry.path().filename().string().find(".damaged-") !=
                                     std::string::npos;
            }
            if (aside || !fs::exists(rookery / "bob" / "spool.db")) {
                got.refused = "`doctor --fix` without the room it needs set the spool aside";
                return got;
            }
        }
        const auto r = run_rook({"doctor", "--fix"}, opts);
        if (r.exit_code != 0 && r.exit_code != 1) {
            got.crashed = "`doctor --fix` ended with " + std::to_string(r.exit_code) + ": " +
                          r.err.substr(0, 2000);
            return got;
        }
        // Its rows about the spool; none when it found nothing to repair.
        std::vector<std::string> rows;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("  spool:bob  ") != std::string::npos) rows.push_back(line);
        }
        got.pass = std::none_of(rows.begin(), rows.end(),
                                [](const std::string& row) { return row.starts_with("Fail"); });
        got.reported = !rows.empty();
        got.raises_sequence = true;
        got.names = ids_named_in(rows);
        const std::regex again(R"(gives ids from (\d+) up)");
        for (const auto& row : rows) {
            said += row + "\n";
            if (std::smatch m; std::regex_search(row, m, again)) {
                got.ids_again_from = std::stoll(m[1]);
            }
        }
        if (rows.empty()) said += "(no row: nothing to repair)\n";
        read_repaired(got, "bob", rookery, dir, top);
        return got;
    }

    // The repair called in this process on the damaged files, as set aside.
    Repaired repair_by_call(const Damage& damage, const fs::path& dir, int64_t top,
                            std::string& said) {
        const fs::path aside = dir / "aside" / "spool.db.damaged-1";
        write_spool_bytes(aside, damage.bytes);
        const fs::path rookery = dir / "rookery";
        auto recovered = recover_waiting_rows(aside, "fresh", rookery);
        Repaired got;
        if (!recovered) {
            got.refused = "the repair failed: " + recovered.error();
            said = got.refused + "\n";
            return got;
        }
        const SpoolRecovery& recovery = recovered.value();
        got.pass = recovery.complete;
        // What its words name, as the row `doctor --fix` writes shows them.
        got.names = ids_named_in({recovery.unread, recovery.requeued});
        if (recovery.sequence_damaged) got.ids_again_from = recovery.highest_id.value_or(0) + 1;
        said = (recovery.complete ? "complete" : "not complete: " + recovery.unread) +
               recovery.requeued + "\n";
        read_repaired(got, "fresh", rookery, dir, top);
        return got;
    }

    // One trial: a breach of an oracle not known to fail today fails the
    // test; every breach is printed.
    void run_trial(uint64_t seed) {
        std::mt19937_64 rng(seed);
        const Pick pick = [&rng](uint32_t bound) { return static_cast<uint32_t>(rng() % bound); };
        const TrialChoice choice = choose_trial(pick);
        const Made* made = made_for(choice.shape, false);
        if (made == nullptr) return;
        // The damage's choices, printed with a breach: a named row replays them.
        std::vector<uint32_t> chosen;
        const Pick recorded = [&](uint32_t bound) {
            chosen.push_back(pick(bound));
            return chosen.back();
        };
        chosen_ = &chosen;
        judge_trial("seed=" + std::to_string(seed), *made, seed % 2 == 0, choice.damages, recorded,
                    false, 0,
                    "ROOK_REPAIR_SEED=" + std::to_string(seed) + " ROOK_REPAIR_TRIALS=1");
        chosen_ = nullptr;
    }

    // A named trial: the damage's choices given one by one (each taken
    // modulo the number of choices there are), on the spool of `kind`, by
    // `doctor --fix` and by the call; with `pass`, the repair must also say
    // Pass and name no id.
    void run_named_trial(const NamedTrial& trial) {
        const Made* at = made_for(trial.shape, trial.alone);
        if (at == nullptr) return;
        // A short disk is the doctor's: the call has no free-space survey.
        for (bool by_doctor : {true, false}) {
            if (trial.short_disk != 0 && !by_doctor) continue;
            std::size_t next = 0;
            const Pick pick = [&](uint32_t bound) {
                return next < trial.choices.size() ? trial.choices[next++] % bound : 0;
            };
            judge_trial(std::string("named=") + trial.name, *at, by_doctor, trial.damages, pick,
                        trial.pass, trial.short_disk,
                        std::string("ROOK_REPAIR_NAMED=") + trial.name, trial.hand_made);
        }
    }

    void judge_trial(const std::string& label, const Made& made, bool by_doctor,
                     std::size_t count, const Pick& pick, bool must_pass, uint64_t short_disk,
                     const std::string& replay, const HandMade& hand_made = {}) {
        const Damage damage =
            hand_made ? hand_made(made.spool.bytes) : damage_spool(made.spool.bytes, count, pick);
        if (hand_made) {
            EXPECT_NE(damage.bytes.wal, made.spool.bytes.wal) << label << ": " << damage.what;
        }
        std::string dir_name = "trial-" + label;
        std::replace(dir_name.begin(), dir_name.end(), '=', '-');
        const fs::path dir = home() / (dir_name + (by_doctor ? "-doctor" : "-call"));
        const int64_t top = made.undamaged.top;
        const SeenById damaged = sqlite_reads_by_id(damage.bytes, top, dir / "damaged");
        const SeenById damaged_file = sqlite_reads_by_id(damage.bytes, top, dir / "damaged", true);
        const std::string damaged_schema = sqlite_schema_words(damage.bytes, dir / "schema");
        std::string said;
        const Repaired repaired = by_doctor
                                      ? repair_by_doctor(damage, dir, top, short_disk, said)
                                      : repair_by_call(damage, dir, top, said);
        auto breaches =
            judge_repair(made.undamaged, damage, damaged, damaged_file, damaged_schema, repaired);
        if (must_pass && repaired.crashed.empty()) {
            if (!repaired.pass) {
                breaches.push_back({Oracle::PassMissing, 0, "the repair did not say Pass"});
            }
            for (const auto& [id, sent] : made.spool.sent) {
                if (repaired.names && repaired.names(id)) {
                    breaches.push_back({Oracle::Redelivered, id, "named by a repair that must "
                                                                 "name nothing"});
                }
            }
        }
        if (std::getenv("ROOK_TEST_KEEP") == nullptr) fs::remove_all(dir);
        if (breaches.empty()) return;

        std::map<Oracle, int> by_oracle;
        for (const auto& b : breaches) ++by_oracle[b.oracle];
        std::string kinds;
        for (DamageKind k : damage.kinds) {
            kinds += std::string(kinds.empty() ? "" : "+") + damage_kind_name(k);
        }
        std::string oracles;
        for (const auto& [oracle, n] : by_oracle) {
            oracles += std::string(oracles.empty() ? "" : ",") + oracle_name(oracle) + ":" +
                       std::to_string(n);
            ++breached_[oracle];
        }
        std::ostringstream report;
        report << "[repair trial] " << label << " spool=" << made.spool.name
               << " via=" << (by_doctor ? "doctor" : "call") << " damages=" << kinds
               << " oracles=" << oracles << "\n  " << damage.what
               << "\n";
        for (std::size_t i = 0; i < breaches.size() && i < 6; ++i) {
            report << "  " << oracle_name(breaches[i].oracle) << ": message " << breaches[i].id
                   << " " << breaches[i].why << "\n";
        }
        if (breaches.size() > 6) report << "  … " << breaches.size() - 6 << " more\n";
        if (chosen_ != nullptr) {
            report << "  choices: " << damage.kinds.size() << " damage(s) {";
            for (std::size_t i = 0; i < chosen_->size(); ++i) {
                report << (i == 0 ? "" : ", ") << (*chosen_)[i];
            }
            report << "}\n";
        }
        report << "  repair: " << said.substr(0, 1500);
        std::cout << report.str() << std::flush;
        ADD_FAILURE() << report.str() << "replay: " << replay
                      << " rook_tests --gtest_filter='RepairDamage.Seeded*'";
    }

    std::deque<Made> made_;  // each spool a trial asked for, made once
    const std::vector<uint32_t>* chosen_ = nullptr;  // the damage's choices of a seeded trial
    std::map<Oracle, int> breached_;  // trials that breached each oracle
};

// Whether the runs of ids `runs` ("3-5, 9") hold `id`.
bool runs_hold(const std::string& runs, int64_t id) {
    std::size_t from = 0;
    while (from < runs.size()) {
        const std::size_t comma = std::min(runs.find(", ", from), runs.size());
        const std::string run = runs.substr(from, comma - from);
        const auto dash = run.find('-');
        const int64_t first = std::stoll(run.substr(0, dash));
        const int64_t last = dash == std::string::npos ? first : std::stoll(run.substr(dash + 1));
        if (first <= id && id <= last) return true;
        from = comma + 2;
    }
    return false;
}

std::size_t page_size_of(const std::string& file) {
    const auto* p = reinterpret_cast<const unsigned char*>(file.data());
    const std::size_t size = (std::size_t{p[16]} << 8) | p[17];
    return size == 1 ? 65536 : size;
}

// The waiting rows of a spool, "from|body|created_at" by id.
std::map<int64_t, std::string> waiting_by_id(sql::Connection& conn) {
    std::map<int64_t, std::string> rows;
    auto st = conn.prepare(
        "SELECT id, from_id || '|' || body || '|' || created_at FROM messages "
        "WHERE delivered = 0");
    EXPECT_TRUE(st.ok());
    if (!st) return rows;
    while (st.value().step().value_or(sql::Step::Done) == sql::Step::Row) {
        rows[st.value().column_int(0)] = st.value().column_text(1);
    }
    return rows;
}

// Zeroes the page of `file` that holds `text`; false when none holds it.
bool zero_page_holding(const fs::path& file, std::string_view text) {
    std::string bytes = read_file(file);
    const std::size_t at = bytes.find(text);
    if (at == std::string::npos) return false;
    const std::size_t page = page_size_of(bytes);
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at / page * page), page, '\0');
    write_file(file, bytes);
    return true;
}

// Every trial ends (no crash, no hang: the test's own time-out bounds it)
// and keeps the oracles: no waiting text that differs from what was sent,
// no Pass with a waiting message missing, no delivered or deleted message
// waiting again unnamed, no message lost that SQLite reads from the
// damaged files or whose pages the damage left alone.
TEST_F(RepairDamage, SeededMultiDamageKeepsEveryOracle) {
    const uint64_t first = repair_env_number("ROOK_REPAIR_SEED", 1);
    const uint64_t trials = repair_env_number("ROOK_REPAIR_TRIALS", kRepairTrialsPerRun);
    const char* named = std::getenv("ROOK_REPAIR_NAMED");
    if (named == nullptr || *named == '\0') {
        for (uint64_t seed = first; seed < first + trials; ++seed) run_trial(seed);
    }
    if (std::getenv("ROOK_REPAIR_SEED") == nullptr) {
        for (const NamedTrial& trial : named_trials()) {
            if (named == nullptr || *named == '\0' || trial.name == std::string_view(named)) {
                run_named_trial(trial);
            }
        }
    }
    std::string summary;
    for (const auto& [oracle, n] : breached_) {
        summary += std::string(" ") + oracle_name(oracle) + "=" + std::to_string(n);
    }
    std::cout << "[repair table] " << trials << " trials from seed " << first
              << ", breached:" << (summary.empty() ? " none" : summary) << "\n";
}

// The offset of the first byte where `a` and `b` differ, as text; "same"
// when they do not.
std::string first_difference(const std::string& a, const std::string& b) {
    const auto at = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    if (at.first == a.end() && at.second == b.end()) return "same";
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
           ", first difference at byte " + std::to_string(at.first - a.begin());
}

// A seed gives one verdict on every run only if its spool is the same
// bytes every time it is made: made twice here, a while apart, with the
// `rook` children sending and handing over into it, each shape's file and
// log come out the same (no clock-dependent created_at, no fresh salts,
// no different checkpoint).
// Where neither header names a page size and the copies at the guessed
// one read nothing, every other size the file's length allows follows:
// those at which the file's pages read cells first, most cells first, then
// the rest. A file of 16,384-byte pages cut inside one (no size divides its
// length) guessed at 4096 goes on to 16,384 first; one of whole 16,384-byte
// pages never tries 32,768 or 65,536, which do not divide it. No header is
// read here: a page 1 moved away names nothing.
TEST(RepairPageSizes, AGuessThatReadNothingIsFollowedByTheOtherSizesTheLengthAllows) {
    const std::string no_header(100, '\x07');
    EXPECT_EQ(rook::sql::db_page_sizes_after_guess(no_header, 155001, {4096}, {4096, 16384, 2048}),
              (std::vector<uint32_t>{16384, 2048, 512, 1024, 8192, 32768, 65536}));
    EXPECT_EQ(rook::sql::db_page_sizes_after_guess(no_header, 3 * 16384, {4096}, {32768, 16384}),
              (std::vector<uint32_t>{16384, 512, 1024, 2048, 8192}));
    // The sizes tried are never tried again, also those the count shows.
    EXPECT_EQ(rook::sql::db_page_sizes_after_guess(no_header, 3 * 16384, {16384, 4096}, {16384}),
              (std::vector<uint32_t>{512, 1024, 2048, 8192}));
}

TEST_F(RepairDamage, EachSpoolIsMadeTheSameBytesEveryTime) {
    const SpoolShape shapes[] = {
        {SpoolKind::Short, 4096, false},   {SpoolKind::Listener, 4096, false},
        {SpoolKind::HeldLog, 4096, false}, {SpoolKind::Short, 1024, true},
        {SpoolKind::Listener, 512, true},  {SpoolKind::HeldLog, 65536, true},
    };
    for (const SpoolShape& shape : shapes) {
        const std::string name = spool_shape_name(shape);
        const auto first = make_spool_of(shape, false, "first-" + name);
        // Past the next second of the system clock, which a making must not read.
        const int64_t started = unix_now();
        while (unix_now() == started) ::usleep(50000);
        const auto second = make_spool_of(shape, false, "second-" + name);
        ASSERT_TRUE(first && second) << name;
        EXPECT_EQ(first_difference(first->bytes.db, second->bytes.db), "same")
            << name << ": the files";
        EXPECT_EQ(first_difference(first->bytes.wal, second->bytes.wal), "same")
            << name << ": the logs";
        // The held log keeps the last transactions: there is a log to compare.
        if (shape.kind == SpoolKind::HeldLog) {
            EXPECT_FALSE(first->bytes.wal.empty()) << name;
        }
        EXPECT_EQ(first->sent.size(), second->sent.size()) << name;
    }
}

// Two frames of the log swapped, one early and one late, and the page of a
// frame between them damaged (its page written again before the late one):
// a copy built from such a log may take older transactions' pages for the
// newest, and SQLite reads that copy whole. Apart from every copy, the
// pages of the log's frames that verify show which rows waited: each one
// neither brought back nor found delivered is named and the repair is not
// complete, so no waiting message is missing after a Pass.
TEST_F(RepairDamage, AWaitingRowOnlyAVerifyingFrameShowsIsNeverMissingAfterAPass) {
    SpoolMaker maker(rookery_dir(), "bob");
    for (int i = 1; i <= 40; ++i) {
        maker.send("alice", "m" + std::to_string(i) + " " + std::string(300, 'm'));
        if (i == 1) maker.hold_log();  // every later transaction stays in the log
    }
    std::string error;
    const auto made = maker.finish("held", error);
    ASSERT_TRUE(made) << error;
    SpoolBytes bytes = made->bytes;
    const auto frames = wal_frames_in_use(bytes.wal);
    ASSERT_GE(frames.size(), 80u);
    // The first frame from `from` on that commits nothing.
    const auto plain_from = [&](std::size_t from) {
        while (from < frames.size() && frames[from].commits) ++from;
        return from;
    };
    const std::size_t early = plain_from(1);
    const std::size_t late = plain_from(frames.size() * 3 / 4);
    std::size_t damaged = plain_from(frames.size() / 2);
    const auto rewritten = [&](std::size_t f) {
        for (std::size_t g = f + 1; g < late; ++g) {
            if (frames[g].page == frames[f].page) return true;
        }
        return false;
    };
    while (damaged < late && (frames[damaged].commits || !rewritten(damaged))) ++damaged;
    ASSERT_LT(damaged, late);
    const std::size_t frame_bytes = 24 + wal_page_size(bytes.wal);
    swap_frames(bytes.wal, frames, frame_bytes, early, late);
    flip_in_page_of(bytes.wal, frames, damaged);

    const fs::path aside = home() / "aside" / "spool.db.damaged-1";
    write_spool_bytes(aside, bytes);
    const auto recovered = recover_waiting_rows(aside, "fresh", rookery_dir());
    ASSERT_TRUE(recovered.ok()) << recovered.error();
    const SpoolRecovery& got = recovered.value();
    auto fresh = peek_all("fresh", rookery_dir());
    ASSERT_TRUE(fresh.ok());
    std::set<int64_t> back;
    for (const auto& row : fresh.value()) back.insert(row.id);
    std::size_t missing = 0;
    for (const auto& [id, message] : made->sent) {
        if (message.fate != Fate::Waiting || back.count(id) != 0) continue;
        ++missing;
        EXPECT_FALSE(got.complete) << "message " << id << " is missing after a Pass";
        EXPECT_TRUE(got.names(id)) << "message " << id << " is missing, not named: "
                                   << got.unread;
    }
    if (got.complete) {
        EXPECT_EQ(missing, 0u);
    }
}

// Frames copied over later ones are not moved frames, though a copy's
// checksum runs on from a frame before it: two frames written one after the
// other copied over two later ones (the second copy runs on from the
// first), or one copied over a later one and its own page then zeroed (the
// copy runs on from the frame before the zeroed one). Taken for moved
// frames, they would put the log's later transactions before the earlier
// ones: the image read would be an older state that nothing tells from the
// newest, and messages marked delivered or withdrawn since would wait again,
// unnamed. So would a late frame moved to an early place and damaged there,
// a copy laid over the place it left: the frame after that place runs on
// from it, and it is the damaged frame that moved, not the run of frames
// after it. No such message waits again unnamed, and every waiting one
// comes back or is named.
TEST_F(RepairDamage, FramesCopiedOverLaterOnesAreNotTakenForMovedOnes) {
    SpoolMaker maker(rookery_dir(), "bob");
    // The newest transactions: marks and withdrawals of older messages.
    fill_listener_log(maker, 24, {2, 5, 9, 13}, {7, 16});
    std::string error;
    const auto made = maker.finish("copied", error);
    ASSERT_TRUE(made) << error;
    const auto frames = wal_frames_in_use(made->bytes.wal);
    ASSERT_GE(frames.size(), 60u);
    const std::size_t frame_bytes = 24 + wal_page_size(made->bytes.wal);
    const std::size_t third = frames.size() / 3;
    const std::size_t two_thirds = frames.size() * 2 / 3;
    const auto copy = [&](std::string& wal, std::size_t from, std::size_t to) {
        copy_frame(wal, frames, frame_bytes, from, to);
    };
    struct Case {
        const char* perch;
        const char* name;
        std::function<void(std::string&)> damage;
    };
    const Case cases[] = {
        {"pair", "two frames copied over two later ones",
         [&](std::string& wal) {
             copy(wal, 2, third);
             copy(wal, 3, two_thirds);
         }},
        {"zeroed", "a frame copied over a later one, its own page zeroed",
         [&](std::string& wal) {
             copy(wal, 2, two_thirds);
             zero_page_of(wal, frames, frame_bytes, 2);
         }},
        {"moved", "a late frame moved over an early one, its page flipped, a copy over its place",
         [&](std::string& wal) {
             copy(wal, two_thirds, third);
             copy(wal, 2, two_thirds);
             flip_in_page_of(wal, frames, third);
         }},
        {"swapped",
         "a late frame copied over another, the frame after it swapped with an early one, the "
         "page after that one zeroed",
         [&](std::string& wal) {
             copy(wal, frames.size() - 3, two_thirds);
             swap_frames(wal, frames, frame_bytes, two_thirds + 1, third);
             zero_page_of(wal, frames, frame_bytes, third + 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpoolBytes bytes = made->bytes;
        c.damage(bytes.wal);
        for (const std::string& fault :
             read_out_faults(*made, bytes, home() / c.perch, c.perch, rookery_dir(), false)) {
            ADD_FAILURE() << fault;
        }
    }
}

// The fault as reported: one zeroed page of an old delivered message (the
// spool only grows, so most of its pages hold those) made the repair stop
// at that page and keep none of the waiting messages behind it. Now every
// waiting message comes back, and the Fail row names the ids whose page
// could not be read.
TEST_F(RepairDamage, OneZeroedPageOfAnOldDeliveredMessageKeepsEveryWaitingOne) {
    const std::vector<MadeRow> made = make_spool("bob");
    ASSERT_TRUE(zero_page_holding(db("bob"), "old 3 "));

    const std::string line = fix("bob");
    EXPECT_TRUE(line.starts_with("Fail  spool:bob  set the damaged spool aside")) << line;
    // Message 4 is "old 3" (the large message is the first): its page
    // cannot be read, so neither can its place in the table.
    const std::string lead = "the place in the table of id(s) ";
    const auto named = line.find(lead);
    ASSERT_NE(named, std::string::npos) << line;
    const std::string runs =
        line.substr(named + lead.size(), line.find(" could", named) - named - lead.size());
    EXPECT_TRUE(runs_hold(runs, 4)) << line;
    std::multiset<std::string> waited;
    for (const auto& row : made) {
        if (row.waiting) waited.insert(row.body);
    }
    EXPECT_EQ(waiting_now("bob", static_cast<int64_t>(made.size()), "after"), waited);
    EXPECT_TRUE(fs::exists(rookery_dir() / "bob" / ".has-messages"));
}

// Damage to the file's header alone, on a spool whose file holds free
// pages (every spool that ever deleted a row: a purge, a withdrawal) and no
// log. Page 1 zeroed loses the list of free pages with it: the copy with a
// rebuilt first page reads every row, and pages no tree uses are free, not
// damage, so the repair says Pass and names nothing. A page size turned into
// another valid one (two flipped bits): the size that reads the table whole
// is found all the same, and every waiting message comes back.
TEST_F(RepairDamage, HeaderDamageOnASpoolWithFreePagesKeepsEveryMessage) {
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        bool pass;
    };
    const Case cases[] = {
        {"page 1 zeroed", [](std::string& b) { std::fill_n(b.begin(), 4096, '\0'); }, true},
        {"page size 8192", [](std::string& b) { b[16] = 0x20; b[17] = 0x00; }, false},
        {"page size 1024", [](std::string& b) { b[16] = 0x04; b[17] = 0x00; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::string("p") + std::to_string(&c - cases);
        std::multiset<std::string> waited;
        for (int i = 1; i <= 40; ++i) {
            const std::string body = "m" + std::to_string(i) + " " + std::string(i % 4 == 0 ? 5000 : 200, 'x');
            ASSERT_TRUE(spool_message(id, "alice", body, rookery_dir()).ok());
            if (i > 10) waited.insert(body);
        }
        {
            // The first ten deleted, as a purge deletes: their pages are free.
            auto conn = sql::Connection::open(db(id));
            ASSERT_TRUE(conn.ok());
            ASSERT_TRUE(conn.value().exec("DELETE FROM messages WHERE id <= 10").ok());
            conn.value().truncate_wal();
        }
        std::string bytes = read_file(db(id));
        ASSERT_EQ(page_size_of(bytes), 4096u);
        ASSERT_GT(be32(bytes, 36), 0u) << "no free page";
        c.damage(bytes);
        write_file(db(id), bytes);

        const std::string line = fix(id);
        if (c.pass) {
            EXPECT_TRUE(line.starts_with("Pass  spool:" + id)) << line;
            const auto named = ids_named_in({line});
            for (int64_t n = 1; n <= 40; ++n) EXPECT_FALSE(named(n)) << n << ": " << line;
        }
        EXPECT_EQ(waiting_now(id, 40, std::string("after-") + id), waited) << line;
    }
}

// The hooks mark rows delivered before they show them, and set them waiting
// again when the block cannot be written. With a checkpoint between the two,
// the file alone shows the rows delivered while the log sets them waiting
// again. Damage that sends the repair to the file alone (a zeroed page of an
// old message) must not take the older state for the newer: SQLite reads
// the three as waiting, and all three come back.
TEST_F(RepairDamage, TheNewestStateOfARowWins) {
    for (int i = 1; i <= 30; ++i) {
        ASSERT_TRUE(
            spool_message("bob", "alice", "old " + std::to_string(i) + " " + std::string(900, 'o'),
                          rookery_dir())
                .ok());
    }
    ASSERT_TRUE(drain_all("bob", rookery_dir()).ok());
    for (const char* body : {"w1", "w2", "w3"}) {
        ASSERT_TRUE(spool_message("bob", "alice", body, rookery_dir()).ok());
    }
    MarkFirstHandover handover;
    handover.choose = [](const std::vector<SpoolRow>& rows) { return rows.size(); };
    handover.show = [&](const std::vector<SpoolRow>& rows) {
        EXPECT_EQ(rows.size(), 3u);
        auto conn = sql::Connection::open(db("bob"));
        EXPECT_TRUE(conn.ok());
        conn.value().truncate_wal();  // the marks are in the file now
        return false;                 // the block could not be written
    };
    ASSERT_FALSE(
        handover_marked_first("bob", rookery_dir(), DrainScope::All, 0, handover, LockWait::Wait)
            .ok());
    ASSERT_GT(fs::file_size(wal("bob")), 0u);  // "waiting again" is in the log
    const std::multiset<std::string> waited = {"w1", "w2", "w3"};
    ASSERT_EQ(waiting_now("bob", 33, "before"), waited);

    ASSERT_TRUE(zero_page_holding(db("bob"), "old 3 "));

    const std::string line = fix("bob");
    EXPECT_TRUE(line.starts_with("Fail  spool:bob  set the damaged spool aside")) << line;
    EXPECT_EQ(waiting_now("bob", 33, "after"), waited) << line;
}

// A spool whose index missed a waiting message: the hooks took the flag
// away at their last look and found nothing. The rebuild of the index
// (Pass, "every message kept") raises the flag as a send would, so the next
// hook shows the message at once.
TEST_F(RepairDamage, TheIndexRebuildRaisesTheFlagForAMessageTheIndexHid) {
    ASSERT_TRUE(spool_message("bob", "alice", "m1", rookery_dir()).ok());
    ASSERT_TRUE(drain_all("bob", rookery_dir()).ok());
    const auto into_file = [&] {
        auto conn = sql::Connection::open(db("bob"));
        ASSERT_TRUE(conn.ok());
        conn.value().truncate_wal();
    };
    into_file();
    std::size_t page = 0;
    std::size_t root = 0;
    {
        auto conn = sql::Connection::open(db("bob"));
        ASSERT_TRUE(conn.ok());
        auto size = conn.value().prepare("PRAGMA page_size");
        ASSERT_TRUE(size.ok() && size.value().step().ok());
        page = static_cast<std::size_t>(size.value().column_int(0));
        auto at = conn.value().prepare(
            "SELECT rootpage FROM sqlite_schema WHERE name = 'messages_waiting'");
        ASSERT_TRUE(at.ok() && at.value().step().ok());
        root = static_cast<std::size_t>(at.value().column_int(0));
    }
    const std::string empty_index = read_file(db("bob")).substr((root - 1) * page, page);
    ASSERT_TRUE(spool_message("bob", "alice", "m2", rookery_dir()).ok());
    into_file();
    std::string bytes = read_file(db("bob"));
    bytes.replace((root - 1) * page, page, empty_index);
    write_file(db("bob"), bytes);
    ASSERT_TRUE(sql::quick_check_file(db("bob")).ok());
    // A hook's look: it takes the flag and finds nothing the index lists.
    fs::remove(rookery_dir() / "bob" / ".has-messages");
    auto peeked = peek_all("bob", rookery_dir());
    ASSERT_TRUE(peeked.ok());
    ASSERT_TRUE(peeked.value().empty());

    const std::string line = fix("bob");
    EXPECT_TRUE(line.starts_with("Pass  spool:bob  the indexes of spool")) << line;
    EXPECT_TRUE(fs::exists(rookery_dir() / "bob" / ".has-messages"));
    auto rows = peek_all("bob", rookery_dir());
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows.value().size(), 1u);
    EXPECT_EQ(rows.value()[0].body, "m2");
}

// Every waiting row comes back as it was stored: its id, sender, body,
// creation time, lifetime and deferred mark. The next `send` takes an id
// above every id the old spool held, also one only its id sequence still
// knows (the newest row was withdrawn).
TEST_F(RepairDamage, KeptRowsKeepTheirIdsAndTimesAndLaterSendsTakeNewIds) {
    const std::vector<MadeRow> made = make_spool("bob");
    ASSERT_TRUE(spool_message("bob", "alice", "withdrawn", rookery_dir()).ok());
    const int64_t old_top = static_cast<int64_t>(made.size()) + 1;
    {
        // Times no two rows share, and the newest row withdrawn, as a
        // listener withdraws a frame whose sender kept it; then every page
        // in the file itself.
        auto conn = sql::Connection::open(db("bob"));
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(conn.value().exec("UPDATE messages SET created_at = 1000000 + 7 * id").ok());
        // Each checksum made again for the time it now holds, as an insert
        // at that time would have stored it.
        std::vector<std::pair<int64_t, int64_t>> sums;
        auto rows = conn.value().prepare(
            "SELECT id, from_id, body, created_at, ttl_seconds, deferred FROM messages");
        ASSERT_TRUE(rows.ok());
        while (rows.value().step().value_or(sql::Step::Done) == sql::Step::Row) {
            const auto& r = rows.value();
            sums.emplace_back(r.column_int(0),
                              row_checksum(r.column_int(0), r.column_text(1), r.column_text(2),
                                           r.column_int(3), r.column_int(4), r.column_int(5)));
        }
        for (const auto& [row_id, sum] : sums) {
            ASSERT_TRUE(conn.value()
                            .exec("UPDATE messages SET checksum = " + std::to_string(sum) +
                                  " WHERE id = " + std::to_string(row_id))
                            .ok());
        }
        ASSERT_TRUE(conn.value().exec("DELETE FROM messages WHERE body = 'withdrawn'").ok());
        conn.value().truncate_wal();
    }
    const auto waiting_rows = [&] {
        std::vector<std::string> rows;
        auto conn = sql::Connection::open_existing(db("bob"));
        EXPECT_TRUE(conn.ok());
        if (!conn.ok()) return rows;
        auto st = conn.value().prepare(
            "SELECT id, from_id, body, created_at, ttl_seconds, deferred FROM messages "
            "WHERE delivered = 0 ORDER BY id");
        EXPECT_TRUE(st.ok());
        while (st.ok() && st.value().step().value_or(sql::Step::Done) == sql::Step::Row) {
            std::string row;
            for (int col = 0; col < 6; ++col) row += st.value().column_text(col) + "|";
            rows.push_back(row);
        }
        return rows;
    };
    const std::vector<std::string> before = waiting_rows();
    const auto waited = std::count_if(made.begin(), made.end(), [](auto& r) { return r.waiting; });
    ASSERT_EQ(before.size(), static_cast<std::size_t>(waited));

    ASSERT_TRUE(zero_page_holding(db("bob"), "old 3 "));
    const std::string line = fix("bob");
    ASSERT_NE(line.find("read " + std::to_string(waited) + " waiting message(s)"),
              std::string::npos)
        << line;

    EXPECT_EQ(waiting_rows(), before);
    RunOptions opts;
    opts.stdin_text = "after the repair";
    ASSERT_EQ(run_rook({"send", "bob", "alice"}, opts).exit_code, 0);
    auto rows = peek_all("bob", rookery_dir());
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows.value().back().body, "after the repair");
    EXPECT_GT(rows.value().back().id, old_top);
}

// A table whose last page is zeroed, under a sqlite_sequence row that
// names an id past every row: within reach of the table (a listener's
// withdrawn pushes leave it there) it is kept, and where the last page
// cannot tell, the ids up to it are named; far past the table (a damaged
// page of it) it is taken for damage and named so, none of the ids up to it
// is named as one that may hold a message (it used to look up millions of
// ids and call each a message that could not be read), and the ids looked
// up one by one stop where the table ends as far as anything else tells.
// Either way the next `send` takes an id above every id the row names
// (it used to take one the row named as one that may hold a message), and
// every waiting message on an intact page comes back.
TEST_F(RepairDamage, ASequencePastTheTableIsKeptOrTakenForDamageAndNoNamedIdIsGivenAgain) {
    struct Case {
        std::string id;
        int64_t past;  // how far the sequence lies past the last id given
        bool damaged;  // taken for damage
    };
    const std::vector<Case> cases = {{"reach", 300, false}, {"far", 5000000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::vector<MadeRow> made = make_spool(c.id);
        const auto top = static_cast<int64_t>(made.size());
        const int64_t sequence = top + c.past;
        std::size_t page = 0;
        int64_t last_leaf = 0;
        {
            auto conn = sql::Connection::open(db(c.id));
            ASSERT_TRUE(conn.ok());
            ASSERT_TRUE(conn.value()
                            .exec("UPDATE sqlite_sequence SET seq = " + std::to_string(sequence))
                            .ok());
            conn.value().truncate_wal();
            auto size = conn.value().prepare("PRAGMA page_size");
            ASSERT_TRUE(size.ok() && size.value().step().ok());
            page = static_cast<std::size_t>(size.value().column_int(0));
            auto leaf = conn.value().prepare(
                "SELECT pageno FROM dbstat WHERE name = 'messages' AND pagetype = 'leaf' "
                "ORDER BY path DESC LIMIT 1");
            ASSERT_TRUE(leaf.ok() && leaf.value().step().ok());
            last_leaf = leaf.value().column_int(0);
        }
        std::string bytes = read_file(db(c.id));
        const std::string on_last_page =
            bytes.substr(static_cast<std::size_t>(last_leaf - 1) * page, page);
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>((last_leaf - 1) * page), page,
                    '\0');
        write_file(db(c.id), bytes);

        const std::string line = fix(c.id);
        EXPECT_TRUE(line.starts_with("Fail  spool:" + c.id + "  set the damaged spool aside"))
            << line;
        const std::string taken = "the table's sqlite_sequence row names id " +
                                  std::to_string(sequence) +
                                  ", far past every id it holds: taken for damage, so the fresh "
                                  "spool gives ids from ";
        const auto said = line.find(taken);
        EXPECT_EQ(said != std::string::npos, c.damaged) << line;
        const auto named = ids_named_in({line});
        // A sequence taken for damage names no id as one that may hold a
        // message; one kept is true, and the lost last leaf may have held
        // any id up to it, but none past it.
        EXPECT_FALSE(named(c.damaged ? sequence : sequence + 1)) << line;
        RunOptions opts;
        opts.stdin_text = "after the repair";
        ASSERT_EQ(run_rook({"send", c.id, "alice"}, opts).exit_code, 0);
        auto rows = peek_all(c.id, rookery_dir());
        ASSERT_TRUE(rows.ok());
        ASSERT_EQ(rows.value().back().body, "after the repair");
        const int64_t next = rows.value().back().id;
        if (c.damaged) {
            ASSERT_NE(said, std::string::npos);
            const auto from = said + taken.size();
            EXPECT_EQ(std::to_string(next), line.substr(from, line.find(' ', from) - from));
            EXPECT_LT(next, top + static_cast<int64_t>(page)) << line;
        } else {
            EXPECT_GT(next, sequence);
        }
        EXPECT_GT(next, top);
        for (int64_t id = next; id < next + 2 * static_cast<int64_t>(page); ++id) {
            EXPECT_FALSE(named(id)) << id << ": " << line;
        }
        std::multiset<std::string> expected;
        for (const auto& row : made) {
            if (row.waiting && on_last_page.find(row.body) == std::string::npos) {
                expected.insert(row.body);
            }
        }
        expected.insert("after the repair");
        EXPECT_EQ(waiting_now(c.id, next, "after-" + c.id), expected) << line;
    }
}

// What a repair reads of a damaged spool before it sets it aside, from its
// pages alone: the highest id the fresh spool must start above (its
// sqlite_sequence row where that lies within reach of the rows, as rows
// withdrawn at the table's end leave it; the highest row otherwise) and the
// length of the waiting rows. The files are left as they were.
TEST_F(RepairDamage, TheSurveyBeforeASetAsideNamesTheHighestIdAndTheWaitingBytes) {
    struct Case {
        std::string id;
        int64_t past;  // how far the sequence lies past the last row
        bool kept;
    };
    const std::vector<Case> cases = {
        {"last", 0, true}, {"withdrawn", 40, true}, {"far", 50000000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::vector<MadeRow> made = make_spool(c.id);
        const auto top = static_cast<int64_t>(made.size());
        {
            auto conn = sql::Connection::open(db(c.id));
            ASSERT_TRUE(conn.ok());
            ASSERT_TRUE(conn.value()
                            .exec("UPDATE sqlite_sequence SET seq = " + std::to_string(top + c.past))
                            .ok());
        }
        ASSERT_TRUE(zero_page_holding(db(c.id), "old 3 "));
        const std::string file = read_file(db(c.id));
        const std::string log = fs::exists(wal(c.id)) ? read_file(wal(c.id)) : std::string();
        const auto seen = survey_damaged_spool(db(c.id));
        ASSERT_TRUE(seen.ok()) << seen.error();
        EXPECT_EQ(seen.value().highest_id, c.kept ? top + c.past : top);
        EXPECT_EQ(seen.value().bytes, file.size() + log.size());
        std::uint64_t waiting = 0;
        for (const auto& row : made) {
            if (row.waiting) waiting += row.body.size() + 5;  // "alice"
        }
        EXPECT_GE(seen.value().waiting_bytes, waiting);
        EXPECT_LT(seen.value().waiting_bytes, waiting + 40 * made.size());
        EXPECT_EQ(read_file(db(c.id)), file);
        EXPECT_EQ(fs::exists(wal(c.id)) ? read_file(wal(c.id)) : std::string(), log);
    }
}

// The rightmost interior page of the messages table (the one over the
// newest rows, rewritten most often) zeroed in a spool of a few thousand
// rows: every waiting row lies in an intact leaf, so every one comes back,
// as it was stored, and those found only on leaves outside the tree are
// named; no delivered or withdrawn row waits again.
TEST_F(RepairDamage, RowsUnderAZeroedInteriorPageComeBackNamed) {
    std::vector<std::string> bodies;
    for (int i = 1; i <= 3000; ++i) {
        bodies.push_back("r" + std::to_string(i) + " " + std::string(900, 'r'));
    }
    std::vector<NewSpoolRow> rows;
    for (const auto& body : bodies) rows.push_back({"alice", body, false});
    ASSERT_TRUE(store_spool_rows("bob", rows, rookery_dir()).ok());
    uint32_t page = 0, zeroed = 0;
    std::map<int64_t, std::string> waited;  // "from|body|created_at" by id
    {
        auto conn = sql::Connection::open(db("bob"));
        ASSERT_TRUE(conn.ok());
        // Most delivered, some withdrawn, one in 50 waiting, spread over the
        // whole table.
        ASSERT_TRUE(conn.value().exec("UPDATE messages SET delivered = 1 WHERE id % 50 != 0").ok());
        ASSERT_TRUE(conn.value().exec("DELETE FROM messages WHERE id % 50 = 25").ok());
        conn.value().truncate_wal();
        waited = waiting_by_id(conn.value());
        auto size = conn.value().prepare("PRAGMA page_size");
        ASSERT_TRUE(size.ok() && size.value().step().ok());
        page = static_cast<uint32_t>(size.value().column_int(0));
        auto interior = conn.value().prepare(
            "SELECT pageno FROM dbstat WHERE name = 'messages' AND pagetype = 'internal' "
            "AND path != '/' ORDER BY path DESC LIMIT 1");
        ASSERT_TRUE(interior.ok());
        ASSERT_EQ(interior.value().step().value_or(sql::Step::Done), sql::Step::Row)
            << "the table needs interior pages below its root";
        zeroed = static_cast<uint32_t>(interior.value().column_int(0));
    }
    ASSERT_EQ(waited.size(), 60u);
    std::string bytes = read_file(db("bob"));
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>((zeroed - 1) * page), page, '\0');
    write_file(db("bob"), bytes);

    const std::string line = fix("bob");
    EXPECT_TRUE(line.starts_with("Fail  spool:bob  set the damaged spool aside")) << line;
    const auto outside = line.find("found outside the table's tree");
    EXPECT_NE(outside, std::string::npos) << line;
    const auto named = ids_named_in({line});
    std::map<int64_t, std::string> now;
    {
        auto conn = sql::Connection::open_existing(db("bob"));
        ASSERT_TRUE(conn.ok());
        now = waiting_by_id(conn.value());
    }
    EXPECT_EQ(now, waited);
    // The newest waiting rows lie under the zeroed page: found only on the
    // leaves, they are named.
    EXPECT_TRUE(named(waited.rbegin()->first)) << line;
}

// Queues `body` for bob from alice with a `rook send` child.
void send_by_child(const std::string& body) {
    RunOptions opts;
    opts.stdin_text = body;
    const auto sent = run_rook({"send", "bob", "alice"}, opts);
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
}

// The WAL of a spool copied into its file and emptied.
void into_file(const fs::path& file) {
    auto conn = sql::Connection::open(file);
    ASSERT_TRUE(conn.ok());
    conn.value().truncate_wal();
}

// One flipped bit inside a waiting message's text in the spool file: the
// page still parses and SQLite's checks pass, so before rows carried a
// checksum `doctor` said nothing and the hooks showed the altered text. Now
// `doctor` finds it; `--fix` brings back every other waiting message and
// never the altered one, which its Fail row names by id and which stays in
// the set-aside file.
TEST_F(RepairDamage, AWaitingTextWithAFlippedBitIsNamedAndNeverQueuedAgain) {
    const std::vector<std::string> bodies = {"first intact", "second " + std::string(300, 's'),
                                             "third intact"};
    for (const auto& body : bodies) send_by_child(body);
    into_file(db("bob"));
    std::string bytes = read_file(db("bob"));
    const std::size_t at = bytes.find(std::string(300, 's'));
    ASSERT_NE(at, std::string::npos);
    bytes[at + 150] = static_cast<char>(bytes[at + 150] ^ 0x01);  // 's' becomes 'r'
    write_file(db("bob"), bytes);
    ASSERT_TRUE(sql::quick_check_file(db("bob")).ok());

    const auto checked = run_rook({"doctor"});
    EXPECT_NE(checked.out.find("Fail  spool:bob  damaged spool"), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find("the stored checksum of waiting message(s) 2 does not match"),
              std::string::npos)
        << checked.out;

    const std::string line = fix("bob");
    EXPECT_TRUE(line.starts_with("Fail  spool:bob  set the damaged spool aside")) << line;
    EXPECT_NE(line.find("read 2 waiting message(s)"), std::string::npos) << line;
    EXPECT_NE(line.find("1 waiting message(s) whose stored checksum does not match their text "
                        "were not brought back (id(s) 2)"),
              std::string::npos)
        << line;
    EXPECT_EQ(waiting_now("bob", 3, "after"),
              (std::multiset<std::string>{"first intact", "third intact"}));
    // The set-aside file keeps the row as it reads.
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(rookery_dir() / "bob")) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("spool.db.damaged-") && name.find("-wal") == std::string::npos &&
            name.find("-shm") == std::string::npos && !name.ends_with(".read-out")) {
            kept = read_file(entry.path()).find("second ") != std::string::npos;
        }
    }
    EXPECT_TRUE(kept);
}

// A release from before rows carried a checksum inserts with its own
// statement (copied here as it was), which names its columns and leaves the
// checksum NULL, into a spool this release made. This release drains such a
// row, and a repair brings a waiting one back by the page rule alone, with
// no checksum, next to a row of its own that keeps its checksum.
TEST_F(RepairDamage, ARowAnOlderReleaseInsertedIsDrainedAndRepairedByThePageRule) {
    constexpr const char* kOlderInsert =
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
        "VALUES (?1, ?2, ?3, ?4, 0)";
    const auto older_send = [&](const std::string& body) {
        auto conn = sql::Connection::open(db("bob"));
        ASSERT_TRUE(conn.ok());
        auto st = conn.value().prepare(kOlderInsert);
        ASSERT_TRUE(st.ok()) << st.error();
        ASSERT_TRUE(st.value().bind_text(1, "carol").ok());
        ASSERT_TRUE(st.value().bind_text(2, body).ok());
        ASSERT_TRUE(st.value().bind_int(3, 1700000000).ok());
        ASSERT_TRUE(st.value().bind_int(4, 0).ok());
        ASSERT_TRUE(st.value().run().ok());
    };
    send_by_child("made by this release");
    older_send("older, drained");
    const auto polled = run_rook({"poll", "bob", "--once"});
    ASSERT_EQ(polled.exit_code, 0) << polled.err;
    EXPECT_NE(polled.out.find(">made by this release<"), std::string::npos) << polled.out;
    const auto polled_again = run_rook({"poll", "bob", "--once"});
    EXPECT_NE(polled_again.out.find(">older, drained<"), std::string::npos) << polled_again.out;
    // History to damage, then one waiting row of each release.
    for (int i = 1; i <= 30; ++i) {
        ASSERT_TRUE(spool_message("bob", "alice",
                                  "old " + std::to_string(i) + " " + std::string(900, 'o'),
                                  rookery_dir())
                        .ok());
    }
    ASSERT_TRUE(drain_all("bob", rookery_dir()).ok());
    older_send("older, waiting");
    send_by_child("newer, waiting");
    into_file(db("bob"));
    ASSERT_TRUE(zero_page_holding(db("bob"), "old 3 "));

    const std::string line = fix("bob");
    EXPECT_NE(line.find("read 2 waiting message(s)"), std::string::npos) << line;
    EXPECT_EQ(line.find("checksum"), std::string::npos) << line;
    auto conn = sql::Connection::open_existing(db("bob"));
    ASSERT_TRUE(conn.ok());
    auto st = conn.value().prepare(
        "SELECT body, checksum IS NULL FROM messages WHERE delivered = 0 ORDER BY id");
    ASSERT_TRUE(st.ok());
    std::vector<std::string> rows;
    while (st.value().step().value_or(sql::Step::Done) == sql::Step::Row) {
        rows.push_back(st.value().column_text(0) +
                       (st.value().column_int(1) != 0 ? " (no checksum)" : " (checksum)"));
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"older, waiting (no checksum)",
                                              "newer, waiting (checksum)"}));
}

// A frame copied over the one before a frame that holds the only newest
// copy of a waiting row: the later frame's checksum runs on from the header
// the copy destroyed, so nothing can verify it, though its bytes are
// intact. The row comes back from it when its stored checksum matches,
// named as read from a part of the log that could not be verified; a row
// inserted without a checksum (an older release's insert) is never taken
// from such a page: it stays named, not brought back.
TEST_F(RepairDamage, ARowOnlyAnUnverifiableFrameHoldsComesBackOnlyByItsChecksum) {
    constexpr const char* kOlderInsert =
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
        "VALUES ('carol', ?1, 1700000000, 0, 0)";
    for (const bool summed : {true, false}) {
        const std::string perch = summed ? "summed" : "bare";
        SCOPED_TRACE(perch);
        std::set<std::string> waiting;
        int64_t id = 0;
        const auto send = [&](const std::string& body) {
            ASSERT_TRUE(spool_message(perch, "alice", body, rookery_dir()).ok());
            ++id;
        };
        for (int i = 1; i <= 30; ++i) send("old " + std::to_string(i) + std::string(900, 'o'));
        ASSERT_TRUE(drain_all(perch, rookery_dir()).ok());
        into_file(db(perch));
        // A reader holds its snapshot: every later transaction stays in the log.
        sqlite3* reader = nullptr;
        ASSERT_EQ(sqlite3_open(db(perch).c_str(), &reader), SQLITE_OK);
        sqlite3_db_config(reader, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        int persist = 1;
        sqlite3_file_control(reader, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM messages;", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        for (int i = 1; i <= 6; ++i) {
            const std::string body = "waiting " + std::to_string(i) + std::string(200, 'w');
            send(body);
            waiting.insert(body);
        }
        const std::string last = "the last one " + std::string(200, 'z');
        if (summed) {
            send(last);
        } else {
            auto conn = sql::Connection::open(db(perch));
            ASSERT_TRUE(conn.ok());
            auto st = conn.value().prepare(kOlderInsert);
            ASSERT_TRUE(st.ok()) << st.error();
            ASSERT_TRUE(st.value().bind_text(1, last).ok());
            ASSERT_TRUE(st.value().run().ok());
            ++id;
        }
        SpoolBytes bytes{read_file(db(perch)), read_file(wal(perch))};
        sqlite3_close(reader);

        // The last frame holding the row, and the one before it overwritten
        // by a copy of the log's first frame.
        const auto frames = wal_frames_in_use(bytes.wal);
        const std::size_t frame_bytes = 24 + wal_page_size(bytes.wal);
        const std::size_t at = bytes.wal.rfind(last);
        ASSERT_NE(at, std::string::npos);
        std::size_t holder = 0;
        while (holder + 1 < frames.size() && frames[holder + 1].offset < at) ++holder;
        ASSERT_GE(holder, 2u);
        for (std::size_t f = holder + 1; f < frames.size(); ++f) {
            ASSERT_NE(frames[f].page, frames[holder].page) << "a later frame writes it again";
        }
        bytes.wal.replace(frames[holder - 1].offset, frame_bytes, bytes.wal, frames[0].offset,
                          frame_bytes);
        const fs::path aside = home() / perch / "spool.db.damaged-1";
        write_spool_bytes(aside, bytes);

        const auto recovered = recover_waiting_rows(aside, "fresh-" + perch, rookery_dir());
        ASSERT_TRUE(recovered.ok()) << recovered.error();
        const SpoolRecovery& got = recovered.value();
        EXPECT_FALSE(got.complete);
        EXPECT_TRUE(got.names(id)) << got.unread;
        EXPECT_EQ(got.requeued.find("(message(s) " + std::to_string(id) +
                                    " read from a part of the write-ahead log") !=
                      std::string::npos,
                  summed)
            << got.requeued << got.unread;
        if (summed) waiting.insert(last);
        auto fresh = peek_all("fresh-" + perch, rookery_dir());
        ASSERT_TRUE(fresh.ok());
        std::set<std::string> back;
        for (const auto& row : fresh.value()) back.insert(row.body);
        EXPECT_EQ(back, waiting);
        // `doctor --fix` over the same files names the row apart.
        write_spool_bytes(db(perch), bytes);
        const std::string line = fix(perch);
        EXPECT_EQ(
            line.find("message(s) " + std::to_string(id) +
                      " read from a part of the write-ahead log that could not be "
                      "verified; may have been shown or withdrawn already") != std::string::npos,
            summed)
            << line;
        EXPECT_TRUE(line.starts_with("Fail  spool:" + perch)) << line;
    }
}

// A listener's held log: 300 messages pushed, then each shown and marked
// delivered in a transaction of its own, a reader keeping every
// transaction in the log. One frame lost, the newest version of a leaf
// page of the table: only the messages whose mark that frame alone held
// (waiting in the state SQLite reads from the log cut before its
// transaction, and on that page) come back, each named; every other
// message stays delivered. The frame is lost in each way a frame can be.
TEST_F(RepairDamage, OneLostFrameOfAListenersLogBringsBackOnlyWhatItAloneShowedDelivered) {
    constexpr int kShown = 300;
    SpoolMaker maker(rookery_dir(), "bob");
    maker.send("alice", "first");
    maker.hold_log();
    maker.listen();
    const auto body = [](int i) { return "m" + std::to_string(i) + " " + std::string(400, 'm'); };
    for (int i = 1; i <= kShown; ++i) maker.pushed("alice", body(i));
    for (int i = 1; i <= kShown; ++i) maker.listener_marks({body(i)});
    std::string error;
    const auto made = maker.finish("shown", error);
    ASSERT_TRUE(made) << error;
    const std::string& log = made->bytes.wal;
    const auto frames = wal_frames_in_use(log);
    const std::size_t frame_bytes = 24 + wal_page_size(log);
    ASSERT_GE(frames.size(), std::size_t{2 * kShown});
    // The newest frame holding message 150's cell.
    const std::string cell = body(150).substr(0, 12);
    std::size_t lost = frames.size();
    for (std::size_t f = 0; f < frames.size(); ++f) {
        if (std::string_view(log).substr(frames[f].offset + 24, frame_bytes - 24).find(cell) !=
            std::string_view::npos) {
            lost = f;
        }
    }
    ASSERT_LT(lost, frames.size());
    std::size_t first_of_transaction = lost;
    while (first_of_transaction > 0 && !frames[first_of_transaction - 1].commits) {
        --first_of_transaction;
    }
    ASSERT_GT(first_of_transaction, 0u);
    // What that frame alone showed delivered: the messages on its page that
    // wait in the state before its transaction.
    const std::string_view page =
        std::string_view(log).substr(frames[lost].offset + 24, frame_bytes - 24);
    const SpoolBytes before{made->bytes.db, log.substr(0, frames[first_of_transaction].offset)};
    const int64_t top = made->sent.rbegin()->first;
    const SeenById earlier = sqlite_reads_by_id(before, top, home() / "earlier");
    std::set<int64_t> alone;
    for (const auto& [id, message] : made->sent) {
        if (message.fate != Fate::Delivered) continue;
        const auto at = message.body.find(' ');
        if (page.find(message.body.substr(0, at + 2)) == std::string_view::npos) continue;
        const auto seen = earlier.find(id);
        if (seen != earlier.end() && seen->second.state == Seen::Waiting) alone.insert(id);
    }
    ASSERT_FALSE(alone.empty());

    struct Loss {
        const char* perch;
        const char* name;
        std::function<void(std::string&)> damage;
    };
    const Loss losses[] = {
        {"zeroed", "its page zeroed",
         [&](std::string& wal) { zero_page_of(wal, frames, frame_bytes, lost); }},
        {"flipped", "one bit of its page flipped",
         [&](std::string& wal) { flip_in_page_of(wal, frames, lost); }},
        {"whole", "zeroed whole, header too",
         [&](std::string& wal) { zero_frame(wal, frames, frame_bytes, lost); }},
    };
    for (const Loss& loss : losses) {
        SCOPED_TRACE(loss.name);
        SpoolBytes bytes = made->bytes;
        loss.damage(bytes.wal);
        const fs::path aside = home() / loss.perch / "spool.db.damaged-1";
        write_spool_bytes(aside, bytes);
        const auto recovered = recover_waiting_rows(aside, loss.perch, rookery_dir());
        ASSERT_TRUE(recovered.ok()) << recovered.error();
        const SpoolRecovery& got = recovered.value();
        auto fresh = peek_all(loss.perch, rookery_dir());
        ASSERT_TRUE(fresh.ok());
        std::set<int64_t> back;
        for (const auto& row : fresh.value()) back.insert(row.id);
        std::set<int64_t> shown_again;
        for (const auto& [id, message] : made->sent) {
            if (message.fate == Fate::Waiting) {
                EXPECT_TRUE(back.count(id) != 0 || got.names(id)) << "message " << id;
            } else if (back.count(id) != 0) {
                shown_again.insert(id);
                EXPECT_TRUE(got.names(id)) << "message " << id << " waits again, not named: "
                                           << got.requeued << got.unread;
            }
        }
        EXPECT_EQ(shown_again, alone) << got.requeued << got.unread;
    }
}

// A spool whose rows all sit in its log (a reader held its snapshot), each
// of them waiting until the log's last transaction marked most of them
// delivered, and the page of one leaf that transaction wrote lost: the
// older copies (the log as SQLite reads it, the file alone) show every row
// waiting. The repair's memory must not grow with their texts: the peak of
// `doctor --fix` over twice the rows grows by far less than the texts the
// added rows hold. A suite of its own, so its process runs this test alone:
// a child's peak counts what its parent held when it started it, and the
// tests of a shared process leave that to chance.
class RepairMemory : public RepairDamage {};
TEST_F(RepairMemory, OlderCopiesShowingEveryRowWaitingCostNoMemoryForTheirTexts) {
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer's shadow and its quarantine of freed blocks are
    // most of a child's peak there: the bound is the program's own.
    GTEST_SKIP() << "a peak under the address sanitizer is not the program's";
#endif
    constexpr std::size_t kBodyBytes = 100 * 1024;
    constexpr int kFewer = 100;
    const auto peak_kb = [&](const std::string& perch, int rows) -> long {
        SCOPED_TRACE(perch);
        // Each spool in a home of its own: the repair sees it alone.
        fs::create_directories(home() / perch);
        ScopedEnv own_home("TYX_HOME", (home() / perch).string());
        const auto body = [](int i) {
            return "row " + std::to_string(i) + " " + std::string(kBodyBytes, 'r');
        };
        EXPECT_TRUE(spool_message(perch, "alice", "first", rookery_dir()).ok());
        sqlite3* reader = nullptr;
        EXPECT_EQ(sqlite3_open(db(perch).c_str(), &reader), SQLITE_OK);
        sqlite3_db_config(reader, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        int persist = 1;
        sqlite3_file_control(reader, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        EXPECT_EQ(
            sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM messages;", nullptr, nullptr, nullptr),
            SQLITE_OK);
        for (int i = 1; i <= rows; ++i) {
            EXPECT_TRUE(spool_message(perch, "alice", body(i), rookery_dir()).ok());
        }
        {
            auto conn = sql::Connection::open(db(perch));
            EXPECT_TRUE(conn.ok());
            auto st = conn.value().prepare("UPDATE messages SET delivered = 1 WHERE id % 16 != 0");
            EXPECT_TRUE(st.ok());
            EXPECT_TRUE(st.value().run().ok());
        }
        {
            SpoolBytes bytes{read_file(db(perch)), read_file(wal(perch))};
            sqlite3_close(reader);
            // The last frame that holds row 21's cell: a leaf of the last
            // transaction, whose page is zeroed.
            const std::size_t at = bytes.wal.rfind(body(21).substr(0, 16));
            EXPECT_NE(at, std::string::npos);
            const auto frames = wal_frames_in_use(bytes.wal);
            std::size_t holder = 0;
            while (holder + 1 < frames.size() && frames[holder + 1].offset < at) ++holder;
            const std::size_t page = wal_page_size(bytes.wal);
            bytes.wal.replace(frames[holder].offset + 24, page, page, '\0');
            write_spool_bytes(db(perch), bytes);
        }
        // The child starts as a copy of this process, whose peak its own
        // would then include: that peak is reset to what this process
        // holds now, the same for both spools.
        std::ofstream("/proc/self/clear_refs") << "5";

        RunOptions opts;
        // Freed memory is reused at once, also under AddressSanitizer.
        const char* asan = std::getenv("ASAN_OPTIONS");
        opts.env["ASAN_OPTIONS"] =
            std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0";
        const auto fixed = run_rook({"doctor", "--fix"}, opts);
        EXPECT_NE(fixed.out.find("Fail  spool:" + perch + "  set the damaged spool aside"),
                  std::string::npos)
            << fixed.out;
        // Every row the last transaction left waiting is back.
        auto fresh = peek_all(perch, rookery_dir());
        EXPECT_TRUE(fresh.ok());
        std::set<std::string> back;
        if (fresh.ok()) {
            for (const auto& row : fresh.value()) back.insert(row.body);
        }
        for (int i = 1; i <= rows; ++i) {
            if ((i + 1) % 16 == 0) {
                EXPECT_EQ(back.count(body(i)), 1u) << "row " << i;
            }
        }
        return fixed.max_rss_kb;
    };
    const long fewer = peak_kb("fewer", kFewer);
    const long more = peak_kb("more", 2 * kFewer);
    const long added_texts_kb = static_cast<long>(kFewer * kBodyBytes / 1024);
    EXPECT_LT(more - fewer, added_texts_kb / 4)
        << "peak " << fewer << " KiB for " << kFewer << " rows, " << more << " KiB for "
        << 2 * kFewer;
}

}  // namespace
}  // namespace rook::test
