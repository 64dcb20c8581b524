// The entry points' configuration and notification bridge, and changes made by another client
// of the reference service reaching a mount and its host.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "mac/drivecore/mount.h"
#include "service/service.h"
#include "service/test_client.h"

namespace drivecore {
namespace {

using namespace std::chrono_literals;

// What the host's callback received, from every mount of this process.
std::mutex noticeMu;
std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> received;  // guarded by noticeMu

void record(uint64_t h, uint64_t parent, uint64_t ino) {
  std::lock_guard<std::mutex> l(noticeMu);
  received.emplace_back(h, parent, ino);
}

std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> receivedBy(uint64_t h) {
  std::lock_guard<std::mutex> l(noticeMu);
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> out;
  for (auto& r : received)
    if (std::get<0>(r) == h) out.push_back(r);
  return out;
}

TEST(configFor, TemplateAndArguments) {
  struct serverCase {
    const char* in;
    const char* want;
  };
  for (auto [in, want] :
       {serverCase{"http://s:1///", "http://s:1"}, {"/", ""}, {"http://s", "http://s"}}) {
    client::Config c = configFor(in, "t", "l", "/c", 2048, 501, 20, record, 9);
    EXPECT_EQ(c.Server, want) << in;
  }
  client::Config c = configFor("http://s", "tok", "label", "/cache", 2048, 501, 20, record, 9);
  EXPECT_EQ(c.CacheMax, 2147483648);
  EXPECT_EQ(configFor("", "", "", "", -1, 0, 0, record, 9).CacheMax, -1048576);
  EXPECT_EQ(c.Token, "tok");
  EXPECT_EQ(c.Label, "label");
  EXPECT_EQ(c.CacheDir, "/cache");
  EXPECT_EQ(c.TTL, 1s);
  EXPECT_EQ(c.Interval, 200ms);
  EXPECT_TRUE(c.MapOwner);
  EXPECT_EQ(c.LocalUID, 501u);
  EXPECT_EQ(c.LocalGID, 20u);
  EXPECT_EQ(c.DriveUID, 1000u);
  EXPECT_EQ(c.DriveGID, 1000u);
  EXPECT_EQ(c.Uploads, 0);  // left to New's defaults
  EXPECT_EQ(c.ReadAhead, 0);

  // An entry invalidation reaches the host with its parent, an inode invalidation with 0.
  c.Notify(5, "a", 0);
  c.Notify(77, "", 9);
  EXPECT_THAT(receivedBy(9), ::testing::ElementsAre(std::tuple{9, 5, 0}, std::tuple{9, 0, 9}));
}

TEST(attr, CombinesSecondsAndNanoseconds) {
  client::fuse_attr a;
  a.ino = 4;
  a.size = 10;
  a.atime = 1;
  a.atimensec = 5;
  a.mtime = static_cast<uint64_t>(-2);  // before 1970, split toward zero
  a.mtimensec = static_cast<uint32_t>(-500'000'000);
  a.mode = 0100644;
  a.nlink = 1;
  a.uid = 3;
  a.gid = 4;
  a.blocks = 99;
  dc_attr out;
  toAttr(a, &out);
  EXPECT_EQ(out.ino, 4u);
  EXPECT_EQ(out.atime, 1'000'000'005);
  EXPECT_EQ(out.mtime, -2'500'000'000);
  EXPECT_EQ(out.mode, 0100644u);
  EXPECT_EQ(out.uid, 3u);
  EXPECT_EQ(out.gid, 4u);
}

// Another client of the same drive, committing by hand what a mount elsewhere would.
struct elsewhere : ::testing::Test {
  service::TestService svc;
  service::TestClient other{svc.url(), svc.token()};
  uint64_t h = 0;
  uint64_t next = 0, end = 0;

  void SetUp() override {
    ASSERT_NE(other.Hello(), 0u);
    char* err = nullptr;
    h = dc_mount(svc.url().c_str(), svc.token().c_str(), "here", (svc.dir() + "/cache").c_str(), 64,
                 501, 20, record, &err);
    ASSERT_NE(h, 0u) << (err ? err : "");
    std::free(err);
    // The mount's first poll has no position and is answered at once; changes made before its
    // answer is taken in would be covered by that answer's Resync instead of being named.
    auto fs = get(h);
    for (int i = 0; i < 1000; i++) {
      {
        std::lock_guard<std::mutex> l(fs->mu);
        if (!fs->pos.Epoch.empty()) return;
      }
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "the mount never polled";
  }
  void TearDown() override { dc_unmount(h); }

  uint64_t ino() {
    if (next == end) {
      proto::AllocResp a = other.Alloc();
      next = a.Start;
      end = a.Start + a.N;
    }
    return next++;
  }
  // An operation on a name of the root.
  static proto::Op op(uint8_t kind, std::string name, uint64_t ino) {
    proto::Op o;
    o.Kind = kind;
    o.Dir = 1;
    o.Name = std::move(name);
    o.Ino = ino;
    o.Time = 1'700'000'000'000'000'000;
    return o;
  }
  void commit(const proto::Op& op) {
    proto::CommitResp r = other.Commit({op});
    ASSERT_EQ(other.status, 200) << other.text;
    ASSERT_TRUE(r.Refused.empty()) << r.Refused[0].Why;
  }
  std::set<std::string> names(uint64_t dir) {
    void* buf = nullptr;
    size_t len = 0;
    std::set<std::string> out;
    EXPECT_EQ(dc_readdir(h, dir, &buf, &len), 0);
    const char* p = static_cast<const char*>(buf);
    for (size_t off = 0; off + 58 <= len;) {
      uint16_t l;
      std::memcpy(&l, p + off + 56, 2);
      out.emplace(p + off + 58, l);
      off += (l + 65) & ~size_t{7};
    }
    std::free(buf);
    return out;
  }
  // Waits until the host has been told about (h, parent, ino).
  bool told(uint64_t parent, uint64_t ino) {
    for (int i = 0; i < 1000; i++) {
      for (auto& r : receivedBy(h))
        if (std::get<1>(r) == parent && std::get<2>(r) == ino) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void forget() {
    std::lock_guard<std::mutex> l(noticeMu);
    std::erase_if(received, [&](auto& r) { return std::get<0>(r) == h; });
  }
};

TEST_F(elsewhere, CreateRenameAndRemoveAppearAfterAPoll) {
  EXPECT_TRUE(names(1).empty());
  uint64_t f = ino();
  proto::Op create = op(proto::kCreate, "from-elsewhere", f);
  create.Attr.Mode = proto::kReg | 0644;
  create.New = 1;
  forget();
  commit(create);
  // The poll names the root: its cached attributes go ...
  ASSERT_TRUE(told(0, 1));
  // ... and the next listing reloads it: the new name and the new node are reported.
  EXPECT_EQ(names(1), (std::set<std::string>{"from-elsewhere"}));
  EXPECT_TRUE(told(1, 0));
  EXPECT_TRUE(told(0, f));

  proto::Op rename = op(proto::kRename, "from-elsewhere", f);
  rename.Dir2 = 1;
  rename.Name2 = "renamed";
  forget();
  commit(rename);
  ASSERT_TRUE(told(0, 1));
  EXPECT_EQ(names(1), (std::set<std::string>{"renamed"}));
  EXPECT_TRUE(told(1, 0));  // both names changed
  dc_attr a;
  EXPECT_EQ(dc_lookup(h, 1, "renamed", &a), 0);
  EXPECT_EQ(a.ino, f);

  forget();
  commit(op(proto::kRemove, "renamed", f));
  ASSERT_TRUE(told(0, 1));
  EXPECT_TRUE(names(1).empty());
  EXPECT_EQ(dc_getattr(h, f, &a), ESTALE);
}

}  // namespace
}  // namespace drivecore
