#include "common/spool/spool_schema.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/base/escape.h"
#include "common/base/join.h"
#include "common/base/text.h"

namespace rook {

namespace {

using Tokens = std::vector<std::string_view>;

// The messages table's columns in their order, each as this program and
// every older release write it. The table was first made with the first
// five; the others were added by ALTER TABLE in this order.
constexpr std::array<std::string_view, 8> kColumns = {
    "id INTEGER PRIMARY KEY AUTOINCREMENT",
    "from_id TEXT NOT NULL",
    "body TEXT NOT NULL",
    "created_at INTEGER NOT NULL",
    "ttl_seconds INTEGER NOT NULL DEFAULT 0",
    "delivered INTEGER NOT NULL DEFAULT 0",
    "deferred INTEGER NOT NULL DEFAULT 0",
    "checksum INTEGER",
};
constexpr std::size_t kFirstColumns = 5;
// Where `delivered` lies, and what a change to it may have done: an older
// release's insert leaves the column to its default.
constexpr std::size_t kDeliveredColumn = 5;
constexpr const char* kTurnedDelivered =
    " (a message an older release stored since reads as delivered, and no reading can tell it "
    "from one shown)";

// The other objects of a spool, by name, as SQLite keeps their text (it
// drops the IF NOT EXISTS of the statement that made them).
struct KnownObject {
    std::string_view type;
    std::string_view name;
    std::string_view sql;
};
constexpr std::array<KnownObject, 3> kObjects = {{
    {"index", "messages_waiting",
     "CREATE INDEX messages_waiting ON messages(id) WHERE delivered = 0"},
    {"index", "messages_expiring",
     "CREATE INDEX messages_expiring ON messages(id) WHERE ttl_seconds > 0"},
    {"table", "sqlite_sequence", "CREATE TABLE sqlite_sequence(name,seq)"},
}};

// The most differences one answer names.
constexpr std::size_t kMostNamed = 3;

bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A byte of a word: an ASCII letter, digit or underscore, or any byte
// beyond ASCII (as SQLite reads identifiers).
bool is_word(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c >= 0x80;
}

// The text's tokens: words, quoted runs (with their quotes) and single
// other bytes; spacing is dropped.
Tokens tokens_of(std::string_view text) {
    Tokens out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t end = i + 1;
        if (is_space(c)) {
            i = end;
            continue;
        }
        if (is_word(c)) {
            while (end < text.size() && is_word(static_cast<unsigned char>(text[end]))) ++end;
        } else if (c == '\'' || c == '"' || c == '`') {
            const std::size_t close = text.find(static_cast<char>(c), i + 1);
            end = close == std::string_view::npos ? text.size() : close + 1;
        }
        out.push_back(text.substr(i, end - i));
        i = end;
    }
    return out;
}

bool same_word(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool same_tokens(const Tokens& a, const Tokens& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_word(a[i], b[i])) return false;
    }
    return true;
}

// Tokens shown in a diagnostic: one space between them, quoted.
std::string shown(const Tokens& tokens) {
    std::string text;
    for (auto token : tokens) {
        if (!text.empty()) text += ' ';
        text += token;
    }
    return debug_quote(text::cap_chars(text::utf8_lossy(text), 120));
}

// The column definitions of a CREATE TABLE text for the messages table,
// split at the commas between them; none when the text is not of that
// shape (its head, its parentheses, anything after them).
std::optional<std::vector<Tokens>> table_columns(const Tokens& tokens) {
    static const Tokens head = {"CREATE", "TABLE", "messages", "("};
    if (tokens.size() < head.size() + 1 || !same_tokens(Tokens(tokens.begin(), tokens.begin() + 4), head) ||
        tokens.back() != ")") {
        return std::nullopt;
    }
    std::vector<Tokens> columns(1);
    int depth = 0;
    for (std::size_t i = head.size(); i + 1 < tokens.size(); ++i) {
        const auto token = tokens[i];
        if (token == "(") ++depth;
        if (token == ")" && --depth < 0) return std::nullopt;
        if (token == "," && depth == 0) {
            columns.emplace_back();
            continue;
        }
        columns.back().push_back(token);
    }
    if (depth != 0) return std::nullopt;
    return columns;
}

