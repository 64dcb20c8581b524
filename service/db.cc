/*
 * Runs the same SQL text on SQLite or PostgreSQL, choosing the branch by which handle the
 * connection holds. A Query takes its cached statement from the Conn, collects bound values, and
 * steps through rows with Next, after which the column readers apply to the current row. A
 * statement that fails to prepare or run records its error in the connection's `err` instead of
 * returning it; Commit reads that and rolls back if it is set. So the order is Begin, any number
 * of queries, then Commit or Rollback, with Begin clearing the previous error.
 */
#include "service/db.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace service::db {

namespace {

// Adds the time from its making to its end to a connection's spent time.
struct timed {
  std::atomic<uint64_t>& to;
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
  ~timed() {
    // Relaxed order is enough: the total is a plain counter and nothing else is published through
    // it.
    to.fetch_add(uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now() - at)
                              .count()),
                 std::memory_order_relaxed);
  }
};

constexpr unsigned kByteaOid = 17;  // PostgreSQL's type of byte strings

// The first line of a PostgreSQL message: the rest repeats the statement.
std::string firstLine(const char* msg) {
  std::string m = msg ? msg : "";
  size_t nl = m.find('\n');
  return nl == std::string::npos ? m : m.substr(0, nl);
}

// SQL with "?" numbered "$1", "$2", ... outside quoted text.
std::string numbered(const char* sql) {
  std::string out;
  int n = 0;
  bool quoted = false;
  for (const char* p = sql; *p; p++) {
    // A doubled quote inside a literal flips the flag twice and so leaves it as it was. For
    // example, "a = ? AND b = '?' AND c = ?" becomes "a = $1 AND b = '?' AND c = $2".
    if (*p == '\'') quoted = !quoted;
    if (*p == '?' && !quoted) {
      out += "$" + std::to_string(++n);
      continue;
    }
    out.push_back(*p);
  }
  return out;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

Conn::~Conn() {
  // Statements go first: sqlite3_close refuses with SQLITE_BUSY while any of them is not
  // finalized, and the handle would leak.
  for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
  if (db_) sqlite3_close(db_);
  if (pg_) PQfinish(pg_);
}

bool Conn::IsURL(const std::string& path) {
  return path.rfind("postgres://", 0) == 0 || path.rfind("postgresql://", 0) == 0;
}

std::string Conn::Shown(const std::string& path) {
  if (!IsURL(path)) return path;
  size_t scheme = path.find("://") + 3, at = path.find('@', scheme);
  if (at == std::string::npos) return path;
  size_t colon = path.find(':', scheme);
  // A colon after the "@" belongs to the port, so there is no password to mask.
  if (colon == std::string::npos || colon > at) return path;
  return path.substr(0, colon + 1) + "***" + path.substr(at);
}

util::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, bool create) {
  std::unique_ptr<Conn> c(new Conn);
  if (IsURL(path)) {
    c->pg_ = PQconnectdb(path.c_str());
    if (!c->pg_ || PQstatus(c->pg_) != CONNECTION_OK) {
      std::string why = c->pg_ ? firstLine(PQerrorMessage(c->pg_)) : "out of memory";
      return util::Error::New("open the database " + Shown(path) + ": " + why);
    }
    // Messages of the server's notices would go to standard error otherwise.
    PQsetNoticeProcessor(
        c->pg_, [](void*, const char*) {}, nullptr);
    return c;
  }
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &c->db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually gives a handle even when opening fails; it holds the message, and the Conn's
    // destructor closes it on this return.
    std::string why = c->db_ ? sqlite3_errmsg(c->db_) : sqlite3_errstr(rc);
    return util::Error::New("open the database " + path + ": " + why);
  }
  sqlite3_busy_timeout(c->db_, 10000);
  // Every commit is on disk before it is answered: WAL with a sync at each commit.
  for (const char* p : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL",
                        "PRAGMA foreign_keys=OFF", "PRAGMA temp_store=MEMORY"}) {
    if (auto e = c->Exec(p); !e.ok()) return util::Error::Prefix("open the database " + path, e);
  }
  return c;
}

