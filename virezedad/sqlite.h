// Thin RAII over SQLite: every value reaches SQL through a bound parameter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace virezedad {

class sqlite_db {
 public:
  // flags are SQLite's SQLITE_OPEN_*; throws std::runtime_error with SQLite's message.
  sqlite_db(const std::filesystem::path& file, int flags);
  ~sqlite_db();
  sqlite_db(const sqlite_db&) = delete;
  sqlite_db& operator=(const sqlite_db&) = delete;

  // Fixed SQL only (schema, pragmas, transaction control), never user text.
  void exec(const char* sql);
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class sqlite_statement {
 public:
  sqlite_statement(sqlite_db& db, const char* sql);
  ~sqlite_statement();
  sqlite_statement(const sqlite_statement&) = delete;
  sqlite_statement& operator=(const sqlite_statement&) = delete;

  // Indexes start at 1, as in SQLite.
  sqlite_statement& bind_text(int index, std::string_view text);
  sqlite_statement& bind_int(int index, std::int64_t value);
  sqlite_statement& bind_double(int index, double value);
  sqlite_statement& bind_blob(int index, std::span<const std::uint8_t> bytes);

  // true while there is a row; throws on an error.
  bool step();

  // Indexes start at 0, as in SQLite.
  bool column_is_null(int index) const;
  std::int64_t column_int(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;
  std::vector<std::uint8_t> column_blob(int index) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE; rolls back unless commit() ran, so a failure leaves nothing half-written.
class sqlite_transaction {
 public:
  explicit sqlite_transaction(sqlite_db& db);
  ~sqlite_transaction();
  sqlite_transaction(const sqlite_transaction&) = delete;
  sqlite_transaction& operator=(const sqlite_transaction&) = delete;
  void commit();

 private:
  sqlite_db& db_;
  bool done_ = false;
};

}  // namespace virezedad
