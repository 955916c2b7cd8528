// The approvals database through the SQLite C API: one connection, its prepared statements
// (a small cache keyed by the statement text), typed binds and column reads, and a
// transaction that rolls back when dropped. This is the only file that includes sqlite3.h.
//
// Every SQLite failure is an Error with the code "sqlite_error", or "sqlite_constraint" when
// a constraint refused the statement; the store turns them into its own codes. The message
// holds SQLite's generic text for the result code only, never a bound value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ct-base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace ct::remote::store {

inline constexpr std::string_view kSqliteError = "sqlite_error";
inline constexpr std::string_view kSqliteConstraint = "sqlite_constraint";

// A value bound to a statement parameter.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::string>;

class Database;

// A prepared statement borrowed from its connection's cache for one call: reset, cleared and
// handed back when dropped. It must not outlive the Database.
class Statement {
  public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    int parameter_count() const noexcept;
    // Parameters are numbered from 1.
    ct::base::Status bind_int64(int index, std::int64_t value);
    ct::base::Status bind_text(int index, std::string_view value);
    ct::base::Status bind_null(int index);
    ct::base::Status bind_optional_text(int index, const std::optional<std::string>& value);
    ct::base::Status bind(int index, const SqlValue& value);
    // Binds the values to ?1, ?2, …; their number must be the statement's parameter count.
    ct::base::Status bind_all(const std::vector<SqlValue>& values);

    // True with a row to read, false when the statement is done.
    ct::base::Result<bool> step();
    // Steps until done, reading no row.
    ct::base::Status run();

    // Columns are numbered from 0. A read fails when the column's stored type differs.
    bool column_is_null(int column) const;
    ct::base::Result<std::int64_t> column_int64(int column) const;
    ct::base::Result<std::string> column_text(int column) const;
    // NULL as none, else the typed read.
    ct::base::Result<std::optional<std::int64_t>> column_optional_int64(int column) const;
    ct::base::Result<std::optional<std::string>> column_optional_text(int column) const;

  private:
    friend class Database;
    Statement(Database* db, std::string sql, sqlite3_stmt* stmt) noexcept;

    Database* db_;
    std::string sql_;
    sqlite3_stmt* stmt_;
};

// One open connection; closed when dropped. Move-only; statements and transactions refer to
// it, so it stays in place while they live.
class Database {
  public:
    static constexpr std::size_t kStatementCacheSize = 16;

    // sqlite3_open_v2 with READWRITE | CREATE | URI | NOMUTEX: the caller serialises use.
    static ct::base::Result<Database> open(const std::filesystem::path& path);

    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    ct::base::Status set_busy_timeout(int milliseconds);
    // Runs a batch of statements without parameters.
    ct::base::Status execute_batch(const std::string& sql);
    // A statement from the cache, or freshly prepared on a miss. The text must hold exactly
    // one statement.
    ct::base::Result<Statement> prepare(std::string_view sql);

    // Whether no transaction is open on the connection.
    bool autocommit() const noexcept;
    // Rows changed by the last finished INSERT, UPDATE or DELETE.
    std::int64_t changes() const noexcept;
    std::size_t cached_statements() const noexcept;

  private:
    friend class Statement;
    struct Cached {
        std::string sql;
        sqlite3_stmt* stmt;
    };

    explicit Database(sqlite3* handle) noexcept : handle_(handle) {}
    void give_back(std::string sql, sqlite3_stmt* stmt) noexcept;
    void close() noexcept;

    sqlite3* handle_ = nullptr;
    std::vector<Cached> cache_;  // most recently returned last
};

// A transaction begun with "BEGIN DEFERRED". Dropped without commit, it issues "ROLLBACK"
// while the connection is still inside a transaction (the failure of that is ignored).
class Transaction {
  public:
    static ct::base::Result<Transaction> begin(Database& db);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    // "COMMIT". On failure the transaction is rolled back when SQLite is still inside it.
    ct::base::Status commit();
    // Rolls back now (nothing when already finished).
    void rollback() noexcept;
    bool active() const noexcept { return db_ != nullptr; }

  private:
    explicit Transaction(Database* db) noexcept : db_(db) {}
    Database* db_;
};

}  // namespace ct::remote::store
