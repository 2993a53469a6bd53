#pragma once
// A thin owner of one SQLite connection and its prepared statements, for the
// registry and the spool. Connections are opened read-write-create without
// URI file names, with WAL journaling and a 5000 ms busy time-out, and are
// closed when the owner goes away. Statements take positional parameters
// only.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace rook::sql {

class Statement;

// One argument of an application-defined SQL function: an integer or a
// text as SQLite holds it (no conversion), NULL, or a value of another type.
struct FunctionArg {
    enum class Type { Int, Text, Null, Other };
    Type type = Type::Other;
    int64_t number = 0;     // for Int
    std::string_view text;  // for Text: its bytes, valid during the call
};
// An application-defined SQL function that answers an integer, or NULL
// (none).
using IntFunction = std::optional<int64_t> (*)(std::span<const FunctionArg> args);
// Whether such a function gives the same answer for the same arguments
// (Deterministic), or reads something besides them (Varies): SQLite may
// compute a deterministic call once for a statement's rows.
enum class Purity { Deterministic, Varies };

// What a connection that keeps its WAL tells its WAL hook (defined in the
// source).
struct WalState;

Status<> quick_check_file(const std::filesystem::path& file);

class Connection;
// Runs one of SQLite's check pragmas (quick_check, integrity_check):
// success, or the first three problems it names, joined by "; ".
Status<> run_check(Connection& conn, std::string_view pragma);

class Connection {
  public:
    // Opens (creating when missing) and applies the two pragmas.
    static Result<Connection> open(const std::filesystem::path& file);
    // Creates the file `file` (which must not exist yet) with pages of
    // `page_size` bytes, then opens it as `open` does.
    static Result<Connection> create_with_page_size(const std::filesystem::path& file,
                                                    uint32_t page_size);
    // Opens a file that exists already, as it is: nothing is created and the
    // journal mode is neither read nor set (a reader needs neither). Fails
    // when the file is missing.
    static Result<Connection> open_existing(const std::filesystem::path& file);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Bounds every later lock wait of this connection to `limit` (instead
    // of the 5000 ms busy time-out); for callers that must not be held up.
    void limit_lock_waits(std::chrono::milliseconds limit);
    // Whether the last failure was a lock that stayed busy.
    bool last_error_busy() const;

    // Runs one statement that takes no parameters and returns no rows.
    Status<> exec(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);
    // Makes `function` callable as `name` with `args` arguments from this
    // connection's own statements (never from a schema, view or trigger a
    // file holds).
    Status<> define_function(const char* name, int args, IntFunction function,
                             Purity purity = Purity::Deterministic);
    int64_t changes() const;
    // The rowid of the last row this connection inserted.
    int64_t last_insert_id() const;
    std::string error_text() const;

    // Copies the WAL into the database and empties it (best effort). The
    // first connection to open a file rebuilds the WAL's shared index from
    // every frame the WAL holds, holding an exclusive lock meanwhile; after a
    // write to a file that many short connections read, an empty WAL keeps
    // that rebuild to nothing.
    void truncate_wal();
    // The same without waiting for a busy lock: true when the WAL is empty
    // now, false when another connection at work left it for later.
    bool try_truncate_wal();

    // By default a commit of this connection that leaves more than a few
    // frames in the WAL empties it at once (see the source). With
    // `leave` set, commits never do: a connection that stays open for a long
    // run of commits empties the WAL itself, when it suits it.
    void leave_wal_to_owner(bool leave);
    // The frames in the WAL after this connection's last commit (0 after an
    // emptying), as the commit saw them.
    int wal_frames() const;

  private:
    friend Status<> quick_check_file(const std::filesystem::path& file);
    friend Result<std::vector<std::string>> quick_check_problems(const std::filesystem::path& file,
                                                                 std::uint32_t most);
    friend class ImmediateTransaction;
    // Keeps the WAL files when this connection closes (see the source).
    void keep_wal();
    // Runs "BEGIN IMMEDIATE", "COMMIT" or "ROLLBACK" (index 0, 1, 2) with a
    // statement prepared once per connection.
    Status<> run_transaction_step(int which);
    explicit Connection(sqlite3* db);
    sqlite3* db_ = nullptr;
    // Set when the connection keeps its WAL; the WAL hook's argument, so it
    // stays where it is when the connection moves.
    std::unique_ptr<WalState> wal_;
    std::array<sqlite3_stmt*, 3> transaction_steps_{};
};

// Runs SQLite's quick check over an existing database file (its WAL
// included), without creating or converting anything: success, or the
// problems found (the first few), or why the file cannot be read at all.
Status<> quick_check_file(const std::filesystem::path& file);

// The same check, every problem it names up to `most`, one a line; none
// when the file is sound.
Result<std::vector<std::string>> quick_check_problems(const std::filesystem::path& file,
                                                      std::uint32_t most);

// A database file that is there but shorter than the smallest page SQLite
// writes (512 bytes) was cut short: SQLite reads one of a single byte as an
// empty database, and its next write starts a fresh one over it. An error
// naming its length; success for no file, an empty one, or a longer one.
Status<> refuse_cut_database(const std::filesystem::path& file);

// Whether an error text of this layer says that the file is damaged (not a
// database, or a malformed one) rather than busy, missing or unwritable.
bool is_damage_error(std::string_view error);

// Outcome of one step.
enum class Step { Row, Done };

class Statement {
  public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1, as in "?1".
    Status<> bind_text(int index, std::string_view text);
    Status<> bind_int(int index, int64_t value);
    Status<> bind_null(int index);

    Result<Step> step();
    // Makes the statement ready to run again with new bindings.
    void reset();
    // Runs to completion, ignoring any rows.
    Status<> run();

    // The number of columns a row of this statement has.
    int column_count() const;
    bool column_is_int(int col) const;
    bool column_is_text(int col) const;
    int64_t column_int(int col) const;
    std::string column_text(int col) const;

  private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// Runs "BEGIN IMMEDIATE" on construction; rolls back on destruction unless
// commit() succeeded.
class ImmediateTransaction {
  public:
    static Result<ImmediateTransaction> begin(Connection& conn);
    ImmediateTransaction(ImmediateTransaction&& other) noexcept;
    ImmediateTransaction& operator=(ImmediateTransaction&&) = delete;
    ImmediateTransaction(const ImmediateTransaction&) = delete;
    ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;
    ~ImmediateTransaction();
    Status<> commit();

  private:
    explicit ImmediateTransaction(Connection* conn) : conn_(conn) {}
    Connection* conn_ = nullptr;
};

}  // namespace rook::sql
