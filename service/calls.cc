// The service's methods other than Commit (service/commit.cc) and the maintenance pass.
#include <cinttypes>

#include "proto/segment.h"
#include "service/engine.h"
#include "service/files.h"
#include "service/park.h"
#include "service/tree.h"

namespace service {

namespace {
constexpr int kReaders = 8;  // read connections: Watch, Poll and Blocks run on these
constexpr int64_t kTempAge = int64_t{3600} * 1'000'000'000;  // abandoned uploads go after 1 h
constexpr int64_t kBatchAge = int64_t{90} * 24 * 3600 * 1'000'000'000;  // stored answers kept
}  // namespace

Engine::Engine(Settings s) : s_(std::move(s)) {
  // Read from s_, since s has been moved from by now. A clock or logger given in the settings is
  // used through a plain pointer and must outlive the engine.
  clock_ = s_.clock ? s_.clock : &util::RealClock();
  log_ = s_.log ? s_.log : &util::StdLogger();
}

Engine::~Engine() = default;

// The order matters: the directories come first because the signing secret is kept in one, and the
// store before the tokens and the feed, which are built on it. The first error ends the start with
// the later members unset, so Open has to succeed before any call is served.
util::Error Engine::Open() {
  if (auto e = MakeDirs(s_.dataDir); !e.ok()) return e;
  auto st = Store::Open(MetadataDB(s_.dataDir, s_.db), kReaders);
  if (!st.ok()) return st.err;
  store_ = std::move(st.value);
  // Only a warning, and only where leases are used. Equal times warn too: with both at 30 s, a
  // poll can still be held at the moment the lease runs out.
  if (store_->w().pg() && s_.lease <= s_.pollHold)
    log_->Logf(
        "serve: warning: the lease (%.1f s) is not longer than a held poll (%.1f s): a "
        "drive may pass to another instance while a poll of it is held here",
        std::chrono::duration<double>(s_.lease).count(),
        std::chrono::duration<double>(s_.pollHold).count());
  auto objs = OpenObjects(s_, *log_);
  if (!objs.ok()) return objs.err;
  objects_ = std::move(objs.value);
  if (auto e = signer_.Load(s_.dataDir); !e.ok()) return e;
  tokens_ = std::make_unique<Tokens>(*store_);
  feed_ = std::make_unique<Feed>(*store_);
  garbage_ = std::make_unique<Garbage>(s_.grace);
  if (util::Duration need = Garbage::Needed(s_.signTTL, s_.pollHold); s_.grace < need)
    log_->Logf(
        "serve: warning: a grace of %s is shorter than a mount may still read a superseded "
        "object (%s): such a read may find it gone and the mount reload the file's blocks",
        util::FormatDuration(s_.grace).c_str(), util::FormatDuration(need).c_str());
  return feed_->Load();
}

// Gives the instance that serves the drive, which may be another one. The answer comes from
// leases_ while the remembered time lasts, else from the database. lmu is let go before wmu is
// taken, so calls for drives already held never wait here for a writer.
util::Result<uint32_t> Engine::Holder(int64_t drive) {
  if (!store_->w().pg()) return s_.instance;
  int64_t now = clock_->Now();
  {
    std::lock_guard<std::mutex> l(lmu);
    auto it = leases_.find(drive);
    if (it != leases_.end() && now < it->second) return s_.instance;
  }
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(s_.lease).count();
  uint32_t holder;
  bool fresh;
  {
    std::lock_guard<std::mutex> l(store_->wmu);
    holder = TakeLease(store_->w(), drive, s_.instance, ms);
    // Zero means no lease was obtained; the connection's own error is passed on when it has one.
    if (holder == 0) return store_->w().err.ok() ? util::Error::New("no lease") : store_->w().err;
  }
  {
    std::lock_guard<std::mutex> l(lmu);
    if (holder != s_.instance) {
      leases_.erase(drive);
      return holder;
    }
    fresh = !leases_.count(drive);
    // The lease is trusted for half its length, counted from a time read before the database was
    // asked. A 30 s lease taken at second 100 is renewed by the first call from second 115 on,
    // well before it ends for the other instances.
    leases_[drive] =
        now + std::chrono::duration_cast<std::chrono::nanoseconds>(s_.lease).count() / 2;
  }
  // A drive taken over: its feed may have grown on the instance that held it before.
  if (fresh) {
    if (auto e = feed_->Load(); !e.ok()) return e;
    log_->Logf("serve: instance %u serves drive %lld now", s_.instance,
               static_cast<long long>(drive));
  }
  return holder;
}

void Engine::DropLeases() {
  // store_ is still null when Open failed early or was not called.
  if (!store_ || !store_->w().pg()) return;
  {
    std::lock_guard<std::mutex> l(lmu);
    // Memory is cleared before the database: the other way round, a call could still trust a
    // remembered lease that the database has already given up.
    leases_.clear();
  }
  std::lock_guard<std::mutex> l(store_->wmu);
  service::DropLeases(store_->w(), s_.instance);
}

// The details go to the log alone; the client gets a general text with status 500.
Reply Engine::failed(const char* what, const util::Error& e) {
  log_->Logf("serve: %s: %s", what, e.text().c_str());
  return Reply::Text(500, std::string(what) + ": the service's database failed; try again");
}

// Looks in memory first, then for the client's row, then at the drive's counter. A number below
// nextClient was handed out once, so with nextClient at 8, a client 7 without a row gets it back,
// while 8 is unknown. Only false means unknown; a failed read is returned as an error, so that a
// database fault does not disown a client.
util::Result<bool> Engine::KnownClient(int64_t drive, uint32_t client) {
  const int64_t now = clock_->Now();
  {
    std::lock_guard<std::mutex> l(cmu);
    auto it = clients_.find({drive, client});
    if (it != clients_.end()) {
      it->second.used = now;
      return true;
    }
  }
  bool known, given = false;
  {
    auto r = store_->Read();
    known = service::KnownClient(*r, drive, client);
    DriveRow d;
    if (!known) given = GetDrive(*r, drive, d) && client < d.nextClient;
    // Checked after both lookups, as a failed one can look like a missing row.
    if (!r->err.ok()) return r->err;
  }
  if (given) {
    std::lock_guard<std::mutex> l(store_->wmu);
    db::Conn& w = store_->w();
    if (auto e = w.Begin(true); !e.ok()) return e;
    NoteClientUse(w, drive, client, now);
    if (auto e = w.Commit(); !e.ok()) return e;
    log_->Logf(util::LogLevel::kInfo,
               "serve: client %u of drive %" PRId64
               " is back after its row was trimmed while idle; it keeps its number",
               client, drive);
  }
  if (!known && !given) return false;
  std::lock_guard<std::mutex> l(cmu);
  // A use is noted in memory only; writeClientUses brings it to the database later, which spares a
  // write transaction per call.
  clients_[{drive, client}].used = now;
  return true;
}

// Works in three steps so that cmu is not held during the database write: collect what is due,
// write it, then mark it written. If the write fails, nothing is marked and the next pass tries
// again.
void Engine::writeClientUses() {
  std::vector<std::pair<std::pair<int64_t, uint32_t>, int64_t>> due;
  {
    // A number unused since its last use was written is forgotten here: its row says it
    // exists, and its next call, if any, reads that row again. What is kept is the numbers in
    // use, not every number greeted since the service started.
    std::lock_guard<std::mutex> l(cmu);
    for (auto it = clients_.begin(); it != clients_.end();) {
      // With used 50 and written 40 the entry is due, and is marked 50 afterwards. If used is
      // still 50 at the next pass, the entry is dropped.
      if (it->second.used > it->second.written) {
        due.push_back({it->first, it->second.used});
        ++it;
      } else {
        it = clients_.erase(it);
      }
    }
  }
  if (due.empty()) return;
  {
    std::lock_guard<std::mutex> l(store_->wmu);
    db::Conn& w = store_->w();
    if (!w.Begin(true).ok()) return;
    for (auto& [k, used] : due) NoteClientUse(w, k.first, k.second, used);
    if (auto e = w.Commit(); !e.ok()) {
      log_->Logf("serve: note the uses of client numbers: %s", e.text().c_str());
      return;
    }
  }
  std::lock_guard<std::mutex> l(cmu);
  for (auto& [k, used] : due) {
    auto it = clients_.find(k);
    // Looked up again, since the map may have changed while cmu was free. Only the time actually
    // written is marked, so a use made meanwhile keeps used above written and stays due.
    if (it != clients_.end()) it->second.written = std::max(it->second.written, used);
  }
}

// Takes idle by value because it strikes out the numbers that must stay. keys holds the stored
// objects of each idle number and has to come from a complete listing, or a pending upload could
// be overlooked.
void Engine::trimClients(int64_t drive, int64_t before, std::set<uint32_t> idle,
                         const std::map<uint32_t, std::vector<std::string>>& keys) {
  {
    auto r = store_->Read();
    for (auto& [mount, ks] : keys)
      for (const std::string& k : ks)
        if (!KeyReferenced(*r, drive, k)) {
          // One object that nothing references is enough to keep the number.
          idle.erase(mount);  // an upload that a batch may still name
          break;
        }
    if (!r->err.ok()) return;
  }
  std::vector<uint32_t> gone;
  {
    std::lock_guard<std::mutex> l(store_->wmu);
    db::Conn& w = store_->w();
    DriveRow d;
    if (idle.empty() || !w.Begin(true).ok()) return;
    if (GetDrive(w, drive, d))
      for (uint32_t n : idle)
        if (TrimClient(w, drive, n, before)) gone.push_back(n);
    if (auto e = w.Commit(); !e.ok()) {
      log_->Logf("serve: trim idle client numbers: %s", e.text().c_str());
      return;
    }
  }
  {
    // A number used since it was found idle keeps its place here; its row comes back when that
    // use is written.
    std::lock_guard<std::mutex> l(cmu);
    for (uint32_t n : gone) {
      auto it = clients_.find({drive, n});
      if (it != clients_.end() && it->second.used < before) clients_.erase(it);
    }
  }
  if (!gone.empty())
    log_->Logf(util::LogLevel::kInfo,
               "serve: drive %" PRId64
               ": %zu client numbers unused for %s with nothing pending "
               "were trimmed",
               drive, gone.size(), util::FormatDuration(s_.clientIdle).c_str());
}

// Runs fn in one write transaction on the drive's row and turns a failure to begin, find the drive
// or commit into a 500. fn runs with wmu held, so it must not take that lock again, for instance
// through KnownClient. Callers use what fn filled in only once the status is 200, when it is
// committed.
Reply Engine::inDrive(const char* what, int64_t drive,
                      const std::function<void(db::Conn&, DriveRow&)>& fn) {
  std::lock_guard<std::mutex> l(store_->wmu);
  db::Conn& w = store_->w();
  if (auto e = w.Begin(true); !e.ok()) return failed(what, e);
  DriveRow d;
  if (!GetDrive(w, drive, d)) {
    w.Rollback();
    return failed(what, w.err.ok() ? util::Error::New("the drive is gone") : w.err);
  }
  fn(w, d);
  if (auto e = w.Commit(); !e.ok()) return failed(what, e);
  return {};
}

Reply Engine::Hello(const Caller& c, const proto::HelloReq& req) {
  proto::HelloResp resp;
  const int64_t now = clock_->Now();
  Reply r = inDrive("Hello", c.drive, [&](db::Conn& w, DriveRow& d) {
    resp.Client = GreetClient(w, d, req.Client, req.Label, now);
    resp.Drive = d.name;
    resp.ID = d.id;
  });
  if (r.status != 200) return r;
  std::lock_guard<std::mutex> l(cmu);
  clientUse& u = clients_[{c.drive, resp.Client}];
  // Both times are set, so the next sweep has nothing to write for this greeting. The maximum
  // keeps a later time that another call may have noted since now was read.
  u.used = std::max(u.used, now);
  u.written = std::max(u.written, now);
  return Reply::Of(resp);
}

// Releases nothing: the number stays valid and goes only through the trimming of idle numbers.
Reply Engine::Bye(const Caller&) { return Reply::Of(proto::Empty{}); }

Reply Engine::Watch(const Caller& c, const proto::WatchReq& req) {
  proto::WatchResp resp;
  auto r = store_->Read();
  // One transaction spans all the directories, and the answer is sent only if it ends well.
  if (auto e = r->Begin(false); !e.ok()) return failed("Watch", e);
  for (const proto::WatchDir& wd : req.Dirs) resp.Dirs.push_back(Snapshot(*r, c.drive, wd));
  if (auto e = r->Commit(); !e.ok()) return failed("Watch", e);
  return Reply::Of(resp);
}

Reply Engine::Poll(const Caller& c, const proto::PollReq& req) {
  proto::PollResp resp;
  if (auto e = feed_->Poll(c.drive, req.Pos, s_.pollHold, resp); !e.ok()) return failed("Poll", e);
  // A parked request gets an empty reply here, which is dropped; the whole call runs again when
  // the request is served again. Anything added before this line must therefore bear being done
  // twice.
  if (Parking* p = Parking::Current(); p && p->parked()) return {};  // answered on its replay
  return Reply::Of(resp);
}

Reply Engine::Alloc(const Caller& c) {
  proto::AllocResp resp;
  Reply r = inDrive("Alloc", c.drive, [&](db::Conn& w, DriveRow& d) {
    resp.Start = AllocInodes(w, d, kAllocRange);
    // The range is told only after the commit; told earlier, a failed commit could let the same
    // numbers be handed out again.
    resp.N = kAllocRange;
  });
  return r.status != 200 ? r : Reply::Of(resp);
}

Reply Engine::Blocks(const Caller& c, const proto::BlocksReq& req) {
  proto::BlocksResp resp;
  auto r = store_->Read();
  // The node and its blocks are read in one transaction so that Ver belongs to the blocks sent
  // with it. An inode that is not a regular file gives its version and no blocks.
  if (auto e = r->Begin(false); !e.ok()) return failed("Blocks", e);
  auto n = GetNode(*r, c.drive, req.Ino);
  BlockMap m;
  if (n && n->type() == proto::kReg) m = GetBlocks(*r, c.drive, req.Ino);
  if (auto e = r->Commit(); !e.ok()) return failed("Blocks", e);
  // Decided after the commit check, so a database failure gives 500 and not a 404 that would deny
  // the inode.
  if (!n) return Reply::Text(404, util::Sprintf("inode %" PRIu64 " does not exist", req.Ino));
  resp.Ver = n->ver;
  for (auto& [idx, b] : m) resp.Blocks.push_back(b);
  return Reply::Of(resp);
}

Reply Engine::Sign(const Caller& c, const proto::SignReq& req, const std::string& base) {
  // All keys are checked before anything is signed, so one bad key refuses the whole request, also
  // when only the proxy is used.
  for (const auto* keys : {&req.Put, &req.Get})
    for (const std::string& k : *keys)
      if (!Objects::ValidKey(k)) return Reply::Text(400, "Sign: a key that is no object key");
  proto::SignResp resp;
  if (s_.proxyOnly) {
    resp.Proxy = true;
    return Reply::Of(resp);
  }
  // Whole seconds, rounded down: at 1,000.9 s with a signTTL of 900 s the URLs end at 1,900.
  int64_t expires = clock_->Now() / 1'000'000'000 +
                    std::chrono::duration_cast<std::chrono::seconds>(s_.signTTL).count();
  resp.Expires = expires;
  auto url = [&](const char* method, const std::string& key) {
    if (objects_->Presigns())
      return objects_->Presign(method, c.drive, key, clock_->Now() / 1'000'000'000, expires);
    // The method, drive, key and expiry signed here must be the very ones given to Signer::Verify,
    // or the signature does not match. URLs come back in the order of the keys asked for.
    return base + "/s/" + std::to_string(c.drive) + "/" + key + "?e=" + std::to_string(expires) +
           "&sig=" + signer_.Sign(method, c.drive, key, expires);
  };
  for (const std::string& k : req.Put) resp.Put.push_back(url("PUT", k));
  for (const std::string& k : req.Get) resp.Get.push_back(url("GET", k));
  return Reply::Of(resp);
}

util::Result<std::vector<DriveStats>> Engine::Stats(int64_t drive, SweepTimes times) {
  auto r = store_->Read();
  return CountDrives(*r, *objects_, drive, *garbage_, times, clock_->Now());
}

// One maintenance pass, returning the number of objects removed. Failures are logged or skipped
// and leave their work to a later pass; wmu is taken anew for each object, so commits can run in
// between.
int Engine::Sweep() {
  int64_t now = clock_->Now();
  int64_t before = now - std::chrono::duration_cast<std::chrono::nanoseconds>(s_.grace).count();
  objects_->CleanTemp(now - kTempAge);
  std::vector<int64_t> drives;
  {
    auto r = store_->Read();
    drives = DriveIDs(*r);
  }
  int removed = 0;
  // Must precede IdleClients below: uses known only in memory have to reach the rows first, or a
  // client in use could be listed as idle.
  writeClientUses();
  const bool trims = s_.clientIdle.count() > 0;
  const int64_t idleBefore = now - s_.clientIdle.count();
  for (int64_t drive : drives) {
    std::set<uint32_t> idle;
    if (trims) {
      auto r = store_->Read();
      for (uint32_t n : IdleClients(*r, drive, idleBefore)) idle.insert(n);
    }
    std::vector<std::string> old;
    std::map<uint32_t, std::vector<std::string>> idleKeys;  // objects of idle client numbers
    util::Error listed = objects_->Each(drive, [&](const std::string& key, int64_t mtime, int64_t) {
      // Only a candidate: age alone removes nothing, as each key is checked again below. That is
      // why a listing cut short is still good for old, though not for trimming clients.
      if (mtime < before) old.push_back(key);
      proto::ParsedKey k;
      if (!idle.empty() && proto::ParseKey(key, k) && idle.count(k.mount))
        idleKeys[k.mount].push_back(key);
    });
    if (!listed.ok())
      log_->Logf("serve: list the objects of drive %" PRId64 ": %s", drive, listed.text().c_str());
    // A listing cut short may have missed what an idle number holds.
    else if (!idle.empty())
      trimClients(drive, idleBefore, std::move(idle), idleKeys);
    for (const std::string& key : old) {
      // Checked and removed in a write transaction that holds the drive's row (GetDrive), as
      // commits do while they look at their objects: no commit of this or another instance
      // can come to name the object between.
      std::lock_guard<std::mutex> l(store_->wmu);
      db::Conn& w = store_->w();
      DriveRow d;
      if (!w.Begin(true).ok()) break;
      if (GetDrive(w, drive, d)) {
        bool referenced = KeyReferenced(w, drive, key);
        // The error is tested along with the result, since a failed lookup could pass for an
        // unreferenced key and cost a live object.
        if (w.err.ok() && referenced) {
          // Named again, so any earlier record of it as garbage no longer counts.
          garbage_->Forget(drive, key);
        } else if (w.err.ok() && garbage_->Removable(drive, key, now) &&
                   objects_->Remove(drive, key)) {
          garbage_->Forget(drive, key);
          removed++;
        }
      }
      w.Rollback();  // nothing was written
    }
    std::lock_guard<std::mutex> l(store_->wmu);
    db::Conn& w = store_->w();
    if (w.Begin(true).ok()) {
      Feed::Trim(w, drive,
                 now - std::chrono::duration_cast<std::chrono::nanoseconds>(s_.feedAge).count());
      if (auto e = w.Commit(); !e.ok())
        log_->Logf("serve: trim the change feed: %s", e.text().c_str());
    }
  }
  {
    std::lock_guard<std::mutex> l(store_->wmu);
    db::Conn& w = store_->w();
    if (w.Begin(true).ok()) {
      TrimBatches(w, now - kBatchAge);
      if (auto e = w.Commit(); !e.ok()) log_->Logf("serve: trim old answers: %s", e.text().c_str());
    }
  }
  garbage_->Trim(now);
  if (removed > 0)
    log_->Logf("serve: removed %d objects that no file has named for %s", removed,
               util::FormatDuration(s_.grace).c_str());
  return removed;
}

}  // namespace service
