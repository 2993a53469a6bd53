#pragma once
// The verdict on a SQLite write-ahead log (the "-wal" file beside a
// database), read straight from its bytes, as SQLite's file format defines
// them, without opening the database: the check that `send`, `poll` and
// the hooks make before they open a spool. Opening runs SQLite's recovery,
// which keeps the frames before the first one that does not verify and
// silently drops it and every frame after it; the next write then
// overwrites them. So a damaged log is told apart here, before anything
// opens the file. What a damaged log still holds is read out by its
// salvage (wal_salvage), which this check never pays for.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/spool/wal_frames.h"

namespace rook::sql {

struct WalVerdict {
    bool damaged = false;
    std::string why;  // what does not verify, when damaged
};

// Judges the log `<db_file>-wal`. A missing or empty log is sound, and so
// is one whose last transaction was cut short by a writer that died in it
// (its frames never counted): frames that do not verify are harmless when
// none of them commits and no intact frame after them commits. (A writer
// whose transaction spilled its page cache writes frames before the commit
// and may rewrite one of them in place, leaving it unverifiable until the
// commit; the frames it appends after that carry zero salts until the
// commit rewrites their checksums, and a frame whose salts are not the
// log's never counts as committing.) A frame is intact when its checksum
// is right, or when only its stored checksum is damaged: the next frame's
// checksum runs on from the sum of its bytes. A frame whose salts are
// damaged is still in use when its checksum chains. The log is damaged
// when its header does not verify, when its header verifies but its salts
// are not those its first frame carries while that frame's checksum runs
// on from the header with the frame's salts in their place (a salt's bit
// and the matching bit of the checksum flipped: SQLite would take every
// frame for one left from the log's earlier use) and an intact frame
// written after it commits, when a frame that commits does not
// verify, when an intact frame that commits follows one that does not
// verify, or when a commit names a database larger than both the file and
// every page of the log (the file's pages counted as SQLite counts them: a
// last page it holds in part is one). A frame that commits and fails is
// proven written whole when the next frame's checksum runs on from the one
// it stores; without that proof it may also be a write cut short by a
// machine crash, which looks the same, and the verdict says so. The log is
// read a frame at a time. A log that changes while it is read (a writer at
// work) is read again until two reads agree, so a write under way is never
// taken for damage.
WalVerdict check_wal(const std::filesystem::path& db_file);
// The same judgement of a log, beside a database file of `db_bytes` bytes.
WalVerdict judge_wal(const WalBytes& wal, std::uint64_t db_bytes);
WalVerdict judge_wal(std::string_view wal, std::uint64_t db_bytes);

// The page size the header of the log names, when that header verifies
// (its magic, version and checksum right); none otherwise.
std::optional<uint32_t> wal_header_page_size(const WalBytes& wal);

}  // namespace rook::sql
