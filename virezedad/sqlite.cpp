/*
 * Wraps SQLite's C calls so that failed opens, binds, steps and commits surface as
 * std::runtime_error carrying SQLite's own message. A connection is opened first, statements are
 * prepared on it, parameters are bound, and step() then runs the SQL and exposes a row to the
 * column readers. Statements and transactions borrow the connection, so they must be destroyed
 * before it.
 */
#include "virezedad/sqlite.h"

#include <sqlite3.h>
#include <stdexcept>

namespace virezedad {
namespace {

[[noreturn]] void _fail(sqlite3* db, const std::string& what) {
  throw std::runtime_error(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace

sqlite_db::sqlite_db(const std::filesystem::path& file, int flags) {
  if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    // The message is copied before the close frees it, and the close happens here because a
    // throwing constructor never runs the destructor.
    const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("Cannot open database " + file.string() + ": " + message);
  }
  // Another connection of this process (listwalletdir) may hold the file for a moment.
  sqlite3_busy_timeout(db_, 5000);
}

sqlite_db::~sqlite_db() { sqlite3_close(db_); }

void sqlite_db::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) _fail(db_, std::string("SQL failed (") + sql + ")");
}

sqlite_statement::sqlite_statement(sqlite_db& db, const char* sql) : db_(db.handle()) {
  if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) _fail(db_, "Cannot prepare SQL");
}

sqlite_statement::~sqlite_statement() { sqlite3_finalize(stmt_); }

sqlite_statement& sqlite_statement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go before step().
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    _fail(db_, "Cannot bind SQL parameter");
  return *this;
}

sqlite_statement& sqlite_statement::bind_int(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) _fail(db_, "Cannot bind SQL parameter");
  return *this;
}

sqlite_statement& sqlite_statement::bind_double(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) _fail(db_, "Cannot bind SQL parameter");
  return *this;
}

sqlite_statement& sqlite_statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  if (sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK)
    _fail(db_, "Cannot bind SQL parameter");
  return *this;
}

bool sqlite_statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  _fail(db_, "SQL step failed");
}

bool sqlite_statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }
std::int64_t sqlite_statement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }
double sqlite_statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string sqlite_statement::column_text(int index) const {
  const auto* text = sqlite3_column_text(stmt_, index);
  // The length is read after the text, since fetching the text may convert the value, and it keeps
  // embedded NULs. SQL NULL also gives "", so only column_is_null tells them apart.
  return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt_, index)) : std::string();
}

std::vector<std::uint8_t> sqlite_statement::column_blob(int index) const {
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  // SQLite returns a null pointer for a zero-length blob too, so both it and NULL give an empty
  // vector.
  return bytes ? std::vector<std::uint8_t>(bytes, bytes + sqlite3_column_bytes(stmt_, index))
               : std::vector<std::uint8_t>();
}

sqlite_transaction::sqlite_transaction(sqlite_db& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

sqlite_transaction::~sqlite_transaction() {
  // Calls SQLite directly because exec() throws, which a destructor must not do.
  if (!done_) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void sqlite_transaction::commit() {
  db_.exec("COMMIT");
  // Set only after COMMIT succeeds: if it throws, the destructor still rolls back.
  done_ = true;
}

}  // namespace virezedad
