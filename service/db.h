// A thin layer over SQLite for the service: connections with a cache of prepared statements,
// queries whose values are always bound (never spliced into SQL text), and transactions.
//
// A Conn is used by one thread at a time (its owner serialises access). Errors are sticky: the
// first failing step of a connection is kept in `Conn::err` until the next Begin, so a
// transaction can run many queries and look once at the end. Nothing here throws.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/err.h"

namespace service::db {

class Conn {
 public:
  ~Conn();
  // Opens (creating when asked) the database at path, in WAL mode with full syncs, foreign
  // keys off and a busy time-out, so that other processes (the command line) may write too.
  static util::Result<std::unique_ptr<Conn>> Open(const std::string& path, bool create);

  // Runs SQL text that takes no values (schema, pragmas, BEGIN/COMMIT).
  util::Error Exec(const char* sql);
  // Begins a transaction: immediate (takes the write lock now) or deferred (a read snapshot).
  util::Error Begin(bool write);
  util::Error Commit();
  void Rollback();

  sqlite3* raw() { return db_; }
  sqlite3_stmt* prepare(const char* sql);  // cached per SQL text; null on error (see err)
  void fail(int rc, const char* what);

  util::Error err;  // the first failure since Begin, or empty

 private:
  Conn() = default;
  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> stmts_;  // keyed by the literal's address
};

// One use of a prepared statement: bind values with Args, then Next for each row or Run.
// The statement is reset when the Query ends. SQL must be a string literal (it keys the cache).
class Query {
 public:
  Query(Conn& c, const char* sql) : c_(c), s_(c.prepare(sql)) {}
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  template <class... A>
  Query& Args(const A&... a) {
    int i = 1;
    (bind(i++, a), ...);
    return *this;
  }
  // Steps once: true while a row is available.
  bool Next();
  // Steps to the end (for statements that give no rows).
  void Run();

  int64_t I(int col) const { return sqlite3_column_int64(s_, col); }
  uint64_t U(int col) const { return static_cast<uint64_t>(I(col)); }
  std::string S(int col) const;
  bool Null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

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
  Conn& c_;
  sqlite3_stmt* s_;
  bool done_ = false;
};

}  // namespace service::db
