// The messages table read straight from a spool file's pages, over spools
// made by the program's own spool functions: an undamaged spool reads as
// SQLite reads it, and damage (holes, zeroed interior pages, freed pages,
// garbage) loses only what it touches, never stops or crashes the scan.
// Pages are found with SQLite's own page listing (dbstat), not with the
// reader under test.

#include "common/spool/recovery/table_scan.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/big_endian.h"
#include "common/home/paths.h"
#include "common/spool/spool.h"
#include "common/spool/sqlite_conn.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

// The messages table as first created, before the delivered, deferred and
// checksum columns were added.
constexpr std::string_view kFiveColumnTable =
    "CREATE TABLE messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0\n"
    "        );";

using sql::ScannedRow;
using sql::TableScan;

// A page as SQLite's dbstat table lists it.
struct ListedPage {
    uint32_t page = 0;
    std::string type;  // "internal", "leaf" or "overflow"
    std::string path;  // "/" for the root, "/000/" for its first child, ...
};

struct ScanOutput {
    TableScan scan;
    std::vector<ScannedRow> rows;
    const ScannedRow* find(int64_t id) const {
        for (const auto& row : rows) {
            if (row.id == id) return &row;
        }
        return nullptr;
    }
};

// The texts of two rows, told apart by length and the first difference
// only (a 60 KB body printed whole helps no one).
std::string text_difference(const std::string& got, const std::string& want) {
    if (got == want) return {};
    const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    return " (lengths " + std::to_string(got.size()) + "/" + std::to_string(want.size()) +
           ", first difference at " + std::to_string(at.first - got.begin()) + ")";
}

// Whether `got` is `want` as SQLite reads it: read whole, every value equal.
::testing::AssertionResult same_row(const ScannedRow* got, const ScannedRow& want) {
    if (got == nullptr) return ::testing::AssertionFailure() << "row " << want.id << " missing";
    if (!got->whole) return ::testing::AssertionFailure() << "row " << want.id << " not whole";
    if (got->from_id != want.from_id || got->body != want.body) {
        return ::testing::AssertionFailure() << "row " << want.id << " text differs"
                                             << text_difference(got->from_id, want.from_id)
                                             << text_difference(got->body, want.body);
    }
    if (got->created_at != want.created_at || got->ttl_seconds != want.ttl_seconds ||
        got->delivered != want.delivered || got->deferred != want.deferred ||
        got->checksum != want.checksum) {
        return ::testing::AssertionFailure()
               << "row " << want.id << " state differs: " << got->created_at << "/"
               << got->ttl_seconds << "/" << got->delivered << "/" << got->deferred << "/"
               << got->checksum.value_or(0);
    }
    return ::testing::AssertionSuccess();
}

class TableScanTest : public TempHomeTest {
  public:
    fs::path db(const std::string& id) const { return rookery_dir() / id / "spool.db"; }

    // A spool file made with pages of `page_size` bytes; the spool
    // functions then use it as they find it.
    void make_spool(const std::string& id, uint32_t page_size) {
        fs::create_directories(rookery_dir() / id);
        auto conn = sql::Connection::create_with_page_size(db(id), page_size);
        ASSERT_TRUE(conn.ok()) << conn.error();
    }

    // Bob's spool of 512-byte pages holding `count` short messages from
    // alice ("message 0", "message 1", ...), so that its table spans many
    // leaves under interior pages.
    void spool_many(int count) {
        make_spool("bob", 512);
        std::vector<std::string> bodies;
        for (int i = 0; i < count; ++i) bodies.push_back("message " + std::to_string(i));
        ASSERT_TRUE(spool_messages("bob", "alice", bodies, rookery_dir()).ok());
    }

    void send(const std::string& id, const std::string& from, const std::string& body,
              bool deferred = false) {
        auto sent = deferred ? spool_message_deferred(id, from, body, rookery_dir())
                             : spool_message(id, from, body, rookery_dir());
        ASSERT_TRUE(sent.ok()) << sent.error();
    }

    // Copies the log into the file, so that the file alone holds every row.
    void settle(const std::string& id) {
        auto conn = sql::Connection::open(db(id));
        ASSERT_TRUE(conn.ok());
        conn.value().truncate_wal();
    }

