// monitor/sqlite.hpp: a thin RAII wrapper over the SQLite C API: a connection, prepared
// statements, and one error type carrying SQLite's own message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace qv::monitor {

// A database error: SQLite's result code and message.
class DbError : public std::runtime_error {
public:
    DbError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// True when the error says the file is damaged or not a database at all.
bool _db_bad(const DbError& error);

// A prepared statement. Bind with 1-based indexes; step until it returns false.
class Statement {
public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;

    Statement& bind(int index, double value);
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, std::optional<int> value);  // nothing binds NULL

    // Runs to the next row: true while there is one. Throws DbError.
    bool step();
    // Makes the statement ready to run again, keeping no bindings.
    void reset();

    bool is_null(int column) const;
    double real(int column) const;
    std::int64_t integer(int column) const;
    std::string text(int column) const;            // NULL reads as ""
    std::string_view text_view(int column) const;  // valid until the next step

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// One connection. Opening creates the file when missing. Not for use from two threads at once.
class Database {
public:
    // Opens `path`; waits up to `busy_ms` when another connection holds a lock. Throws DbError.
    Database(const std::filesystem::path& path, int busy_ms);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs statements that return no rows. Throws DbError.
    void exec(std::string_view sql);
    Statement prepare(std::string_view sql);
    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace qv::monitor
