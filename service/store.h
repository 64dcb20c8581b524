// The service's database: schema, connections, and the rows of drives, tokens, client numbers,
// inode ranges and committed batches. The namespace rows (inodes, entries, blocks) are read and
// written through service/tree.h, the change feed through service/poll.h.
//
// A Store has one write connection, used only by the holder of `wmu`, and a small pool of read
// connections leased with Read(). Readers see the last committed state (WAL snapshots) and
// never wait for the writer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "proto/records.h"
#include "service/db.h"
#include "util/err.h"

namespace service {

// One drive's row.
struct DriveRow {
  int64_t id = 0;
  std::string name;
  uint64_t quotaBytes = 0, quotaFiles = 0;  // 0: no limit
  uint64_t bytes = 0, files = 0;            // usage: block bytes of live files, inodes but root
  uint64_t nextIno = 0, nextClient = 0;     // next inode number / client number to give out
  uint64_t changes = 0;                     // count of committed changes; directory markers
  uint64_t feedFloor = 0;                   // feed rows up to this sequence number are gone
  proto::Usage usage() const { return {bytes, files, quotaBytes, quotaFiles}; }
};

class Store {
 public:
  static util::Result<std::unique_ptr<Store>> Open(const std::string& path, int readers);

  // Serialises write transactions on the write connection: SQLite has one writer at a time,
  // and the object sweep (service/objects.h) takes it too, so that an object is never deleted
  // between a commit's check that it exists and the commit's end. Held across the
  // transaction's disk writes by design; never held while waiting for the network.
  std::mutex wmu;
  db::Conn& w() { return *w_; }  // requires wmu

  // A leased read connection; returned to the pool when the lease ends.
  class Reader {
   public:
    Reader(Store& s, db::Conn* c) : s_(s), c_(c) {}
    ~Reader();
    Reader(const Reader&) = delete;
    db::Conn& operator*() { return *c_; }
    db::Conn* operator->() { return c_; }

   private:
    Store& s_;
    db::Conn* c_;
  };
  Reader Read();

  // The identity of this database, made when it was created.
  const std::string& epoch() const { return epoch_; }
  // Seconds spent in database calls on every connection since Open; from any thread (the
  // connections are made once, by Open).
  double Spent() const;

 private:
  Store() = default;
  std::unique_ptr<db::Conn> w_;
  std::string epoch_;
  std::mutex pmu;  // guards free_
  std::condition_variable pcond;
  std::vector<std::unique_ptr<db::Conn>> readers_;
  std::vector<db::Conn*> free_;
};

// SQLite: creates the tables when missing. PostgreSQL: checks that the schema is the one this
// program uses (Migrate makes it). Gives the database's epoch.
util::Result<std::string> InitSchema(db::Conn& c);
// Creates the schema or brings it up to this program's version, in one transaction; gives the
// number of versions it moved (SQLite: creates the tables and gives 0).
util::Result<int> Migrate(db::Conn& c);

// Rows of drives (any connection; write ones inside a write transaction, where GetDrive
// locks the drive's row until the transaction ends).
bool GetDrive(db::Conn& c, int64_t id, DriveRow& out);
void PutDriveUsage(db::Conn& c, const DriveRow& d);  // bytes, files, changes
std::vector<int64_t> DriveIDs(db::Conn& c);
// Makes a drive with its root directory (inode 1); its ID is random and never 0.
util::Result<int64_t> NewDrive(db::Conn& c, const std::string& name, uint64_t quotaBytes,
                               uint64_t quotaFiles, int64_t now);

// Tokens, by the SHA-256 of the token.
void PutToken(db::Conn& c, const std::string& hash, int64_t drive, int64_t now);
struct TokenRow {
  std::string hash;
  int64_t drive = 0;
};
std::vector<TokenRow> AllTokens(db::Conn& c);

// Client numbers: keeps `asked` when the drive gave it out before (its row may have been
// trimmed since), else gives a new one. Numbers are given out in order and never twice, so a
// number below the drive's next one was given to its holder alone.
uint32_t GreetClient(db::Conn& c, DriveRow& d, uint32_t asked, const std::string& label,
                     int64_t now);
bool KnownClient(db::Conn& c, int64_t drive, uint32_t num);  // it has a row
// Notes a use of a client number at `at`, making its row again when it was trimmed.
void NoteClientUse(db::Conn& c, int64_t drive, uint32_t num, int64_t at);
// Client numbers unused since `before` with no stored batch answer (which a batch sent again
// would need).
std::vector<uint32_t> IdleClients(db::Conn& c, int64_t drive, int64_t before);
// Removes a client's row when it is still idle as IdleClients tells; true when it went.
bool TrimClient(db::Conn& c, int64_t drive, uint32_t num, int64_t before);

// Reserves n inode numbers; gives the first.
uint64_t AllocInodes(db::Conn& c, DriveRow& d, uint64_t n);

// Stored answers of committed batches.
struct BatchRow {
  bool found = false;
  uint64_t nonce = 0;
  std::string answer;  // the encoded CommitResp
};
BatchRow GetBatch(db::Conn& c, int64_t drive, uint32_t client, uint64_t batch);
void PutBatch(db::Conn& c, int64_t drive, uint32_t client, uint64_t batch, uint64_t nonce,
              const std::string& answer, int64_t now);
void TrimBatches(db::Conn& c, int64_t before);

// Leases of drives to instances (PostgreSQL only), judged by the database's clock. Takes or
// renews the drive's lease for `instance` for `ms` milliseconds when it is free, expired or
// already this instance's; gives the holder after the call (this instance when it holds it),
// or 0 on a failure (see err). Runs in its own transaction.
uint32_t TakeLease(db::Conn& c, int64_t drive, uint32_t instance, int64_t ms);
// Gives up every lease of the instance.
void DropLeases(db::Conn& c, uint32_t instance);

// Random bytes from the system's generator, as lower-case hex.
std::string RandomHex(size_t bytes);
std::string Hex(std::string_view raw);  // lower-case hex of raw bytes

}  // namespace service
