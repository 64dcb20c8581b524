/*
 * Holds the schema and row access of the service's database, on SQLite or PostgreSQL, and the pool
 * of read connections. Store::Open prepares the schema on the write connection before it opens the
 * readers; Read then lends these out, and the end of a lease returns them. Most row functions run
 * inside whatever transaction the caller has begun, and a failed statement shows in the
 * connection's err. Migrate, InitSchema, TakeLease and DropLeases begin and end their own
 * transactions.
 */
#include "service/store.h"

#include <openssl/rand.h>

#include <cstdlib>

#include "util/log.h"

namespace service {

namespace {

// The SQLite schema runs in full at each InitSchema, so each statement must tolerate what already
// exists. IF NOT EXISTS also means that a column added to this text would not reach a table made
// earlier. AUTOINCREMENT keeps feed sequence numbers from being used again after old rows are
// deleted. There is no leases table here, so TakeLease and DropLeases need PostgreSQL.
const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS drives(
  id INTEGER PRIMARY KEY, name TEXT NOT NULL,
  quota_bytes INTEGER NOT NULL, quota_files INTEGER NOT NULL,
  bytes INTEGER NOT NULL DEFAULT 0, files INTEGER NOT NULL DEFAULT 0,
  next_ino INTEGER NOT NULL, next_client INTEGER NOT NULL,
  changes INTEGER NOT NULL, feed_floor INTEGER NOT NULL DEFAULT 0, created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tokens(
  hash BLOB PRIMARY KEY, drive INTEGER NOT NULL, created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS clients(
  drive INTEGER NOT NULL, num INTEGER NOT NULL, label TEXT NOT NULL,
  created INTEGER NOT NULL, seen INTEGER NOT NULL, PRIMARY KEY(drive, num)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS inodes(
  drive INTEGER NOT NULL, ino INTEGER NOT NULL,
  mode INTEGER NOT NULL, uid INTEGER NOT NULL, gid INTEGER NOT NULL, rdev INTEGER NOT NULL,
  nlink INTEGER NOT NULL, size INTEGER NOT NULL,
  atime INTEGER NOT NULL, mtime INTEGER NOT NULL, ctime INTEGER NOT NULL,
  ver INTEGER NOT NULL, target TEXT NOT NULL, marker INTEGER NOT NULL,
  PRIMARY KEY(drive, ino)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS entries(
  drive INTEGER NOT NULL, dir INTEGER NOT NULL, name TEXT NOT NULL, ino INTEGER NOT NULL,
  PRIMARY KEY(drive, dir, name)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS entries_by_ino ON entries(drive, ino);
CREATE TABLE IF NOT EXISTS blocks(
  drive INTEGER NOT NULL, ino INTEGER NOT NULL, idx INTEGER NOT NULL,
  key TEXT NOT NULL, off INTEGER NOT NULL, len INTEGER NOT NULL,
  PRIMARY KEY(drive, ino, idx)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS blocks_by_key ON blocks(drive, key);
CREATE TABLE IF NOT EXISTS feed(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, drive INTEGER NOT NULL, ino INTEGER NOT NULL,
  at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS feed_by_drive ON feed(drive, seq);
CREATE TABLE IF NOT EXISTS batches(
  drive INTEGER NOT NULL, client INTEGER NOT NULL, batch INTEGER NOT NULL,
  nonce INTEGER NOT NULL, answer BLOB NOT NULL, at INTEGER NOT NULL,
  PRIMARY KEY(drive, client, batch)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS batches_by_time ON batches(at);
)";

// The PostgreSQL schema, one step per version: step i brings version i to i+1. Integers are
// 64-bit; names, link targets and labels are byte strings, kept exactly as they came.
const char* kPGSteps[] = {
    R"(
CREATE TABLE meta(k TEXT PRIMARY KEY, v TEXT NOT NULL);
CREATE TABLE drives(
  id BIGINT PRIMARY KEY, name TEXT NOT NULL,
  quota_bytes BIGINT NOT NULL, quota_files BIGINT NOT NULL,
  bytes BIGINT NOT NULL DEFAULT 0, files BIGINT NOT NULL DEFAULT 0,
  next_ino BIGINT NOT NULL, next_client BIGINT NOT NULL,
  changes BIGINT NOT NULL, feed_floor BIGINT NOT NULL DEFAULT 0, created BIGINT NOT NULL);
CREATE TABLE tokens(hash BYTEA PRIMARY KEY, drive BIGINT NOT NULL, created BIGINT NOT NULL);
CREATE TABLE clients(
  drive BIGINT NOT NULL, num BIGINT NOT NULL, label BYTEA NOT NULL,
  created BIGINT NOT NULL, seen BIGINT NOT NULL, PRIMARY KEY(drive, num));
CREATE TABLE inodes(
  drive BIGINT NOT NULL, ino BIGINT NOT NULL,
  mode BIGINT NOT NULL, uid BIGINT NOT NULL, gid BIGINT NOT NULL, rdev BIGINT NOT NULL,
  nlink BIGINT NOT NULL, size BIGINT NOT NULL,
  atime BIGINT NOT NULL, mtime BIGINT NOT NULL, ctime BIGINT NOT NULL,
  ver BIGINT NOT NULL, target BYTEA NOT NULL, marker BIGINT NOT NULL,
  PRIMARY KEY(drive, ino));
CREATE TABLE entries(
  drive BIGINT NOT NULL, dir BIGINT NOT NULL, name BYTEA NOT NULL, ino BIGINT NOT NULL,
  PRIMARY KEY(drive, dir, name));
CREATE INDEX entries_by_ino ON entries(drive, ino);
CREATE TABLE blocks(
  drive BIGINT NOT NULL, ino BIGINT NOT NULL, idx BIGINT NOT NULL,
  key TEXT NOT NULL, off BIGINT NOT NULL, len BIGINT NOT NULL,
  PRIMARY KEY(drive, ino, idx));
CREATE INDEX blocks_by_key ON blocks(drive, key);
CREATE TABLE feed(
  seq BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, drive BIGINT NOT NULL,
  ino BIGINT NOT NULL, at BIGINT NOT NULL);
CREATE INDEX feed_by_drive ON feed(drive, seq);
CREATE TABLE batches(
  drive BIGINT NOT NULL, client BIGINT NOT NULL, batch BIGINT NOT NULL,
  nonce BIGINT NOT NULL, answer BYTEA NOT NULL, at BIGINT NOT NULL,
  PRIMARY KEY(drive, client, batch));
CREATE INDEX batches_by_time ON batches(at);
INSERT INTO meta(k, v) VALUES('schema', '0');
)",
    R"(
CREATE TABLE leases(drive BIGINT PRIMARY KEY, holder BIGINT NOT NULL, until BIGINT NOT NULL);
)",
};
// Appending a step raises the version by one. A step that databases have already passed is not run
// on them again, so a change to the schema belongs in a new step, not in an edit of an old one.
constexpr int kPGVersion = sizeof(kPGSteps) / sizeof(kPGSteps[0]);

// The schema version of a PostgreSQL database: 0 when it has none yet, -1 on failure.
int pgVersion(db::Conn& c) {
  {
    // Looks for the table first: on a new database, selecting from a missing meta would be an
    // error, and PostgreSQL would then refuse the rest of the transaction.
    db::Query q(c,
                "SELECT COUNT(*) FROM pg_tables WHERE schemaname = current_schema() "
                "AND tablename = 'meta'");
    // COUNT gives a row even when nothing matches, so no row at all points to a failed query,
    // which err tells apart from a count of 0.
    if (!q.Next() || q.I(0) == 0) return c.err.ok() ? 0 : -1;
  }
  db::Query q(c, "SELECT v FROM meta WHERE k = 'schema'");
  if (!q.Next()) return c.err.ok() ? 0 : -1;
  return atoi(q.S(0).c_str());
}

// Root directory of a new drive: rwxr-xr-x, owned by the owner that mounts record.
constexpr uint32_t kRootMode = proto::kDir | 0755;
constexpr uint32_t kRootOwner = 1000;

}  // namespace

// The result has two digits per byte: 16 bytes give 32 characters.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    abort();  // no randomness: nothing secret can be made
  return Hex(raw);
}

std::string Hex(std::string_view raw) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up do not become negative indexes. Byte
  // 0xaf gives hex[10] and hex[15], "af".
  for (unsigned char ch : raw) {
    out.push_back(hex[ch >> 4]);
    out.push_back(hex[ch & 15]);
  }
  return out;
}

// Any failure returns early, and the unique_ptr then releases the connections made so far.
// `readers` must be at least 1, or Read would wait forever on an empty pool.
util::Result<std::unique_ptr<Store>> Store::Open(const std::string& path, int readers) {
  std::unique_ptr<Store> s(new Store);
  auto w = db::Conn::Open(path, true);
  if (!w.ok()) return w.err;
  s->w_ = std::move(w.value);
  // Needs no wmu: nobody else has the store yet.
  auto epoch = InitSchema(*s->w_);
  if (!epoch.ok()) return epoch.err;
  s->epoch_ = epoch.value;
  for (int i = 0; i < readers; i++) {
    auto r = db::Conn::Open(path, false);
    if (!r.ok()) return r.err;
    // readers_ owns the connections and free_ only points at them; moving the unique_ptr on the
    // next line does not change the address taken here.
    s->free_.push_back(r.value.get());
    s->readers_.push_back(std::move(r.value));
  }
  return s;
}

double Store::Spent() const {
  // Relaxed loads are enough for a running total: the counters guard no other data, and the sum
  // need not belong to one instant.
  uint64_t ns = w_->spent.load(std::memory_order_relaxed);
  for (const auto& r : readers_) ns += r->spent.load(std::memory_order_relaxed);
  return double(ns) / 1e9;
}

Store::Reader::~Reader() {
  {
    std::lock_guard<std::mutex> l(s_.pmu);
    s_.free_.push_back(c_);
  }
  // One returned connection can serve one waiter. The lock is already released, so the woken
  // thread need not block on it.
  s_.pcond.notify_one();
}

// Blocks until a connection is free, then lends the one returned last. A thread that holds a lease
// and asks for another can wait forever if all the others do the same. The Store must outlive its
// leases, since their destructor locks its mutex.
Store::Reader Store::Read() {
  std::unique_lock<std::mutex> l(pmu);
  pcond.wait(l, [&] { return !free_.empty(); });
  db::Conn* c = free_.back();
  free_.pop_back();
  c->err = {};  // a lease starts clean
  return Reader(*this, c);
}

util::Result<int> Migrate(db::Conn& c) {
  if (!c.pg()) {
    auto epoch = InitSchema(c);
    if (!epoch.ok()) return epoch.err;
    return 0;
  }
  if (auto e = c.Begin(true); !e.ok()) return e;
  // One migration at a time, however many instances start it.
  db::Query(c, "SELECT pg_advisory_xact_lock(7734201)").Run();
  // Must come after the lock: two instances that read the version before it could both see the old
  // one and run the same steps.
  int from = pgVersion(c);
  if (from < 0) {
    c.Rollback();
    return c.err;
  }
  if (from > kPGVersion) {
    c.Rollback();
    return util::Error::New(util::Sprintf(
        "the database has schema version %d, newer than this program's %d", from, kPGVersion));
  }
  // The version is also the index of the next step. A database at version 1 runs only kPGSteps[1]
  // and the call gives 1; a new one starts at 0 and runs both steps. PostgreSQL's schema changes
  // are transactional, so a failing step undoes the earlier ones as well.
  for (int v = from; v < kPGVersion && c.err.ok(); v++) {
    if (auto e = c.Exec(kPGSteps[v]); !e.ok()) {
      c.Rollback();
      return util::Error::Prefix(util::Sprintf("schema version %d", v + 1), e);
    }
  }
  // An UPDATE suffices because the first step inserts the 'schema' row.
  db::Query(c, "UPDATE meta SET v = ? WHERE k = 'schema'").Args(std::to_string(kPGVersion)).Run();
  // Leaves an existing epoch alone, so the database keeps its identity through upgrades.
  db::Query(c, "INSERT INTO meta(k, v) VALUES('epoch', ?) ON CONFLICT(k) DO NOTHING")
      .Args(RandomHex(16))
      .Run();
  if (auto e = c.Commit(); !e.ok()) return e;
  return kPGVersion - from;
}

util::Result<std::string> InitSchema(db::Conn& c) {
  if (c.pg()) {
    // Made and upgraded by Migrate only: instances never race to change the schema.
    if (auto e = c.Begin(false); !e.ok()) return e;
    int v = pgVersion(c);
    std::string epoch;
    // The epoch is read only at the matching version; on a database not yet migrated, meta may not
    // exist and the query would hide the advice to migrate behind an error.
    if (v == kPGVersion) {
      db::Query q(c, "SELECT v FROM meta WHERE k = 'epoch'");
      if (q.Next()) epoch = q.S(0);
    }
    // Copied before the rollback, so that the answer does not depend on what Rollback does to err.
    // Nothing was written, so rolling back loses nothing.
    util::Error e = c.err;
    c.Rollback();
    if (!e.ok()) return e;
    if (v != kPGVersion)
      return util::Error::New(util::Sprintf(
          "the database has schema version %d and this program uses %d: run corvane serve "
          "migrate",
          v, kPGVersion));
    return epoch;
  }
  if (auto e = c.Begin(true); !e.ok()) return e;
  if (auto e = c.Exec(kSchema); !e.ok()) {
    c.Rollback();
    return e;
  }
  std::string epoch;
  {
    db::Query q(c, "SELECT v FROM meta WHERE k = 'epoch'");
    if (q.Next()) epoch = q.S(0);
  }
  // No epoch means a new database. Both rows are inserted in the transaction that creates the
  // tables, so 'schema' is absent whenever 'epoch' is, and plain INSERTs do.
  if (epoch.empty()) {
    epoch = RandomHex(16);
    db::Query(c, "INSERT INTO meta(k, v) VALUES('epoch', ?)").Args(epoch).Run();
    db::Query(c, "INSERT INTO meta(k, v) VALUES('schema', '1')").Run();
  }
  if (auto e = c.Commit(); !e.ok()) return e;
  return epoch;
}

bool GetDrive(db::Conn& c, int64_t id, DriveRow& out) {
  // On PostgreSQL a write transaction locks the row: commits of one drive from any number of
  // instances run one after another, each seeing what the one before it committed.
  db::Query q(c, c.pg() && c.writing()
                     ? "SELECT name, quota_bytes, quota_files, bytes, files, next_ino, "
                       "next_client, changes, feed_floor FROM drives WHERE id = ? FOR UPDATE"
                     : "SELECT name, quota_bytes, quota_files, bytes, files, next_ino, "
                       "next_client, changes, feed_floor FROM drives WHERE id = ?");
  q.Args(id);
  // False means no such drive or a failed query; err tells which. `out` is then left as it was.
  if (!q.Next()) return false;
  out.id = id;
  out.name = q.S(0);
  out.quotaBytes = q.U(1);
  out.quotaFiles = q.U(2);
  out.bytes = q.U(3);
  out.files = q.U(4);
  out.nextIno = q.U(5);
  out.nextClient = q.U(6);
  out.changes = q.U(7);
  out.feedFloor = q.U(8);
  return true;
}

// Writes totals, not differences. The row must therefore come from a GetDrive in the same write
// transaction, or the usage recorded by a commit in between would be overwritten.
void PutDriveUsage(db::Conn& c, const DriveRow& d) {
  db::Query(c, "UPDATE drives SET bytes = ?, files = ?, changes = ? WHERE id = ?")
      .Args(d.bytes, d.files, d.changes, d.id)
      .Run();
}

std::vector<int64_t> DriveIDs(db::Conn& c) {
  std::vector<int64_t> ids;
  // The ID breaks ties between drives created at the same time, so the order is stable.
  db::Query q(c, "SELECT id FROM drives ORDER BY created, id");
  while (q.Next()) ids.push_back(q.I(0));
  return ids;
}

util::Result<int64_t> NewDrive(db::Conn& c, const std::string& name, uint64_t quotaBytes,
                               uint64_t quotaFiles, int64_t now) {
  int64_t id = 0;
  for (int tries = 0; id == 0 && tries < 16; tries++) {
    // Eight random bytes make 16 hex digits, a 64-bit number. The shift drops one bit so that the
    // result fits a signed column without turning negative: ffffffffffffffff becomes
    // 7fffffffffffffff.
    int64_t cand = static_cast<int64_t>(strtoull(RandomHex(8).c_str(), nullptr, 16) >> 1);
    DriveRow existing;
    if (cand != 0 && !GetDrive(c, cand, existing)) id = cand;
  }
  if (id == 0) return util::Error::New("no free drive ID");
  // Inode numbers start at 2 because the root takes 1, and client numbers at 1 because GreetClient
  // reads 0 as no number asked for. The change count starts at 1, equal to the root's marker in
  // the insert below. Usage stays at its default 0, as the root is not counted.
  db::Query(c,
            "INSERT INTO drives(id, name, quota_bytes, quota_files, next_ino, next_client, "
            "changes, created) VALUES(?, ?, ?, ?, 2, 1, 1, ?)")
      .Args(id, name, quotaBytes, quotaFiles, now)
      .Run();
  db::Query(c,
            "INSERT INTO inodes(drive, ino, mode, uid, gid, rdev, nlink, size, atime, mtime, "
            "ctime, ver, target, marker) VALUES(?, 1, ?, ?, ?, 0, 2, 0, ?, ?, ?, 0, '', 1)")
      .Args(id, kRootMode, kRootOwner, kRootOwner, now, now, now)
      .Run();
  // One check covers both inserts. On an error the caller has to roll back, since the drive's row
  // may be there without its root.
  if (!c.err.ok()) return c.err;
  return id;
}

// The hash is bound as a blob to match its column; SQLite never treats a text and a blob as equal.
// A hash already present breaks the primary key and fails the statement.
void PutToken(db::Conn& c, const std::string& hash, int64_t drive, int64_t now) {
  db::Query(c, "INSERT INTO tokens(hash, drive, created) VALUES(?, ?, ?)")
      .Args(db::Query::AsBlob(hash), drive, now)
      .Run();
}

std::vector<TokenRow> AllTokens(db::Conn& c) {
  std::vector<TokenRow> out;
  db::Query q(c, "SELECT hash, drive FROM tokens");
  while (q.Next()) out.push_back({q.S(0), q.I(1)});
  return out;
}

uint32_t GreetClient(db::Conn& c, DriveRow& d, uint32_t asked, const std::string& label,
                     int64_t now) {
  // With nextClient 5, an asked 3 is kept, while 0, 5 or 9 gets number 5 and moves nextClient to
  // 6.
  if (asked != 0 && asked < d.nextClient) {
    // Goes before the label update: if the row was trimmed, this makes it again with an empty
    // label, and the update needs a row to change.
    NoteClientUse(c, d.id, asked, now);
    db::Query(c, "UPDATE clients SET label = ? WHERE drive = ? AND num = ?")
        .Args(label, d.id, asked)
        .Run();
    return asked;
  }
  uint32_t num = static_cast<uint32_t>(d.nextClient);
  d.nextClient++;
  db::Query(c, "UPDATE drives SET next_client = ? WHERE id = ?").Args(d.nextClient, d.id).Run();
  db::Query(c, "INSERT INTO clients(drive, num, label, created, seen) VALUES(?, ?, ?, ?, ?)")
      .Args(d.id, num, label, now, now)
      .Run();
  return num;
}

bool KnownClient(db::Conn& c, int64_t drive, uint32_t num) {
  db::Query q(c, "SELECT 1 FROM clients WHERE drive = ? AND num = ?");
  q.Args(drive, num);
  return q.Next();
}

// The last use only moves forward: with seen at 200, a note at 150 changes nothing. A row made
// again counts as created at `at`.
void NoteClientUse(db::Conn& c, int64_t drive, uint32_t num, int64_t at) {
  db::Query(c,
            "INSERT INTO clients(drive, num, label, created, seen) VALUES(?, ?, '', ?, ?) "
            "ON CONFLICT(drive, num) DO UPDATE SET seen = excluded.seen "
            "WHERE clients.seen < excluded.seen")
      .Args(drive, num, at, at)
      .Run();
}

// The list is only a set of candidates, as a client may come back before it is removed; TrimClient
// tests the same conditions again.
std::vector<uint32_t> IdleClients(db::Conn& c, int64_t drive, int64_t before) {
  std::vector<uint32_t> out;
  db::Query q(c,
              "SELECT num FROM clients WHERE drive = ? AND seen < ? AND NOT EXISTS "
              "(SELECT 1 FROM batches WHERE batches.drive = clients.drive "
              "AND batches.client = clients.num)");
  q.Args(drive, before);
  while (q.Next()) out.push_back(static_cast<uint32_t>(q.U(0)));
  return out;
}

bool TrimClient(db::Conn& c, int64_t drive, uint32_t num, int64_t before) {
  // Test and removal are one statement, so a client used since it was listed keeps its row.
  // RETURNING gives a row only when one was deleted, which is the result.
  db::Query q(c,
              "DELETE FROM clients WHERE drive = ? AND num = ? AND seen < ? AND NOT EXISTS "
              "(SELECT 1 FROM batches WHERE batches.drive = clients.drive "
              "AND batches.client = clients.num) RETURNING num");
  q.Args(drive, num, before);
  return q.Next();
}

// With nextIno 10 and n 3 the caller gets 10, 11 and 12, and nextIno becomes 13. `d` must be
// current within the write transaction, or two callers could be given the same range.
uint64_t AllocInodes(db::Conn& c, DriveRow& d, uint64_t n) {
  uint64_t start = d.nextIno;
  d.nextIno += n;
  db::Query(c, "UPDATE drives SET next_ino = ? WHERE id = ?").Args(d.nextIno, d.id).Run();
  return start;
}

// A failed query also gives found false, so err has to be checked before taking a batch as new.
BatchRow GetBatch(db::Conn& c, int64_t drive, uint32_t client, uint64_t batch) {
  BatchRow r;
  db::Query q(c, "SELECT nonce, answer FROM batches WHERE drive = ? AND client = ? AND batch = ?");
  q.Args(drive, client, batch);
  if (q.Next()) {
    r.found = true;
    r.nonce = q.U(0);
    r.answer = q.S(1);
  }
  return r;
}

void PutBatch(db::Conn& c, int64_t drive, uint32_t client, uint64_t batch, uint64_t nonce,
              const std::string& answer, int64_t now) {
  db::Query(c,
            "INSERT INTO batches(drive, client, batch, nonce, answer, at) VALUES(?, ?, ?, ?, ?, ?)")
      .Args(drive, client, batch, nonce, db::Query::AsBlob(answer), now)
      .Run();
}

uint32_t TakeLease(db::Conn& c, int64_t drive, uint32_t instance, int64_t ms) {
  if (!c.Begin(true).ok()) return 0;
  uint32_t holder = 0;
  {
    // One statement decides and takes the lease, so two instances cannot both win. A free drive is
    // inserted; a lease of this instance or an expired one is updated; otherwise the WHERE fails
    // and no row returns. `until` is in milliseconds: at 1000000 with ms 30000 it becomes 1030000,
    // and others may take over once the clock is past that. clock_timestamp() keeps moving inside
    // a transaction, where now() would stay at its start.
    db::Query q(c,
                "INSERT INTO leases(drive, holder, until) VALUES(?, ?, "
                "(EXTRACT(EPOCH FROM clock_timestamp()) * 1000)::BIGINT + ?) "
                "ON CONFLICT(drive) DO UPDATE SET holder = excluded.holder, until = excluded.until "
                "WHERE leases.holder = excluded.holder "
                "OR leases.until < (EXTRACT(EPOCH FROM clock_timestamp()) * 1000)::BIGINT "
                "RETURNING holder");
    q.Args(drive, instance, ms);
    if (q.Next()) holder = static_cast<uint32_t>(q.U(0));
    q.Run();
  }
  // No row came back, so another instance holds the lease, or the statement failed. Reading the
  // row tells the caller who the holder is.
  if (holder == 0) {
    db::Query q(c, "SELECT holder FROM leases WHERE drive = ?");
    q.Args(drive);
    if (q.Next()) holder = static_cast<uint32_t>(q.U(0));
  }
  // A lease that may not have been committed must not be reported as held, even when the statement
  // returned this instance.
  if (!c.Commit().ok()) return 0;
  return holder;
}

void DropLeases(db::Conn& c, uint32_t instance) {
  if (!c.Begin(true).ok()) return;
  db::Query(c, "DELETE FROM leases WHERE holder = ?").Args(instance).Run();
  c.Commit().Ignore();  // an instance that cannot say so loses them at their expiry
}

// Covers all drives; an answer stored exactly at `before` stays. Once a client's last answer is
// gone, IdleClients can list it.
void TrimBatches(db::Conn& c, int64_t before) {
  db::Query(c, "DELETE FROM batches WHERE at < ?").Args(before).Run();
}

}  // namespace service
