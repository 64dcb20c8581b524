// The service's methods apart from HTTP: each takes the caller (the drive its token opens and
// its client number) and a decoded request record, and gives a Reply. server.cc routes HTTP
// requests to them; tests and benchmarks may call them directly.
//
// An Engine is thread-safe. It owns the database (service/store.h), the object files
// (service/objects.h), the tokens and the signing secret (service/auth.h) and the change feed
// (service/poll.h). Lock order: a method takes at most one of the Store's `wmu`, a read lease
// of the Store, the Feed's `mu`, Tokens' `tmu` or the Engine's `cmu` at a time, except that
// `wmu` may be held while a read lease is taken, and the sweep takes the Garbage's `mu` (a leaf)
// under `wmu`. The Engine's `lmu` is taken alone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "proto/records.h"
#include "service/auth.h"
#include "service/garbage.h"
#include "service/objects.h"
#include "service/poll.h"
#include "service/service.h"
#include "service/stats.h"
#include "service/store.h"
#include "wire/wire.h"

namespace service {

// One answer: an HTTP status and a body, which is an encoded record or, for refusals, a text.
struct Reply {
  int status = 200;
  std::string body;
  bool text = false;
  template <class T>
  static Reply Of(const T& rec) {
    return Reply{200, wire::Encode(rec), false};
  }
  static Reply Text(int status, std::string t) { return Reply{status, std::move(t), true}; }
};

// Who calls: the drive that the token opens and the client number of "X-Drive-Client".
struct Caller {
  int64_t drive = 0;
  uint32_t client = 0;  // 0: none sent
};

// Inode numbers given out by one Alloc.
constexpr uint64_t kAllocRange = 1024;

class Engine {
 public:
  explicit Engine(Settings s);
  ~Engine();
  util::Error Open();

  Reply Hello(const Caller& c, const proto::HelloReq& req);
  Reply Bye(const Caller& c);
  Reply Watch(const Caller& c, const proto::WatchReq& req);
  Reply Poll(const Caller& c, const proto::PollReq& req);
  Reply Alloc(const Caller& c);
  Reply Blocks(const Caller& c, const proto::BlocksReq& req);
  // base: the address signed URLs start with (no trailing slash).
  Reply Sign(const Caller& c, const proto::SignReq& req, const std::string& base);
  Reply Commit(const Caller& c, const proto::CommitReq& req);

  // The instance that serves the drive: this one (taking or renewing its lease when due), or
  // the one that holds it. Always this one on SQLite. Fails when the database does.
  util::Result<uint32_t> Holder(int64_t drive);
  // Gives up this instance's leases, so that others take its drives at once.
  void DropLeases();

  // Whether the drive gave out this client number (cached once seen), or the database's
  // failure. A number whose row was trimmed while idle gets its row again: it was given out to
  // its holder alone, and whatever that holder still has to send stays valid.
  util::Result<bool> KnownClient(int64_t drive, uint32_t client);
  // Deletes unreferenced objects older than the grace period, trims the feed and old batch
  // answers; gives the number of objects deleted.
  int Sweep();
  // The live and unreferenced objects of a drive (0: of every drive), by the sweep's times.
  util::Result<std::vector<DriveStats>> Stats(int64_t drive, SweepTimes times);
  // How many client numbers are held in memory (see clients_).
  size_t ClientsHeld() {
    std::lock_guard<std::mutex> l(cmu);
    return clients_.size();
  }
  // Ends held polls; later polls answer at once.
  void Stop() { feed_->Stop(); }

  const Settings& settings() const { return s_; }
  util::Clock& clock() { return *clock_; }
  const util::Logger& log() const { return *log_; }
  Store& store() { return *store_; }
  Objects& objects() { return *objects_; }
  Tokens& tokens() { return *tokens_; }
  Signer& signer() { return signer_; }
  Garbage& garbage() { return *garbage_; }

 private:
  Reply failed(const char* what, const util::Error& e);  // logs, gives 500
  Reply storeDown(const util::Error& e);                 // logs, gives 503
  // Runs fn on the drive's row in a write transaction; gives a 200 with no body, or the
  // failure.
  Reply inDrive(const char* what, int64_t drive,
                const std::function<void(db::Conn&, DriveRow&)>& fn);
  Settings s_;
  util::Clock* clock_;
  const util::Logger* log_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Objects> objects_;
  std::unique_ptr<Tokens> tokens_;
  std::unique_ptr<Feed> feed_;
  std::unique_ptr<Garbage> garbage_;
  Signer signer_;
  // Client numbers known to exist, with their last use and the last use written to their row
  // (the maintenance pass writes the newer ones, so a request costs no write, and forgets
  // those unused since their last pass, so that only numbers in use are held).
  struct clientUse {
    int64_t used = 0, written = 0;
  };
  std::mutex cmu;  // guards clients_
  std::map<std::pair<int64_t, uint32_t>, clientUse> clients_;
  // Writes the uses of client numbers noted since the last pass, then trims the rows of the
  // drive's numbers idle for clientIdle whose holders have nothing pending here: no stored
  // answer and no object that no committed version names (among the keys given, by mount).
  void writeClientUses();
  void trimClients(int64_t drive, int64_t before, std::set<uint32_t> idle,
                   const std::map<uint32_t, std::vector<std::string>>& keys);
  // Leases held: drive -> when (this engine's clock) to renew it, half its time after taking
  // it, so that no call is served on a lease that another instance may already have taken.
  std::mutex lmu;  // guards leases_; never held across a database call
  std::map<int64_t, int64_t> leases_;
};

}  // namespace service
