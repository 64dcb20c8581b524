// Two mounts of one drive against the reference service: what one mount creates, renames and
// removes is committed by its sender and seen by the other, loaded at start or brought by the
// change feed; two creates of one name meet in a merge that renumbers the later mount's node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/fs.h"
#include "client/upload_testing.h"
#include "objstore/objstore.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

struct twoMounts : serviceMounts {
  // Objects go through the service's proxy, and changes are sent as they come unless an
  // interval is given.
  std::unique_ptr<FS> mount(const std::string& name, util::Duration interval = 0ms) {
    return serviceMounts::mount(name, [&](Config& c) {
      c.Interval = interval;
      auto store = std::make_shared<objstore::HTTP>();
      store->Base = svc.url() + "/o";
      store->Token = svc.token();
      c.Obj = store;
    });
  }

  static uint64_t mkdir(FS& fs, uint64_t parent, const std::string& name) {
    fuse_mkdir_in in;
    in.mode = 0755;
    fuse_entry_out e;
    EXPECT_EQ(fs.Mkdir(at(parent), in, name, e), 0) << name;
    return e.nodeid;
  }
  static uint64_t create(FS& fs, uint64_t parent, const std::string& name) {
    fuse_create_in in;
    in.mode = 0644;
    fuse_create_out out;
    EXPECT_EQ(fs.Create(at(parent), in, name, out), 0) << name;
    fs.Release(at(out.entry.nodeid), fuse_release_in{});
    return out.entry.nodeid;
  }
  static std::vector<std::string> names(FS& fs, uint64_t dir) {
    std::vector<Entry> es;
    fs.Entries(dir, es);
    std::vector<std::string> out;
    for (const Entry& e : es) out.push_back(e.Name);
    return out;
  }
  static uint64_t lookup(FS& fs, uint64_t parent, const std::string& name) {
    fuse_entry_out e;
    return fs.Lookup(at(parent), name, e) == 0 ? e.nodeid : 0;
  }
  static void sync(FS& fs) { fs.FsyncDir(at(1), fuse_fsync_in{}); }
  // Waits until the directory lists exactly want; false after the deadline.
  static bool lists(FS& fs, uint64_t dir, const std::vector<std::string>& want) {
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms))
      if (names(fs, dir) == want) return true;
    return false;
  }
};

TEST_F(twoMounts, ChangesOfOneMountAreCommittedAndSeenByTheOther) {
  auto a = mount("a");
  uint64_t d = mkdir(*a, 1, "docs");
  create(*a, d, "a.txt");
  create(*a, d, "b.txt");
  fuse_in_header root = at(1);
  std::string target = "docs/a.txt";
  fuse_entry_out le;
  ASSERT_EQ(a->Symlink(root, target, "link", le), 0);
  fuse_rename2_in rn;
  rn.newdir = 1;
  ASSERT_EQ(a->Rename(at(d), rn, "b.txt", "c.txt"), 0);
  ASSERT_EQ(a->Unlink(at(d), "a.txt"), 0);
  sync(*a);
  {
    std::lock_guard<std::mutex> l(a->mu);
    EXPECT_TRUE(a->pending.empty());
    EXPECT_EQ(a->conflicts, 0);
  }

  // A mount started now loads what the first committed.
  auto b = mount("b");
  EXPECT_THAT(names(*b, 1), ElementsAre("c.txt", "docs", "link"));
  uint64_t bd = lookup(*b, 1, "docs");
  ASSERT_EQ(bd, d);
  EXPECT_TRUE(names(*b, bd).empty());
  std::string got;
  ASSERT_EQ(b->Readlink(at(lookup(*b, 1, "link")), got), 0);
  EXPECT_EQ(got, target);

  // Later changes reach it through the change feed.
  ASSERT_EQ(a->Rename(root, rn, "c.txt", "moved.txt"), 0);
  fuse_rename2_in into;
  into.newdir = d;
  ASSERT_EQ(a->Rename(root, into, "moved.txt", "inside.txt"), 0);
  ASSERT_EQ(a->Unlink(root, "link"), 0);
  sync(*a);
  EXPECT_TRUE(lists(*b, 1, {"docs"}));
  EXPECT_TRUE(lists(*b, bd, {"inside.txt"}));
  a->Close();
  b->Close();
}

TEST_F(twoMounts, TheSameNameCreatedTwiceIsMergedIntoOneInode) {
  auto a = mount("a", 1h);  // a gathers its changes until it syncs
  auto b = mount("b");
  uint64_t mine = mkdir(*a, 1, "shared");
  uint64_t theirs = mkdir(*b, 1, "shared");
  sync(*b);
  ASSERT_NE(mine, theirs);
  // A change made inside the directory before the merge is sent under the merged number.
  uint64_t inner = mkdir(*a, mine, "inner");
  ASSERT_NE(inner, 0u);
  sync(*a);
  {
    std::lock_guard<std::mutex> l(a->mu);
    node* n = a->nodes.find(mine);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->ino, theirs);
    EXPECT_EQ(a->nodes.find(theirs), n);
    EXPECT_EQ(a->conflicts, 0);
  }
  uint64_t bs = lookup(*b, 1, "shared");
  EXPECT_EQ(bs, theirs);
  EXPECT_TRUE(lists(*b, theirs, {"inner"}));
  a->Close();
  b->Close();
}

// A change refused because another mount got there first leaves this mount with the service's
// listing, even when the directory was reloaded while the change waited: that reload left the
// change's names alone and took the service's marker, and since the service's listing has not
// moved after it, only a whole listing brings the names back.
TEST_F(twoMounts, ARefusedChangeLeavesTheServicesListing) {
  auto a = mount("a", 1h);  // a gathers its changes until it syncs
  auto b = mount("b");
  uint64_t d = mkdir(*b, 1, "d");
  create(*b, d, "y");
  sync(*b);
  ASSERT_TRUE(lists(*a, 1, {"d"}));
  ASSERT_EQ(lookup(*a, 1, "d"), d);
  ASSERT_TRUE(lists(*a, d, {"y"}));
  auto marker = [&] {
    std::lock_guard<std::mutex> l(a->mu);
    return a->nodes.find(d)->d->changed;
  };
  const uint64_t before = marker();

  fuse_rename2_in rn;
  rn.newdir = d;
  ASSERT_EQ(a->Rename(at(d), rn, "y", "z"), 0);  // waits in a's log
  ASSERT_EQ(b->Unlink(at(d), "y"), 0);
  sync(*b);
  // a hears of it and lists the directory again, its rename's names held.
  bool reloaded = false;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !reloaded && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms))
    reloaded = names(*a, d) == std::vector<std::string>{"z"} && marker() != before;
  ASSERT_TRUE(reloaded);

  sync(*a);  // the rename is refused: y was removed meanwhile
  {
    std::lock_guard<std::mutex> l(a->mu);
    EXPECT_EQ(a->conflicts, 1);
  }
  EXPECT_TRUE(lists(*a, d, {})) << "a still lists what the service never had";
  a->Close();
  b->Close();
}

}  // namespace
}  // namespace client
