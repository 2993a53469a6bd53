// The repair of a damaged spool, run by the built program's `doctor --fix`
// over spools made by the program and then damaged: it brings back every
// waiting message that SQLite can still read by its id, never says Pass
// while a waiting message is missing, takes each row's state from the
// newest copy that holds it, and raises the flag the hooks look at.

#include "common/transport/repair.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/home/paths.h"
#include "common/transport/spool.h"
#include "common/transport/sqlite_conn.h"
#include "support/msg_support.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

// What SQLite reads of one row when it asks for it by its id.
enum class ById { Unreadable, Absent, Waiting, Delivered };
struct RowById {
    ById state = ById::Absent;
    std::string body;
};
using ReadById = std::map<int64_t, RowById>;

// One message of a spool made for a trial.
struct MadeRow {
    int64_t id = 0;
    std::string body;
    bool waiting = false;
};

// Which reading of the spool tells what must come back: SQLite on the
// damaged copy (damage to the database file), or on the copy as it was
// before the damage (damage to the log, whose lost frames SQLite cannot
// know of).
enum class Oracle { DamagedCopy, UndamagedCopy };

class RepairDamage : public TempHomeTest {
  public:
    fs::path db(const std::string& id) const { return rookery_dir() / id / "spool.db"; }
    fs::path wal(const std::string& id) const { return rookery_dir() / id / "spool.db-wal"; }

    // A spool as the program leaves it: a large message and many older
    // ones delivered, waiting ones (one deferred) among and after more
    // delivered ones, the last few still in the log. Ids follow the order
    // of the sends.
    std::vector<MadeRow> make_spool(const std::string& id) {
        std::vector<MadeRow> made;
        const auto send = [&](const std::string& body, bool deferred = false) {
            auto sent = deferred ? spool_message_deferred(id, "alice", body, rookery_dir())
                                 : spool_message(id, "alice", body, rookery_dir());
            EXPECT_TRUE(sent.ok()) << (sent.ok() ? "" : sent.error());
            made.push_back({static_cast<int64_t>(made.size()) + 1, body, true});
        };
        const auto deliver_all = [&] {
            auto drained = drain_all(id, rookery_dir());
            EXPECT_TRUE(drained.ok());
            for (auto& row : made) row.waiting = false;
        };
        send("big " + std::string(60000, 'b'));
        for (int i = 1; i <= 60; ++i) send("old " + std::to_string(i) + " " + std::string(900, 'o'));
        deliver_all();
        for (int i = 1; i <= 6; ++i) send("mid " + std::to_string(i));
        send("deferred 1", true);
        std::vector<int64_t> drained;
        for (int i = 1; i <= 20; ++i) {
            send("later " + std::to_string(i) + " " + std::string(300, 'l'));
            if (i % 2 == 0) drained.push_back(made.back().id);
        }
        EXPECT_TRUE(mark_delivered(id, drained, rookery_dir()).ok());
        for (auto& row : made) {
            if (std::find(drained.begin(), drained.end(), row.id) != drained.end()) {
                row.waiting = false;
            }
        }
        for (int i = 1; i <= 4; ++i) send("new " + std::to_string(i));
        return made;
    }

