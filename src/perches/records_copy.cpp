#include "perches/records_copy.h"

#include <charconv>
#include <cstdint>

#include "common/home/atomic_write.h"
#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/home/record_changes.h"
#include "common/records/time.h"
#include "platform/file_stamp.h"
#include "platform/file_text.h"

namespace rook {

namespace {

constexpr const char* kCopyName = ".records-copy";
constexpr std::string_view kFirstLine = "rook records copy\n";

// Takes a decimal number ended by `end` off the front of `text`.
std::optional<std::uint64_t> take_count(std::string_view& text, char end) {
    std::uint64_t value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || stop == first || stop == last || *stop != end) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(stop - first) + 1);
    return value;
}

// Takes `size` bytes and the line feed after them off the front of `text`.
std::optional<std::string_view> take_field(std::string_view& text, std::uint64_t size) {
    if (size >= text.size() || text[size] != '\n') return std::nullopt;
    const std::string_view field = text.substr(0, size);
    text.remove_prefix(size + 1);
    return field;
}

}  // namespace

bool records_copy_holds_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos &&
           is_valid_utf8(name);
}

std::string format_records_copy(const std::vector<PerchRecordText>& records,
                                std::string_view mark, std::int64_t taken) {
    std::string out(kFirstLine);
    out += format_kept_mark(mark, taken);
    out += '\n';
    out += std::to_string(records.size());
    out += '\n';
    for (const auto& r : records) {
        out += std::to_string(r.name.size());
        out += ' ';
        out += std::to_string(r.text.size());
        out += '\n';
        out += r.name;
        out += '\n';
        out += r.text;
        out += '\n';
    }
    return out;
}

namespace {

// The records after the copy's second line. The text is read as valid UTF-8
// as a whole, and every name and record in it lies between line feeds, so
// each is valid UTF-8 too.
std::optional<std::vector<PerchRecordText>> parse_entries(std::string_view text) {
    const auto count = take_count(text, '\n');
    // Each record takes at least six bytes.
    if (!count || *count > text.size() / 6) return std::nullopt;
    std::vector<PerchRecordText> records;
    records.reserve(*count);
    for (std::uint64_t i = 0; i < *count; ++i) {
        const auto name_size = take_count(text, ' ');
        const auto text_size = name_size ? take_count(text, '\n') : std::nullopt;
        if (!text_size) return std::nullopt;
        const auto name = take_field(text, *name_size);
        const auto record = name ? take_field(text, *text_size) : std::nullopt;
        if (!record || !records_copy_holds_name(*name)) return std::nullopt;
        records.push_back(PerchRecordText{*name, *record});
    }
    if (!text.empty()) return std::nullopt;
    return records;
}

// The copy's text after its first two lines.
std::string_view after_header(std::string_view text) {
    for (int line = 0; line < 2; ++line) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) return {};
        text.remove_prefix(end + 1);
    }
    return text;
}

}  // namespace

std::optional<std::vector<PerchRecordText>> parse_records_copy(std::string_view text,
                                                               std::string_view mark,
                                                               std::int64_t now) {
    if (!text.starts_with(kFirstLine)) return std::nullopt;
    text.remove_prefix(kFirstLine.size());
    const auto rest = after_fresh_mark(text, mark, now);
    if (!rest || !rest->starts_with('\n')) return std::nullopt;
    text = rest->substr(1);
    return parse_entries(text);
}

PerchRecords::PerchRecords() : rookery_(rookery_dir()) {
    // Taken before the records are read: a record written meanwhile moves
    // the mark after it, and the next listing reads afresh.
    const std::string mark = rookery_.ok() ? record_changes_mark(rookery_.fd()) : std::string();
    const std::int64_t now = unix_now();
    if (!mark.empty()) {
        if (auto mapped = platform::MappedFile::open_at(rookery_.fd(), kCopyName,
                                                        kMaxTextFileBytes)) {
            kept_ = std::move(mapped).value();
            auto kept = is_valid_utf8(kept_.bytes())
                            ? parse_records_copy(kept_.bytes(), mark, now)
                            : std::nullopt;
            if (kept) {
                records_ = std::move(*kept);
                return;
            }
        }
    }
    // Read afresh, then kept in the copy's form (which the records then
    // point into).
    std::vector<std::string> texts;
    std::vector<std::string> names;
    bool all_held = true;
    PerchScan scan;
    while (auto name = scan.next()) {
        if (auto text = scan.read_record_text()) {
            // A name the copy cannot hold (none a scan yields) is listed
            // all the same, from this fresh read, and no copy is kept.
            all_held = all_held && records_copy_holds_name(*name);
            names.emplace_back(*name);
            texts.push_back(std::move(*text));
        }
    }
    if (!scan.ok()) unreadable_ = scan.error();
    std::vector<PerchRecordText> read;
    read.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) read.push_back({names[i], texts[i]});
    copy_ = format_records_copy(read, mark, now);
    auto kept = all_held ? parse_entries(after_header(copy_)) : std::nullopt;
    if (kept) {
        records_ = std::move(*kept);
    } else {
        fresh_names_ = std::move(names);
        fresh_texts_ = std::move(texts);
        for (std::size_t i = 0; i < fresh_names_.size(); ++i) {
            records_.push_back({fresh_names_[i], fresh_texts_[i]});
        }
    }
    // A copy too large to be read back is not kept, nor one of a listing
    // that failed part way or that could not be read back whole.
    if (kept && !mark.empty() && scan.ok() && copy_.size() <= kMaxTextFileBytes) {
        (void)atomic_write_string(rookery_dir() / kCopyName, copy_);
    }
}

bool PerchRecords::ready(std::string_view name) const {
    return rookery_.exists(name, "ready");
}

std::optional<std::int64_t> PerchRecords::record_written(std::string_view name) const {
    const char* relative = rookery_.relative(name, "info.json");
    if (relative == nullptr) return std::nullopt;
    const auto stamp = platform::file_stamp_at(rookery_.fd(), relative);
    if (!stamp) return std::nullopt;
    return stamp->mtime_ns / 1000000;
}

}  // namespace rook
