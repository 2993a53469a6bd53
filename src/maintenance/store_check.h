#pragma once
// The doctor's checks of the SQLite files of the rookery: the agent registry
// and every perch's spool, each with its write-ahead log verified frame by
// frame before anything opens it, then run through SQLite's quick check. A
// sound file adds no row; a damaged one (file or log), or a directory or
// other non-file in the place of the file, its -wal, its -shm or a spool's
// `spool.lock`, is a Fail row. With fix such a non-file is set aside alone,
// and a damaged file is set aside (renamed with a time stamp, together with
// its -wal and -shm files, never deleted) and a fresh one is started: a
// spool gets back the waiting messages that could still be read out of the
// old file and its log (a Pass row only when nothing was left behind, else a
// Fail row that names the kept file and says what could not be read), and
// the listeners that a fresh registry no longer knows are named for a
// restart.

#include <vector>

#include "maintenance/doctor.h"

namespace rook {

std::vector<DiagRow> check_stores(bool fix);

}  // namespace rook
