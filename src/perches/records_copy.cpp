#include "perches/records_copy.h"

#include <charconv>
#include <cstdint>

#include "common/home/atomic_write.h"
#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/home/record_changes.h"
#include "common/records/time.h"
#include "platform/file_text.h"

namespace rook {

namespace {

constexpr const char* kCopyName = ".records-copy";
constexpr std::string_view kFirstLine = "rook records copy\n";

// Takes a decimal number ended by `end` off the front of `text`.
std::optional<std::uint64_t> take_number(std::string_view& text, char end) {
    std::uint64_t value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || stop == first || stop == last || *stop != end) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(stop - first) + 1);
    return value;
}

// Takes `size` bytes and the line feed after them off the front of `text`.
std::optional<std::string_view> take_piece(std::string_view& text, std::uint64_t size) {
    if (size >= text.size() || text[size] != '\n') return std::nullopt;
    const std::string_view piece = text.substr(0, size);
    text.remove_prefix(size + 1);
    return piece;
}

// A name the scan could have given: one plain component.
bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

std::string format_records_copy(const std::vector<PerchRecordText>& records,
                                std::string_view mark, std::int64_t taken) {
    std::string out(kFirstLine);
    out += mark;
    out += '@';
    out += std::to_string(taken);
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

// The text is read as valid UTF-8 as a whole, and every name and record in
// it lies between line feeds, so each is valid UTF-8 too.
std::optional<std::vector<PerchRecordText>> parse_records_copy(std::string_view text,
                                                               std::string_view mark,
                                                               std::int64_t now) {
    if (mark.empty() || !text.starts_with(kFirstLine)) return std::nullopt;
    text.remove_prefix(kFirstLine.size());
    if (!text.starts_with(mark) || text.size() <= mark.size() || text[mark.size()] != '@') {
        return std::nullopt;
    }
    text.remove_prefix(mark.size() + 1);
    const auto taken = take_number(text, '\n');
    if (!taken || *taken > static_cast<std::uint64_t>(INT64_MAX) ||
        !kept_answer_fresh(static_cast<std::int64_t>(*taken), now)) {
        return std::nullopt;
    }
    const auto count = take_number(text, '\n');
    // Each record takes at least six bytes.
    if (!count || *count > text.size() / 6) return std::nullopt;
    std::vector<PerchRecordText> records;
    records.reserve(*count);
    for (std::uint64_t i = 0; i < *count; ++i) {
        const auto name_size = take_number(text, ' ');
        const auto text_size = name_size ? take_number(text, '\n') : std::nullopt;
        if (!text_size) return std::nullopt;
        const auto name = take_piece(text, *name_size);
        const auto record = name ? take_piece(text, *text_size) : std::nullopt;
        if (!record || !plain_name(*name)) return std::nullopt;
        records.push_back(PerchRecordText{std::string(*name), std::string(*record)});
    }
    if (!text.empty()) return std::nullopt;
    return records;
}

PerchRecords::PerchRecords() : rookery_(rookery_dir()) {
    // Taken before the records are read: a record written meanwhile moves
    // the mark after it, and the next listing reads afresh.
    const std::string mark = rookery_.ok() ? record_changes_mark(rookery_.fd()) : std::string();
    const std::int64_t now = unix_now();
    if (!mark.empty()) {
        if (auto text = read_utf8_file_at(rookery_.fd(), kCopyName)) {
            if (auto kept = parse_records_copy(*text, mark, now)) {
                records_ = std::move(*kept);
                from_copy_ = true;
                return;
            }
        }
    }
    PerchScan scan;
    while (auto name = scan.next()) {
        if (auto text = scan.read_record_text()) {
            records_.push_back(PerchRecordText{std::string(*name), std::move(*text)});
        }
    }
    if (mark.empty() || !scan.ok()) return;
    const std::string copy = format_records_copy(records_, mark, now);
    // A copy too large to be read back is not kept.
    if (copy.size() <= kMaxTextFileBytes) {
        (void)atomic_write_string(rookery_dir() / kCopyName, copy);
    }
}

bool PerchRecords::ready(std::string_view name) const {
    return rookery_.exists(name, "ready");
}

}  // namespace rook
