#pragma once
// The doctor's checks of the SQLite files of the rookery: the agent registry
// and every perch's spool, each with its write-ahead log verified frame by
// frame before anything opens it, then run through SQLite's quick check. A
// sound file adds no row; a damaged one (file or log) is a Fail row; with
// fix it is set aside (renamed with a time stamp, together with its -wal and
// -shm files, never deleted) and a fresh one is started: a spool gets back
// the waiting messages that could still be read out of the old file and its
// log, and the listeners that a fresh registry no longer knows are named
// for a restart.

#include <vector>

#include "maintenance/doctor.h"

namespace rook {

std::vector<DiagRow> check_stores(bool fix);

}  // namespace rook
