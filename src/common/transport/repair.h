#pragma once
// The repair of a damaged spool: what can still be read out of a spool file
// that was set aside, and its write-ahead log, stored again in the perch's
// new spool.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace rook {

// What a repair read out of a spool file that was set aside (damaged).
struct SpoolRecovery {
    std::size_t waiting = 0;  // waiting rows stored in the perch's spool
    bool complete = false;    // every row the file held was read
    std::string unread;       // what could not be read, when not complete
};

// Reads the waiting rows that can still be read out of a spool file that
// was set aside (damaged) and its write-ahead log, and stores them in the
// perch's spool (deferred ones deferred), in their old order, in one
// transaction. Copies are read, never the set-aside files, newest first:
// the file with every intact transaction of its log applied (also those
// after a damaged frame, which SQLite drops), the same with its header or
// first page rebuilt where they are damaged, and last the file without its
// log. No copy's rows replace another's: each row keeps the state of the
// newest copy that holds it, and stays delivered when any copy shows it
// delivered. A row that a newer copy read whole (its table to the end,
// SQLite's check passing) no longer holds was withdrawn or purged and is
// not brought back from an older copy. The recovery is complete when a
// copy with the log was read whole and the log yielded every committed
// transaction; otherwise it says what could not be read.
Result<SpoolRecovery> recover_waiting_rows(const std::filesystem::path& damaged,
                                           std::string_view perch_id,
                                           const std::filesystem::path& rookery);

}  // namespace rook