    // Runs `sql` (several statements) on the spool file of `id`.
    void run_sql(const std::string& id, const std::string& sql) {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(db(id).c_str(), &h), SQLITE_OK);
        char* error = nullptr;
        const int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &error);
        const std::string text = error != nullptr ? error : "";
        sqlite3_free(error);
        sqlite3_close(h);
        ASSERT_EQ(rc, SQLITE_OK) << text;
    }

    // Every row as SQLite's own SELECT reads it, from a copy of the file.
    std::vector<ScannedRow> sqlite_rows(const fs::path& file) {
        const fs::path copy = home() / ("sqlite-copy-" + std::to_string(++copies_) + ".db");
        fs::copy_file(file, copy);
        std::vector<ScannedRow> rows;
        sqlite3* h = nullptr;
        EXPECT_EQ(sqlite3_open(copy.c_str(), &h), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(h,
                                     "SELECT id, from_id, body, created_at, ttl_seconds, "
                                     "delivered, deferred, checksum FROM messages ORDER BY id",
                                     -1, &st, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(h);
        const auto text = [&](int column) {
            EXPECT_EQ(sqlite3_column_type(st, column), SQLITE_TEXT);
            return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, column)),
                               static_cast<std::size_t>(sqlite3_column_bytes(st, column)));
        };
        while (sqlite3_step(st) == SQLITE_ROW) {
            ScannedRow row;
            row.id = sqlite3_column_int64(st, 0);
            row.from_id = text(1);
            row.body = text(2);
            row.created_at = sqlite3_column_int64(st, 3);
            row.ttl_seconds = sqlite3_column_int64(st, 4);
            row.delivered = sqlite3_column_int64(st, 5);
            row.deferred = sqlite3_column_int64(st, 6);
            if (sqlite3_column_type(st, 7) == SQLITE_INTEGER) {
                row.checksum = sqlite3_column_int64(st, 7);
            }
            row.whole = true;
            rows.push_back(std::move(row));
        }
        sqlite3_finalize(st);
        sqlite3_close(h);
        return rows;
    }

    // The pages of the tree `name` as SQLite lists them.
    std::vector<ListedPage> listed_pages(const fs::path& file, const std::string& name) {
        std::vector<ListedPage> pages;
        sqlite3* h = nullptr;
        EXPECT_EQ(sqlite3_open(file.c_str(), &h), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(h, "SELECT pageno, pagetype, path FROM dbstat WHERE name = ?1",
                                     -1, &st, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(h);
        sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW) {
            pages.push_back({static_cast<uint32_t>(sqlite3_column_int64(st, 0)),
                             reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                             reinterpret_cast<const char*>(sqlite3_column_text(st, 2))});
        }
        sqlite3_finalize(st);
        sqlite3_close(h);
        return pages;
    }

    // The scan of `file`, every row's text asked for unless `want` says.
    ScanOutput scan(const fs::path& file, uint32_t page_size, std::vector<uint32_t> holes = {},
                    bool tree_only = false, sql::WantText want = {}) {
        ScanOutput out;
        auto pages = sql::FilePages::make(file, page_size, std::move(holes));
        EXPECT_TRUE(pages.ok()) << (pages.ok() ? "" : pages.error());
        if (!pages.ok()) return out;
        if (!want) want = [](int64_t, bool) { return true; };
        out.scan = sql::scan_messages_table(pages.value(), 0, tree_only, want,
                                            [&](ScannedRow& row) { out.rows.push_back(row); });
        return out;
    }

    // Page `page` of the file (1-based) replaced by what `change` makes of it.
    void change_page(const fs::path& file, uint32_t page_size, uint32_t page,
                     const std::function<void(std::string&)>& change) {
        std::string bytes = read_file(file);
        std::string content = bytes.substr(std::size_t{page - 1} * page_size, page_size);
        change(content);
        bytes.replace(std::size_t{page - 1} * page_size, page_size, content);
        write_file(file, bytes);
    }

  private:
    int copies_ = 0;
};

