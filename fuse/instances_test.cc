// Several `corvane serve` processes on one PostgreSQL database behind a front that routes each
// call by its "X-Drive-Instance" header, as a load balancer in front of them would: mounts of
// different drives are served by different instances, a mount sent to the wrong one follows
// the 421, and when the holder of a drive is killed outright its mount carries on through
// another instance once the lease expires, losing nothing and applying nothing twice. Runs
// only with the test engines (CORVANE_TEST_ENGINES) and a FUSE mount.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "fuse/mount_testing.h"
#include "service/db.h"
#include "service/service.h"
#include "service/test_client.h"
#include "util/testing.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kInstances = 3;

// Routes by the header: a call that names an instance goes there, one that names none goes to
// instance 1; a call for an instance that is down is answered 502, as a load balancer does
// once its health check failed. A down instance's address is never connected to again: its port
// is free for any other program on the machine to take.
class Front {
 public:
  explicit Front(std::map<int, std::string> upstream) : up_(std::move(upstream)) {
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
      int n = req.has_header("X-Drive-Instance")
                  ? atoi(req.get_header_value("X-Drive-Instance").c_str())
                  : 1;
      if (!up_.count(n)) n = 1;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (down_.count(n)) {
          res.status = 502;
          res.set_content("instance down", "text/plain");
          return;
        }
      }
      httplib::Client c(up_.at(n));
      // Below the mount's own limit for a call, so that the mount sees the front's answer.
      c.set_read_timeout(20, 0);
      httplib::Headers h;
      for (auto& [k, v] : req.headers)
        if (k != "Host" && k != "Content-Length" && k != "REMOTE_ADDR" && k != "REMOTE_PORT" &&
            k != "LOCAL_ADDR" && k != "LOCAL_PORT")
          h.emplace(k, v);
      std::string path = req.target.empty() ? req.path : req.target;
      httplib::Result r = req.method == "GET" ? c.Get(path, h)
                          : req.method == "PUT"
                              ? c.Put(path, h, req.body, "application/octet-stream")
                              : c.Post(path, h, req.body, "application/octet-stream");
      if (!r) {
        res.status = 502;
        res.set_content("instance down", "text/plain");
        return;
      }
      if (r->status == 421) misdirected++;
      res.status = r->status;
      for (const char* k : {"X-Drive-Instance", "Content-Range"})
        if (r->has_header(k)) res.set_header(k, r->get_header_value(k));
      res.set_content(r->body, r->get_header_value("Content-Type"));
    };
    srv_.Get(".*", route);
    srv_.Put(".*", route);
    srv_.Post(".*", route);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Front() {
    srv_.stop();
    th_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Takes instance n out of the routing.
  void Down(int n) {
    std::lock_guard<std::mutex> l(mu_);
    down_.insert(n);
  }
  std::atomic<int> misdirected{0};  // 421 answers passed on

 private:
  const std::map<int, std::string> up_;
  std::mutex mu_;       // guards down_
  std::set<int> down_;  // instances taken out of the routing
  httplib::Server srv_;
  std::thread th_;
  int port_ = 0;
};

pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<std::string> all = {CORVANE_BIN};
  all.insert(all.end(), args.begin(), args.end());
  pid_t pid = fusehost::mounttest::Spawn(all, log);
  EXPECT_GT(pid, 0);
  return pid;
}

