/*
 * Registers, looks up and deletes the address rows of listeners, in a SQLite table keyed by id.
 * Writes and the full listing go through `prepare`, which creates the table when needed; lookups
 * of one id first try the registry as it stands. No state is kept between calls, so rules such as
 * "only while the row still holds this address" sit in the SQL itself, where a single statement
 * checks and changes the row in one step. A write that succeeds also empties the WAL.
 */
#include "common/transport/registry.h"

#include <unistd.h>

#include "common/records/time.h"
#include "platform/file_kind.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

// The primary key on `id` is what the OR REPLACE and OR IGNORE inserts below rely on to detect an
// existing row. The table is not STRICT, so SQLite can hold a value of another type in a column;
// the readers therefore check column types first.
constexpr std::string_view kCreateAgentsTable =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

// Prepares `sql` on a fresh registry connection and binds the texts to
// ?1, ?2, ... in order.
struct Prepared {
    // Declared before `stmt` because members are destroyed in reverse order: the statement goes
    // before the connection it was prepared on.
    sql::Connection conn;
    sql::Statement stmt;

    // Runs a change, then empties the WAL: every send opens the registry,
    // and an open that finds no other connection rebuilds the WAL's index
    // from all its frames under an exclusive lock that stalls the others.
    Status<> run_write() {
        // Callers get the status of the statement alone; how the truncation went does not reach
        // them.
        auto s = stmt.run();
        if (s) {
            conn.truncate_wal();
        }
        return s;
    }
};

Result<Prepared> prepare(const fs::path& rookery, std::string_view query,
                         std::initializer_list<std::string_view> texts) {
    auto conn = open_registry(rookery);
    if (!conn) {
        return err(conn.error());
    }
    auto stmt = conn.value().prepare(query);
    if (!stmt) {
        return err(stmt.error());
    }
    // SQLite numbers parameters from 1. An empty list binds nothing and leaves that to the caller.
    int index = 1;
    for (auto text : texts) {
        if (auto b = stmt.value().bind_text(index++, text); !b) {
            return err(b.error());
        }
    }
    return Prepared{std::move(conn).value(), std::move(stmt).value()};
}

}  // namespace

Result<sql::Connection> open_registry(const fs::path& rookery) {
    auto conn = sql::Connection::open(rookery / ".registry");
    if (!conn) {
        return err(conn.error());
    }
    if (auto s = conn.value().exec(kCreateAgentsTable); !s) {
        return err(s.error());
    }
    return std::move(conn).value();
}

namespace {

// Writes the row that a listener keeps for itself: `query` with the id as
// ?1, the address as ?2, this process's id and the local time as ?3 and ?4
// (its pid and started columns), and `guard`, when given, as ?5.
Status<> write_own_row(const fs::path& rookery, std::string_view query, std::string_view id,
                       std::string_view address, const std::optional<std::string>& guard = {}) {
    auto p = prepare(rookery, query, {id, address});
    if (!p) {
        return err(p.error());
    }
    auto& st = p.value().stmt;
    if (auto b = st.bind_int(3, static_cast<int64_t>(::getpid())); !b) {
        return b;
    }
    if (auto b = st.bind_text(4, format_timestamp()); !b) {
        return b;
    }
    // Only a query that has a ?5 may come with a guard, since SQLite refuses to bind an index the
    // statement lacks.
    if (guard) {
        if (auto b = st.bind_text(5, *guard); !b) {
            return b;
        }
    }
    return p.value().run_write();
}

}  // namespace

Status<> register_agent(std::string_view id, std::string_view address, const fs::path& rookery) {
    // A conflict on the primary key drops the old row first, whatever address or pid it held, so
    // the last to register wins.
    return write_own_row(rookery,
                         "INSERT OR REPLACE INTO agents (id, address, pid, started) "
                         "VALUES (?1, ?2, ?3, ?4)",
                         id, address);
}

namespace {

// Prepares a lookup of one id on the registry. Every send asks one, and a
// registry that exists and holds its table needs neither the journal-mode
// read nor the CREATE statement of a full open (both no-ops on it), so a
// lookup opens it as it is; a missing file or table takes the full open,
// which creates them.
Result<Prepared> prepare_lookup(const fs::path& rookery, std::string_view query,
                                std::string_view id) {
    // A failure to open, prepare or bind here is dropped, and the full open then decides the
    // result. This connection's scope ends with the if, so it is gone before the second one opens.
    if (auto conn = sql::Connection::open_existing(rookery / ".registry")) {
        if (auto stmt = conn.value().prepare(query); stmt && stmt.value().bind_text(1, id)) {
            return Prepared{std::move(conn).value(), std::move(stmt).value()};
        }
    }
    return prepare(rookery, query, {id});
}

}  // namespace

std::optional<std::string> registry_address(std::string_view id, const fs::path& rookery) {
    auto p = prepare_lookup(rookery, "SELECT address FROM agents WHERE id = ?1", id);
    if (!p) {
        return std::nullopt;
    }
    auto& st = p.value().stmt;
    auto step = st.step();
    // An id without a row steps straight to Done, and so gives none.
    if (!step || step.value() != sql::Step::Row || !st.column_is_text(0)) {
        return std::nullopt;
    }
    return st.column_text(0);
}

std::optional<uint32_t> registry_pid(std::string_view id, const fs::path& rookery) {
    auto p = prepare_lookup(rookery, "SELECT pid FROM agents WHERE id = ?1", id);
    if (!p) {
        return std::nullopt;
    }
    auto& st = p.value().stmt;
    auto step = st.step();
    if (!step || step.value() != sql::Step::Row || !st.column_is_int(0)) {
        return std::nullopt;
    }
    int64_t pid = st.column_int(0);
    // Checked in 64 bits before narrowing: 4294967295 passes, while 4294967297 would otherwise be
    // cut down to pid 1.
    if (pid < 0 || pid > int64_t{0xFFFFFFFF}) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(pid);
}

