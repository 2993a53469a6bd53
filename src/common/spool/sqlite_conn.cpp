#include "common/spool/sqlite_conn.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

namespace rook::sql {

namespace {

constexpr int kBusyTimeoutMs = 5000;
// The WAL length, in pages, past which a commit checkpoints.
constexpr int kWalPages = 16;

std::string db_error(sqlite3* db, int rc) {
    if (db != nullptr) {
        return sqlite3_errmsg(db);
    }
    return sqlite3_errstr(rc);
}

// Runs one pragma and hands back its result code and first text column.
int run_pragma(sqlite3* db, const char* sql, std::string& text) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(stmt, 0);
            text = t != nullptr ? reinterpret_cast<const char*>(t) : "";
            rc = SQLITE_OK;
        } else if (rc == SQLITE_DONE) {
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(stmt);
    return rc;
}

// Puts the file into WAL mode unless it is there already. The switch needs
// the write lock while the connection holds a read lock, and SQLite calls no
// busy handler for that upgrade: when several processes open a new file at
// once, all but one get SQLITE_BUSY at once. So the switch is retried here,
// within the same bound as any other lock wait.
Status<> use_wal(sqlite3* db) {
    std::string mode;
    // Reading the mode reads the schema, so a file already in WAL mode says
    // so (waiting on locks through the busy handler like any read).
    int rc = run_pragma(db, "PRAGMA journal_mode", mode);
    if (rc == SQLITE_OK && mode == "wal") {
        return ok_status();
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        rc = run_pragma(db, "PRAGMA journal_mode=WAL", mode);
        if (rc == SQLITE_OK) {
            return ok_status();
        }
        if ((rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED) {
            return err(db_error(db, rc));
        }
        if (std::chrono::steady_clock::now() + pause > deadline) {
            return err(db_error(db, rc));
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

// Waits out a lock held by another connection. Locks on these files are held
// for well under a millisecond, so the waits start at 50 us and double up to
// 2 ms (SQLite's own handler starts at 1 ms and climbs to 100 ms, which under
// a burst of senders costs far more than the lock itself); gives up after
// the busy time-out.
// `limit` carries the longest wait in milliseconds.
int wait_when_busy(void* limit, int count) {
    using namespace std::chrono;
    thread_local steady_clock::time_point first_try;
    const auto now = steady_clock::now();
    if (count == 0) {
        first_try = now;
    }
    if (now - first_try >= milliseconds(reinterpret_cast<intptr_t>(limit))) {
        return 0;
    }
    const auto pause = microseconds(50) * (1 << std::min(count, 5));
    std::this_thread::sleep_for(std::min<microseconds>(pause, milliseconds(2)));
    return 1;
}

// Copies the WAL into the database and empties it, without waiting for a
// busy lock (the busy handler, bounded by `lock_limit_ms`, is put back
// after): a reader or another writer at work leaves it for a later try.
// Whether the WAL is empty now.
bool truncate_wal_unless_busy(sqlite3* db, const char* schema, intptr_t lock_limit_ms) {
    sqlite3_busy_handler(db, nullptr, nullptr);
    int log = -1;
    const int rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, &log, nullptr);
    sqlite3_busy_handler(db, wait_when_busy, reinterpret_cast<void*>(lock_limit_ms));
    return rc == SQLITE_OK && log == 0;
}

}  // namespace

struct WalState {
    intptr_t lock_limit_ms = kBusyTimeoutMs;  // the busy handler's bound
    bool left_to_owner = false;
    int frames = 0;  // in the WAL after the last commit
};

namespace {

// Runs after every commit of a connection that keeps its WAL: once the WAL
// holds `kWalPages` frames, copies them into the database and empties the
// WAL (best effort; a reader still on the WAL leaves it for a later commit).
// Only emptying helps here: every process opens the file anew and rebuilds
// the WAL's index, which forgets what earlier checkpoints copied, so SQLite
// would never start the WAL over by itself and it would grow with every
// message, each commit copying all of it again.
// The commit is done and its writer waits for nothing more: the checkpoint
// runs without the busy handler (put back after), so a reader or another
// writer at work only leaves the copying to a later commit. A connection
// whose owner empties the WAL itself only counts the frames.
int empty_long_wal(void* arg, sqlite3* db, const char* schema, int frames) {
    auto* state = static_cast<WalState*>(arg);
    state->frames = frames;
    if (frames >= kWalPages && !state->left_to_owner &&
        truncate_wal_unless_busy(db, schema, state->lock_limit_ms)) {
        state->frames = 0;
    }
    return SQLITE_OK;
}

// Opens `file` with the busy handler; creates it when `create` is set.
Result<sqlite3*> open_handle(const std::filesystem::path& file, bool create) {
    // No allocation statistics: the program reads none, and keeping them
    // takes a global lock around every allocation. This must come before
    // SQLite initialises, which the first open does; every connection of the
    // program is opened here.
    static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)configured;
    sqlite3* db = nullptr;
    // No SQLITE_OPEN_URI: the path is always taken as a plain file name.
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(file.string().c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string text = db_error(db, rc);
        sqlite3_close(db);
        return err(text);
    }
    sqlite3_busy_handler(db, wait_when_busy, reinterpret_cast<void*>(intptr_t{kBusyTimeoutMs}));
    return db;
}

}  // namespace

Result<Connection> Connection::open(const std::filesystem::path& file) {
    auto db = open_handle(file, true);
    if (!db) {
        return err(db.error());
    }
    Connection conn(db.value());
    if (auto s = use_wal(db.value()); !s) {
        return err(s.error());
    }
    conn.keep_wal();
    return conn;
}

Result<Connection> Connection::create_with_page_size(const std::filesystem::path& file,
                                                     uint32_t page_size) {
    auto db = open_handle(file, true);
    if (!db) {
        return err(db.error());
    }
    Connection conn(db.value());
    if (auto s = conn.exec("PRAGMA page_size=" + std::to_string(page_size)); !s) {
        return err(s.error());
    }
    if (auto s = use_wal(db.value()); !s) {
        return err(s.error());
    }
    conn.keep_wal();
    return conn;
}

Result<Connection> Connection::open_existing(const std::filesystem::path& file) {
    auto db = open_handle(file, false);
    if (!db) {
        return err(db.error());
    }
    Connection conn(db.value());
    conn.keep_wal();
    return conn;
}

void Connection::keep_wal() {
    wal_ = std::make_unique<WalState>();
    // Keep the WAL files between connections. Every registry and spool
    // connection is short and usually the only one open on its file, so its
    // close would checkpoint, sync and delete the WAL and the next open
    // create it again; commits still checkpoint once the WAL grows past
    // SQLite's automatic limit, and every commit is as durable as before.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    int persist_wal = 1;
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist_wal);
    // A commit that leaves more than a few pages in the WAL copies them into
    // the database and empties the WAL: the WAL stays a few pages long (a
    // spool with no listener is written by short connections only, whose
    // close never checkpoints), and waiting messages live in the database
    // file but for the last few.
    sqlite3_wal_hook(db_, empty_long_wal, wal_.get());
}

void Connection::leave_wal_to_owner(bool leave) {
    if (wal_) {
        wal_->left_to_owner = leave;
    }
}

int Connection::wal_frames() const {
    return wal_ ? wal_->frames : 0;
}

namespace {

// The problems one of SQLite's check pragmas names, `most` at most.
Result<std::vector<std::string>> check_problems(Connection& conn, std::string_view pragma,
                                                std::size_t most) {
    auto stmt = conn.prepare(pragma);
    if (!stmt) {
        return err(stmt.error());
    }
    std::vector<std::string> problems;
    for (;;) {
        auto step = stmt.value().step();
        if (!step) {
            return err(step.error());
        }
        if (step.value() == Step::Done) {
            break;
        }
        // One row may hold several problems, one a line, the first under a
        // line that names the database ("*** in database main ***").
        const std::string text = stmt.value().column_text(0);
        std::size_t from = 0;
        while (from <= text.size() && problems.size() < most) {
            const std::size_t end = std::min(text.find('\n', from), text.size());
            const std::string_view line = std::string_view(text).substr(from, end - from);
            from = end + 1;
            if (line.empty() || line == "ok" ||
                (line.starts_with("*** in database ") && line.ends_with(" ***"))) {
                continue;
            }
            problems.emplace_back(line);
        }
    }
    return problems;
}

}  // namespace

Status<> run_check(Connection& conn, std::string_view pragma) {
    auto problems = check_problems(conn, pragma, 3);
    if (!problems) {
        return err(problems.error());
    }
    std::string joined;
    for (const std::string& problem : problems.value()) {
        joined += joined.empty() ? problem : "; " + problem;
    }
    if (!joined.empty()) {
        return err(joined);
    }
    return ok_status();
}

Status<> refuse_cut_database(const std::filesystem::path& file) {
    constexpr std::uintmax_t kSmallestPage = 512;
    std::error_code ec;
    const std::uintmax_t bytes = std::filesystem::file_size(file, ec);
    if (ec || bytes == 0 || bytes >= kSmallestPage) return ok_status();
    return err("the database file " + file.string() + " is " + std::to_string(bytes) +
               " byte(s) long, shorter than any page: it was cut short");
}

Status<> quick_check_file(const std::filesystem::path& file) {
    if (auto cut = refuse_cut_database(file); !cut) return cut;
    auto db = open_handle(file, false);
    if (!db) {
        return err(db.error());
    }
    Connection conn(db.value());
    return run_check(conn, "PRAGMA quick_check(3)");
}

Result<std::vector<std::string>> quick_check_problems(const std::filesystem::path& file,
                                                      std::uint32_t most) {
    if (auto cut = refuse_cut_database(file); !cut) return err(cut.error());
    auto db = open_handle(file, false);
    if (!db) {
        return err(db.error());
    }
    Connection conn(db.value());
    return check_problems(conn, "PRAGMA quick_check(" + std::to_string(most) + ")", most);
}

bool is_damage_error(std::string_view error) {
    // SQLite's own texts for the two codes; a damaged schema has its own.
    return error == sqlite3_errstr(SQLITE_CORRUPT) || error == sqlite3_errstr(SQLITE_NOTADB) ||
           error.starts_with("malformed database schema");
}

Connection::Connection(sqlite3* db) : db_(db) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      wal_(std::move(other.wal_)),
      transaction_steps_(std::exchange(other.transaction_steps_, {})) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        for (auto*& step : transaction_steps_) {
            sqlite3_finalize(std::exchange(step, nullptr));
        }
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        wal_ = std::move(other.wal_);
        transaction_steps_ = std::exchange(other.transaction_steps_, {});
    }
    return *this;
}

