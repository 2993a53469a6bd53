#pragma once
// A SQLite write-ahead log (the "-wal" file beside a database) read straight
// from its bytes, as SQLite's file format defines them, without opening the
// database. Opening runs SQLite's recovery, which keeps the frames before
// the first one that does not verify and silently drops it and every frame
// after it; the next write then overwrites them. So a damaged log is told
// apart here, before anything opens the file, and what it still holds can
// be read out of it.
//
// The log: a 32-byte header (magic, format version, page size, checkpoint
// sequence, two salts, a checksum of the first 24 bytes), then frames of a
// 24-byte header (page number, database size after a commit or 0, the two
// salts, a checksum) and one page. Each checksum runs on from the one
// before it (the header's for the first frame). Frames whose salts differ
// from the header's are left from an earlier use of the file and mean
// nothing.

#include <filesystem>
#include <string>

#include "platform/result.h"

namespace rook::sql {

struct WalVerdict {
    bool damaged = false;
    std::string why;  // what does not verify, when damaged
};

// Judges the log `<db_file>-wal`. A missing or empty log is sound, and so
// is one whose last transaction was cut short by a writer that died in it
// (its frames never counted). It is damaged when its header does not
// verify, when a frame that does not verify has frames of the same use of
// the file after it, or when the frame that commits a transaction does not
// verify. A log that changes while it is read (a writer at work) is read
// again until two reads agree, so a write under way is never taken for
// damage.
WalVerdict check_wal(const std::filesystem::path& db_file);

// Writes `out`: a copy of the database file `db_file` with the pages of
// every frame of `wal_file` that verifies and belongs to a committed
// transaction applied in order, also those after a frame that does not
// verify (SQLite's recovery would drop them). The copy may lack what the
// damaged frames held; it is meant to be read, row by row, for what
// survived. Fails when a file cannot be read or `out` cannot be written.
Status<> write_wal_salvage(const std::filesystem::path& db_file,
                           const std::filesystem::path& wal_file,
                           const std::filesystem::path& out);

}  // namespace rook::sql
