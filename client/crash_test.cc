// Crash and restart against the reference service, with the mount's process really killed.
//
// A child process (crash_workload) mounts a drive through the C entry points, through a proxy in
// this process, and writes the files of crash_testing.h, reporting what it has closed and
// synced. The proxy (or the report, for the point before a cut) kills it with SIGKILL at a
// chosen point:
//
//   beforeCut    right after a file was closed: its entries are journaled, not yet cut
//   blockPut     when a block's upload arrives, once the block is staged: not yet stored
//   afterUpload  just after a block's upload was answered: stored, not yet committed
//   segPut       when a batch's segment arrives: the cut is journaled, nothing is committed
//   commitIn     when the Commit call arrives: the same, the segment stored
//   commitLost   after the service applied the Commit, before its answer reaches the mount
//
// Then a mount in this process starts on the same cache folder (it sends what the journal
// holds), syncs and ends, and a fresh mount reads every file. Every file the workload had synced
// must be there whole and unrefused; every file it had closed must be there whole too (a lost
// one would at least be named in the conflict log, which the counts tell apart); nothing may
// have been applied twice (a batch sent again after its answer
// was lost carries its number and nonce and is answered from the stored answer, so no change of
// it is refused).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "client/crash_testing.h"
#include "client/journal.h"
#include "mac/drivecore/drivecore.h"
#include "proto/records.h"
#include "service/service.h"
#include "util/testing.h"
#include "wire/wire.h"

namespace client {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

enum class where { beforeCut, blockPut, afterUpload, segPut, commitIn, commitLost };

const char* nameOf(where w) {
  switch (w) {
    case where::beforeCut:
      return "beforeCut";
    case where::blockPut:
      return "blockPut";
    case where::afterUpload:
      return "afterUpload";
    case where::segPut:
      return "segPut";
    case where::commitIn:
      return "commitIn";
    case where::commitLost:
      return "commitLost";
  }
  return "?";
}

struct killPoint {
  where at;
  int nth;  // the nth such event (from 1); for beforeCut the index of the file just closed
};

// The workload process: started with its report pipe on descriptor 3 and its standard error
// in a file; kill sends SIGKILL and returns once the process is reaped.
class child {
 public:
  child(const std::vector<std::string>& args, const std::string& errFile) {
    int p[2];
    if (pipe(p) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(p[1], crash::kReportFd);
      int e = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (e >= 0) dup2(e, 2);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(p[1]);
    fd_ = p[0];
  }
  ~child() {
    if (!reaped()) kill();
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  void kill() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (reaped_ || pid_ <= 0) return;
      killed_ = true;
      ::kill(pid_, SIGKILL);
    }
    std::unique_lock<std::mutex> l(mu_);
    cond_.wait_for(l, 20s, [this] { return reaped_; });
  }
  // Waits for the process to end; its wait status.
  int wait() {
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> l(mu_);
    reaped_ = true;
    cond_.notify_all();
    return st;
  }
  bool reaped() {
    std::lock_guard<std::mutex> l(mu_);
    return reaped_;
  }
  bool killed() {
    std::lock_guard<std::mutex> l(mu_);
    return killed_;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::mutex mu_;  // guards reaped_ and killed_
  std::condition_variable cond_;
  bool reaped_ = false, killed_ = false;
};

// Forwards every request to the service, and at the kill point kills the workload instead of
// (or after) forwarding. Afterwards it only forwards, noting the batches committed.
class proxy {
 public:
  explicit proxy(std::string target) : target_(std::move(target)) {
    auto h = [this](const httplib::Request& q, httplib::Response& r) { handle(q, r); };
    srv_.Get(".*", h);
    srv_.Put(".*", h);
    srv_.Post(".*", h);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // Bounded, so that a proxy that cannot start fails the test instead of hanging it.
    (void)util::Eventually([&] { return srv_.is_running(); });
  }
  ~proxy() {
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Arms the kill point for c; stageDir is where c's staged blocks appear.
  void arm(killPoint k, std::shared_ptr<child> c, std::string stageDir) {
    std::lock_guard<std::mutex> l(mu_);
    point_ = k;
    child_ = std::move(c);
    stageDir_ = std::move(stageDir);
  }
  void disarm() {
    std::lock_guard<std::mutex> l(mu_);
    point_.reset();
    child_.reset();
  }
  struct seen {
    bool fired = false;
    bool staged = false;                   // blockPut: the block was on the disk when killed
    std::optional<proto::CommitReq> lost;  // commitLost: the batch whose answer was lost
    std::vector<proto::CommitReq> after;   // batches committed once disarmed
  };
  seen result() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  void handle(const httplib::Request& q, httplib::Response& r) {
    const bool commit = q.path == "/c/Commit";
    const bool block = q.method == "PUT" && q.path.starts_with("/o/blk/");
    const bool seg = q.method == "PUT" && q.path.starts_with("/o/seg/");
    std::optional<where> hit;
    std::shared_ptr<child> c;
    std::string stageDir;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (point_ && !seen_.fired) {
        const where w = point_->at;
        const bool match = (commit && (w == where::commitIn || w == where::commitLost)) ||
                           (block && (w == where::blockPut || w == where::afterUpload)) ||
                           (seg && w == where::segPut);
        if (match && ++count_ == point_->nth) {
          seen_.fired = true;
          hit = w;
          c = child_;
          stageDir = stageDir_;
        }
      }
    }
    if (hit == where::blockPut || hit == where::segPut || hit == where::commitIn) {
      if (hit == where::blockPut) {
        const std::string key = q.path.substr(3);
        std::string file = key;
        std::replace(file.begin(), file.end(), '/', '_');
        // A block is staged by a task of its own while its upload may already be on its way;
        // on a loaded machine that task can take more than a second.
        bool staged = false;
        for (int i = 0; i < 10000 && !(staged = stdfs::exists(stageDir + "/" + file)); i++)
          std::this_thread::sleep_for(1ms);
        std::lock_guard<std::mutex> l(mu_);
        seen_.staged = staged;
      }
      c->kill();
      r.status = 503;
      return;
    }
    forward(q, r);
    if (hit == where::commitLost) {
      proto::CommitReq req;
      if (wire::Decode(q.body, req).ok()) {
        std::lock_guard<std::mutex> l(mu_);
        seen_.lost = req;
      }
      c->kill();
      r.status = 503;
      r.body.clear();
      return;
    }
    if (hit == where::afterUpload) {
      std::thread([c] {  // c keeps the child's record alive
        std::this_thread::sleep_for(20ms);
        c->kill();
      })
          .detach();
    }
    if (commit && r.status == 200) {
      std::lock_guard<std::mutex> l(mu_);
      proto::CommitReq req;
      if (!point_ && wire::Decode(q.body, req).ok()) seen_.after.push_back(req);
    }
  }

