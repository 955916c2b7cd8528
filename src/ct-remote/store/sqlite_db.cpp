#include "ct-remote/store/sqlite_db.hpp"

#include <sqlite3.h>

#include <utility>

namespace ct::remote::store {

using ct::base::Error;
using ct::base::Result;
using ct::base::Status;

namespace {

Error sqlite_failure(int rc) {
    const bool constraint = (rc & 0xff) == SQLITE_CONSTRAINT;
    return Error::with_code(std::string(constraint ? kSqliteConstraint : kSqliteError), ::sqlite3_errstr(rc));
}

Error column_type_failure() { return Error::with_code(std::string(kSqliteError), "unexpected column type"); }

Status checked(int rc) {
    if (rc == SQLITE_OK)
        return {};
    return sqlite_failure(rc);
}

}  // namespace

Statement::Statement(Database* db, std::string sql, sqlite3_stmt* stmt) noexcept
    : db_(db), sql_(std::move(sql)), stmt_(stmt) {}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), sql_(std::move(other.sql_)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement::~Statement() {
    if (stmt_ == nullptr)
        return;
    ::sqlite3_reset(stmt_);
    ::sqlite3_clear_bindings(stmt_);
    db_->give_back(std::move(sql_), stmt_);
}

int Statement::parameter_count() const noexcept { return ::sqlite3_bind_parameter_count(stmt_); }

Status Statement::bind_int64(int index, std::int64_t value) {
    return checked(::sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_text(int index, std::string_view value) {
    return checked(::sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_null(int index) { return checked(::sqlite3_bind_null(stmt_, index)); }

Status Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
    return value ? bind_text(index, *value) : bind_null(index);
}

Status Statement::bind(int index, const SqlValue& value) {
    if (const auto* number = std::get_if<std::int64_t>(&value))
        return bind_int64(index, *number);
    if (const auto* text = std::get_if<std::string>(&value))
        return bind_text(index, *text);
    return bind_null(index);
}

Status Statement::bind_all(const std::vector<SqlValue>& values) {
    if (values.size() != static_cast<std::size_t>(parameter_count()))
        return sqlite_failure(SQLITE_RANGE);
    for (std::size_t i = 0; i < values.size(); ++i)
        CT_TRY(bind(static_cast<int>(i) + 1, values[i]));
    return {};
}

Result<bool> Statement::step() {
    const int rc = ::sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    return sqlite_failure(rc);
}

Status Statement::run() {
    while (true) {
        CT_ASSIGN_OR_RETURN(const bool row, step());
        if (!row)
            return {};
    }
}

bool Statement::column_is_null(int column) const { return ::sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

Result<std::int64_t> Statement::column_int64(int column) const {
    if (column < 0 || column >= ::sqlite3_column_count(stmt_) || ::sqlite3_column_type(stmt_, column) != SQLITE_INTEGER)
        return column_type_failure();
    return static_cast<std::int64_t>(::sqlite3_column_int64(stmt_, column));
}

Result<std::string> Statement::column_text(int column) const {
    if (column < 0 || column >= ::sqlite3_column_count(stmt_) || ::sqlite3_column_type(stmt_, column) != SQLITE_TEXT)
        return column_type_failure();
    const auto* text = reinterpret_cast<const char*>(::sqlite3_column_text(stmt_, column));
    const int size = ::sqlite3_column_bytes(stmt_, column);
    if (text == nullptr)
        return sqlite_failure(SQLITE_NOMEM);
    return std::string(text, static_cast<std::size_t>(size));
}

Result<std::optional<std::int64_t>> Statement::column_optional_int64(int column) const {
    if (column_is_null(column))
        return std::optional<std::int64_t>();
    CT_ASSIGN_OR_RETURN(const std::int64_t value, column_int64(column));
    return std::optional<std::int64_t>(value);
}

Result<std::optional<std::string>> Statement::column_optional_text(int column) const {
    if (column_is_null(column))
        return std::optional<std::string>();
    CT_ASSIGN_OR_RETURN(std::string value, column_text(column));
    return std::optional<std::string>(std::move(value));
}

Result<Database> Database::open(const std::filesystem::path& path) {
    sqlite3* handle = nullptr;
    const int rc =
        ::sqlite3_open_v2(path.c_str(), &handle,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        ::sqlite3_close_v2(handle);  // a handle is returned even on most failures
        return sqlite_failure(rc);
    }
    ::sqlite3_extended_result_codes(handle, 1);
    return Database(handle);
}

Database::Database(Database&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), cache_(std::move(other.cache_)) {
    other.cache_.clear();
}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
        cache_ = std::move(other.cache_);
        other.cache_.clear();
    }
    return *this;
}

Database::~Database() { close(); }

void Database::close() noexcept {
    for (const Cached& entry : cache_)
        ::sqlite3_finalize(entry.stmt);
    cache_.clear();
    if (handle_ != nullptr)
        ::sqlite3_close_v2(handle_);
    handle_ = nullptr;
}

Status Database::set_busy_timeout(int milliseconds) { return checked(::sqlite3_busy_timeout(handle_, milliseconds)); }

Status Database::execute_batch(const std::string& sql) {
    return checked(::sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, nullptr));
}

Result<Statement> Database::prepare(std::string_view sql) {
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->sql == sql) {
            Cached hit = std::move(*it);
            cache_.erase(it);
            return Statement(this, std::move(hit.sql), hit.stmt);
        }
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = ::sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                        &stmt, &tail);
    if (rc != SQLITE_OK) {
        ::sqlite3_finalize(stmt);
        return sqlite_failure(rc);
    }
    // An empty text, or one with a second statement after the first, is refused: only one
    // statement would run and the rest would be dropped without a word.
    const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
    if (stmt == nullptr || rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
        ::sqlite3_finalize(stmt);
        return sqlite_failure(SQLITE_MISUSE);
    }
    return Statement(this, std::string(sql), stmt);
}

void Database::give_back(std::string sql, sqlite3_stmt* stmt) noexcept {
    if (handle_ == nullptr) {
        ::sqlite3_finalize(stmt);
        return;
    }
    for (const Cached& entry : cache_) {
        if (entry.sql == sql) {  // the same text borrowed twice at once: keep one
            ::sqlite3_finalize(stmt);
            return;
        }
    }
    if (cache_.size() == kStatementCacheSize) {
        ::sqlite3_finalize(cache_.front().stmt);
        cache_.erase(cache_.begin());
    }
    cache_.push_back(Cached{std::move(sql), stmt});
}

bool Database::autocommit() const noexcept { return ::sqlite3_get_autocommit(handle_) != 0; }

std::int64_t Database::changes() const noexcept { return ::sqlite3_changes64(handle_); }

std::size_t Database::cached_statements() const noexcept { return cache_.size(); }

Result<Transaction> Transaction::begin(Database& db) {
    CT_ASSIGN_OR_RETURN(Statement begin, db.prepare("BEGIN DEFERRED"));
    CT_TRY(begin.run());
    return Transaction(&db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
    if (db_ == nullptr)
        return sqlite_failure(SQLITE_MISUSE);
    Status done = [&]() -> Status {
        CT_ASSIGN_OR_RETURN(Statement commit, db_->prepare("COMMIT"));
        return commit.run();
    }();
    if (done) {
        db_ = nullptr;
        return done;
    }
    rollback();
    return done;
}

void Transaction::rollback() noexcept {
    Database* db = std::exchange(db_, nullptr);
    if (db == nullptr || db->autocommit())
        return;
    auto rollback = db->prepare("ROLLBACK");
    if (rollback)
        (void)rollback->run();
}

}  // namespace ct::remote::store