std::string readToken(const std::string& path) {
  std::string t = util::FileText(path);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

// A server of another program on a port that an instance had: answers every request 401, as a
// service that does not know the token would.
class Stranger {
 public:
  explicit Stranger(const std::string& url) {
    auto answer = [this](const httplib::Request&, httplib::Response& res) {
      asked++;
      res.status = 401;
      res.set_content("bad token", "text/plain");
    };
    srv_.Get(".*", answer);
    srv_.Put(".*", answer);
    srv_.Post(".*", answer);
    int port = atoi(url.substr(url.rfind(':') + 1).c_str());
    if (!srv_.bind_to_port("127.0.0.1", port)) return;  // taken already by someone else
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Stranger() {
    srv_.stop();
    if (th_.joinable()) th_.join();
  }
  std::atomic<int> asked{0};

 private:
  httplib::Server srv_;
  std::thread th_;
};

// Ends the mount process serving mount point mp (found by its command line), so that calls
// waiting on that mount return.
void endMount(const std::string& mp) {
  for (const auto& d : fs::directory_iterator("/proc")) {
    pid_t pid = atoi(d.path().filename().c_str());
    if (pid <= 0) continue;
    std::string cmd = util::FileText(d.path().string() + "/cmdline");
    if (cmd.find(std::string("mount") + '\0' + mp + '\0') != std::string::npos) kill(pid, SIGKILL);
  }
}

class Instances : public ::testing::Test {
 protected:
  void SetUp() override {
    if (service::TestEngine("CORVANE_TEST_PG").empty())
      GTEST_SKIP() << "instances share a PostgreSQL database: run with the test engines";
    if (std::string why = fusehost::mounttest::CannotMount(); !why.empty())
      GTEST_SKIP() << "needs a FUSE mount: " << why;
    tmp_ = util::testFolder("inst");
    fs::create_directories(tmp_);
    auto db = service::NewTestDatabase();
    ASSERT_TRUE(db.ok()) << db.err.text();
    db_ = db.value;
    std::string data = tmp_ + "/data";
    auto first = service::Prepare(data, db_);
    ASSERT_TRUE(first.ok()) << first.err.text();
    tokens_.push_back(readToken(first.value));
    for (int i = 1; i < kInstances; i++) {
      auto id = service::CreateDrive(data, "Drive" + std::to_string(i), 0, 0, db_);
      ASSERT_TRUE(id.ok());
      std::string t = tmp_ + "/token" + std::to_string(i);
      ASSERT_TRUE(service::CreateToken(data, id.value, t, db_).ok());
      tokens_.push_back(readToken(t));
    }
    // One config file for all; each instance's number and address on its command line. A lease
    // is renewed only by its drive's calls, and the probe in holder() takes an expired one
    // over, so it must outlast the gap between a mount's polls on a loaded machine (1 s did
    // not, once at load 140) while the killed instance's drive still moves on soon.
    std::ofstream(tmp_ + "/serve.conf")
        << "data = " << data << "\ndb = " << db_ << "\nlease = 4s\npoll-hold = 500ms\n";
    std::map<int, std::string> up;
    for (int n = 1; n <= kInstances; n++) {
      std::string log = tmp_ + "/serve" + std::to_string(n) + ".log";
      pids_[n] = spawn({"serve", "--config", tmp_ + "/serve.conf", "--instance", std::to_string(n),
                        "--listen", "127.0.0.1:0"},
                       log);
      std::string url;
      ASSERT_TRUE(util::Eventually([&] {
        std::string text = util::FileText(log);
        size_t at = text.find("listening on ");
        if (at == std::string::npos) return false;
        url = text.substr(at + 13, text.find('\n', at) - at - 13);
        return true;
      })) << util::FileText(log);
      up[n] = url;
      urls_[n] = url;
    }
    front_ = std::make_unique<Front>(up);
    setenv("XDG_CACHE_HOME", (tmp_ + "/cache").c_str(), 1);
  }

  void TearDown() override {
    for (auto& mp : mounts_) {
      std::string cmd = "fusermount3 -u -z '" + mp + "' 2>/dev/null";
      if (system(cmd.c_str()) != 0) ADD_FAILURE() << "left mounted: " << mp;
    }
    for (auto& [n, pid] : pids_) {
      if (pid <= 0) continue;
      kill(pid, SIGTERM);
      if (!util::Eventually([&] { return waitpid(pid, nullptr, WNOHANG) == pid; })) {
        ADD_FAILURE() << "instance " << n << " did not stop on SIGTERM";
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    front_.reset();
    if (!db_.empty()) service::DropTestDatabase(db_);
  }

  // Mounts drive i through the front; gives the mount point.
  std::string mount(int i) {
    std::string mp = tmp_ + "/mnt" + std::to_string(i),
                tok = tmp_ + "/mount-token" + std::to_string(i);
    fs::create_directories(mp);
    std::ofstream(tok) << tokens_[i] << "\n";
    chmod(tok.c_str(), 0600);
    auto r = fusehost::mounttest::RunShell("'" CORVANE_BIN "' drive mount '" + mp + "' --server " +
                                           front_->url() + " --token-file '" + tok + "' --id m" +
                                           std::to_string(i));
    EXPECT_EQ(r.status, 0) << r.out;
    mounts_.push_back(mp);
    return mp;
  }

  // The instance holding drive i's lease, 0 when none.
  int holder(int i) {
    service::TestClient c(urls_[1], tokens_[i]);
    auto r = c.Post("Hello", wire::Encode(proto::HelloReq{"probe", 0}));
    if (!r) return 0;
    return r->status == 200 ? 1 : atoi(r->get_header_value("X-Drive-Instance").c_str());
  }

  std::string tmp_, db_;
  std::vector<std::string> tokens_, mounts_;
  std::map<int, pid_t> pids_;
  std::map<int, std::string> urls_;
  std::unique_ptr<Front> front_;
};

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
  f.close();
  ASSERT_TRUE(f.good()) << path;
}

TEST_F(Instances, DrivesSpreadMountsFollowTheHolderAndOutliveAKilledOne) {
  // Drive i is first served by instance i+1, so mounts 2 and 3, sent to instance 1 by the
  // front, must follow its 421.
  for (int i = 0; i < kInstances; i++) {
    service::TestClient c(urls_[i + 1], tokens_[i]);
    ASSERT_NE(c.Hello(), 0u) << c.text;
  }
  std::vector<std::string> mps;
  for (int i = 0; i < kInstances; i++) mps.push_back(mount(i));
  for (int i = 0; i < kInstances; i++) {
    for (int f = 0; f < 3; f++)
      writeFile(mps[i] + "/before" + std::to_string(f), std::string(100000 + f, 'a' + i));
    ASSERT_EQ(holder(i), i + 1) << "drive " << i;
  }
  EXPECT_GE(front_->misdirected.load(), 2) << "mounts 2 and 3 met the 421 of instance 1";

  // Instance 2 dies with its lease: drive 1's mount goes on through instance 1 once it expired.
  kill(pids_[2], SIGKILL);
  waitpid(pids_[2], nullptr, 0);
  pids_[2] = -1;
  front_->Down(2);
  // Its port is free now; a busy machine soon gives it to another program's server, which
  // knows nothing of these drives. The front no longer sends anything there.
  Stranger stranger(urls_[2]);
  std::string big(5 << 20, 'z');
  for (size_t k = 0; k < big.size(); k += 4096) big[k] = static_cast<char>('0' + k % 10);
  // The write and its fsync in a thread of their own: a mount that cannot reach the service
  // makes fsync wait, and the test then fails telling so rather than waiting with it.
  std::string path = mps[1] + "/after";
  auto synced = std::async(std::launch::async, [&] {
    writeFile(path, big);
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return errno;
    int rc = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return rc;
  });
  if (!util::Ready(synced, 60s)) {
    ADD_FAILURE() << "fsync on mount 2 did not return in 60 s after instance 2 was killed; "
                     "the stranger on its port was asked "
                  << stranger.asked.load() << " times";
    endMount(mps[1]);  // ends the waiting fsync (ENOTCONN) so that the test can end
    synced.wait();
    return;
  }
  EXPECT_EQ(synced.get(), 0) << "the data reached the service through another instance";
  EXPECT_EQ(stranger.asked.load(), 0) << "nothing was sent to the dead instance's port";
  ASSERT_TRUE(util::Eventually([&] { return holder(1) == 1; })) << "instance 1 took drive 1 over";

  // What the service has of drive 1: every file once, of its size, and the content as written.
  service::TestClient c(front_->url(), tokens_[1]);
  ASSERT_NE(c.Hello(), 0u) << c.text;
  std::map<std::string, uint64_t> seen;
  for (auto& e : c.Watch(1).Entries) seen[e.Name] = e.Attr.Size;
  EXPECT_EQ(
      seen,
      (std::map<std::string, uint64_t>{
          {"after", big.size()}, {"before0", 100000}, {"before1", 100001}, {"before2", 100002}}));
  EXPECT_EQ(util::FileText(mps[1] + "/after"), big);
  EXPECT_EQ(util::FileText(mps[0] + "/before1"), std::string(100001, 'a'));
}

}  // namespace
