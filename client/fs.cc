// Start and close of a mount, its default operations and its task set.

#include "client/fs.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <utility>

#include "client/cache.h"
#include "client/journal.h"
#include "client/recover.h"
#include "client/remote.h"
#include "objstore/objstore.h"
#include "proto/records.h"
#include "util/dir.h"

namespace client {

const util::Error ErrEnded = util::Error::New("the mount has ended");

namespace {

constexpr int kDefaultUploads = 16;
constexpr int64_t kDefaultUploadWindow = int64_t{256} << 20;
constexpr int kDefaultDownloads = 16;
constexpr int kDefaultReadAhead = 32;
constexpr int64_t kCachePerReadAheadBlock = int64_t{32} << 20;

// The service's HTTP client: no overall time-out, since every call carries its own deadline.
net::Options serviceOptions(const Config& c) {
  net::Options o;
  o.caFile = c.CAFile;
  o.proxyFromEnv = true;
  o.dialTimeout = std::chrono::seconds(5);
  o.keepAlive = std::chrono::seconds(15);
  o.maxIdlePerHost = 16;
  o.idleTimeout = std::chrono::seconds(90);
  o.timeout = util::Duration(0);
  return o;
}

}  // namespace

Config withDefaults(Config c) {
  if (c.Uploads < 1) c.Uploads = kDefaultUploads;
  if (c.UploadWindow < 1) c.UploadWindow = kDefaultUploadWindow;
  if (c.Downloads < 1) c.Downloads = kDefaultDownloads;
  if (c.ReadAhead == 0) c.ReadAhead = kDefaultReadAhead;
  if (!c.clock) c.clock = &util::RealClock();
  return c;
}

int readAheadFor(int readAhead, int64_t cacheLimit) {
  if (readAhead <= 0) return readAhead;
  int64_t c = cacheLimit / kCachePerReadAheadBlock;
  if (c <= 0) return -1;
  return c < readAhead ? static_cast<int>(c) : readAhead;
}

FS::FS(Config c)
    // 1. The configuration with its defaults.
    : conf(withDefaults(std::move(c))),
      // 2. The service's HTTP client.
      hc(std::make_unique<net::Client>(serviceOptions(conf))) {
  // 3. The queues kick, invals and aheads (the watch-ahead requests, at most kAheadsMax), the
  //    piece cache, and the download and upload slots (capacities Downloads and Uploads) are
  //    made by the members of their areas.
  // 4. The maps of the node table, the listings and the flights start empty; cond is bound to
  //    mu by its declaration.
  // 6. The journal handle (New's step), made here so that every FS has one; it touches nothing
  //    on disk before its first begin, and is off when CacheDir is empty.
  j = std::make_unique<journal>(conf.CacheDir, *conf.clock, conf.log);
  j->fsync = conf.JournalSync;
  // Uploads waiting for a slot give up when the tasks end.
  onEnd([this] { ul.wake(); });
  //    The set-aside of a log that cannot be sent.
  aside = [this](const std::string& dir, int64_t drive, const std::string& tag,
                 const std::unordered_set<std::string>& staged, const memBlocks& mem,
                 const std::string& why) {
    return setAside(dir, drive, tag, staged, mem, why, conf.log);
  };
}

FS::~FS() { endTasks(); }

util::Result<std::unique_ptr<FS>> New(Config c) {
  // Steps 1 to 4: configuration, service client, queues, maps.
  auto fs = std::make_unique<FS>(std::move(c));

  // 5. Without Obj: the signed-URL store, with the object proxy at Server + "/o" as its
  //    fallback, each with its own HTTP client (object transfer).
  if (!fs->conf.Obj) {
    FS* f = fs.get();
    remoteSetup s;
    s.server = f->conf.Server;
    s.token = f->conf.Token;
    s.tokenFunc = [f] { return f->token(); };
    s.gate = f->conf.Gate;
    s.objDelay = f->conf.ObjDelay;
    s.downloads = f->conf.Downloads;
    s.uploads = f->conf.Uploads;
    s.sign = [f](const proto::SignReq& q, proto::SignResp& p) { return f->rpc1("Sign", q, &p); };
    s.cancel = f->stop;
    s.caFile = f->conf.CAFile;
    s.clock = f->conf.clock;
    f->conf.Obj = std::make_shared<remote>(std::move(s));
  }

  // 6. The journal handle was made with the FS.

  // 7. Unless CacheDir is empty: the previous mount's journal; one without operations is none.
  std::optional<recovered> prev;
  if (!fs->conf.CacheDir.empty()) {
    prev = readJournal(fs->conf.CacheDir);
    if (prev && prev->ops.empty()) prev.reset();
  }

  // 8. Greet the service once, asking for the number the previous journal was made under.
  proto::HelloReq hello;
  hello.Label = fs->conf.Label;
  hello.Client = prev ? prev->client : 0;
  proto::HelloResp resp;
  if (util::Error e = fs->rpc1("Hello", hello, &resp)) return e;

  // 9. What the service gave this mount.
  fs->num.store(resp.Client);
  fs->old = resp.Client;
  fs->drive = resp.Drive;
  fs->driveID = resp.ID;

  // 10. Not the same mount of the same drive: the previous log cannot be sent. It is set aside
  //     with the blocks it names, or the mount does not start (its cache would remove them).
  if (prev && (resp.ID == 0 || resp.ID != prev->drive || resp.Client != prev->client)) {
    if (util::Error e = setAside(
            fs->conf.CacheDir, prev->drive, startTag(*prev), unsentKeys(*prev), {},
            "the service did not give this mount the number it was made under", fs->conf.log))
      return util::Error::Wrap(
          util::Sprintf("the log of the mount before this one cannot be sent, and it cannot be "
                        "set aside with the blocks it names (%s): the mount does not start, "
                        "because its cache would remove them. They are in %s",
                        e.text().c_str(), fs->conf.CacheDir.c_str()),
          e);
    prev.reset();
  }

  // 11. The blocks the remaining journal needs, which the cache must keep.
  std::unordered_set<std::string> keep;
  if (prev) keep = unsentKeys(*prev);

  // 12. Open the object cache in CacheDir/"objects" for driveID with limit CacheMax and the
  //     keys of step 11. A mount without a cache folder has no cache: every read fetches.
  if (!fs->conf.CacheDir.empty()) {
    cacheEnv env;
    env.clock = fs->conf.clock;
    env.logger = &fs->conf.log;
    env.disk = fs->conf.CacheDisk;
    auto c = newCache(fs->conf.CacheDir + "/objects", fs->driveID, fs->conf.CacheMax, keep, env);
    if (!c.ok()) return c.err;
    fs->cache = std::move(c.value);
  }

  // 13. Cap the read-ahead window by the cache's size (the configured limit without a cache).
  fs->conf.ReadAhead =
      readAheadFor(fs->conf.ReadAhead, fs->cache ? fs->cache->max : fs->conf.CacheMax);

  // 14. A store that takes a client number gets num.
  if (auto* s = dynamic_cast<objstore::ClientSetter*>(fs->conf.Obj.get()))
    s->SetClient(resp.Client);

  // 15. With a previous journal, rebuild the log from it; without, a fresh journal stamped with
  //     num, driveID and the mount's counters.
  if (prev) {
    fs->recover(std::move(*prev));
  } else {
    std::lock_guard<std::mutex> l(fs->mu);
    fs->j->begin(fs->header(), {});
  }

  // 16. Start the commit sender (sendLog).
  fs->startSender();

  // 17. With a previous journal: send what it holds, and wait until it is committed.
  if (prev) fs->resend();

  // 18. The root directory.
  if (int st = fs->loadRoot(); st != 0)
    return util::Error::New(util::Sprintf("the root directory: %d=%s", st, std::strerror(st)));

  // 19. Start the content sender (sendContent), the change poll (poll), the invalidation
  //     delivery (invalidate), the watch-ahead dispatcher (watchAhead) and, when MaxNodes is
  //     above 0, eviction (evictLoop).
  fs->startContent();
  fs->startWatch();
  fs->startAhead();
  fs->startEvict();

  // 20.
  return fs;
}

void FS::Close() {
  // 1. Hand every written byte to the upload queue.
  flushAllContent();
  // 2. Wait until every change logged so far has been committed.
  waitFlushed(logTail());
  // 3. From here the loops that watch `closing` stop at their next turn.
  int64_t refused;
  {
    std::lock_guard<std::mutex> l(mu);
    closing = true;
    refused = conflicts;
  }
  // 4. Goodbye; the answer does not matter.
  rpc1("Bye", proto::Empty{}).Ignore();
  // 5.
  if (refused >= 1)
    conf.log.Logf("drive: %lld changes were refused by the service; see %s",
                  static_cast<long long>(refused), conflictLog().c_str());
  endTasks();
}

// ---- The operations answering ENOSYS ----------------------------------------------------------

int FS::CopyFileRange(const fuse_in_header&) { return ENOSYS; }
int FS::Fallocate(const fuse_in_header&) { return ENOSYS; }
int FS::GetLk(const fuse_in_header&) { return ENOSYS; }
int FS::SetLk(const fuse_in_header&) { return ENOSYS; }
int FS::SetLkw(const fuse_in_header&) { return ENOSYS; }
int FS::GetXAttr(const fuse_in_header&) { return ENOSYS; }
int FS::SetXAttr(const fuse_in_header&) { return ENOSYS; }
int FS::ListXAttr(const fuse_in_header&) { return ENOSYS; }
int FS::RemoveXAttr(const fuse_in_header&) { return ENOSYS; }
int FS::Lseek(const fuse_in_header&) { return ENOSYS; }

// ---- Background tasks ---------------------------------------------------------------------------

bool FS::go(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(taskMu);
  // endTasks has taken the list: a task started now would outlive it.
  if (ending.load()) return false;
  // A waiting thread takes it.
  if (!waiting.empty()) {
    std::shared_ptr<worker> w = std::move(waiting.back());
    waiting.pop_back();
    w->next = std::move(fn);
    *w->done = false;
    w->wake.notify_one();
    return true;
  }
  // Join the threads that have ended, so that they do not pile up.
  std::erase_if(tasks, [](task& t) {
    if (!t.w->over) return false;
    t.t.join();
    return true;
  });
  auto w = std::make_shared<worker>();
  tasks.push_back(
      task{std::thread([this, w, fn = std::move(fn)]() mutable { work(w, std::move(fn)); }), w,
           w->done});
  return true;
}

void FS::work(std::shared_ptr<worker> w, std::function<void()> fn) {
  for (;;) {
    fn();
    fn = nullptr;  // what the task held goes before the wait
    std::unique_lock<std::mutex> l(taskMu);
    *w->done = true;
    waiting.push_back(w);
    // A task handed to it before the end still runs.
    w->wake.wait_for(l, kWorkerIdle, [&] { return w->next || ended(); });
    if (!w->next) {
      std::erase(waiting, w);
      w->over = true;
      return;
    }
    fn = std::move(w->next);
    w->next = nullptr;
  }
}

void FS::onEnd(std::function<void()> wake) {
  std::lock_guard<std::mutex> l(taskMu);
  wakers.push_back(std::move(wake));
}

bool FS::pause(util::Duration d) {
  if (ended()) return false;
  if (conf.clock == &util::RealClock()) {
    std::unique_lock<std::mutex> l(taskMu);
    taskCond.wait_for(l, d, [this] { return ended(); });
  } else {
    conf.clock->Sleep(d);
  }
  return !ended();
}

bool FS::tickAt(int64_t at) {
  // A test's clock moves only when the test moves it: look at it again soon, by the real
  // clock, rather than sleeping on it (which would move it).
  if (conf.clock == &util::RealClock())
    return pause(util::Duration(std::max<int64_t>(at - mono(), 0)));
  std::unique_lock<std::mutex> l(taskMu);
  while (!ended() && mono() < at) taskCond.wait_for(l, std::chrono::milliseconds(1));
  return !ended();
}

void FS::endTasks() {
  std::vector<task> ts;
  std::vector<std::function<void()>> ws;
  {
    std::lock_guard<std::mutex> l(taskMu);
    ending.store(true);
    ts.swap(tasks);
    ws = wakers;
  }
  stop->Raise();
  taskCond.notify_all();
  {
    std::lock_guard<std::mutex> l(taskMu);
    for (auto& w : waiting) w->wake.notify_one();
  }
  {
    // Loops waiting on cond see ended() once woken.
    std::lock_guard<std::mutex> l(mu);
  }
  cond.notify_all();
  for (auto& w : ws) w();
  for (task& t : ts) t.t.join();
}

}  // namespace client