Connection::~Connection() {
    for (auto* step : transaction_steps_) {
        sqlite3_finalize(step);
    }
    sqlite3_close_v2(db_);
}

Status<> Connection::run_transaction_step(int which) {
    static constexpr std::string_view kSteps[3] = {"BEGIN IMMEDIATE", "COMMIT", "ROLLBACK"};
    sqlite3_stmt*& stmt = transaction_steps_[which];
    if (stmt == nullptr) {
        const std::string_view sql = kSteps[which];
        const int rc =
            sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(std::exchange(stmt, nullptr));
            return err(db_error(db_, rc));
        }
    }
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) {
        return err(db_error(db_, rc));
    }
    return ok_status();
}

void Connection::limit_lock_waits(std::chrono::milliseconds limit) {
    const auto ms = std::clamp<int64_t>(limit.count(), 0, kBusyTimeoutMs);
    void* arg = reinterpret_cast<void*>(static_cast<intptr_t>(ms));
    sqlite3_busy_handler(db_, wait_when_busy, arg);
    if (wal_) {
        wal_->lock_limit_ms = ms;
    }
}

bool Connection::last_error_busy() const {
    const int code = sqlite3_errcode(db_) & 0xFF;
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

void Connection::truncate_wal() {
    if (db_ == nullptr) {
        return;
    }
    (void)sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

bool Connection::try_truncate_wal() {
    if (db_ == nullptr) {
        return false;
    }
    const intptr_t limit = wal_ ? wal_->lock_limit_ms : intptr_t{kBusyTimeoutMs};
    const bool emptied = truncate_wal_unless_busy(db_, nullptr, limit);
    if (emptied && wal_) {
        wal_->frames = 0;
    }
    return emptied;
}

Status<> Connection::exec(std::string_view sql) {
    auto stmt = prepare(sql);
    if (!stmt) {
        return err(stmt.error());
    }
    return stmt.value().run();
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return err(db_error(db_, rc));
    }
    return Statement(db_, stmt);
}

namespace {

// Calls the IntFunction in the function's user data with its arguments.
void call_int_function(sqlite3_context* context, int count, sqlite3_value** values) {
    constexpr int kMostArgs = 8;
    std::array<FunctionArg, kMostArgs> args{};
    const int taken = std::min(count, kMostArgs);
    for (int i = 0; i < taken; ++i) {
        sqlite3_value* value = values[i];
        switch (sqlite3_value_type(value)) {
            case SQLITE_INTEGER:
                args[i].type = FunctionArg::Type::Int;
                args[i].number = sqlite3_value_int64(value);
                break;
            case SQLITE_TEXT: {
                const auto* bytes = sqlite3_value_text(value);
                args[i].type = FunctionArg::Type::Text;
                args[i].text = std::string_view(
                    bytes != nullptr ? reinterpret_cast<const char*>(bytes) : "",
                    static_cast<std::size_t>(sqlite3_value_bytes(value)));
                break;
            }
            case SQLITE_NULL:
                args[i].type = FunctionArg::Type::Null;
                break;
            default:
                break;
        }
    }
    const auto function = *static_cast<IntFunction*>(sqlite3_user_data(context));
    const auto answer = function(std::span<const FunctionArg>(args.data(), taken));
    if (answer) {
        sqlite3_result_int64(context, *answer);
    } else {
        sqlite3_result_null(context);
    }
}

}  // namespace

Status<> Connection::define_function(const char* name, int args, IntFunction function,
                                     Purity purity) {
    if (args < 0 || args > 8) return err(std::string("a function takes at most 8 arguments"));
    // SQLite owns the copy of the pointer from here on, and frees it when
    // the function is defined again or the connection closes (also when
    // the definition fails).
    const int flags = SQLITE_UTF8 | SQLITE_DIRECTONLY |
                      (purity == Purity::Deterministic ? SQLITE_DETERMINISTIC : 0);
    const int rc = sqlite3_create_function_v2(
        db_, name, args, flags, new IntFunction(function), call_int_function, nullptr, nullptr,
        [](void* held) { delete static_cast<IntFunction*>(held); });
    if (rc != SQLITE_OK) return err(db_error(db_, rc));
    return ok_status();
}

int64_t Connection::changes() const {
    return sqlite3_changes(db_);
}

int64_t Connection::last_insert_id() const {
    return sqlite3_last_insert_rowid(db_);
}

std::string Connection::error_text() const {
    return sqlite3_errmsg(db_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

Status<> Statement::bind_text(int index, std::string_view text) {
    int rc =
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) {
        return err(db_error(db_, rc));
    }
    return ok_status();
}

Status<> Statement::bind_int(int index, int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) {
        return err(db_error(db_, rc));
    }
    return ok_status();
}

Status<> Statement::bind_null(int index) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) {
        return err(db_error(db_, rc));
    }
    return ok_status();
}

