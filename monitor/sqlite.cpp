// monitor/sqlite.cpp: the SQLite wrapper.
#include "monitor/sqlite.hpp"

#include <sqlite3.h>

#include "base/text.hpp"

namespace qv::monitor {
namespace {

// The message belongs to the connection's latest call, so this must run before any other call on
// it. Without a connection, the general text for the code is used.
[[noreturn]] void _fail(sqlite3* db, int code) {
    throw DbError(code, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code));
}

}  // namespace

// Decides by SQLite's wording, not the code: "file is not a database" matches, "database is
// locked" does not.
bool _db_bad(const DbError& error) {
    const std::string message = lower(error.what());
    return message.find("malformed") != std::string::npos ||
           message.find("not a database") != std::string::npos;
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
    const int code =
        sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    // A failed prepare leaves stmt_ null, so nothing is left to finalize although the destructor
    // will not run.
    if (code != SQLITE_OK) _fail(db, code);
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
    // The moved-from object then finalizes null, which SQLite ignores, so the statement is freed
    // once.
    other.stmt_ = nullptr;
}

Statement& Statement::bind(int index, double value) {
    if (const int code = sqlite3_bind_double(stmt_, index, value); code != SQLITE_OK) {
        _fail(db_, code);
    }
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    if (const int code = sqlite3_bind_int64(stmt_, index, value); code != SQLITE_OK) {
        _fail(db_, code);
    }
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
    // before step.
    const int code = sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                                       SQLITE_TRANSIENT);
    if (code != SQLITE_OK) _fail(db_, code);
    return *this;
}

Statement& Statement::bind(int index, std::optional<int> value) {
    if (value) return bind(index, *value);
    if (const int code = sqlite3_bind_null(stmt_, index); code != SQLITE_OK) _fail(db_, code);
    return *this;
}

bool Statement::step() {
    const int code = sqlite3_step(stmt_);
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    _fail(db_, code);
}

void Statement::reset() {
    // Resetting comes first because a statement in mid-run refuses new bindings. It keeps the old
    // ones, hence the clearing: a parameter left unbound next time is NULL, not the last row's
    // value.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const {
    // Ask this before reading the column, as a type conversion leaves the reported type undefined.
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text(int column) const { return std::string(text_view(column)); }

std::string_view Statement::text_view(int column) const {
    // Fetched before the length because this call may convert the value: the integer 42 becomes
    // "42", 2 bytes.
    const auto* bytes = sqlite3_column_text(stmt_, column);
    if (bytes == nullptr) return {};
    return {reinterpret_cast<const char*>(bytes),
            static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

Database::Database(const std::filesystem::path& path, int busy_ms) {
    const int code =
        sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (code != SQLITE_OK) {
        // A failed open usually still yields a handle. Its message is copied before the close, and
        // the close happens here because a throwing constructor gets no destructor call.
        const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
        sqlite3_close(db_);
        db_ = nullptr;
        throw DbError(code, message);
    }
    sqlite3_busy_timeout(db_, busy_ms);
}

// The v2 close waits for statements not yet finalized, so a Statement may be destroyed after its
// Database.
Database::~Database() { sqlite3_close_v2(db_); }

void Database::exec(std::string_view sql) {
    char* error = nullptr;
    const int code = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &error);
    if (code != SQLITE_OK) {
        // Copied before sqlite3_free releases SQLite's buffer.
        const std::string message = error != nullptr ? error : sqlite3_errstr(code);
        sqlite3_free(error);
        throw DbError(code, message);
    }
}

Statement Database::prepare(std::string_view sql) { return Statement(db_, sql); }

}  // namespace qv::monitor
