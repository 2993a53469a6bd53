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

// One row of a database's schema table (`sqlite_master`).
struct SchemaObject {
    std::string type;  // "table", "index", ...
    std::string name;
    std::string sql;   // the text that made it; empty where it has none
};

// The number of columns the messages table has (5 to 8) when `objects` are
// those of a spool (compared token by token, the case of words and the
// spacing aside: each column's name, order, type, NOT NULL and DEFAULT,
// and each index's whole text); 0 for a file that holds nothing yet. Else
// what differs, the first few things.
Result<int> compare_spool_schema(const std::vector<SchemaObject>& objects);

}  // namespace rook