  void forward(const httplib::Request& q, httplib::Response& r) {
    httplib::Client cl(target_);
    cl.set_read_timeout(60, 0);
    cl.set_write_timeout(60, 0);
    httplib::Headers hs;
    for (const auto& [k, v] : q.headers) {
      std::string lk = k;
      std::transform(lk.begin(), lk.end(), lk.begin(), ::tolower);
      if (lk == "host" || lk == "content-length" || lk == "connection" ||
          lk == "transfer-encoding" || lk == "content-type" || lk == "remote_addr" ||
          lk == "remote_port" || lk == "local_addr" || lk == "local_port")
        continue;
      hs.emplace(k, v);
    }
    const std::string type = q.get_header_value("Content-Type").empty()
                                 ? "application/octet-stream"
                                 : q.get_header_value("Content-Type");
    httplib::Result res = q.method == "GET"   ? cl.Get(q.path, hs)
                          : q.method == "PUT" ? cl.Put(q.path, hs, q.body, type)
                                              : cl.Post(q.path, hs, q.body, type);
    if (!res) {
      r.status = 502;
      return;
    }
    r.status = res->status;
    for (const auto& [k, v] : res->headers) {
      std::string lk = k;
      std::transform(lk.begin(), lk.end(), lk.begin(), ::tolower);
      if (lk == "content-length" || lk == "transfer-encoding" || lk == "connection" ||
          lk == "content-type" || lk == "keep-alive")
        continue;
      r.set_header(k, v);
    }
    r.set_content(res->body, res->get_header_value("Content-Type").empty()
                                 ? "application/octet-stream"
                                 : res->get_header_value("Content-Type"));
  }