Result<Step> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return Step::Row;
    }
    if (rc == SQLITE_DONE) {
        return Step::Done;
    }
    return err(db_error(db_, rc));
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

Status<> Statement::run() {
    for (;;) {
        auto s = step();
        if (!s) {
            return err(s.error());
        }
        if (s.value() == Step::Done) {
            return ok_status();
        }
    }
}

int Statement::column_count() const {
    return sqlite3_column_count(stmt_);
}

bool Statement::column_is_int(int col) const {
    return sqlite3_column_type(stmt_, col) == SQLITE_INTEGER;
}

bool Statement::column_is_text(int col) const {
    return sqlite3_column_type(stmt_, col) == SQLITE_TEXT;
}

int64_t Statement::column_int(int col) const {
    return sqlite3_column_int64(stmt_, col);
}

std::string Statement::column_text(int col) const {
    const unsigned char* text = sqlite3_column_text(stmt_, col);
    int size = sqlite3_column_bytes(stmt_, col);
    if (text == nullptr) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

Result<ImmediateTransaction> ImmediateTransaction::begin(Connection& conn) {
    if (auto s = conn.run_transaction_step(0); !s) {
        return err(s.error());
    }
    return ImmediateTransaction(&conn);
}

ImmediateTransaction::ImmediateTransaction(ImmediateTransaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)) {}

ImmediateTransaction::~ImmediateTransaction() {
    if (conn_ != nullptr) {
        (void)conn_->run_transaction_step(2);
    }
}

Status<> ImmediateTransaction::commit() {
    if (conn_ == nullptr) {
        return err("transaction already finished");
    }
    auto s = conn_->run_transaction_step(1);
    if (s) {
        conn_ = nullptr;
    }
    return s;
}

}  // namespace rook::sql
