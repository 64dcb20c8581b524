#include "service/objects_db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <tuple>
#include <vector>

#include "service/db.h"

namespace service {

namespace {

// Pages in the log after which the checkpoint task copies them into the database (the
// engine's own default for its automatic checkpoints).
constexpr int kCheckpointPages = 1000;
// A log that grew past this during a burst is cut back to it once copied.
constexpr const char* kLogLimit = "PRAGMA journal_size_limit=67108864";
// Idle reading connections kept open.
constexpr size_t kIdleReaders = 8;

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS names(drive INTEGER NOT NULL, key TEXT NOT NULL,"
    " id INTEGER NOT NULL, size INTEGER NOT NULL, mtime INTEGER NOT NULL,"
    " PRIMARY KEY(drive, key)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS bytes(id INTEGER PRIMARY KEY AUTOINCREMENT, data BLOB)";

util::Error dbErr(const util::Error& e) { return util::Error::Prefix("the object database", e); }

// The wall clock, as a file's modification time would have it: objects here and objects as
// files are aged by the same clock.
int64_t wallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool exists(const std::string& path, util::Error& err) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return true;
  if (errno != ENOENT) err = util::Error::New("look at " + path + ": " + strerror(errno));
  return false;
}

}  // namespace

struct ObjectDB::readers {
  explicit readers(std::string p) : path(std::move(p)) {}
  const std::string path;
  std::mutex mu;                                // a leaf
  std::vector<std::unique_ptr<db::Conn>> idle;  // guarded by mu

  // A connection to read with; null (and no error) while the file does not exist.
  util::Result<std::unique_ptr<db::Conn>> take() {
    {
      std::lock_guard<std::mutex> l(mu);
      if (!idle.empty()) {
        std::unique_ptr<db::Conn> c = std::move(idle.back());
        idle.pop_back();
        c->err = {};
        return c;
      }
    }
    util::Error err;
    if (!exists(path, err)) {
      if (!err.ok()) return dbErr(err);
      return std::unique_ptr<db::Conn>();
    }
    auto c = db::Conn::Open(path, false);
    if (!c.ok()) return dbErr(c.err);
    return std::move(c.value);
  }
  void give(std::unique_ptr<db::Conn> c) {
    std::lock_guard<std::mutex> l(mu);
    if (idle.size() < kIdleReaders) idle.push_back(std::move(c));
  }
};

namespace {

// A reading connection for the length of a scope.
struct lease {
  explicit lease(std::shared_ptr<ObjectDB::readers> r) : rd(std::move(r)) {
    auto t = rd->take();
    err = t.err;
    c = std::move(t.value);
  }
  ~lease() {
    if (c) rd->give(std::move(c));
  }
  std::shared_ptr<ObjectDB::readers> rd;
  std::unique_ptr<db::Conn> c;  // null: no database (yet) or err
  util::Error err;
};

// A row's bytes, read piece by piece: each read opens the row anew, so no read transaction
// stays open between reads (it would hold the log back from being begun again).
class rowReader : public ObjectReader {
 public:
  rowReader(std::shared_ptr<ObjectDB::readers> rd, int64_t id, int64_t size)
      : rd_(std::move(rd)), id_(id), size_(size) {}
  int64_t Size() const override { return size_; }
  util::Error ReadAt(int64_t off, size_t n, std::string& out) override {
    out.clear();
    if (off < 0) return util::Error::New("read an object: a negative offset");
    if (off >= size_ || n == 0) return {};
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - off));
    lease l(rd_);
    if (!l.err.ok()) return l.err;
    if (!l.c) return util::Error::New("read an object: the object database is gone");
    sqlite3* h = l.c->handle();
    sqlite3_blob* b = nullptr;
    int rc = sqlite3_blob_open(h, "main", "bytes", "data", id_, 0, &b);
    if (rc == SQLITE_OK) {
      out.resize(n);
      rc = sqlite3_blob_read(b, out.data(), static_cast<int>(n), static_cast<int>(off));
    }
    std::string why = rc == SQLITE_OK ? "" : sqlite3_errmsg(h);
    sqlite3_blob_close(b);
    if (rc != SQLITE_OK) {
      out.clear();
      return util::Error::New("read an object: " + why);
    }
    return {};
  }

 private:
  std::shared_ptr<ObjectDB::readers> rd_;
  int64_t id_, size_;
};

}  // namespace

ObjectDB::ObjectDB(std::string path)
    : path_(std::move(path)), rd_(std::make_shared<readers>(path_)) {}

