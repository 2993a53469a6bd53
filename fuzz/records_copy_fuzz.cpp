// The kept records copy behind the listings, the mark of record changes it
// is kept under, and the session cache's stamp of "this session owns no
// perch". The first byte picks what the rest is: a copy's text, or perch
// directory names with their records. Every name a scan of the rookery can
// yield (judged here apart from the program's own check) round-trips through
// the copy; whatever the copy's reader accepts names only such names and
// reads back the same after a rewrite. The stamp holds the names the
// session cache can keep (plain components) or is not made at all, and
// comes back whole through the cache file's JSON.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/home/record_changes.h"
#include "common/transport/perch_lookup.h"
#include "common/transport/session_cache.h"
#include "fuzz_check.h"
#include "repeatable.h"
#include "perches/records_copy.h"

using rook::fuzz::utf8_ok;

namespace {

constexpr std::string_view kMark = "0123456789abcdef";
constexpr std::int64_t kTaken = 1'700'000'000;

// A name readdir can give for a directory, and the scan passes on: not
// empty, not "." or "..", no '/' or NUL, valid UTF-8.
bool scan_may_yield(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || c == '\0') return false;
    }
    return utf8_ok(name);
}

bool same(const std::vector<rook::PerchRecordText>& a, const std::vector<rook::PerchRecordText>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].text != b[i].text) return false;
    }
    return true;
}

void check_copy_text(std::string_view text) {
    const auto read = rook::parse_records_copy(text, kMark, kTaken);
    if (!read) return;
    for (const auto& r : *read) FUZZ_CHECK(scan_may_yield(r.name));
    const std::string again = rook::format_records_copy(*read, kMark, kTaken);
    const auto back = rook::parse_records_copy(again, kMark, kTaken);
    FUZZ_CHECK(back && same(*back, *read));
}

void check_names(std::string_view input) {
    std::vector<rook::PerchRecordText> records;
    std::vector<std::string> plain;
    for (std::string_view record : rook::fuzz::split(input, rook::fuzz::kRecord)) {
        const auto fields = rook::fuzz::split(record, rook::fuzz::kField);
        const std::string_view name = rook::fuzz::field(fields, 0);
        if (!scan_may_yield(name)) continue;
        FUZZ_CHECK(rook::records_copy_holds_name(name));
        records.push_back({name, rook::fuzz::field(fields, 1)});
        if (name.find('\\') == std::string_view::npos) plain.emplace_back(name);
    }
    // Only a copy of valid UTF-8 is read back; the records' texts are.
    bool texts_ok = true;
    for (const auto& r : records) texts_ok = texts_ok && utf8_ok(r.text);
    const std::string copy = rook::format_records_copy(records, kMark, kTaken);
    const auto back = rook::parse_records_copy(copy, kMark, kTaken + 1);
    FUZZ_CHECK(back && same(*back, records));
    if (texts_ok) FUZZ_CHECK(utf8_ok(copy));
    // Kept under another mark, or lapsed, it is not read.
    FUZZ_CHECK(!rook::parse_records_copy(copy, "fedcba9876543210", kTaken));
    FUZZ_CHECK(!rook::parse_records_copy(copy, kMark, kTaken + 3600));

    // The session cache's stamp over the same names.
    if (plain.size() > 16) plain.resize(16);
    const auto stamp = rook::stamp_to_remember(kMark, kTaken, plain);
    FUZZ_CHECK(stamp.has_value());
    const auto watched = rook::watched_in_stamp(*stamp, kMark, kTaken);
    FUZZ_CHECK(watched && watched->size() == plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) FUZZ_CHECK((*watched)[i] == plain[i]);
    nlohmann::ordered_json cache = nlohmann::ordered_json::object();
    cache["sess"] = {{"none", *stamp}};
    const std::string cache_text =
        cache.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    FUZZ_CHECK(rook::find_session_cache_entry(cache_text, "sess").none_stamp == *stamp);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    rook::fuzz::repeatable_start(*argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto text = rook::fuzz::as_text(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        check_copy_text(text);
    } else {
        check_names(text);
    }
    return 0;
}
