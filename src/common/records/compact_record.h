#pragma once
// A fast reader for perch records in the one form the program writes them:
// compact JSON (no white space between tokens), the keys in field order, no
// unknown key, every text without escapes, every number a plain unsigned
// 32-bit decimal. Both writers of `info.json` produce that form
// (`InfoJson::to_json`, and the compact rewrite of the project-history
// update) for any record whose texts need no escape. The hooks and the
// scans of the rookery read such records on every run; a record in this
// form is read here without building a JSON tree.
//
// Any other text gives nothing, and the caller takes the full reader: what
// this reader gives is always exactly what the full reader gives for the
// same text.

#include <optional>
#include <string_view>

#include "common/records/types.h"

namespace rook {

std::optional<InfoJson> read_compact_info(std::string_view text);

}  // namespace rook