std::optional<RegistryRow> existing_registry_row(std::string_view id, const fs::path& rookery) {
    // Must come before the lookup, whose fallback would create the file.
    if (!platform::exists_no_follow(rookery / ".registry")) {
        return std::nullopt;
    }
    return registry_row(id, rookery);
}

std::optional<RegistryRow> registry_row(std::string_view id, const fs::path& rookery) {
    auto p =
        prepare_lookup(rookery, "SELECT id, address, pid, started FROM agents WHERE id = ?1", id);
    if (!p) {
        return std::nullopt;
    }
    auto& st = p.value().stmt;
    auto step = st.step();
    if (!step || step.value() != sql::Step::Row || !st.column_is_text(1)) {
        return std::nullopt;
    }
    RegistryRow row;
    row.id = st.column_text(0);
    row.address = st.column_text(1);
    // Unlike `registry_pid`, a bad pid does not lose the row, as the address is still usable.
    row.pid = st.column_is_int(2) ? st.column_int(2) : -1;
    row.started = st.column_text(3);
    return row;
}

Result<std::vector<RegistryRow>> list_registry_rows(const fs::path& rookery) {
    auto p = prepare(rookery, "SELECT id, address, pid, started FROM agents ORDER BY id", {});
    if (!p) {
        return err(p.error());
    }
    auto& st = p.value().stmt;
    std::vector<RegistryRow> rows;
    while (true) {
        auto step = st.step();
        // A failure partway discards the rows gathered so far, so a caller never takes a partial
        // list for the full one.
        if (!step) {
            return err(step.error());
        }
        if (step.value() == sql::Step::Done) {
            break;
        }
        if (!st.column_is_text(1)) {
            continue;
        }
        RegistryRow row;
        row.id = st.column_text(0);
        row.address = st.column_text(1);
        row.pid = st.column_is_int(2) ? st.column_int(2) : -1;
        row.started = st.column_text(3);
        rows.push_back(std::move(row));
    }
    return rows;
}

Status<> unregister_agent(std::string_view id, const fs::path& rookery) {
    auto p = prepare(rookery, "DELETE FROM agents WHERE id = ?1", {id});
    if (!p) {
        return err(p.error());
    }
    return p.value().run_write();
}

Status<> unregister_agent_at(std::string_view id, std::string_view address,
                             const fs::path& rookery) {
    auto p = prepare(rookery, "DELETE FROM agents WHERE id = ?1 AND address = ?2", {id, address});
    if (!p) {
        return err(p.error());
    }
    return p.value().run_write();
}

Result<std::size_t> unregister_agents_at(const std::vector<RegistryRow>& rows,
                                         const fs::path& rookery) {
    std::size_t removed = 0;
    // Returns before `prepare`, so an empty list neither opens nor creates a registry.
    if (rows.empty()) {
        return removed;
    }
    auto p = prepare(rookery, "DELETE FROM agents WHERE id = ?1 AND address = ?2", {});
    if (!p) {
        return err(p.error());
    }
    auto& st = p.value().stmt;
    for (const RegistryRow& row : rows) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
        // comes before the binds on each round.
        st.reset();
        if (auto b = st.bind_text(1, row.id); !b) {
            return err(b.error());
        }
        if (auto b = st.bind_text(2, row.address); !b) {
            return err(b.error());
        }
        // No transaction is opened around the loop: rows deleted before a failure stay deleted,
        // and the error carries no count.
        if (auto r = st.run(); !r) {
            return err(r.error());
        }
        // Adds 1 or 0, since `id` is unique. With three rows given and one of them registered anew
        // at another address, the result is 2.
        removed += static_cast<std::size_t>(p.value().conn.changes());
    }
    p.value().conn.truncate_wal();
    return removed;
}

Status<> reclaim_agent_row(std::string_view id, const std::optional<std::string>& stale_address,
                           std::string_view address, const fs::path& rookery) {
    // With stale address A and new address B, a row at A moves to B, while a row at C matches
    // nothing and stays. A row deleted meanwhile is not created again, because an UPDATE never
    // inserts.
    if (stale_address) {
        return write_own_row(rookery,
                             "UPDATE agents SET address = ?2, pid = ?3, started = ?4 "
                             "WHERE id = ?1 AND address = ?5",
                             id, address, stale_address);
    }
    // Without a stale address the caller saw no row, so one that has appeared since is kept by OR
    // IGNORE.
    return write_own_row(rookery,
                         "INSERT OR IGNORE INTO agents (id, address, pid, started) VALUES (?1, ?2, "
                         "?3, ?4)",
                         id, address);
}

Status<> restore_agent_row(const RegistryRow& row, const fs::path& rookery) {
    auto p = prepare(rookery,
                     "INSERT OR IGNORE INTO agents (id, address, pid, started) VALUES (?1, ?2, "
                     "?3, ?4)",
                     {row.id, row.address});
    if (!p) {
        return err(p.error());
    }
    auto& st = p.value().stmt;
    // Binds the pid and start time saved in `row`, where `write_own_row` would put this process's
    // own. A pid that was read as -1 is written back as -1.
    if (auto b = st.bind_int(3, row.pid); !b) {
        return b;
    }
    if (auto b = st.bind_text(4, row.started); !b) {
        return b;
    }
    return p.value().run_write();
}

}  // namespace rook
