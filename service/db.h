// A thin layer over the service's SQL engines, SQLite (a file) and PostgreSQL (a URL
// "postgres://..." or "postgresql://..."): connections with a cache of prepared statements,
// queries whose values are always bound (never spliced into SQL text), and transactions.
//
// The SQL text is written once for both engines: "?" marks a value (numbered for PostgreSQL
// when the statement is prepared), and only what both understand is used. Where they differ
// (locking a row, the schema) the caller asks pg(). On PostgreSQL, integers travel as decimal
// text and strings as their bytes, so names that are not UTF-8 are kept as they are (the
// schema stores them as byte strings).
//
// A Conn is used by one thread at a time (its owner serialises access). Errors are sticky: the
// first failing step of a connection is kept in `Conn::err` until the next Begin, so a
// transaction can run many queries and look once at the end. Nothing here throws.
#pragma once

#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/err.h"

namespace service::db {

class Conn {
 public:
  ~Conn();
  // Opens (creating when asked) the database at path, in WAL mode with full syncs, foreign
  // keys off and a busy time-out, so that other processes (the command line) may write too.
  // A PostgreSQL URL opens a connection to that database (create does not apply).
  static util::Result<std::unique_ptr<Conn>> Open(const std::string& path, bool create);
  // Whether path names a PostgreSQL database.
  static bool IsURL(const std::string& path);
  // The URL or path with any password in it masked, for messages.
  static std::string Shown(const std::string& path);

  bool pg() const { return pg_ != nullptr; }
  bool writing() const { return writing_; }  // inside a write transaction
  PGconn* pgconn() { return pg_; }
  sqlite3* handle() { return db_; }  // SQLite: for its calls that Query does not cover

  // Runs SQL text that takes no values (schema, pragmas, BEGIN/COMMIT).
  util::Error Exec(const char* sql);
  // Begins a transaction: immediate (takes the write lock now) or deferred (a read snapshot).
  // On PostgreSQL a write transaction is read-committed (its writers serialise on the rows
  // they lock, see GetDrive) and a read one is a repeatable-read snapshot. A connection that
  // was lost is opened again here.
  util::Error Begin(bool write);
  util::Error Commit();
  void Rollback();

  sqlite3_stmt* prepare(const char* sql);  // cached per SQL text; null on error (see err)
  // PostgreSQL: the name of the prepared statement for sql; empty on error (see err).
  const std::string& preparePG(const char* sql);
  void fail(int rc, const char* what);
  void failPG(const char* what);

  util::Error err;  // the first failure since Begin, or empty
  // Nanoseconds spent in the engine's calls (statements, transactions); read from any thread.
  std::atomic<uint64_t> spent{0};

 private:
  Conn() = default;
  sqlite3* db_ = nullptr;
  PGconn* pg_ = nullptr;
  bool writing_ = false;
  std::unordered_map<const char*, sqlite3_stmt*> stmts_;  // keyed by the literal's address
  std::unordered_map<const char*, std::string> pgStmts_;  // the same, for PostgreSQL
};

// One use of a prepared statement: bind values with Args, then Next for each row or Run.
// The statement is reset when the Query ends. SQL must be a string literal (it keys the cache).
class Query {
 public:
  Query(Conn& c, const char* sql) : c_(c), sql_(sql) {
    if (!c.pg()) s_ = c.prepare(sql);
  }
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  template <class... A>
  Query& Args(const A&... a) {
    int i = 1;
    (bind(i++, a), ...);
    return *this;
  }
  // Binds one value at position i (from 1), for statements whose values are known only at run
  // time; blob marks a byte string.
  Query& Arg(int i, int64_t v) {
    bind(i, v);
    return *this;
  }
  Query& Arg(int i, std::string_view v, bool blob) {
    if (blob)
      bind(i, Blob{v});
    else
      bind(i, v);
    return *this;
  }
  // Steps once: true while a row is available.
  bool Next();
  // Steps to the end (for statements that give no rows).
  void Run();

  int64_t I(int col) const;
  uint64_t U(int col) const { return static_cast<uint64_t>(I(col)); }
  std::string S(int col) const;
  bool Null(int col) const;

 private:
  void bind(int i, int64_t v);
  void bind(int i, uint64_t v) { bind(i, static_cast<int64_t>(v)); }
  void bind(int i, int v) { bind(i, static_cast<int64_t>(v)); }
  void bind(int i, uint32_t v) { bind(i, static_cast<int64_t>(v)); }
  void bind(int i, bool v) { bind(i, static_cast<int64_t>(v)); }
  void bind(int i, std::string_view v);
  void bind(int i, const std::string& v) { bind(i, std::string_view(v)); }
  void bind(int i, const char* v) { bind(i, std::string_view(v)); }
  // Byte strings: bound as blobs.
  struct Blob {
    std::string_view v;
  };
  void bind(int i, Blob b);

 public:
  static Blob AsBlob(std::string_view v) { return Blob{v}; }

 private:
  void execPG();

  Conn& c_;
  const char* sql_;
  sqlite3_stmt* s_ = nullptr;
  bool done_ = false;
  // PostgreSQL: the values bound (formats: 0 text, 1 bytes), the result and the row at hand.
  std::vector<std::string> vals_;
  std::vector<int> fmts_;
  PGresult* res_ = nullptr;
  int row_ = -1;
};

}  // namespace service::db