  std::string target_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;  // guards everything below
  std::optional<killPoint> point_;
  std::shared_ptr<child> child_;  // kept alive by every handler that may still kill it
  std::string stageDir_;
  int count_ = 0;
  seen seen_;
};

void noNotice(uint64_t, uint64_t, uint64_t) {}

// A whole file as a mount reads it, and its inode number; none when it is not there.
std::optional<std::string> readFile(uint64_t h, int i, uint64_t& ino) {
  dc_attr a;
  if (dc_lookup(h, 1, crash::fileName(i).c_str(), &a) != 0) return std::nullopt;
  ino = a.ino;
  std::string out(a.size, '\0');
  if (dc_open(h, a.ino) != 0) return std::nullopt;
  size_t off = 0;
  while (off < out.size()) {
    size_t n = 0;
    if (dc_read(h, a.ino, off, out.data() + off, out.size() - off, &n) != 0 || n == 0) break;
    off += n;
  }
  dc_close(h, a.ino);  // a read-only handle: nothing to hand over
  out.resize(off);
  return out;
}

// What one kill point gave.
struct outcome {
  bool killed = false;        // the workload was killed at the point (not done before it)
  bool cutAtKill = false;     // its journal held a cut not yet flushed
  bool stagedAtKill = false;  // blockPut: the block waited on the disk
  int closed = -1, synced = -1;
  int64_t verified = 0;     // bytes read back as written
  int64_t lost = 0;         // bytes of synced or closed files neither there nor in the conflict log
  int64_t reported = 0;     // bytes of closed files not there, whose loss the conflict log names
  int refusedWhole = 0;     // conflict lines of files that are there whole: applied twice
  bool resentAsCut = true;  // commitLost: the first batch after the restart was the lost one
  std::string log;          // the workload's standard error, for a failure message
};

outcome runOnce(const std::string& workload, killPoint k, uint64_t seed) {
  outcome o;
  service::Settings set;
  set.proxyOnly = true;  // every object goes through the service's proxy, and so through ours
  service::TestService svc(set);
  proxy px(svc.url());
  const std::string dir =
      ::testing::TempDir() + "crash-" + nameOf(k.at) + "-" + std::to_string(k.nth);
  stdfs::remove_all(dir);
  stdfs::create_directories(dir);
  const std::string cacheA = dir + "/a";

  {
    auto c = std::make_shared<child>(
        std::vector<std::string>{workload, px.url(), svc.token(), cacheA, std::to_string(seed)},
        dir + "/workload.err");
    px.arm(k, c, cacheA + "/objects/d" + std::to_string(svc.drive()));
    std::thread reader([&] {
      std::string buf;
      char tmp[256];
      for (;;) {
        ssize_t n = read(c->fd(), tmp, sizeof tmp);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
          const std::string line = buf.substr(0, nl);
          buf.erase(0, nl + 1);
          if (line.starts_with("closed ")) {
            o.closed = std::stoi(line.substr(7));
            if (k.at == where::beforeCut && o.closed == k.nth) c->kill();
          } else if (line.starts_with("synced ")) {
            o.synced = std::stoi(line.substr(7));
          }
        }
      }
    });
    c->wait();
    reader.join();
    o.killed = c->killed();
    o.stagedAtKill = px.result().staged;
  }
  o.log = util::FileText(dir + "/workload.err");
  // The files the journal creates, by inode: a change dropped at the restart is described by
  // the file's inode number, since no name of it is known yet then.
  std::map<uint64_t, int> fileOf;
  if (auto j = readJournal(cacheA)) {
    o.cutAtKill = j->redo;
    for (const proto::jop& e : j->ops)
      for (int i = 0; i < crash::kFiles; i++)
        if (e.Op.Kind == proto::kCreate && e.Op.Name == crash::fileName(i)) fileOf[e.Op.Ino] = i;
  }
  const std::optional<proto::CommitReq> lost = px.result().lost;
  px.disarm();

  // The restart sends what the journal holds, then everything is synced.
  char* err = nullptr;
  uint64_t h = dc_mount(px.url().c_str(), svc.token().c_str(), "crash", cacheA.c_str(), 512,
                        getuid(), getgid(), noNotice, &err);
  EXPECT_NE(h, 0u) << (err ? err : "");
  free(err);
  if (h == 0) return o;
  EXPECT_EQ(dc_fsync(h, 0), 0);
  dc_unmount(h);
  const std::vector<proto::CommitReq> after = px.result().after;
  if (lost) {
    o.resentAsCut = !after.empty() && after[0].Batch == lost->Batch &&
                    after[0].Nonce == lost->Nonce && after[0].Ops.size() == lost->Ops.size();
  }

  // A fresh mount reads every file.
  h = dc_mount(svc.url().c_str(), svc.token().c_str(), "verify", (dir + "/b").c_str(), 512,
               getuid(), getgid(), noNotice, &err);
  EXPECT_NE(h, 0u) << (err ? err : "");
  free(err);
  if (h == 0) return o;
  std::vector<std::optional<std::string>> got(crash::kFiles);
  for (int i = 0; i < crash::kFiles; i++) {
    uint64_t ino = 0;
    got[i] = readFile(h, i, ino);
    if (got[i]) fileOf[ino] = i;
  }
  dc_unmount(h);