// The number of the table's columns, or what differs in them.
Result<int> compare_table(std::string_view sql) {
    const auto columns = table_columns(tokens_of(sql));
    if (!columns) {
        return err("the messages table's text " + shown(tokens_of(sql)) +
                   " is not a table this program makes");
    }
    std::vector<std::string> differs;
    for (std::size_t i = 0; i < columns->size() && differs.size() < kMostNamed; ++i) {
        const std::string place = "column " + std::to_string(i + 1) + " of the messages table";
        if (i >= kColumns.size()) {
            differs.push_back(place + " reads " + shown((*columns)[i]) +
                              ", and no release adds a column there");
            continue;
        }
        const Tokens expected = tokens_of(kColumns[i]);
        if (!same_tokens((*columns)[i], expected)) {
            differs.push_back(place + " reads " + shown((*columns)[i]) + " where " +
                              shown(expected) + " belongs" +
                              (i == kDeliveredColumn ? kTurnedDelivered : ""));
        }
    }
    if (differs.empty() && columns->size() < kFirstColumns) {
        differs.push_back("the messages table ends after column " +
                          std::to_string(columns->size()) + ", where " +
                          shown(tokens_of(kColumns[columns->size()])) + " belongs");
    }
    if (!differs.empty()) return err(join(differs, "; "));
    return static_cast<int>(columns->size());
}

// What one object's text says: whether it is the messages table, and the
// number of its columns (0 for another object), or what differs.
struct TextVerdict {
    bool table = false;
    Result<int> columns = 0;
};

TextVerdict judge_text(std::string_view sql) {
    const Tokens tokens = tokens_of(sql);
    const auto word = [&](std::size_t i, std::string_view expected) {
        return tokens.size() > i && same_word(tokens[i], expected);
    };
    if (tokens.empty()) return {false, err(std::string("the schema holds an object without a text"))};
    if (word(0, "CREATE") && word(1, "TABLE") && word(2, "messages")) {
        return {true, compare_table(sql)};
    }
    for (const auto& expected : kObjects) {
        const Tokens form = tokens_of(expected.sql);
        if (same_tokens(tokens, form)) return {};
        if (word(0, "CREATE") && word(1, expected.type) && word(2, expected.name)) {
            return {false, err(std::string(expected.type) + " " + std::string(expected.name) +
                               " reads " + shown(tokens) + " where " + shown(form) +
                               " belongs")};
        }
    }
    // SQLite's statistics tables, should anyone have run ANALYZE.
    if (word(0, "CREATE") && word(1, "TABLE") && tokens.size() > 2 &&
        tokens[2].starts_with("sqlite_stat")) {
        return {};
    }
    return {false, err("the schema holds " + shown(tokens) + ", which no spool holds")};
}

// The verdict on a text, judged once per process: every spool of a home
// holds the same few texts.
TextVerdict judged(const std::string& sql) {
    static std::mutex guard;
    static std::vector<std::pair<std::string, TextVerdict>> seen;
    std::lock_guard<std::mutex> hold(guard);
    for (const auto& [text, verdict] : seen) {
        if (text == sql) return verdict;
    }
    seen.emplace_back(sql, judge_text(sql));
    return seen.back().second;
}

}  // namespace

Result<int> compare_spool_schema(const std::vector<std::string>& texts) {
    std::vector<std::string> differs;
    std::optional<int> columns;
    for (const auto& sql : texts) {
        if (differs.size() >= kMostNamed) break;
        const TextVerdict verdict = judged(sql);
        if (!verdict.columns) {
            differs.push_back(verdict.columns.error());
        } else if (verdict.table) {
            columns = verdict.columns.value();
        }
    }
    const bool table = std::any_of(texts.begin(), texts.end(),
                                   [](const std::string& sql) { return judged(sql).table; });
    if (!table && !texts.empty() && differs.size() < kMostNamed) {
        differs.push_back("the schema holds no messages table");
    }
    if (!differs.empty()) return err(join(differs, "; "));
    return columns.value_or(0);
}

}  // namespace rook