    // SQLite reading ids 1 to `top` each by itself from a copy (made in
    // `copy_dir`) of the spool file of `id` and its log as they are now.
    // A row whose sender or text is not text counts as unreadable.
    ReadById read_by_id(const std::string& id, int64_t top, const fs::path& copy_dir) {
        fs::create_directories(copy_dir);
        fs::copy_file(db(id), copy_dir / "spool.db");
        if (fs::exists(wal(id))) fs::copy_file(wal(id), copy_dir / "spool.db-wal");
        ReadById rows;
        for (int64_t i = 1; i <= top; ++i) rows[i] = {ById::Unreadable, {}};
        sqlite3* h = nullptr;
        if (sqlite3_open((copy_dir / "spool.db").c_str(), &h) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(h,
                                   "SELECT delivered, from_id, body FROM messages WHERE id = ?1",
                                   -1, &st, nullptr) == SQLITE_OK) {
                for (int64_t i = 1; i <= top; ++i) {
                    sqlite3_reset(st);
                    sqlite3_bind_int64(st, 1, i);
                    const int rc = sqlite3_step(st);
                    if (rc == SQLITE_DONE) {
                        rows[i] = {ById::Absent, {}};
                    } else if (rc == SQLITE_ROW && sqlite3_column_type(st, 1) == SQLITE_TEXT &&
                               sqlite3_column_type(st, 2) == SQLITE_TEXT) {
                        const auto* text =
                            reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
                        rows[i] = {sqlite3_column_int64(st, 0) != 0 ? ById::Delivered
                                                                     : ById::Waiting,
                                   std::string(text, static_cast<std::size_t>(
                                                         sqlite3_column_bytes(st, 2)))};
                    }
                }
            }
            sqlite3_finalize(st);
        }
        sqlite3_close(h);
        return rows;
    }

    // The bodies of the rows the spool of `id` holds waiting now, read by id.
    std::multiset<std::string> waiting_now(const std::string& id, int64_t top,
                                           const std::string& copy_name) {
        std::multiset<std::string> bodies;
        for (const auto& [row_id, row] : read_by_id(id, top, home() / copy_name)) {
            if (row.state == ById::Waiting) bodies.insert(row.body);
        }
        return bodies;
    }

    // The frames of the log (offsets of their headers) that the last log
    // damage wrote over or moved.
    std::vector<std::size_t> damaged_frames;

    // `doctor --fix`; its line about the spool of `id`, empty when none.
    std::string fix(const std::string& id, int* exit_code = nullptr) {
        const auto r = run_rook({"doctor", "--fix"});
        if (exit_code != nullptr) *exit_code = r.exit_code;
        const std::string name = "  spool:" + id + "  ";
        std::size_t at = r.out.find(name);
        if (at == std::string::npos) return {};
        at = r.out.rfind('\n', at);
        at = at == std::string::npos ? 0 : at + 1;
        return r.out.substr(at, r.out.find('\n', at) - at);
    }
};

// The ids a repair line names as re-queued undecided ("message(s) 3-5, 9
// re-queued although ...").
std::set<int64_t> undecided_ids_in(const std::string& line) {
    std::set<int64_t> ids;
    const std::string lead = "(message(s) ";
    const auto at = line.find(lead);
    const auto end = line.find(" re-queued although");
    if (at == std::string::npos || end == std::string::npos) return ids;
    std::string runs = line.substr(at + lead.size(), end - at - lead.size()) + ",";
    std::size_t from = 0;
    for (std::size_t comma; (comma = runs.find(',', from)) != std::string::npos; from = comma + 1) {
        const std::string run = runs.substr(from, comma - from);
        const auto dash = run.find('-');
        const int64_t first = std::stoll(run.substr(0, dash));
        const int64_t last = dash == std::string::npos ? first : std::stoll(run.substr(dash + 1));
        for (int64_t i = first; i <= last; ++i) ids.insert(i);
    }
    return ids;
}

// Whether the runs of ids `runs` ("3-5, 9") hold `id`.
bool runs_hold(const std::string& runs, int64_t id) {
    std::size_t from = 0;
    while (from < runs.size()) {
        const std::size_t comma = std::min(runs.find(", ", from), runs.size());
        const std::string run = runs.substr(from, comma - from);
        const auto dash = run.find('-');
        const int64_t first = std::stoll(run.substr(0, dash));
        const int64_t last = dash == std::string::npos ? first : std::stoll(run.substr(dash + 1));
        if (first <= id && id <= last) return true;
        from = comma + 2;
    }
    return false;
}

