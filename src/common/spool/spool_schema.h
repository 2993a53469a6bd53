#pragma once
// The schema a spool file may hold: the messages table in the form this
// program makes it or in one an older release left (the five columns it
// was first made with, then each column its ALTERs add, in their order),
// its two partial indexes and SQLite's sequence table. A file whose schema
// says anything else was changed under the program: a flipped bit in a
// column's name makes every insert fail, one in a default can make every
// new message read as delivered.

#include <string>
#include <vector>

#include "platform/result.h"

namespace rook {

// The number of columns the messages table has (5 to 8) when `texts`, the
// texts of every object of a database's schema (`sqlite_master.sql`, empty
// where an object has none), are those of a spool (compared token by
// token, the case of words and the spacing aside: each column's name,
// order, type, NOT NULL and DEFAULT, and each other object's whole text);
// 0 for a file that holds nothing yet. Else what differs, the first few
// things. Each distinct text is judged once per process.
Result<int> compare_spool_schema(const std::vector<std::string>& texts);

}  // namespace rook