// A spool of every kind of row: senders and none, text that is not ASCII,
// deferred, delivered, bodies that fill one overflow page or many (6 KB
// and 60 KB on 4096-byte pages), and enough rows on 512-byte pages for a
// tree of several levels.
TEST_F(TableScanTest, AnUndamagedSpoolReadsAsSqliteReadsIt) {
    for (const uint32_t page_size : {4096u, 512u}) {
        SCOPED_TRACE(page_size);
        const std::string id = "bob" + std::to_string(page_size);
        make_spool(id, page_size);
        send(id, "alice", "first");
        send(id, "", "no sender, a line\nand another");
        send(id, "carol", "six " + std::string(6000, '6'));
        send(id, "carol", "sixty " + std::string(60000, 's'));
        ASSERT_TRUE(drain_all(id, rookery_dir()).ok());
        send(id, "dave", "d\xc3\xa9j\xc3\xa0 vu \xe2\x9c\x93", true);
        std::vector<std::string> many;
        for (int i = 0; i < 400; ++i) many.push_back("many " + std::to_string(i));
        // Payloads on either side of the most a leaf keeps on its own page.
        for (uint32_t n = page_size - 80; n < page_size - 20; ++n)
            many.push_back(std::string(n, 'n'));
        ASSERT_TRUE(spool_messages(id, "erin", many, rookery_dir()).ok());
        ASSERT_TRUE(mark_delivered(id, {10, 20, 30, 300}, rookery_dir()).ok());
        send(id, "alice", "last " + std::string(6000, 'l'));
        settle(id);
        const auto want = sqlite_rows(db(id));
        ASSERT_EQ(want.size(), 466u);

        const auto got = scan(db(id), page_size);
        EXPECT_TRUE(got.scan.tree_whole);
        EXPECT_TRUE(got.scan.others_whole);
        EXPECT_TRUE(got.scan.bad_pages.empty());
        EXPECT_TRUE(got.scan.unreached_ids.empty());
        EXPECT_EQ(got.scan.highest_id, want.back().id);
        ASSERT_EQ(got.rows.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_TRUE(same_row(&got.rows[i], want[i]));  // in id order
            EXPECT_TRUE(got.rows[i].in_tree);
        }
        const auto listed = listed_pages(db(id), "messages");
        EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const ListedPage& page) {
            return page.type == "internal";
        })) << "the tree should have two levels at least";

        // Text only where it is asked for; the rest is read whole all the
        // same, and the tree alone yields the same rows.
        const auto waiting_only =
            scan(db(id), page_size, {}, true, [](int64_t, bool delivered) { return !delivered; });
        EXPECT_TRUE(waiting_only.scan.tree_whole);
        ASSERT_EQ(waiting_only.rows.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            const auto& row = waiting_only.rows[i];
            EXPECT_TRUE(row.whole);
            EXPECT_EQ(row.delivered, want[i].delivered);
            EXPECT_EQ(row.body.empty(), want[i].delivered != 0) << row.id;
        }
    }
}