  // Which files the conflict log names, by name or by inode number.
  std::vector<bool> refused(crash::kFiles, false);
  {
    std::ifstream f(cacheA + "/conflicts.log");
    for (std::string line; std::getline(f, line);) {
      for (int i = 0; i < crash::kFiles; i++)
        if (line.find(" /" + crash::fileName(i) + "  ") != std::string::npos) refused[i] = true;
      for (const auto& [ino, i] : fileOf)
        if (line.find(" /<inode " + std::to_string(ino) + ">  ") != std::string::npos)
          refused[i] = true;
    }
  }

  for (int i = 0; i < crash::kFiles; i++) {
    const uint64_t size = crash::fileSize(i);
    const std::optional<std::string>& content = got[i];
    const bool whole =
        content && content->size() == size && *content == crash::contentOf(seed, i, 0, size);
    if (whole) {
      o.verified += static_cast<int64_t>(size);
      if (refused[i]) o.refusedWhole++;
      continue;
    }
    if (i <= o.synced || (i <= o.closed && !refused[i])) {
      o.lost += static_cast<int64_t>(size);
      continue;
    }
    if (i <= o.closed) o.reported += static_cast<int64_t>(size);
    // A file the workload had not closed may be there in part: a prefix of what was written.
    if (content && !content->empty()) {
      const size_t n = std::min<size_t>(content->size(), size);
      EXPECT_EQ(content->substr(0, n), crash::contentOf(seed, i, 0, n))
          << crash::fileName(i) << " holds bytes that were never written";
    }
  }
  if (o.lost == 0) stdfs::remove_all(dir);  // kept for a look when something was lost
  return o;
}

// Every kill point is a case of its own; the counts over all of them are printed at the end.
class crash : public ::testing::TestWithParam<killPoint> {
 protected:
  static inline int tried = 0;
  static inline int64_t verified = 0, lost = 0, reported = 0;
  static void TearDownTestSuite() {
    std::cout << "kill points tried " << tried << ", bytes verified " << verified << ", bytes lost "
              << lost << ", bytes of closed files given up and reported " << reported << std::endl;
  }
};

TEST_P(crash, AKilledMountLosesNothingItSyncedOrClosed) {
  const killPoint k = GetParam();
  const std::string name = std::string(nameOf(k.at)) + " #" + std::to_string(k.nth);
  outcome o = runOnce(CRASH_WORKLOAD, k, 1000 + 10 * static_cast<uint64_t>(k.at) + k.nth);
  ASSERT_TRUE(o.killed) << name << ": the workload was not killed\n" << o.log;
  tried++;
  verified += o.verified;
  lost += o.lost;
  reported += o.reported;
  EXPECT_EQ(o.lost, 0) << name << ": closed " << o.closed << ", synced " << o.synced << "\n"
                       << o.log;
  // A close hands the file's content on and waits until it is on the disk (staged blocks,
  // journaled entries), so a kill after it gives up nothing of a closed file.
  EXPECT_EQ(o.reported, 0) << name << ": a closed file was given up\n" << o.log;
  EXPECT_EQ(o.refusedWhole, 0) << name << ": a change was applied twice";
  EXPECT_TRUE(o.resentAsCut) << name
                             << ": the batch whose answer was lost was not sent again "
                                "with its number and nonce";
  if (k.at == where::segPut || k.at == where::commitIn || k.at == where::commitLost) {
    EXPECT_TRUE(o.cutAtKill) << name << ": killed after the cut, yet none journaled";
  }
  if (k.at == where::blockPut) {
    EXPECT_TRUE(o.stagedAtKill) << name << ": the block was not staged before its upload";
  }
  std::cout << "kill point " << name << ": closed " << o.closed << ", synced " << o.synced
            << ", cut pending " << o.cutAtKill << ", bytes verified " << o.verified << ", lost "
            << o.lost << ", reported " << o.reported << std::endl;
}

std::vector<killPoint> killPoints() {
  std::vector<killPoint> points;
  for (int nth : {0, 4, 7}) points.push_back({where::beforeCut, nth});
  for (where w :
       {where::blockPut, where::afterUpload, where::segPut, where::commitIn, where::commitLost})
    for (int nth : {1, 2, 4}) points.push_back({w, nth});
  return points;
}

INSTANTIATE_TEST_SUITE_P(restart, crash, ::testing::ValuesIn(killPoints()), [](const auto& i) {
  return std::string(nameOf(i.param.at)) + std::to_string(i.param.nth);
});

}  // namespace
}  // namespace client