ObjectDB::~ObjectDB() {
  {
    std::lock_guard<std::mutex> l(cmu_);
    stop_ = true;
  }
  ccv_.notify_all();
  if (ck_.joinable()) ck_.join();
}

util::Error ObjectDB::Create() {
  std::lock_guard<std::mutex> l(wmu_);
  return writer();
}

util::Error ObjectDB::writer() {
  if (w_) return {};
  auto c = db::Conn::Open(path_, true);
  if (!c.ok()) return dbErr(c.err);
  for (const char* sql : {kSchema, kLogLimit})
    if (auto e = c.value->Exec(sql); !e.ok()) return dbErr(e);
  // The hook takes the place of the engine's own checkpoints, which would run inside the
  // commit that crossed the threshold.
  sqlite3_wal_hook(c.value->handle(), &ObjectDB::walHook, this);
  w_ = std::move(c.value);
  if (!ck_.joinable()) ck_ = std::thread([this] { checkpoints(); });
  return {};
}

int ObjectDB::walHook(void* self, sqlite3*, const char*, int pages) {
  if (pages >= kCheckpointPages) {
    auto* o = static_cast<ObjectDB*>(self);
    {
      std::lock_guard<std::mutex> l(o->cmu_);
      o->due_ = true;
    }
    o->ccv_.notify_one();
  }
  return SQLITE_OK;
}