// A spool made before the delivered and deferred columns existed: its old
// rows keep five values, which read as SQLite reads them (0 for the two, no
// checksum), beside the rows stored after the columns were added, which
// carry all eight (the checksum added at the first send).
TEST_F(TableScanTest, RowsOfAnOlderFiveColumnTableRead) {
    fs::create_directories(rookery_dir() / "bob");
    run_sql("bob",
            std::string(kFiveColumnTable) +
            "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES "
            "('alice', 'old one', 1700000000, 0), ('', 'old two', 1700000001, 0), "
            "('carol', 'old big ' || hex(zeroblob(3000)), 1700000002, 0);");
    send("bob", "alice", "new one");
    send("bob", "alice", "new deferred", true);
    ASSERT_TRUE(mark_delivered("bob", {2}, rookery_dir()).ok());
    settle("bob");
    const auto want = sqlite_rows(db("bob"));
    ASSERT_EQ(want.size(), 5u);
    ASSERT_EQ(want[0].delivered, 0);

    const auto got = scan(db("bob"), 4096);
    EXPECT_TRUE(got.scan.tree_whole);
    ASSERT_EQ(got.rows.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(same_row(&got.rows[i], want[i]));
}

// Each page read alone: the cells of every leaf page of the messages table
// give each row's id once, and its state (a row whose text runs on to
// overflow pages, past its delivered column, too: a mark of 0 or 1 is the
// column's type in the record's header, on the leaf page); rows of five
// columns read waiting, as SQLite reads them, and rows
// with an eighth column, a checksum that may be NULL, read like the rest.
// A row whose whole record lies on its page gives every value as SQLite
// reads it; one that runs on to overflow pages gives none.
// Pages of other trees, overflow pages and page 1 give no row.
TEST_F(TableScanTest, ALeafPageReadAloneGivesEachRowsState) {
    fs::create_directories(rookery_dir() / "bob");
    run_sql("bob",
            std::string(kFiveColumnTable) +
            "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES "
            "('alice', 'old one', 1700000000, 0), ('', 'old two', 1700000001, 0);");
    send("bob", "alice", "new one");
    send("bob", "carol", "six " + std::string(6000, '6'));
    send("bob", "alice", "new deferred", true);
    send("bob", "carol", "seven " + std::string(7000, '7'));
    for (int i = 0; i < 150; ++i) send("bob", "erin", "many " + std::to_string(i));
    ASSERT_TRUE(mark_delivered("bob", {2, 3, 4, 100}, rookery_dir()).ok());
    // The sends gave the older table its checksum column.
    run_sql("bob",
            "INSERT INTO messages (from_id, body, created_at, checksum) VALUES "
            "('alice', 'summed', 1700000003, -123456789), ('alice', 'unsummed', 1700000004, "
            "NULL);"
            "UPDATE messages SET delivered = 1 WHERE body = 'summed';");
    settle("bob");
    const auto want = sqlite_rows(db("bob"));
    ASSERT_EQ(want.size(), 158u);

    const std::string bytes = read_file(db("bob"));
    const std::size_t page_size = 4096;
    std::map<int64_t, std::optional<int64_t>> got;
    std::map<int64_t, std::optional<ScannedRow>> values;
    for (std::size_t at = 0; at + page_size <= bytes.size(); at += page_size) {
        const auto number = static_cast<uint32_t>(at / page_size + 1);
        sql::messages_leaf_rows(std::string_view(bytes).substr(at, page_size), number,
                                static_cast<uint32_t>(page_size), [&](const sql::LeafRow& row) {
                                    EXPECT_EQ(got.count(row.id), 0u) << row.id;
                                    got[row.id] = row.delivered;
                                    values[row.id] = row.values;
                                });
    }
    ASSERT_EQ(got.size(), want.size());
    for (const auto& row : want) {
        SCOPED_TRACE(row.body.substr(0, 20));
        ASSERT_EQ(got.count(row.id), 1u);
        if (row.body.size() > 6000) {
            // Its values run on to overflow pages; its mark does not.
            EXPECT_EQ(got[row.id], std::optional<int64_t>(row.delivered));
            EXPECT_FALSE(values[row.id].has_value());
        } else {
            EXPECT_EQ(got[row.id], std::optional<int64_t>(row.delivered));
            ASSERT_TRUE(values[row.id].has_value());
            const ScannedRow& v = *values[row.id];
            EXPECT_TRUE(v.whole);
            EXPECT_EQ(v.id, row.id);
            EXPECT_EQ(v.from_id, row.from_id);
            EXPECT_EQ(v.body, row.body);
            EXPECT_EQ(v.created_at, row.created_at);
            EXPECT_EQ(v.ttl_seconds, row.ttl_seconds);
            EXPECT_EQ(v.delivered, row.delivered);
            EXPECT_EQ(v.deferred, row.deferred);
            EXPECT_EQ(v.checksum, row.checksum);
        }
    }
    // A page cut short, or a zeroed one, gives nothing.
    sql::messages_leaf_rows(std::string_view(bytes).substr(page_size, 100), 2, 4096,
                            [](const sql::LeafRow& row) { ADD_FAILURE() << row.id; });
    sql::messages_leaf_rows(std::string(page_size, '\0'), 2, 4096,
                            [](const sql::LeafRow& row) { ADD_FAILURE() << row.id; });
}

// A hole on one overflow page (in the middle of a long chain, or the last
// page, which also holds the row's state) makes exactly that row not whole,
// its text left empty; every other row reads whole.
TEST_F(TableScanTest, AHoleOnAnOverflowPageMakesOnlyThatRowNotWhole) {
    send("bob", "alice", "small");
    send("bob", "alice", "six " + std::string(3000, '6') + "SIX-TAIL" + std::string(3000, '6'));
    send("bob", "alice",
         "sixty " + std::string(30000, 's') + "SIXTY-MIDDLE" + std::string(30000, 's'));
    send("bob", "alice", "after");
    settle("bob");
    const auto want = sqlite_rows(db("bob"));
    ASSERT_EQ(want.size(), 4u);
    const std::string bytes = read_file(db("bob"));
    std::set<uint32_t> overflow;
    for (const auto& page : listed_pages(db("bob"), "messages")) {
        if (page.type == "overflow") overflow.insert(page.page);
    }
    struct Case {
        std::string marker;
        int64_t id;
    };
    for (const Case& c : {Case{"SIX-TAIL", 2}, Case{"SIXTY-MIDDLE", 3}}) {
        SCOPED_TRACE(c.marker);
        const auto at = bytes.find(c.marker);
        ASSERT_NE(at, std::string::npos);
        const auto page = static_cast<uint32_t>(at / 4096 + 1);
        ASSERT_EQ(overflow.count(page), 1u);

        const auto got = scan(db("bob"), 4096, {page});
        EXPECT_TRUE(got.scan.tree_whole);  // the tree's own pages are sound
        ASSERT_EQ(got.rows.size(), want.size());
        for (const auto& expected : want) {
            const ScannedRow* row = got.find(expected.id);
            ASSERT_NE(row, nullptr);
            if (expected.id == c.id) {
                EXPECT_FALSE(row->whole);
                EXPECT_TRUE(row->body.empty() && row->from_id.empty());
            } else {
                EXPECT_TRUE(same_row(row, expected));
            }
        }
    }
}

// The root, or the rightmost interior page under it (the one that covers
// the newest rows), zeroed: every row on an intact leaf still comes back
// whole, those under the lost page found outside the tree, their ids
// within the runs the scan names as unreached.
TEST_F(TableScanTest, RowsUnderAZeroedInteriorPageAreFoundOnTheirLeaves) {
    ASSERT_NO_FATAL_FAILURE(spool_many(2000));
    ASSERT_TRUE(drain_all("bob", rookery_dir()).ok());
    ASSERT_TRUE(
        spool_messages("bob", "alice", {"waiting " + std::string(3000, 'w'), "w2"}, rookery_dir())
            .ok());
    settle("bob");
    const auto want = sqlite_rows(db("bob"));
    ASSERT_EQ(want.size(), 2002u);
    const std::string undamaged = read_file(db("bob"));
    uint32_t root = 0;
    uint32_t rightmost = 0;
    std::string rightmost_path;
    for (const auto& page : listed_pages(db("bob"), "messages")) {
        if (page.path == "/") root = page.page;
        if (page.type == "internal" && page.path != "/" &&
            std::count(page.path.begin(), page.path.end(), '/') == 2 &&
            page.path > rightmost_path) {
            rightmost = page.page;
            rightmost_path = page.path;
        }
    }
    ASSERT_NE(root, 0u);
    ASSERT_NE(rightmost, 0u) << "the tree should have three levels";

    for (const uint32_t zeroed : {root, rightmost}) {
        SCOPED_TRACE(zeroed == root ? "root" : "rightmost interior page");
        write_file(db("bob"), undamaged);
        change_page(db("bob"), 512, zeroed, [](std::string& page) { page.assign(512, '\0'); });

        const auto got = scan(db("bob"), 512);
        EXPECT_FALSE(got.scan.tree_whole);
        EXPECT_EQ(got.scan.bad_pages, std::vector<uint32_t>{zeroed});
        EXPECT_TRUE(got.scan.others_whole);
        EXPECT_EQ(got.scan.highest_id, want.back().id);
        ASSERT_EQ(got.rows.size(), want.size());
        std::size_t outside = 0;
        for (const auto& expected : want) {
            const ScannedRow* row = got.find(expected.id);
            EXPECT_TRUE(same_row(row, expected));
            if (row == nullptr || row->in_tree) continue;
            ++outside;
            EXPECT_TRUE(std::any_of(got.scan.unreached_ids.begin(), got.scan.unreached_ids.end(),
                                    [&](const sql::IdRun& run) {
                                        return run.first <= row->id && row->id <= run.second;
                                    }))
                << row->id;
        }
        if (zeroed == root) {
            EXPECT_EQ(outside, want.size());
        } else {
            EXPECT_GT(outside, 0u);
            EXPECT_LT(outside, want.size());
            EXPECT_FALSE(got.find(want.back().id)->in_tree);  // the newest rows lie under it
        }
    }
}

// The schema's leaf that holds the messages table's entry zeroed: the
// table's root is told by the pages themselves (the one table page no
// interior page names whose tree reads whole with rows of the table's
// shape), so every row is read whole in the tree. A second tree of that
// shape (a copy of one of its leaves added past the file's end) makes the
// root ambiguous: none is told, and every row is found outside a tree.
TEST_F(TableScanTest, TheRootIsToldByThePagesWhenTheSchemaEntryIsLost) {
    ASSERT_NO_FATAL_FAILURE(spool_many(300));
    send("bob", "carol", "long " + std::string(3000, 'x'));
    settle("bob");
    const auto want = sqlite_rows(db("bob"));
    const std::string undamaged = read_file(db("bob"));
    uint32_t root = 0;
    uint32_t leaf = 0;
    for (const auto& page : listed_pages(db("bob"), "messages")) {
        if (page.path == "/") root = page.page;
        if (page.type == "leaf" && leaf == 0) leaf = page.page;
    }
    ASSERT_NE(root, 0u);
    ASSERT_NE(leaf, 0u);
    uint32_t entry = 0;  // the schema's leaf that holds the table's entry
    for (const auto& page : listed_pages(db("bob"), "sqlite_schema")) {
        if (page.type != "leaf") continue;
        const std::string bytes = undamaged.substr(std::size_t{page.page - 1} * 512, 512);
        if (bytes.find("tablemessagesmessages") != std::string::npos) entry = page.page;
    }
    ASSERT_GT(entry, 1u) << "the schema's entry should lie on a leaf of its own";

    struct Case {
        std::string name;
        std::function<void(std::string& file)> damage;
        bool in_tree = false;  // every row read in the tree from the root told
    };
    const std::vector<Case> cases = {
        {"the entry's leaf zeroed",
         [&](std::string& f) { f.replace(std::size_t{entry - 1} * 512, 512, 512, '\0'); }, true},
        {"the entry's leaf zeroed, a copy of a leaf of the table past the end",
         [&](std::string& f) {
             f.replace(std::size_t{entry - 1} * 512, 512, 512, '\0');
             f += undamaged.substr(std::size_t{leaf - 1} * 512, 512);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = undamaged;
        c.damage(file);
        write_file(db("bob"), file);
        const auto got = scan(db("bob"), 512);
        EXPECT_EQ(got.scan.root, c.in_tree ? root : 0u);
        EXPECT_EQ(got.scan.tree_whole, c.in_tree);
        for (const auto& expected : want) {
            const ScannedRow* row = got.find(expected.id);
            EXPECT_TRUE(same_row(row, expected));
            if (row != nullptr && row->leaf_page != static_cast<uint32_t>(file.size() / 512)) {
                EXPECT_EQ(row->in_tree, c.in_tree) << row->id;
            }
        }
    }
}

// Deleted rows whose pages went to the freelist (secure delete off, so
// their bytes stay) are never read as rows; when the freelist itself
// cannot be read, the scan says so.
TEST_F(TableScanTest, RowsOnFreelistPagesAreNeverYielded) {
    for (int i = 1; i <= 60; ++i) {
        send("bob", "alice", "row " + std::to_string(i) + " " + std::string(900, 'r'));
    }
    send("bob", "alice", "big gone " + std::string(20000, 'g'));
    send("bob", "alice", "kept");
    run_sql("bob",
            "PRAGMA secure_delete = OFF; DELETE FROM messages WHERE id BETWEEN 10 AND 50 "
            "OR id = 61;");
    settle("bob");
    const auto want = sqlite_rows(db("bob"));
    ASSERT_EQ(want.size(), 20u);
    const std::string bytes = read_file(db("bob"));
    ASSERT_NE(bytes.find("row 30 rrr"), std::string::npos) << "the deleted bytes should remain";
    const uint32_t trunk = be32(bytes, 32);
    ASSERT_NE(trunk, 0u);
    ASSERT_GT(be32(bytes, 36), 5u);

    const auto got = scan(db("bob"), 4096);
    EXPECT_TRUE(got.scan.tree_whole);
    EXPECT_TRUE(got.scan.others_whole);
    ASSERT_EQ(got.rows.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_TRUE(same_row(&got.rows[i], want[i]));
        EXPECT_TRUE(got.rows[i].in_tree);
    }

    // The freelist's trunk a hole, or page 1 that names it: freed pages can
    // no longer be told from leaves outside the tree. (Page 1's schema
    // still names the table's root.)
    for (const uint32_t hole : {trunk, 1u}) {
        SCOPED_TRACE(hole);
        const auto unsure = scan(db("bob"), 4096, {hole});
        EXPECT_TRUE(unsure.scan.tree_whole);
        EXPECT_FALSE(unsure.scan.others_whole);
        std::size_t deleted_found = 0;
        std::size_t in_tree = 0;
        for (const auto& row : unsure.rows) {
            if ((row.id >= 10 && row.id <= 50) || row.id == 61) {
                EXPECT_FALSE(row.in_tree) << row.id;
                ++deleted_found;
            }
            // Older copies of kept rows may be found outside too.
            in_tree += row.in_tree ? 1 : 0;
        }
        EXPECT_EQ(in_tree, want.size());
        // What the freelist kept out: the deleted rows on freed leaf pages.
        EXPECT_GT(deleted_found, 0u);
    }
}

// Damage of every kind the scan meets: garbage where a leaf was, an
// interior page that points to itself or past the file, an overflow chain
// that runs in a circle, a freelist that does, a cut file, and pages of
// random bytes (some made to look like table pages). The scan always ends;
// what the damage does not touch still reads whole.
TEST_F(TableScanTest, DamagedPagesNeverStopTheScan) {
    ASSERT_NO_FATAL_FAILURE(spool_many(2000));
    send("bob", "carol", "long " + std::string(5000, 'x'));
    for (int i = 0; i < 20; ++i) send("bob", "alice", "tail " + std::to_string(i));
    run_sql("bob",
            "PRAGMA secure_delete = OFF; DELETE FROM messages WHERE id BETWEEN 100 AND 300;");
    settle("bob");
    const auto want = sqlite_rows(db("bob"));
    const std::string undamaged = read_file(db("bob"));
    const uint32_t trunk = be32(undamaged, 32);
    ASSERT_NE(trunk, 0u);
    const auto listed = listed_pages(db("bob"), "messages");
    const auto where = [&](const std::string& type, bool last) {
        uint32_t found = 0;
        for (const auto& page : listed) {
            if (page.type == type && (found == 0 || last)) found = page.page;
        }
        return found;
    };
    uint32_t interior = 0;
    for (const auto& page : listed) {
        if (page.type == "internal" && page.path != "/") interior = page.page;
    }
    ASSERT_NE(interior, 0u);
    const uint32_t leaf = where("leaf", false);
    const uint32_t last_leaf = where("leaf", true);
    const uint32_t first_overflow = where("overflow", false);
    const uint32_t last_overflow = where("overflow", true);
    const auto pages = static_cast<uint32_t>(undamaged.size() / 512);
    const auto rows_on = [&](uint32_t page) {
        std::set<int64_t> ids;
        for (const auto& row : scan(db("bob"), 512).rows) {
            if (row.leaf_page == page) ids.insert(row.id);
        }
        return ids;
    };
    uint32_t root = 0;
    for (const auto& page : listed) {
        if (page.path == "/") root = page.page;
    }
    const auto sequence = listed_pages(db("bob"), "sqlite_sequence");
    ASSERT_EQ(sequence.size(), 1u);
    const uint32_t sequence_root = sequence.front().page;
    std::set<int64_t> all_rows;
    for (const auto& row : want) all_rows.insert(row.id);
    const std::set<int64_t> leaf_rows = rows_on(leaf);
    std::set<int64_t> swapped_rows = rows_on(last_leaf);
    swapped_rows.insert(leaf_rows.begin(), leaf_rows.end());
    ASSERT_FALSE(leaf_rows.empty());
    const int64_t long_id = 2001;

    struct Case {
        std::string name;
        std::function<void(std::string& file)> damage;
        std::set<int64_t> lost;          // rows that may be missing or not whole
        bool any_loss = false;           // random damage: anything may be lost
        std::set<int64_t> outside = {};  // rows that read whole, found outside the tree
    };
    const auto page_at = [](std::string& file, uint32_t page) {
        return file.begin() + static_cast<std::ptrdiff_t>(std::size_t{page - 1} * 512);
    };
    std::mt19937 rng(7);
    const auto random_page = [&](std::string& file, uint32_t page) {
        std::generate(page_at(file, page), page_at(file, page) + 512,
                      [&] { return static_cast<char>(rng()); });
    };
    std::vector<Case> cases = {
        {"random bytes on a leaf", [&](std::string& f) { random_page(f, leaf); }, leaf_rows},
        {"the first and the last leaf swapped",
         [&](std::string& f) {
             std::swap_ranges(page_at(f, leaf), page_at(f, leaf) + 512, page_at(f, last_leaf));
         },
         {},
         false,
         swapped_rows},
        // Where the messages table's tree leads lies a leaf of another
        // table, and that table's tree leads into the messages table's: no
        // leaf is taken for a page of the wrong table, so every row is
        // found on its leaf outside the tree.
        {"the messages table's root and sqlite_sequence's swapped",
         [&](std::string& f) {
             std::swap_ranges(page_at(f, root), page_at(f, root) + 512, page_at(f, sequence_root));
         },
         {},
         false,
         all_rows},
        {"an interior page whose children all point to itself",
         [&](std::string& f) {
             std::string page(page_at(f, interior), page_at(f, interior) + 512);
             const uint32_t cells = (uint32_t{static_cast<unsigned char>(page[3])} << 8) |
                                    static_cast<unsigned char>(page[4]);
             for (uint32_t i = 0; i < cells; ++i) {
                 const std::size_t at =
                     (uint32_t{static_cast<unsigned char>(page[12 + 2 * i])} << 8) |
                     static_cast<unsigned char>(page[13 + 2 * i]);
                 put_be32(page, at, interior);
             }
             put_be32(page, 8, interior);
             std::copy(page.begin(), page.end(), page_at(f, interior));
         },
         {}},
        {"an interior page whose right child lies past the file",
         [&](std::string& f) {
             std::string page(page_at(f, interior), page_at(f, interior) + 512);
             put_be32(page, 8, 0xffffffff);
             std::copy(page.begin(), page.end(), page_at(f, interior));
         },
         {}},
        {"an overflow chain that runs in a circle",
         [&](std::string& f) {
             std::string page(page_at(f, last_overflow), page_at(f, last_overflow) + 512);
             put_be32(page, 0, first_overflow);
             std::copy(page.begin(), page.end(), page_at(f, last_overflow));
         },
         {long_id}},
        {"a freelist trunk that names itself as the next",
         [&](std::string& f) {
             std::string page(page_at(f, trunk), page_at(f, trunk) + 512);
             put_be32(page, 0, trunk);
             std::copy(page.begin(), page.end(), page_at(f, trunk));
         },
         {}},
        {"the file cut in the middle of its last page",
         [&](std::string& f) { f.resize(f.size() - 300); },
         {},
         true},
    };
    for (int seed = 0; seed < 4; ++seed) {
        cases.push_back({"every page but the first random, seed " + std::to_string(seed),
                         [&, seed](std::string& f) {
                             for (uint32_t p = 2; p <= pages; ++p) {
                                 random_page(f, p);
                                 // Half of them made to look like table pages.
                                 if ((p + static_cast<uint32_t>(seed)) % 2 == 0) {
                                     f[std::size_t{p - 1} * 512] = p % 4 == 0 ? 0x05 : 0x0d;
                                     f[std::size_t{p - 1} * 512 + 3] = 0;
                                 }
                             }
                         },
                         {},
                         true});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = undamaged;
        c.damage(file);
        write_file(db("bob"), file);
        const auto got = scan(db("bob"), 512);
        if (c.any_loss) continue;  // it ended, and nothing read out of bounds
        for (const auto& expected : want) {
            if (c.lost.count(expected.id) != 0) continue;
            const ScannedRow* row = got.find(expected.id);
            EXPECT_TRUE(same_row(row, expected));
            if (row != nullptr && c.outside.count(row->id) != 0) {
                EXPECT_FALSE(row->in_tree) << row->id;
            }
        }
        for (const int64_t id : c.lost) {
            const ScannedRow* row = got.find(id);
            if (row != nullptr) {
                EXPECT_FALSE(row->whole && row->in_tree) << id;
            }
        }
        std::set<int64_t> seen;
        for (const auto& row : got.rows) {
            EXPECT_TRUE(seen.insert(row.id).second) << "row " << row.id << " read twice";
            EXPECT_FALSE(row.id >= 100 && row.id <= 300 && row.whole) << "deleted row " << row.id;
        }
    }
}

// A file read page by page: a cut last page is no page, and holes are
// the pages named.
TEST_F(TableScanTest, FilePagesCountWholePagesAndKnowTheirHoles) {
    const fs::path file = home() / "pages.db";
    write_file(file, std::string(512, 'a') + std::string(512, 'b') + std::string(100, 'c'));
    auto pages = sql::FilePages::make(file, 512, {2});
    ASSERT_TRUE(pages.ok());
    EXPECT_EQ(pages.value().page_count(), 2u);
    EXPECT_FALSE(pages.value().hole(1));
    EXPECT_TRUE(pages.value().hole(2));
    std::string page;
    EXPECT_TRUE(pages.value().read(2, page));
    EXPECT_EQ(page, std::string(512, 'b'));
    EXPECT_FALSE(pages.value().read(3, page));
    EXPECT_FALSE(pages.value().read(0, page));
    EXPECT_FALSE(sql::FilePages::make(file, 1000).ok());
    EXPECT_FALSE(sql::FilePages::make(home() / "missing.db", 512).ok());
}

}  // namespace
}  // namespace rook::test
