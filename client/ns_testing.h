// A scripted drive for the tests of the namespace: a service in the test's process that keeps
// the listings it answers to Watch, hands out inode ranges, holds every Poll until the test
// publishes a change, and holds every Commit until the test ends. The mount runs on a fake clock,
// with its pauses and log lines recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/fs.h"
#include "client/testsvc.h"
#include "proto/records.h"
#include "util/clock.h"
#include "util/testing.h"
#include "wire/wire.h"

namespace client {

struct scriptedDrive {
  using call = testService::call;
  using answer = testService::answer;

  testService svc;
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::map<uint64_t, proto::DirSnap> dirs;  // what Watch answers, by directory
  std::deque<proto::PollResp> polls;        // answers for the held polls, in order
  bool released = false;                    // the test ends: held polls return
  int polled = 0;                           // Poll calls received
  int watchFailures = 0;                    // the next Watch calls answered 503
  uint64_t nextIno = 1000;                  // what Alloc hands out next
  bool acceptCommits = false;               // Commit answered at once, not held to the end
  // Called with every Watch request before it is answered (mu not held); may block.
  std::function<void(const proto::WatchReq&)> onWatch;  // guarded by mu

  scriptedDrive() {
    proto::DirSnap& root = dirs[1];
    root.Dir = 1;
    root.Changed = 1;
    root.Attr.Mode = proto::kDir | 0755;
    root.Attr.Nlink = 2;
    svc.handle([this](const call& c) { return serve(c); });
  }
  ~scriptedDrive() { release(); }

  void release() {
    std::lock_guard<std::mutex> l(mu);
    released = true;
    cv.notify_all();
  }

  answer serve(const call& c) {
    if (c.method == "Hello")
      return testService::ok(proto::HelloResp{.Client = 7, .Drive = "home", .ID = 77});
    if (c.method == "Alloc") {
      std::lock_guard<std::mutex> l(mu);
      proto::AllocResp r;
      r.Start = nextIno;
      r.N = 100;
      nextIno += 100;
      return testService::ok(r);
    }
    if (c.method == "Watch") {
      proto::WatchReq req;
      if (!wire::Decode(c.body, req).ok()) return testService::status(400, "bad request");
      std::function<void(const proto::WatchReq&)> hook;
      {
        std::lock_guard<std::mutex> l(mu);
        hook = onWatch;
      }
      if (hook) hook(req);
      std::lock_guard<std::mutex> l(mu);
      if (watchFailures > 0) {
        watchFailures--;
        return testService::status(503, "busy");
      }
      proto::WatchResp r;
      for (const proto::WatchDir& w : req.Dirs) {
        proto::DirSnap& s = r.Dirs.emplace_back();
        auto it = dirs.find(w.Dir);
        if (it == dirs.end()) {
          s.Dir = w.Dir;
          s.Gone = true;
        } else if (w.Have != 0 && w.Have == it->second.Changed) {
          s.Dir = w.Dir;
          s.Unchanged = true;
        } else {
          s = it->second;
        }
      }
      return testService::ok(r);
    }
    if (c.method == "Poll") {
      std::unique_lock<std::mutex> l(mu);
      polled++;
      cv.notify_all();
      cv.wait(l, [this] { return released || !polls.empty(); });
      if (polls.empty()) return testService::ok(proto::PollResp{});
      proto::PollResp r = std::move(polls.front());
      polls.pop_front();
      return testService::ok(r);
    }
    if (c.method == "Commit") {
      // Held until the test ends (unless acceptCommits), so that the log stays as the
      // operations left it; then every operation is accepted.
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [this] { return released || acceptCommits; });
      return testService::ok(proto::CommitResp{});
    }
    return answer{};
  }

  // ---- The drive's namespace as the service sees it ------------------------------------------
  static proto::Attr attr(uint32_t mode, uint64_t size = 0) {
    proto::Attr a;
    a.Mode = mode;
    a.Nlink = (mode & proto::kTypeMask) == proto::kDir ? 2 : 1;
    a.Size = size;
    a.Uid = a.Gid = 1000;
    a.Mtime = a.Ctime = a.Atime = 1'600'000'000'000'000'000;
    return a;
  }
  // Lists name -> ino in directory dir (made when missing), with a new change marker.
  void put(uint64_t dir, const std::string& name, uint64_t ino, uint32_t mode, uint64_t ver = 1) {
    std::lock_guard<std::mutex> l(mu);
    proto::DirSnap& s = dirs[dir];
    s.Dir = dir;
    if (s.Attr.Mode == 0) s.Attr = attr(proto::kDir | 0755);
    std::erase_if(s.Entries, [&](const proto::Entry& e) { return e.Name == name; });
    proto::Entry& e = s.Entries.emplace_back();
    e.Name = name;
    e.Ino = ino;
    e.Attr = attr(mode);
    e.Ver = ver;
    s.Changed++;
    if ((mode & proto::kTypeMask) == proto::kDir && !dirs.count(ino)) {
      proto::DirSnap& d = dirs[ino];
      d.Dir = ino;
      d.Changed = 1;
      d.Attr = e.Attr;
    }
  }
  void unlist(uint64_t dir, const std::string& name) {
    std::lock_guard<std::mutex> l(mu);
    proto::DirSnap& s = dirs[dir];
    std::erase_if(s.Entries, [&](const proto::Entry& e) { return e.Name == name; });
    s.Changed++;
  }
  // Answers the next held poll with these changed inodes.
  void publish(std::vector<uint64_t> changed, bool resync = false) {
    std::lock_guard<std::mutex> l(mu);
    proto::PollResp& r = polls.emplace_back();
    r.Changed = std::move(changed);
    r.Resync = resync;
    r.Pos.Seq = static_cast<uint64_t>(polled);
    cv.notify_all();
  }
  // Waits until the mount has sent n polls (so the answer to poll n-1 has been taken in).
  bool waitPolls(int n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return polled >= n; });
  }
  int watches() { return static_cast<int>(svc.calls("Watch").size()); }
  void setOnWatch(std::function<void(const proto::WatchReq&)> f) {
    std::lock_guard<std::mutex> l(mu);
    onWatch = std::move(f);
  }
};

