#pragma once
// The records of every perch kept in one file for the listings: the
// rookery's `.records-copy`. A listing reads that one file instead of a
// file per perch while the rookery's mark of record changes
// (record_changes.h) is the one the copy was made under, and for at most
// the minute an answer kept under it is trusted; otherwise it reads the
// perches' own records and makes the copy again. Whether a perch's process runs and whether its `ready`
// exists are always asked afresh.
//
// Only the listings (`list`, `list-working`, `live list`) use the copy;
// every other reader of records reads the records themselves.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/dir_scan.h"
#include "platform/mapped_file.h"

namespace rook {

struct PerchRecordText {
    std::string_view name;  // the perch directory's name
    std::string_view text;  // its info.json, unparsed
};

class PerchRecords {
  public:
    // Reads the copy when it holds, else every perch's record (and then
    // writes the copy, when the whole rookery could be read).
    PerchRecords();
    PerchRecords(const PerchRecords&) = delete;
    PerchRecords& operator=(const PerchRecords&) = delete;

    // In the rookery's listing order; perches whose record cannot be read
    // are left out. Valid while this object lives.
    const std::vector<PerchRecordText>& records() const { return records_; }
    // Why the rookery could not be read (opened or listed): its records
    // are then missing or incomplete; none when it was read whole.
    std::optional<std::error_code> unreadable() const { return unreadable_; }
    // Whether the perch `name` has its `ready` file (links followed).
    bool ready(std::string_view name) const;
    // When the perch `name`'s record was last written (milliseconds of the
    // UNIX epoch), asked of the file itself; nothing when it cannot be.
    std::optional<std::int64_t> record_written(std::string_view name) const;

  private:
    platform::DirScan rookery_;
    // The copy read (mapped: the copy is only ever replaced whole) or made,
    // which the records point into.
    platform::MappedFile kept_;
    std::string copy_;
    // The records of a fresh read the copy could not hold.
    std::vector<std::string> fresh_names_;
    std::vector<std::string> fresh_texts_;
    std::vector<PerchRecordText> records_;
    std::optional<std::error_code> unreadable_;
};

// Whether the copy holds a perch directory's name: every name a scan of the
// rookery yields (not empty, not "." or "..", no '/' or NUL, valid UTF-8),
// a backslash included.
bool records_copy_holds_name(std::string_view name);

// The copy's text for `records` made under the mark `mark` at `taken`
// (UNIX seconds), and the records it holds (pointing into `text`) when it
// was made under `mark` and is still fresh at `now` (after_fresh_mark);
// nothing for a text of another form.
std::string format_records_copy(const std::vector<PerchRecordText>& records,
                                std::string_view mark, std::int64_t taken);
std::optional<std::vector<PerchRecordText>> parse_records_copy(std::string_view text,
                                                               std::string_view mark,
                                                               std::int64_t now);

}  // namespace rook