std::size_t page_size_of(const std::string& file) {
    const auto* p = reinterpret_cast<const unsigned char*>(file.data());
    const std::size_t size = (std::size_t{p[16]} << 8) | p[17];
    return size == 1 ? 65536 : size;
}

// One kind of damage of the seeded table: what it does to the spool's files
// (a page or frame chosen with `rng`; returns what it did, for the trace),
// and which reading of the spool tells what must come back.
struct DamageKind {
    std::string name;
    std::function<std::string(RepairDamage&, const std::string& id, std::mt19937& rng)> damage;
    Oracle oracle = Oracle::DamagedCopy;
    int seeds = 14;  // the log holds a few frames only: fewer places to damage
};

// Zeroes one page of the database file, any page.
std::string zero_file_page(RepairDamage& t, const std::string& id, std::mt19937& rng) {
    std::string bytes = read_file(t.db(id));
    const std::size_t page = page_size_of(bytes);
    const std::size_t n = std::uniform_int_distribution<std::size_t>(1, bytes.size() / page)(rng);
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>((n - 1) * page), page, '\0');
    write_file(t.db(id), bytes);
    return "zeroed page " + std::to_string(n);
}

// Flips one to eight bits of one page of the database file.
std::string flip_file_page_bits(RepairDamage& t, const std::string& id, std::mt19937& rng) {
    std::string bytes = read_file(t.db(id));
    const std::size_t page = page_size_of(bytes);
    const std::size_t n = std::uniform_int_distribution<std::size_t>(1, bytes.size() / page)(rng);
    const int flips = std::uniform_int_distribution<int>(1, 8)(rng);
    std::string what = "flipped in page " + std::to_string(n) + ":";
    for (int i = 0; i < flips; ++i) {
        const std::size_t at =
            (n - 1) * page + std::uniform_int_distribution<std::size_t>(0, page - 1)(rng);
        const int bit = std::uniform_int_distribution<int>(0, 7)(rng);
        bytes[at] = static_cast<char>(bytes[at] ^ (1 << bit));
        what += " " + std::to_string(at) + "." + std::to_string(bit);
    }
    write_file(t.db(id), bytes);
    return what;
}

// The frames in use of the log of `id` and its page size; the log damages
// need two frames at least.
std::vector<WalFrame> log_frames(RepairDamage& t, const std::string& id, const std::string& log) {
    const auto frames = wal_frames_in_use(log);
    EXPECT_GE(frames.size(), 2u) << "the log of " << id << " holds too few frames";
    t.damaged_frames.clear();
    return frames;
}

// Zeroes the page of one frame of the log.
std::string zero_frame_page(RepairDamage& t, const std::string& id, std::mt19937& rng) {
    std::string log = read_file(t.wal(id));
    const auto frames = log_frames(t, id, log);
    if (frames.size() < 2) return "no log";
    const std::size_t page = wal_page_size(log);
    const std::size_t k = std::uniform_int_distribution<std::size_t>(0, frames.size() - 1)(rng);
    std::fill_n(log.begin() + static_cast<std::ptrdiff_t>(frames[k].offset + 24), page, '\0');
    write_file(t.wal(id), log);
    t.damaged_frames = {frames[k].offset};
    return "zeroed the page of frame " + std::to_string(k + 1);
}

// Flips one to eight bits of the page of one frame of the log.
std::string flip_frame_page_bits(RepairDamage& t, const std::string& id, std::mt19937& rng) {
    std::string log = read_file(t.wal(id));
    const auto frames = log_frames(t, id, log);
    if (frames.size() < 2) return "no log";
    const std::size_t page = wal_page_size(log);
    const std::size_t k = std::uniform_int_distribution<std::size_t>(0, frames.size() - 1)(rng);
    const int flips = std::uniform_int_distribution<int>(1, 8)(rng);
    std::string what = "flipped in the page of frame " + std::to_string(k + 1) + ":";
    for (int i = 0; i < flips; ++i) {
        const std::size_t at = std::uniform_int_distribution<std::size_t>(0, page - 1)(rng);
        const int bit = std::uniform_int_distribution<int>(0, 7)(rng);
        log[frames[k].offset + 24 + at] ^= static_cast<char>(1 << bit);
        what += " " + std::to_string(at) + "." + std::to_string(bit);
    }
    write_file(t.wal(id), log);
    t.damaged_frames = {frames[k].offset};
    return what;
}

