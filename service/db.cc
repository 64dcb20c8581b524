#include "service/db.h"

namespace service::db {

Conn::~Conn() {
  for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
  if (db_) sqlite3_close(db_);
}

util::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, bool create) {
  std::unique_ptr<Conn> c(new Conn);
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &c->db_, flags, nullptr);
  if (rc != SQLITE_OK) {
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
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  std::string why = msg ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return util::Error::New(std::string("database: ") + why);
}

util::Error Conn::Begin(bool write) {
  err = {};
  return Exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
}

util::Error Conn::Commit() {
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
  if (!sqlite3_get_autocommit(db_)) Exec("ROLLBACK").Ignore();  // nothing more can be done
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
  if (!s_) return;
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

void Query::bind(int i, int64_t v) {
  if (s_) sqlite3_bind_int64(s_, i, v);
}

void Query::bind(int i, std::string_view v) {
  if (s_) sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

void Query::bind(int i, Blob b) {
  if (s_) sqlite3_bind_blob(s_, i, b.v.data(), static_cast<int>(b.v.size()), SQLITE_TRANSIENT);
}

bool Query::Next() {
  if (!s_ || done_) return false;
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  done_ = true;
  if (rc != SQLITE_DONE) c_.fail(rc, sqlite3_sql(s_));
  return false;
}

void Query::Run() {
  while (Next()) {
  }
}

std::string Query::S(int col) const {
  const void* p = sqlite3_column_blob(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

}  // namespace service::db
