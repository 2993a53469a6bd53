#pragma once
// What a damaged SQLite write-ahead log still holds, read out of it: a
// database image built from the database file and the log's frames, page
// by page, with the pages no intact source holds named as its holes; and
// the log's frames walked one at a time. The verdict that `send`, `poll`
// and the hooks use is wal_check's; this is the repair's reading.
//
// Where the log's header does not verify, it is rebuilt from the frames:
// the salts its frames agree on, and the page size, byte order and running
// checksum under which most of them verify.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/spool/wal_frames.h"
#include "platform/result.h"

namespace rook::sql {

// One frame of a log, read where it lies.
struct WalFrame {
    std::size_t position = 0;  // its place among the log's frames, from 0
    uint32_t page = 0;         // the page it writes
    uint32_t commit_size = 0;  // the database size in pages when it commits, else 0
    // Its salts are the log's and its checksum runs on from the one the
    // frame before it stores (the header's for the first): it is where its
    // writer wrote it, as written. A frame moved within the log, or whose
    // bytes or salts are damaged, does not verify.
    bool verifies = false;
    std::uint64_t offset = 0;  // of its page in the log
    std::string_view bytes;    // its page, valid during the call it is handed to
};

// Calls `frame` for each frame of the log `wal`, in file order, read under
// its header or, when the header does not verify, under one rebuilt from
// its frames as apply_wal reads them (`db_page`: the database's page size,
// when known). Where no such header makes any frame verify or run on from
// another, the frames are still handed over, each where it lies at the
// database's page size (else the one the damaged header names), none of
// them verifying: a page's bytes may still be read, though nothing tells
// its place or age. Holds nothing but the frame at hand, read where it
// lies. The page size of the frames under a header, its own or rebuilt;
// 0 when there is none.
uint32_t for_each_wal_frame(const WalBytes& wal, std::optional<uint32_t> db_page,
                            const std::function<void(const WalFrame&)>& frame);

// The largest database image a salvage builds: a transaction whose commit
// frame names a larger database is not applied.
inline constexpr std::size_t MAX_SALVAGE_IMAGE_BYTES = std::size_t{1} << 30;

// What a salvage could read.
struct WalSalvage {
    bool complete = false;  // the image holds every committed transaction of the log whole
    std::string unread;     // what could not be read, when not complete
    // The pages of the image (1-based, ascending) whose bytes come from no
    // intact source: a page past the database file's end, or the
    // zero-padded rest of a last page it holds in part, that no intact
    // committed frame wrote; and a page whose newest committed version was
    // in a frame that does not verify, where no later intact frame wrote it
    // again (the image holds an older version of it, or zeros).
    std::vector<uint32_t> holes;
    uint32_t page_size = 0;  // of the image's pages; 0 when the log named none
    // The hole whose first `part_bytes` bytes are the database file's own
    // (the last page of a file cut short inside it, when no intact frame
    // wrote that page): those bytes are intact. 0 when there is none.
    uint32_t part_page = 0;
    uint32_t part_bytes = 0;
    // Holes whose most likely bytes can still be told, though nothing
    // proves them: the page of a frame that does not verify but carries the
    // log's salts and names a page within the database (its checksum may
    // run on from a header that was overwritten), or else, where only a
    // frame whose page cannot be told was lost, the page's newest version
    // before it (the image's own bytes). A reader may use them only as
    // unproven, apart from what it reads from intact pages.
    struct Unproven {
        uint32_t page = 0;
        // The offset of its bytes in the log; none when the image holds them.
        std::optional<std::size_t> log_offset;
    };
    std::vector<Unproven> unproven{};
    // The order the frames were applied in rests on a guess somewhere: a
    // frame placed where neither its checksum (it runs on from the frame
    // before it) nor the file (it lies right after that frame) puts it, as
    // where a frame moved within the log was damaged too. The frames as
    // they lie (WalUse::AsTheyLie) are then another order the log may have
    // had.
    bool order_guessed = false;
};

// Which frames of a log a salvage applies.
enum class WalUse {
    // Every intact frame of a committed transaction, also those after a
    // frame that does not verify, frames moved within the log put back in
    // the order their checksums chain.
    Intact,
    // The same, every frame taken where it lies: a moved frame is lost
    // there.
    AsTheyLie,
    // What SQLite's own recovery keeps: the frames before the first one
    // that does not verify, up to the last of them that commits; none when
    // the log's header does not verify.
    AsSqlite,
};

// Applies to `image` (the bytes of the database file) the frames of the
// log `wal` that `use` names, transaction by transaction, in order. With
// WalUse::Intact: the pages of every intact frame that belongs to a
// committed transaction (its commit frame intact, or failing with the
// log's salts), also after a frame that does not verify (SQLite's recovery
// would drop them). Each commit sets the image's length to the database
// size it names: pages it adds that no intact frame of the log wrote are
// holes (zeros), as long as enough frames were lost to have held them;
// otherwise that size was never written and the image keeps the pages it
// holds. A commit frame that does not verify never shortens the image. A
// transaction is read without a frame whose page is lost; that loss is
// made up for when a later frame writes the same page again (the frame's
// page number placed in its transaction's page order), and is otherwise
// named in `unread`, its page a hole (when its page number cannot be
// trusted, every page between the intact frames around it in its
// transaction). Page 1 keeps its newest intact version; when that is not
// its newest committed one, the database size in its header is set to the
// image's length, so that SQLite reads every page the newest commit names.
// A log whose header does not verify is read with a header rebuilt from
// its frames (the salts they agree on, and the page size, byte order and
// running checksum under which most of them verify, the database's own
// page size first). A transaction that
// would make the image larger than `max_image_bytes` is left out. A last
// page that `image` holds in part is padded with zeros, and so is a file
// shorter than its header says (both holes). Never throws: running out of
// memory leaves the image as it was and says so.
WalSalvage apply_wal(std::string& image, std::string_view wal,
                     std::size_t max_image_bytes = MAX_SALVAGE_IMAGE_BYTES,
                     WalUse use = WalUse::Intact);

// The same over a copy of a database file in the file `image`, read and
// written in place page by page, never held in memory whole; its first
// `held_bytes` bytes are the database file's, the rest (up to whole pages
// of `page_size` bytes, the page size of the copy when the log names none)
// zeros. An error when the file cannot be read or written.
// The log is read a frame at a time, never whole: the plan holds the
// places of the frames it applies, and their pages are read as they are
// written.
Result<WalSalvage> apply_wal_to_file(const std::filesystem::path& image, std::uint64_t held_bytes,
                                     uint32_t page_size, const WalBytes& wal, WalUse use,
                                     std::size_t max_image_bytes = MAX_SALVAGE_IMAGE_BYTES);

}  // namespace rook::sql