util::Error Conn::Exec(const char* sql) {
  timed t{spent};
  if (pg_) {
    PGresult* r = PQexec(pg_, sql);
    ExecStatusType st = PQresultStatus(r);
    util::Error e;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
      e = util::Error::New("database: " + firstLine(PQerrorMessage(pg_)));
    PQclear(r);
    return e;
  }
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  // Copied before sqlite3_free, since the text belongs to SQLite.
  std::string why = msg ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return util::Error::New(std::string("database: ") + why);
}

util::Error Conn::Begin(bool write) {
  err = {};
  writing_ = write;
  if (pg_) {
    if (PQstatus(pg_) != CONNECTION_OK) {
      PQreset(pg_);  // the server restarted or the network failed: prepare anew
      // Prepared statements live in the server's session, which the reset replaced; names kept
      // here would refer to nothing.
      pgStmts_.clear();
      if (PQstatus(pg_) != CONNECTION_OK)
        return util::Error::New("database: " + firstLine(PQerrorMessage(pg_)));
    }
    return Exec(write ? "BEGIN" : "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  }
  return Exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
}

util::Error Conn::Commit() {
  writing_ = false;
  // A query failed earlier in the transaction, so none of its writes may be kept. `err` itself
  // stays set until the next Begin.
  if (!err.ok()) {
    Rollback();
    return err;
  }
  if (auto e = Exec("COMMIT"); !e.ok()) {
    Rollback();
    return e;
  }
  return {};
}

void Conn::Rollback() {
  writing_ = false;
  // The engine may have ended the transaction by itself after an error, and a ROLLBACK outside one
  // would only fail.
  bool open = pg_ ? PQtransactionStatus(pg_) != PQTRANS_IDLE : !sqlite3_get_autocommit(db_);
  if (open) Exec("ROLLBACK").Ignore();  // nothing more can be done
}

const std::string& Conn::preparePG(const char* sql) {
  // The result is a reference, so the error case needs an empty string that outlives the call.
  static const std::string none;
  auto it = pgStmts_.find(sql);
  if (it != pgStmts_.end()) return it->second;
  // Names are unique within a session because entries are only added, or all cleared together on a
  // reconnect: the first is "s0", the third "s2". A failed prepare adds no entry, so its name is
  // used again.
  std::string name = "s" + std::to_string(pgStmts_.size());
  PGresult* r = PQprepare(pg_, name.c_str(), numbered(sql).c_str(), 0, nullptr);
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  if (!ok) {
    failPG(sql);
    return none;
  }
  return pgStmts_.emplace(sql, std::move(name)).first->second;
}

void Conn::failPG(const char* what) {
  // Later failures are often just consequences of the first, as when PostgreSQL rejects every
  // statement in an aborted transaction.
  if (!err.ok()) return;
  err = util::Error::New("database: " + firstLine(PQerrorMessage(pg_)) + " (in " + what + ")");
}

sqlite3_stmt* Conn::prepare(const char* sql) {
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return it->second;
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) {
    fail(rc, sql);
    return nullptr;
  }
  stmts_.emplace(sql, s);
  return s;
}

void Conn::fail(int rc, const char* what) {
  if (!err.ok()) return;
  std::string why = sqlite3_errmsg(db_);
  if (why.empty()) why = sqlite3_errstr(rc);
  err = util::Error::New(std::string("database: ") + why + " (in " + what + ")");
}

Query::~Query() {
  if (res_) PQclear(res_);
  if (!s_) return;
  // The statement stays in the connection's cache, so it must be left ready for its next user.
  // Without the reset, a SELECT not read to its end would also keep its read transaction open.
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

void Query::bind(int i, int64_t v) {
  if (c_.pg()) {
    // PostgreSQL's values are positioned by the order of the calls and `i` is not used, so bind
    // from 1 upwards without gaps.
    vals_.push_back(std::to_string(v));
    fmts_.push_back(0);
  } else if (s_) {
    sqlite3_bind_int64(s_, i, v);
  }
}

void Query::bind(int i, std::string_view v) {
  if (c_.pg()) {
    vals_.emplace_back(v);
    fmts_.push_back(1);
  } else if (s_) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string need not outlive the
    // call.
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
}

void Query::bind(int i, Blob b) {
  if (c_.pg()) {
    vals_.emplace_back(b.v);
    fmts_.push_back(1);
  } else if (s_) {
    sqlite3_bind_blob(s_, i, b.v.data(), static_cast<int>(b.v.size()), SQLITE_TRANSIENT);
  }
}

void Query::execPG() {
  done_ = true;  // one execution; its rows are then walked
  const std::string& name = c_.preparePG(sql_);
  if (name.empty()) return;
  std::vector<const char*> vals;
  std::vector<int> lens;
  for (const std::string& v : vals_) {
    // These pointers lead into `vals_`, which must not change until the call below returns. Values
    // in text format are read up to their terminating NUL, which std::string provides.
    vals.push_back(v.data());
    lens.push_back(static_cast<int>(v.size()));
  }
  timed t{c_.spent};
  res_ = PQexecPrepared(c_.pgconn(), name.c_str(), static_cast<int>(vals.size()), vals.data(),
                        lens.data(), fmts_.data(), 0);
  ExecStatusType st = PQresultStatus(res_);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    c_.failPG(sql_);
    PQclear(res_);
    res_ = nullptr;
  }
}

bool Query::Next() {
  if (c_.pg()) {
    if (!done_) execPG();
    // `row_` starts at -1, before the first row: with two rows, the calls move it to 0 and 1, and
    // the third gives false.
    if (!res_ || row_ + 1 >= PQntuples(res_)) return false;
    row_++;
    return true;
  }
  if (!s_ || done_) return false;
  int rc;
  {
    timed t{c_.spent};
    rc = sqlite3_step(s_);
  }
  if (rc == SQLITE_ROW) return true;
  // Stepping a finished statement again would make SQLite run it from the start, so further calls
  // must stop at this flag.
  done_ = true;
  if (rc != SQLITE_DONE) c_.fail(rc, sqlite3_sql(s_));
  return false;
}

void Query::Run() {
  while (Next()) {
  }
}

int64_t Query::I(int col) const {
  // Only PostgreSQL sets `res_`, so it tells the engines apart here. A NULL reads as 0 on both;
  // Null tells them apart.
  if (!res_) return sqlite3_column_int64(s_, col);
  return strtoll(PQgetvalue(res_, row_, col), nullptr, 10);
}

bool Query::Null(int col) const {
  if (!res_) return sqlite3_column_type(s_, col) == SQLITE_NULL;
  return PQgetisnull(res_, row_, col);
}

std::string Query::S(int col) const {
  if (res_) {
    const char* v = PQgetvalue(res_, row_, col);
    size_t n = static_cast<size_t>(PQgetlength(res_, row_, col));
    if (PQftype(res_, col) != kByteaOid) return std::string(v, n);
    std::string out;  // byte strings come as "\\x" and two hex digits a byte
    // Starts after the two characters of the prefix: "\\x6eff" has length 6 and gives the bytes
    // 0x6e and 0xff.
    for (size_t i = 2; i + 1 < n; i += 2)
      out.push_back(static_cast<char>(hexVal(v[i]) << 4 | hexVal(v[i + 1])));
    return out;
  }
  const void* p = sqlite3_column_blob(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  // SQLite gives a null pointer for NULL and for a zero-length blob, so both read as an empty
  // string.
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

}  // namespace service::db