// A mount of the scripted drive on a fake clock.
struct nsFixture : ::testing::Test {
  scriptedDrive drive;
  util::FakeClock clock;
  recorder rec;
  std::vector<FS::ival> delivered;  // what Notify received, guarded by rec.mu
  std::unique_ptr<FS> fs;

  Config config() {
    Config c;
    c.Server = drive.svc.url();
    c.Token = "tok";
    c.TTL = std::chrono::milliseconds(1500);
    rec.attach(c);
    c.clock = &clock;
    return c;
  }
  void mount(Config c) {
    auto r = New(std::move(c));
    ASSERT_TRUE(r.ok()) << r.err.text();
    fs = std::move(r.value);
  }
  void mountWithNotify() {
    Config c = config();
    c.Notify = [this](uint64_t p, std::string_view n, uint64_t i) {
      std::lock_guard<std::mutex> l(rec.mu);
      delivered.push_back(FS::ival{p, std::string(n), i});
    };
    mount(std::move(c));
  }
  void TearDown() override {
    drive.release();
    if (fs) fs->Close();
    // Calls still being answered read the drive and whatever the test's handlers use, all of
    // which end with the fixture: let them finish first. The mount goes first, so that its
    // idle connections do not keep the service's workers waiting for another request.
    fs.reset();
    drive.svc.stop();
  }

  static fuse_in_header at(uint64_t nodeid, uint32_t uid = 501, uint32_t gid = 20) {
    fuse_in_header h;
    h.nodeid = nodeid;
    h.uid = uid;
    h.gid = gid;
    return h;
  }
  int lookup(uint64_t parent, std::string_view name, fuse_entry_out* out = nullptr) {
    fuse_entry_out e;
    int st = fs->Lookup(at(parent), name, e);
    if (out) *out = e;
    return st;
  }
  uint64_t inoOf(uint64_t parent, std::string_view name) {
    fuse_entry_out e;
    return lookup(parent, name, &e) == 0 ? e.nodeid : 0;
  }
  int mkdir(uint64_t parent, std::string_view name, uint32_t mode = 0755,
            fuse_entry_out* out = nullptr) {
    fuse_mkdir_in in;
    in.mode = mode;
    fuse_entry_out e;
    int st = fs->Mkdir(at(parent), in, name, e);
    if (out) *out = e;
    return st;
  }
  int create(uint64_t parent, std::string_view name, uint32_t flags = 0,
             fuse_create_out* out = nullptr) {
    fuse_create_in in;
    in.mode = 0644;
    in.flags = flags;
    fuse_create_out o;
    int st = fs->Create(at(parent), in, name, o);
    if (out) *out = o;
    return st;
  }
  int getattr(uint64_t ino, fuse_attr_out* out = nullptr) {
    fuse_attr_out a;
    int st = fs->GetAttr(at(ino), fuse_getattr_in{}, a);
    if (out) *out = a;
    return st;
  }
  int rename(uint64_t from, std::string_view a, uint64_t to, std::string_view b,
             uint32_t flags = 0) {
    fuse_rename2_in in;
    in.newdir = to;
    in.flags = flags;
    return fs->Rename(at(from), in, a, b);
  }
  std::vector<std::string> names(uint64_t dir) {
    std::vector<Entry> es;
    EXPECT_EQ(fs->Entries(dir, es), 0);
    std::vector<std::string> out;
    for (auto& e : es) out.push_back(e.Name);
    return out;
  }
  // Node fields, read under the lock.
  template <class F>
  auto withNode(uint64_t ino, F&& f) {
    std::lock_guard<std::mutex> l(fs->mu);
    return f(fs->nodes.find(ino));
  }
  std::vector<FS::ival> notices() {
    std::lock_guard<std::mutex> l(rec.mu);
    return delivered;
  }
  // Waits until Notify has received at least n invalidations.
  bool waitNotices(size_t n) {
    return util::Eventually([&] { return notices().size() >= n; });
  }
};

}  // namespace client