// Swaps two frames of the log, headers and pages.
std::string swap_frames(RepairDamage& t, const std::string& id, std::mt19937& rng) {
    const std::string log = read_file(t.wal(id));
    const auto frames = log_frames(t, id, log);
    if (frames.size() < 2) return "no log";
    const std::size_t size = 24 + wal_page_size(log);
    std::size_t i = std::uniform_int_distribution<std::size_t>(0, frames.size() - 1)(rng);
    std::size_t j = std::uniform_int_distribution<std::size_t>(0, frames.size() - 2)(rng);
    if (j >= i) ++j;
    if (j < i) std::swap(i, j);
    std::string swapped = log;
    swapped.replace(frames[i].offset, size, log, frames[j].offset, size);
    swapped.replace(frames[j].offset, size, log, frames[i].offset, size);
    write_file(t.wal(id), swapped);
    t.damaged_frames = {frames[i].offset, frames[j].offset};
    return "swapped frames " + std::to_string(i + 1) + " and " + std::to_string(j + 1);
}

// Whether the text `body` is held anywhere in the database file of `id` or
// in a frame of its log that the damage left alone: where it is only in
// damaged frames, no repair can know it.
bool held_undamaged(RepairDamage& t, const std::string& id, const std::string& body) {
    if (read_file(t.db(id)).find(body) != std::string::npos) return true;
    const std::string log = read_file(t.wal(id));
    const std::size_t page = wal_page_size(log);
    for (const auto& frame : wal_frames_in_use(log)) {
        const auto& hit = t.damaged_frames;
        if (std::find(hit.begin(), hit.end(), frame.offset) != hit.end()) continue;
        if (std::string_view(log).substr(frame.offset + 24, page).find(body) !=
            std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// Whether the text `body` is in a frame of the log of `id` that the damage
// wrote over or moved: a state of that row written there cannot be known.
bool held_damaged(RepairDamage& t, const std::string& id, const std::string& body) {
    const std::string log = read_file(t.wal(id));
    const std::size_t page = wal_page_size(log);
    for (std::size_t offset : t.damaged_frames) {
        if (std::string_view(log).substr(offset + 24, page).find(body) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// Seeded random damage over spools made by the program, each kind on
// several seeds: zeroed and bit-flipped pages of the database file (the
// oracle: SQLite reading by id from the damaged copy) and of a frame of its
// log, and two frames of the log swapped (the oracle: SQLite reading by id
// from the undamaged copy, but for the rows whose only copy is in a damaged
// frame). Whatever the damage: `doctor --fix` ends by itself; every
// waiting message that the oracle reads comes back; a Pass row means that
// every message that waited came back (but one the damage itself turned
// into a delivered one); and no message that the oracle reads delivered
// comes back, unless the repair names it as one whose copies disagree.
TEST_F(RepairDamage, SeededDamageLosesNoReadableMessageAndPassesNoLoss) {
    const std::vector<DamageKind> kinds = {
        {"zeroed file page", zero_file_page},
        {"flipped bits in a file page", flip_file_page_bits},
        {"zeroed frame page", zero_frame_page, Oracle::UndamagedCopy, 6},
        {"flipped bits in a frame page", flip_frame_page_bits, Oracle::UndamagedCopy, 6},
        {"two swapped frames", swap_frames, Oracle::UndamagedCopy, 8},
    };
    for (const auto& kind : kinds) {
        for (int seed = 1; seed <= kind.seeds; ++seed) {
            const std::string id = "p" + std::to_string(seed) + "k" +
                                   std::to_string(&kind - kinds.data());
            std::mt19937 rng(static_cast<std::mt19937::result_type>(seed * 7919 + (&kind - kinds.data())));
            const std::vector<MadeRow> made = make_spool(id);
            const auto top = static_cast<int64_t>(made.size());
            const ReadById before = read_by_id(id, top, home() / (id + "-before"));
            damaged_frames.clear();
            const std::string what = kind.damage(*this, id, rng);
            SCOPED_TRACE(kind.name + ", seed " + std::to_string(seed) + ": " + what);
            const ReadById damaged = read_by_id(id, top, home() / (id + "-damaged"));
            ReadById oracle = kind.oracle == Oracle::DamagedCopy ? damaged : before;
            // Log damage: leave out the rows whose only copy is in a damaged
            // frame (the repair names those frames), and the state of rows
            // that a damaged frame holds.
            std::set<int64_t> unknowable;
            if (kind.oracle == Oracle::UndamagedCopy) {
                for (auto& [row_id, row] : oracle) {
                    if (row.state == ById::Waiting && !held_undamaged(*this, id, row.body)) {
                        row.state = ById::Unreadable;
                    }
                    if (row.state == ById::Delivered && held_damaged(*this, id, row.body)) {
                        unknowable.insert(row_id);
                    }
                }
            }

            int exit_code = -1;
            const std::string line = fix(id, &exit_code);
            ASSERT_TRUE(exit_code == 0 || exit_code == 1) << exit_code << "\n" << line;
            const auto now = waiting_now(id, top, id + "-after");

            for (const auto& [row_id, row] : oracle) {
                if (row.state == ById::Waiting) {
                    EXPECT_EQ(now.count(row.body), 1u)
                        << "message " << row_id << " lost or doubled\n" << line;
                }
            }
            if (line.starts_with("Pass")) {
                for (const auto& row : made) {
                    if (!row.waiting || oracle.at(row.id).state == ById::Delivered) continue;
                    EXPECT_EQ(now.count(row.body), 1u)
                        << "Pass while message " << row.id << " is missing\n" << line;
                }
            }
            const auto undecided = undecided_ids_in(line);
            for (const auto& [row_id, row] : oracle) {
                if (row.state != ById::Delivered || undecided.count(row_id) != 0 ||
                    unknowable.count(row_id) != 0) {
                    continue;
                }
                EXPECT_EQ(now.count(row.body), 0u)
                    << "delivered message " << row_id << " queued again\n" << line;
            }
        }
    }
}

// The fault as reported: one zeroed page of an old delivered message (the
// spool only grows, so most of its pages hold those) made the repair stop
// at that page and keep none of the waiting messages behind it. Now every
// waiting message comes back, and the Fail row names the ids whose page
// could not be read.
TEST_F(RepairDamage, OneZeroedPageOfAnOldDeliveredMessageKeepsEveryWaitingOne) {
    const std::vector<MadeRow> made = make_spool("bob");
    std::string bytes = read_file(db("bob"));
    const std::size_t page = page_size_of(bytes);
    const std::size_t at = bytes.find("old 3 ");
    ASSERT_NE(at, std::string::npos);
    const std::size_t first = at / page * page;
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(first), page, '\0');
    write_file(db("bob"), bytes);

    const std::string line = fix("bob");
    EXPECT_TRUE(line.starts_with("Fail  spool:bob  set the damaged spool aside")) << line;
    // Message 4 is "old 3" (the large message is the first): its page
    // cannot be read, so neither can its place in the table.
    const std::string lead = "the place in the table of id(s) ";
    const auto named = line.find(lead);
    ASSERT_NE(named, std::string::npos) << line;
    const std::string runs =
        line.substr(named + lead.size(), line.find(" could", named) - named - lead.size());
    EXPECT_TRUE(runs_hold(runs, 4)) << line;
    std::multiset<std::string> waited;
    for (const auto& row : made) {
        if (row.waiting) waited.insert(row.body);
    }
    EXPECT_EQ(waiting_now("bob", static_cast<int64_t>(made.size()), "after"), waited);
    EXPECT_TRUE(fs::exists(rookery_dir() / "bob" / ".has-messages"));
}

// The hooks mark rows delivered before they show them, and set them waiting
// again when the block cannot be written. With a checkpoint between the two,
// the file alone shows the rows delivered while the log sets them waiting
// again. Damage that sends the repair to the file alone (a zeroed page of an
// old message) must not take the older state for the newer: SQLite reads
// the three as waiting, and all three come back.
TEST_F(RepairDamage, TheNewestStateOfARowWins) {
    for (int i = 1; i <= 30; ++i) {
        ASSERT_TRUE(
            spool_message("bob", "alice", "old " + std::to_string(i) + " " + std::string(900, 'o'),
                          rookery_dir())
                .ok());
    }
    ASSERT_TRUE(drain_all("bob", rookery_dir()).ok());
    for (const char* body : {"w1", "w2", "w3"}) {
        ASSERT_TRUE(spool_message("bob", "alice", body, rookery_dir()).ok());
    }
    MarkFirstHandover handover;
    handover.choose = [](const std::vector<SpoolRow>& rows) { return rows.size(); };
    handover.show = [&](const std::vector<SpoolRow>& rows) {
        EXPECT_EQ(rows.size(), 3u);
        auto conn = sql::Connection::open(db("bob"));
        EXPECT_TRUE(conn.ok());
        conn.value().truncate_wal();  // the marks are in the file now
        return false;                 // the block could not be written
    };
    ASSERT_FALSE(
        handover_marked_first("bob", rookery_dir(), DrainScope::All, 0, handover, LockWait::Wait)
            .ok());
    ASSERT_GT(fs::file_size(wal("bob")), 0u);  // "waiting again" is in the log
    const std::multiset<std::string> waited = {"w1", "w2", "w3"};
    ASSERT_EQ(waiting_now("bob", 33, "before"), waited);

    std::string bytes = read_file(db("bob"));
    const std::size_t page = page_size_of(bytes);
    const std::size_t at = bytes.find("old 3 ");
    ASSERT_NE(at, std::string::npos);
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at / page * page), page, '\0');
    write_file(db("bob"), bytes);

    const std::string line = fix("bob");
    EXPECT_TRUE(line.starts_with("Fail  spool:bob  set the damaged spool aside")) << line;
    EXPECT_EQ(waiting_now("bob", 33, "after"), waited) << line;
}

// A spool whose index missed a waiting message: the hooks took the flag
// away at their last look and found nothing. The rebuild of the index
// (Pass, "every message kept") raises the flag as a send would, so the next
// hook shows the message at once.
TEST_F(RepairDamage, TheIndexRebuildRaisesTheFlagForAMessageTheIndexHid) {
    ASSERT_TRUE(spool_message("bob", "alice", "m1", rookery_dir()).ok());
    ASSERT_TRUE(drain_all("bob", rookery_dir()).ok());
    const auto into_file = [&] {
        auto conn = sql::Connection::open(db("bob"));
        ASSERT_TRUE(conn.ok());
        conn.value().truncate_wal();
    };
    into_file();
    std::size_t page = 0;
    std::size_t root = 0;
    {
        auto conn = sql::Connection::open(db("bob"));
        ASSERT_TRUE(conn.ok());
        auto size = conn.value().prepare("PRAGMA page_size");
        ASSERT_TRUE(size.ok() && size.value().step().ok());
        page = static_cast<std::size_t>(size.value().column_int(0));
        auto at = conn.value().prepare(
            "SELECT rootpage FROM sqlite_schema WHERE name = 'messages_waiting'");
        ASSERT_TRUE(at.ok() && at.value().step().ok());
        root = static_cast<std::size_t>(at.value().column_int(0));
    }
    const std::string empty_index = read_file(db("bob")).substr((root - 1) * page, page);
    ASSERT_TRUE(spool_message("bob", "alice", "m2", rookery_dir()).ok());
    into_file();
    std::string bytes = read_file(db("bob"));
    bytes.replace((root - 1) * page, page, empty_index);
    write_file(db("bob"), bytes);
    ASSERT_TRUE(sql::quick_check_file(db("bob")).ok());
    // A hook's look: it takes the flag and finds nothing the index lists.
    fs::remove(rookery_dir() / "bob" / ".has-messages");
    auto peeked = peek_all("bob", rookery_dir());
    ASSERT_TRUE(peeked.ok());
    ASSERT_TRUE(peeked.value().empty());

    const std::string line = fix("bob");
    EXPECT_TRUE(line.starts_with("Pass  spool:bob  the indexes of spool")) << line;
    EXPECT_TRUE(fs::exists(rookery_dir() / "bob" / ".has-messages"));
    auto rows = peek_all("bob", rookery_dir());
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows.value().size(), 1u);
    EXPECT_EQ(rows.value()[0].body, "m2");
}

// A sqlite_sequence row that names ids far past the table's end (as a
// damaged page of it may), with the table's last page zeroed: the ids
// looked up one by one stop at what one more page of rows could hold, the
// rest are named as not looked up, and every waiting message on an intact
// page comes back. (It used to look up millions of ids and call each a
// message that could not be read.)
TEST_F(RepairDamage, ASequenceFarPastTheTableStopsTheIdsLookedUpAtItsLastPage) {
    const std::vector<MadeRow> made = make_spool("bob");
    std::size_t page = 0;
    int64_t last_leaf = 0;
    {
        auto conn = sql::Connection::open(db("bob"));
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(conn.value().exec("UPDATE sqlite_sequence SET seq = 5000000").ok());
        conn.value().truncate_wal();
        auto size = conn.value().prepare("PRAGMA page_size");
        ASSERT_TRUE(size.ok() && size.value().step().ok());
        page = static_cast<std::size_t>(size.value().column_int(0));
        auto leaf = conn.value().prepare(
            "SELECT pageno FROM dbstat WHERE name = 'messages' AND pagetype = 'leaf' "
            "ORDER BY path DESC LIMIT 1");
        ASSERT_TRUE(leaf.ok() && leaf.value().step().ok());
        last_leaf = leaf.value().column_int(0);
    }
    std::string bytes = read_file(db("bob"));
    const std::string on_last_page =
        bytes.substr(static_cast<std::size_t>(last_leaf - 1) * page, page);
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>((last_leaf - 1) * page), page, '\0');
    write_file(db("bob"), bytes);

    const std::string line = fix("bob");
    EXPECT_TRUE(line.starts_with("Fail  spool:bob  set the damaged spool aside")) << line;
    const auto top = static_cast<int64_t>(made.size());
    const std::string skipped_lead = "id(s) ";
    const std::string skipped_why =
        " were not looked up (the table's sqlite_sequence row names ids up to 5000000, past what "
        "the table's last page can hold)";
    const auto why = line.find(skipped_why);
    ASSERT_NE(why, std::string::npos) << line;
    const auto from = line.rfind(skipped_lead, why) + skipped_lead.size();
    const int64_t first_skipped = std::stoll(line.substr(from, line.find('-', from) - from));
    EXPECT_GT(first_skipped, top);
    EXPECT_LT(first_skipped, top + static_cast<int64_t>(page));
    EXPECT_TRUE(runs_hold(line.substr(from, why - from), 5000000)) << line;
    std::multiset<std::string> expected;
    for (const auto& row : made) {
        if (row.waiting && on_last_page.find(row.body) == std::string::npos) {
            expected.insert(row.body);
        }
    }
    EXPECT_EQ(waiting_now("bob", top, "after"), expected) << line;
}

}  // namespace
}  // namespace rook::test