void ObjectDB::checkpoints() {
  std::unique_ptr<db::Conn> c;
  std::unique_lock<std::mutex> l(cmu_);
  for (;;) {
    ccv_.wait(l, [&] { return due_ || stop_; });
    if (stop_) return;
    l.unlock();
    if (!c) {
      auto o = db::Conn::Open(path_, false);
      if (o.ok()) c = std::move(o.value);
    }
    // A checkpoint that fails or is cut short leaves a longer log; the next one goes on.
    if (c) {
      // The bulk of the pages is copied beside the writers. The log is begun again only by a
      // write that starts once every page is copied, so the few pages committed meanwhile are
      // copied with this process's writers held off (those of others go on appending).
      sqlite3_wal_checkpoint_v2(c->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      std::lock_guard<std::mutex> w(wmu_);
      sqlite3_wal_checkpoint_v2(c->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    l.lock();
    due_ = false;  // set again by the next commit when the log is still long
  }
}

util::Error ObjectDB::begin(int64_t drive, const std::string& key, bool& held) {
  held = false;
  if (auto e = writer(); !e.ok()) return e;
  if (auto e = w_->Begin(true); !e.ok()) return dbErr(e);
  {
    db::Query q(*w_, "SELECT 1 FROM names WHERE drive = ? AND key = ?");
    held = q.Args(drive, key).Next();
  }
  if (util::Error e = w_->err; !e.ok()) {
    w_->Rollback();
    return dbErr(e);
  }
  return {};
}

struct ObjectDB::put {
  int64_t drive;
  const std::string& key;
  std::string_view data;
  const std::function<bool()>& elsewhere;
  bool existed = false;
  util::Error err;
  bool done = false;  // guarded by qmu_
};

util::Error ObjectDB::Put(int64_t drive, const std::string& key, std::string_view data,
                          const std::function<bool()>& elsewhere, bool& existed) {
  put p{drive, key, data, elsewhere, false, {}, false};
  std::unique_lock<std::mutex> q(qmu_);
  queue_.push_back(&p);
  while (!p.done) {
    if (storing_) {
      qcv_.wait(q);
      continue;
    }
    storing_ = true;
    std::vector<put*> batch;
    batch.swap(queue_);
    q.unlock();
    store(batch);
    q.lock();
    for (put* b : batch) b->done = true;
    storing_ = false;
    qcv_.notify_all();
  }
  existed = p.existed;
  return p.err;
}

void ObjectDB::store(const std::vector<put*>& batch) {
  std::lock_guard<std::mutex> l(wmu_);
  auto fail = [&](const util::Error& e) {
    for (put* p : batch) {
      p->existed = false;
      p->err = e;
    }
  };
  if (auto e = writer(); !e.ok()) return fail(e);
  db::Conn& w = *w_;
  if (auto e = w.Begin(true); !e.ok()) return fail(dbErr(e));
  // A key put twice in one batch is found by the second look: the first one's row is part of
  // the transaction already.
  for (put* p : batch) {
    {
      db::Query q(w, "SELECT 1 FROM names WHERE drive = ? AND key = ?");
      p->existed = q.Args(p->drive, p->key).Next();
    }
    if (!w.err.ok()) break;
    if (!p->existed) p->existed = p->elsewhere();
    if (p->existed) continue;
    db::Query(w, "INSERT INTO bytes(data) VALUES(?)").Args(db::Query::AsBlob(p->data)).Run();
    int64_t id = sqlite3_last_insert_rowid(w.handle());
    db::Query(w, "INSERT INTO names(drive, key, id, size, mtime) VALUES(?, ?, ?, ?, ?)")
        .Args(p->drive, p->key, id, static_cast<int64_t>(p->data.size()), wallNs())
        .Run();
    if (!w.err.ok()) break;
  }
  if (auto e = w.Commit(); !e.ok()) return fail(dbErr(e));  // rolls back what failed
}

util::Error ObjectDB::HoldsLocked(int64_t drive, const std::string& key, bool& held) {
  std::lock_guard<std::mutex> l(wmu_);
  if (auto e = begin(drive, key, held); !e.ok()) return e;
  w_->Rollback();  // nothing was written
  return {};
}

util::Result<std::unique_ptr<ObjectReader>> ObjectDB::Open(int64_t drive,
                                                           const std::string& key) const {
  lease l(rd_);
  if (!l.c) {
    if (!l.err.ok()) return l.err;
    return std::unique_ptr<ObjectReader>();
  }
  int64_t id = -1, size = -1;
  {
    db::Query q(*l.c, "SELECT id, size FROM names WHERE drive = ? AND key = ?");
    if (q.Args(drive, key).Next()) {
      id = q.I(0);
      size = q.I(1);
    }
  }
  if (!l.c->err.ok()) return dbErr(l.c->err);
  if (id < 0) return std::unique_ptr<ObjectReader>();
  return std::unique_ptr<ObjectReader>(std::make_unique<rowReader>(rd_, id, size));
}

util::Error ObjectDB::Size(int64_t drive, const std::string& key, int64_t& size) const {
  size = -1;
  lease l(rd_);
  if (!l.c) return l.err;
  {
    db::Query q(*l.c, "SELECT size FROM names WHERE drive = ? AND key = ?");
    if (q.Args(drive, key).Next()) size = q.I(0);
  }
  return l.c->err.ok() ? util::Error() : dbErr(l.c->err);
}

util::Error ObjectDB::Read(int64_t drive, const std::string& key, std::string& out,
                           bool& found) const {
  found = false;
  lease l(rd_);
  if (!l.c) return l.err;
  {
    db::Query q(*l.c,
                "SELECT b.data FROM names n JOIN bytes b ON b.id = n.id"
                " WHERE n.drive = ? AND n.key = ?");
    if (q.Args(drive, key).Next()) {
      out = q.S(0);
      found = true;
    }
  }
  if (!l.c->err.ok()) {
    found = false;
    return dbErr(l.c->err);
  }
  return {};
}

util::Error ObjectDB::Remove(int64_t drive, const std::string& key, bool& removed) {
  removed = false;
  std::lock_guard<std::mutex> l(wmu_);
  util::Error err;
  if (!w_ && !exists(path_, err)) return err;
  if (auto e = writer(); !e.ok()) return e;
  db::Conn& w = *w_;
  if (auto e = w.Begin(true); !e.ok()) return dbErr(e);
  int64_t id = -1;
  {
    db::Query q(w, "SELECT id FROM names WHERE drive = ? AND key = ?");
    if (q.Args(drive, key).Next()) id = q.I(0);
  }
  if (id < 0) {
    util::Error e = w.err;
    w.Rollback();
    return e.ok() ? e : dbErr(e);
  }
  db::Query(w, "DELETE FROM names WHERE drive = ? AND key = ?").Args(drive, key).Run();
  db::Query(w, "DELETE FROM bytes WHERE id = ?").Args(id).Run();
  if (auto e = w.Commit(); !e.ok()) return dbErr(e);
  removed = true;
  return {};
}

util::Error ObjectDB::Each(int64_t drive, const Objects::EachFn& fn) const {
  std::vector<std::tuple<std::string, int64_t, int64_t>> rows;
  {
    lease l(rd_);
    if (!l.c) return l.err;
    {
      db::Query q(*l.c, "SELECT key, mtime, size FROM names WHERE drive = ?");
      q.Args(drive);
      while (q.Next()) rows.emplace_back(q.S(0), q.I(1), q.I(2));
    }
    if (!l.c->err.ok()) return dbErr(l.c->err);
  }
  for (const auto& [key, mtime, size] : rows) fn(key, mtime, size);
  return {};
}

}  // namespace service
