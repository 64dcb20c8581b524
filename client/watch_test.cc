// Directory watch and remote changes against a scripted drive, on a fake clock: the 30 s, 2 s
// and 200 ms rules, merges that keep what this mount changed, the change poll and the
// invalidations the host is told about.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "client/content_testing.h"
#include "client/ns_testing.h"
#include "util/testing.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using watch = nsFixture;

// The Have of the newest Watch request for dir.
uint64_t lastHave(scriptedDrive& d, uint64_t dir) {
  uint64_t have = 0;
  for (const proto::WatchReq& r : d.svc.requests<proto::WatchReq>("Watch"))
    for (const proto::WatchDir& w : r.Dirs)
      if (w.Dir == dir) have = w.Have;
  return have;
}

bool stale(nsFixture& t, uint64_t ino) {
  return t.withNode(ino, [](node* n) { return n->stale; });
}

TEST_F(watch, ListingIsTrustedForThirtySeconds) {
  drive.put(1, "a", 20, proto::kReg | 0644);
  mount(config());
  int loads = drive.watches();
  drive.put(1, "b", 21, proto::kReg | 0644);  // elsewhere, with no notice
  clock.Advance(30s);
  EXPECT_THAT(names(1), ElementsAre("a"));
  EXPECT_EQ(drive.watches(), loads);
  clock.Advance(1s);
  EXPECT_THAT(names(1), ElementsAre("a", "b"));
  EXPECT_EQ(drive.watches(), loads + 1);
  EXPECT_EQ(lastHave(drive, 1), 2u);  // the marker of the listing held
  EXPECT_FALSE(stale(*this, 1));
}

TEST_F(watch, UnchangedConfirmsTheListing) {
  drive.put(1, "a", 20, proto::kReg | 0644);
  mount(config());
  clock.Advance(31s);
  int loads = drive.watches();
  EXPECT_THAT(names(1), ElementsAre("a"));
  EXPECT_EQ(drive.watches(), loads + 1);
  EXPECT_FALSE(stale(*this, 1));
  EXPECT_THAT(names(1), ElementsAre("a"));  // fresh again: no further call
  EXPECT_EQ(drive.watches(), loads + 1);
}

TEST_F(watch, NoticeDuringTheCallKeepsTheDirectoryStale) {
  drive.put(1, "a", 20, proto::kReg | 0644);
  mount(config());
  clock.Advance(31s);
  // A change notice arrives while the reload is on its way; the answer cannot vouch for it.
  drive.setOnWatch([this](const proto::WatchReq&) {
    std::lock_guard<std::mutex> l(fs->mu);
    fs->nodes.find(1)->d->notices++;
  });
  int loads = drive.watches();
  EXPECT_THAT(names(1), ElementsAre("a"));
  EXPECT_TRUE(stale(*this, 1));
  drive.setOnWatch(nullptr);
  EXPECT_THAT(names(1), ElementsAre("a"));
  EXPECT_EQ(drive.watches(), loads + 2);  // reloaded at once
  EXPECT_FALSE(stale(*this, 1));
}

TEST_F(watch, FirstLoadThatFailsGivesEIO) {
  drive.put(1, "d", 11, proto::kDir | 0755);
  mount(config());
  ASSERT_TRUE(drive.waitPolls(1));  // the next call is the directory's load
  drive.svc.push(testService::status(403, "not yours"));
  EXPECT_EQ(lookup(11, "x"), EIO);
  EXPECT_THAT(rec.lines, ElementsAre("drive: directory 11: Watch: 403 Forbidden: not yours"));
  EXPECT_TRUE(withNode(11, [](node* n) { return !n->known && !n->watching; }));
}

TEST_F(watch, FailedReloadServesTheOldListingAndRetriesAfterTwoSeconds) {
  drive.put(1, "a", 20, proto::kReg | 0644);
  mount(config());
  drive.put(1, "b", 21, proto::kReg | 0644);
  clock.Advance(31s);
  {
    std::lock_guard<std::mutex> l(drive.mu);
    drive.watchFailures = 1;
  }
  int loads = drive.watches();
  EXPECT_THAT(names(1), ElementsAre("a"));  // one attempt, the old listing
  EXPECT_EQ(drive.watches(), loads + 1);
  EXPECT_THAT(rec.lines, IsEmpty());
  clock.Advance(1999ms);
  EXPECT_THAT(names(1), ElementsAre("a"));
  EXPECT_EQ(drive.watches(), loads + 1);
  clock.Advance(1ms);
  EXPECT_THAT(names(1), ElementsAre("a", "b"));
  EXPECT_EQ(drive.watches(), loads + 2);
}

TEST_F(watch, LocalNamesSurviveAReloadThatDisagrees) {
  drive.put(1, "old", 20, proto::kReg | 0644);
  drive.put(1, "keep", 21, proto::kReg | 0644);
  mount(config());
  ASSERT_EQ(create(1, "new"), 0);                 // not committed: the service's listing lacks it
  ASSERT_EQ(fs->Unlink(at(1), "old"), 0);         // the service still lists it
  drive.put(1, "other", 22, proto::kReg | 0644);  // and has changed meanwhile
  drive.publish({1});
  ASSERT_TRUE(drive.waitPolls(2));
  int loads = drive.watches();
  EXPECT_THAT(names(1), ElementsAre("keep", "new", "other"));
  EXPECT_EQ(drive.watches(), loads + 1);
  // The reload left differences: stale, and not reloaded before 200 ms have passed.
  EXPECT_TRUE(stale(*this, 1));
  EXPECT_EQ(withNode(1, [](node* n) { return n->d->refreshAt; }), clock.Mono() + 200'000'000);
  EXPECT_THAT(names(1), ElementsAre("keep", "new", "other"));
  EXPECT_EQ(drive.watches(), loads + 1);
  clock.Advance(200ms);
  EXPECT_THAT(names(1), ElementsAre("keep", "new", "other"));
  EXPECT_EQ(drive.watches(), loads + 2);
  // And it asked for the whole listing: the one it held was not the service's at its marker, so
  // an answer that the marker had not moved would have kept the differences once settled.
  EXPECT_EQ(lastHave(drive, 1), 0u);
}

TEST_F(watch, DirectoryWithPendingOperationsIsNotReloaded) {
  mount(config());
  fuse_entry_out d;
  ASSERT_EQ(mkdir(1, "d", 0755, &d), 0);  // its create is pending
  ASSERT_EQ(create(d.nodeid, "f"), 0);
  int loads = drive.watches();
  clock.Advance(1h);
  drive.publish({d.nodeid});
  ASSERT_TRUE(drive.waitPolls(2));
  EXPECT_THAT(names(d.nodeid), ElementsAre("f"));
  EXPECT_EQ(drive.watches(), loads);
}

TEST_F(watch, OwnChangeSeenAgainInTheFeedCostsOneReloadAndLeavesTheListingFresh) {
  {
    std::lock_guard<std::mutex> l(drive.mu);
    drive.acceptCommits = true;
  }
  mount(config());
  fuse_create_out made;
  ASSERT_EQ(create(1, "new", 0, &made), 0);
  ASSERT_EQ(fs->FsyncDir(at(1), fuse_fsync_in{}), 0);  // accepted
  // The service lists it and names the folder in its feed, as it does for any change: the
  // feed does not say whose change it was, so the next use reloads the folder once.
  drive.put(1, "new", made.entry.nodeid, proto::kReg | 0644);
  ASSERT_TRUE(drive.waitPolls(1));  // a poll is held: the answer published below is its own
  int polls;
  {
    std::lock_guard<std::mutex> l(drive.mu);
    polls = drive.polled;
  }
  drive.publish({1});
  ASSERT_TRUE(drive.waitPolls(polls + 1));
  const int loads = drive.watches();
  EXPECT_EQ(lookup(1, "missing"), ENOENT);
  EXPECT_EQ(drive.watches(), loads + 1);
  EXPECT_FALSE(stale(*this, 1));
  // The listing agrees with what the mount made: fresh, with no further call at later uses.
  clock.Advance(1s);
  EXPECT_EQ(lookup(1, "missing"), ENOENT);
  EXPECT_THAT(names(1), ElementsAre("new"));
  EXPECT_EQ(drive.watches(), loads + 1);
}

TEST_F(watch, AReplacedNameDropsTheOldNode) {
  drive.put(1, "a", 20, proto::kReg | 0644);
  mountWithNotify();
  ASSERT_EQ(inoOf(1, "a"), 20u);
  drive.put(1, "a", 30, proto::kReg | 0644);
  drive.publish({1});
  ASSERT_TRUE(drive.waitPolls(2));
  EXPECT_EQ(inoOf(1, "a"), 30u);
  EXPECT_EQ(withNode(20, [](node* n) { return n; }), nullptr);
  EXPECT_EQ(getattr(20), ESTALE);
  ASSERT_TRUE(waitNotices(5));
  auto got = notices();
  // The first load's name and node, the poll's notice for the directory, then the name and
  // the new node's attributes.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[2].ino, 1u);
  EXPECT_EQ(got[got.size() - 2].parent, 1u);
  EXPECT_EQ(got[got.size() - 2].name, "a");
  EXPECT_EQ(got[got.size() - 2].ino, 0u);
  EXPECT_EQ(got.back().ino, 30u);
}

TEST_F(watch, FileRemovedElsewhereIsStale) {
  drive.put(1, "a", 20, proto::kReg | 0644);
  mount(config());
  ASSERT_EQ(getattr(20), 0);
  drive.unlist(1, "a");
  drive.publish({1});
  ASSERT_TRUE(drive.waitPolls(2));
  EXPECT_EQ(getattr(20), ESTALE);
  EXPECT_EQ(lookup(1, "a"), ENOENT);
}

TEST_F(watch, DirectoryGoneElsewhereIsDropped) {
  drive.put(1, "d", 11, proto::kDir | 0755);
  mountWithNotify();
  EXPECT_THAT(names(11), IsEmpty());
  {
    std::lock_guard<std::mutex> l(drive.mu);
    drive.dirs.erase(11);  // the service no longer knows it; its parent still lists it
  }
  drive.publish({11});
  ASSERT_TRUE(drive.waitPolls(2));
  EXPECT_EQ(lookup(11, "x"), ENOENT);
  EXPECT_EQ(withNode(11, [](node* n) { return n; }), nullptr);
  EXPECT_EQ(withNode(1, [](node* n) { return n->entry("d"); }), 0u);
}

TEST_F(watch, ResyncMarksEveryListingStaleWithoutInvalidatingNames) {
  drive.put(1, "d", 11, proto::kDir | 0755);
  mountWithNotify();
  ASSERT_TRUE(waitNotices(2));  // the first load's: the name "d" and its node
  EXPECT_THAT(names(11), IsEmpty());
  size_t before = notices().size();
  drive.publish({}, true);
  ASSERT_TRUE(drive.waitPolls(2));
  EXPECT_TRUE(stale(*this, 1));
  EXPECT_TRUE(stale(*this, 11));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(notices().size(), before);
  int loads = drive.watches();
  EXPECT_THAT(names(11), IsEmpty());
  EXPECT_EQ(drive.watches(), loads + 1);
  EXPECT_THAT(names(1), ElementsAre("d"));
  EXPECT_EQ(drive.watches(), loads + 2);
}

TEST_F(watch, PollTakesUsageAndPosition) {
  mount(config());
  {
    std::lock_guard<std::mutex> l(drive.mu);
    proto::PollResp& r = drive.polls.emplace_back();
    r.Usage.Bytes = 123;
    r.Pos = proto::Pos{.Epoch = "e1", .Seq = 9, .At = 4};
    drive.cv.notify_all();
  }
  ASSERT_TRUE(drive.waitPolls(2));
  {
    std::lock_guard<std::mutex> l(fs->mu);
    EXPECT_EQ(fs->usage.Bytes, 123u);
  }
  // The next poll sends the position back as it came.
  proto::PollReq req;
  ASSERT_TRUE(wire::Decode(drive.svc.calls("Poll")[1].body, req).ok());
  EXPECT_EQ(req.Pos, (proto::Pos{.Epoch = "e1", .Seq = 9, .At = 4}));
}

// What the host is told, with Notify and with a kernel server.
struct kernel : KernelServer {
  std::mutex mu;
  std::vector<std::string> got;
  int EntryNotify(uint64_t parent, std::string_view name) override {
    std::lock_guard<std::mutex> l(mu);
    got.push_back("entry " + std::to_string(parent) + " " + std::string(name));
    return 0;
  }
  int InodeNotify(uint64_t ino, int64_t off, int64_t len) override {
    std::lock_guard<std::mutex> l(mu);
    got.push_back("inode " + std::to_string(ino) + " " + std::to_string(off) + " " +
                  std::to_string(len));
    return 0;
  }
};

TEST_F(watch, NewNamesReachNotify) {
  drive.put(1, "a", 20, proto::kReg | 0644);
  mountWithNotify();
  ASSERT_TRUE(waitNotices(2));  // the root's first load: the name and its attributes
  auto got = notices();
  EXPECT_EQ(got[0].parent, 1u);
  EXPECT_EQ(got[0].name, "a");
  EXPECT_EQ(got[0].ino, 0u);
  EXPECT_EQ(got[1].parent, 0u);
  EXPECT_EQ(got[1].ino, 20u);
}

TEST_F(watch, KernelHearsOnlyOfWhatItMayHaveCached) {
  drive.put(1, "a", 20, proto::kReg | 0644);
  kernel k;
  mount(config());
  fs->Init(&k);
  drive.put(1, "b", 21, proto::kReg | 0644);
  drive.unlist(1, "a");
  drive.publish({1});
  ASSERT_TRUE(drive.waitPolls(2));
  EXPECT_THAT(names(1), ElementsAre("b"));
  for (int i = 0; i < 400; i++) {
    {
      std::lock_guard<std::mutex> l(k.mu);
      if (k.got.size() >= 2) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  drive.release();
  fs->Close();
  fs.reset();
  std::lock_guard<std::mutex> l(k.mu);
  // The poll's notice for the directory, then the name that disappeared; "b" is new, so the
  // kernel has nothing cached to drop.
  EXPECT_THAT(k.got, ElementsAre("inode 1 0 0", "entry 1 a"));
}

TEST_F(watch, InvalidationsQueuedMeanwhileArriveTogetherInOrder) {
  mountWithNotify();
  size_t before = notices().size();
  {
    // Queued under the table's lock, as a merge does, while the delivery task waits.
    std::lock_guard<std::mutex> l(fs->mu);
    fs->inval(1, "x", 0);
    fs->inval(0, "", 5);
    fs->inval(1, "y", 0);
  }
  ASSERT_TRUE(waitNotices(before + 3));
  auto got = notices();
  EXPECT_EQ(got[before].name, "x");
  EXPECT_EQ(got[before + 1].ino, 5u);
  EXPECT_EQ(got[before + 2].name, "y");
}

TEST_F(watch, GhostComesBackFromItsDirectory) {
  drive.put(1, "d", 11, proto::kDir | 0755);
  drive.put(11, "f", 30, proto::kReg | 0644, 3);
  mount(config());
  ASSERT_EQ(inoOf(11, "f"), 30u);
  ASSERT_EQ(inoOf(11, "f"), 30u);
  {
    // What eviction leaves: the directory unknown again, the file a ghost with its lookups.
    std::lock_guard<std::mutex> l(fs->mu);
    node* d = fs->nodes.find(11);
    d->known = false;
    d->d->entries.clear();
    fs->ghosts[30] = ghost{11, 2, 3};
    fs->nodes.erase(30);
  }
  {
    std::lock_guard<std::mutex> l(drive.mu);
    drive.dirs[11].Entries[0].Attr.Size = 77;
    drive.dirs[11].Entries[0].Ver = 4;
  }
  fuse_attr_out a;
  ASSERT_EQ(getattr(30, &a), 0);
  EXPECT_EQ(a.attr.size, 77u);
  std::lock_guard<std::mutex> l(fs->mu);
  EXPECT_TRUE(fs->ghosts.empty());
  EXPECT_EQ(fs->nodes.find(30)->kref, 2u);
  EXPECT_EQ(fs->nodes.find(30)->pins, 0);
  EXPECT_EQ(fs->nodes.find(11)->pins, 0);
}

// A listing at the version the mount holds, with other attributes: the service kept another
// mount's content under this mount's version, or a refused change was undone here. Nothing of
// the file is on its way, so the service's attributes are taken, and with another size its
// block map too; the same attributes change nothing.
TEST_F(watch, SameVersionWithOtherAttributesTakesTheServices) {
  auto entry = [this]() -> proto::Entry& { return drive.dirs[1].Entries[0]; };
  auto listed = [&](uint64_t size, int64_t mtime, std::string key) {
    std::lock_guard<std::mutex> l(drive.mu);
    entry().Attr.Size = size;
    entry().Attr.Mtime = mtime;
    entry().Blocks = {proto::Block{0, std::move(key), 0, int32_t(size)}};
    drive.dirs[1].Changed++;
  };
  drive.put(1, "f", 20, proto::kReg | 0644, 3);
  listed(5, 1, "mine");
  mount(config());
  ASSERT_EQ(inoOf(1, "f"), 20u);
  auto seen = [&] {
    return withNode(20, [](node* n) {
      return std::tuple(n->attr.Size, n->attr.Mtime, n->x->blocks.at(0)->key, n->gen);
    });
  };
  const uint32_t gen = std::get<3>(seen());
  int polls = 1;
  auto relisted = [&] {
    drive.publish({1});
    ASSERT_TRUE(drive.waitPolls(++polls));
    ASSERT_THAT(names(1), ElementsAre("f"));
  };

  listed(5, 1, "mine");
  relisted();
  EXPECT_EQ(seen(), std::tuple(5u, 1, "mine", gen)) << "the same attributes change nothing";
  listed(5, 2, "mine");
  relisted();
  EXPECT_EQ(seen(), std::tuple(5u, 2, "mine", gen)) << "another time only: the same content";
  listed(9, 2, "theirs");
  relisted();
  EXPECT_EQ(seen(), std::tuple(9u, 2, "theirs", gen + 1)) << "another size: other content";
  fuse_attr_out a;
  ASSERT_EQ(getattr(20, &a), 0);
  EXPECT_EQ(a.attr.size, 9u);
}

// Names of a listing are outside input: an entry that cannot be a name in a folder, or that
// names inode 0, the folder itself or the root, never reaches the kernel, and each is logged
// once however often the folder is listed.
TEST_F(watch, EntriesThatCannotBeNamesAreLeftOutAndLoggedOnce) {
  const std::string bad[] = {
      "", ".", "..", "a/b", std::string("nul\0byte", 8), std::string(256, 'n')};
  uint64_t ino = 30;
  for (const std::string& name : bad) drive.put(1, name, ino++, proto::kReg | 0644);
  drive.put(1, "zero", 0, proto::kReg | 0644);
  drive.put(1, "root", 1, proto::kDir | 0755);
  drive.put(1, std::string(255, 'k'), 40, proto::kReg | 0644);
  drive.put(1, "fine", 41, proto::kReg | 0644);
  mount(config());
  EXPECT_THAT(names(1), ElementsAre("fine", std::string(255, 'k')));
  for (const std::string& name : bad) EXPECT_NE(lookup(1, name), 0) << name;
  EXPECT_EQ(lookup(1, "zero"), ENOENT);
  EXPECT_EQ(lookup(1, "root"), ENOENT);
  clock.Advance(31s);  // listed again
  EXPECT_THAT(names(1), ElementsAre("fine", std::string(255, 'k')));
  std::lock_guard<std::mutex> l(rec.mu);
  size_t said = 0;
  for (const std::string& line : rec.lines)
    said += line.find("listing of 1: entry") != std::string::npos;
  EXPECT_EQ(said, std::size(bad) + 2) << ::testing::PrintToString(rec.lines);
}

// An entry whose type no file has, or whose size is past the largest file size, is shown as a
// regular file of that largest size, so that the kernel takes it and a program can remove it.
TEST_F(watch, EntriesOfImpossibleTypeOrSizeAreShownAsFilesAndCanBeRemoved) {
  drive.put(1, "typeless", 30, 0x3000 | 0644);
  drive.put(1, "huge", 31, proto::kReg | 0644);
  drive.dirs[1].Entries.back().Attr.Size = ~uint64_t{0};
  mount(config());
  for (const char* name : {"typeless", "huge"}) {
    fuse_entry_out e;
    ASSERT_EQ(lookup(1, name, &e), 0) << name;
    EXPECT_EQ(e.attr.mode & proto::kTypeMask, proto::kReg) << name;
    EXPECT_LE(e.attr.size, kMaxFileSize) << name;
    EXPECT_EQ(fs->Unlink(at(1), name), 0) << name;
  }
  EXPECT_THAT(names(1), IsEmpty());
}

// A folder's own attributes in its listing carry a type too; the folder stays a folder
// whatever the answer says (found by the mount fuzz target).
TEST_F(watch, AFolderKeepsItsTypeWhateverItsListingSays) {
  drive.put(1, "a", 20, proto::kReg | 0644);
  drive.dirs[1].Attr.Mode = 0x3000 | 0755;
  mount(config());
  fuse_attr_out a;
  ASSERT_EQ(getattr(1, &a), 0);
  EXPECT_EQ(a.attr.mode, proto::kDir | 0755);
}

// Holds the first Watch that names dir (any directory when 0) in the service, at most the
// tests' wait limit, until let go.
struct heldWatch {
  uint64_t dir = 0;
  std::promise<void> entering, release;
  std::shared_future<void> entered = entering.get_future().share();
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true}, gone{false};
  void attach(scriptedDrive& d) {
    d.setOnWatch([this, r = released](const proto::WatchReq& q) {
      if (dir != 0 && (q.Dirs.empty() || q.Dirs[0].Dir != dir)) return;
      if (!first.exchange(false)) return;
      entering.set_value();
      (void)r.wait_for(util::kWaitLimit);
    });
  }
  void let() {
    if (!gone.exchange(true)) release.set_value();
  }
};

// A read of what the mount holds judges the file by the listing it has: it never waits for a
// check of its folder.
TEST_F(watch, ReadsOfWhatTheMountHoldsNeverWaitForTheService) {
  drive.put(1, "f", 20, proto::kReg | 0644);
  mount(config());
  ASSERT_EQ(inoOf(1, "f"), 20u);
  heldWatch held;
  held.attach(drive);
  clock.Advance(31s);
  auto read = std::async(std::launch::async, [this] {
    fuse_read_in r{};
    r.size = 10;
    char buf[10];
    size_t n = 0;
    return fs->Read(at(20), r, buf, n);
  });
  const bool answered = util::Ready(read, 5s);
  held.let();
  ASSERT_TRUE(answered) << "the read waited for the service";
  EXPECT_EQ(read.get(), 0);
  drive.setOnWatch(nullptr);
}

// A folder removed elsewhere while its reload is on its way: the answer, which lists what the
// folder held before, is not merged into the removed folder, so nothing it named comes back.
TEST_F(watch, AnswerForAFolderRemovedMeanwhileIsNotMerged) {
  drive.put(1, "d", 11, proto::kDir | 0755);
  drive.put(11, "x", 12, proto::kReg | 0644);
  mount(config());
  ASSERT_THAT(names(11), ElementsAre("x"));
  drive.put(11, "y", 13, proto::kReg | 0644);
  clock.Advance(31s);
  heldWatch held;
  held.attach(drive);
  auto inside = std::async(std::launch::async, [this] { return lookup(11, "y"); });
  ASSERT_EQ(held.entered.wait_for(util::kWaitLimit), std::future_status::ready);
  // The folder goes; the root's reload, not held, drops it while the folder's own is out.
  drive.unlist(1, "d");
  EXPECT_EQ(lookup(1, "d"), ENOENT);
  EXPECT_EQ(withNode(11, [](node* n) { return n; }), nullptr);
  held.let();
  ASSERT_TRUE(util::Ready(inside));
  EXPECT_EQ(inside.get(), ESTALE);
  EXPECT_EQ(withNode(13, [](node* n) { return n; }), nullptr) << "a child of the removed folder";
  drive.setOnWatch(nullptr);
}

// A mount whose service holds the check of a listing: the hold is let go before the mount ends.
struct heldFixture : nsFixture {
  heldWatch held;
  // Mounts with the given CheckWait, the root listing "a".
  void mountHeld(util::Duration checkWait) {
    drive.put(1, "a", 20, proto::kReg | 0644);
    Config c = config();
    c.CheckWait = checkWait;
    c.Obj = std::make_shared<memStore>();  // what a write hands on is stored at the end
    mount(std::move(c));
  }
  // Lists dir once its listing is due for a check, which the service holds: the names, served
  // once CheckWait has passed on the clock and not before; nothing (and a failure) otherwise.
  std::optional<std::vector<std::string>> listHeld(uint64_t dir, util::Duration checkWait) {
    held.attach(drive);
    clock.Advance(31s);
    auto asked = std::async(std::launch::async, [this, dir] { return names(dir); });
    bool ok = util::Ready(held.entered);
    EXPECT_TRUE(ok) << "no check was asked";
    if (ok && asked.wait_for(50ms) != std::future_status::timeout) {
      ADD_FAILURE() << "served before CheckWait";
      ok = false;
    }
    clock.Advance(checkWait);
    if (ok && !util::Ready(asked, 5s)) {
      ADD_FAILURE() << "the listing waited for the service";
      ok = false;
    }
    if (!ok) {
      held.let();
      return std::nullopt;
    }
    return asked.get();
  }
  bool watching(const nodeRef& n) {
    std::lock_guard<std::mutex> l(fs->mu);
    return n->watching;
  }
  void TearDown() override {
    held.let();
    nsFixture::TearDown();
  }
};

using heldCheck = heldFixture;

// Later operations do not wait for a check that has outlasted CheckWait, and its answer is taken
// in when it comes, without another call.
TEST_F(heldCheck, ServesTheListingAfterCheckWaitAndTakesTheAnswerLater) {
  mountHeld(2s);
  ASSERT_THAT(names(1), ElementsAre("a"));
  drive.put(1, "b", 21, proto::kReg | 0644);  // elsewhere
  int loads = drive.watches();
  nodeRef root = withNode(1, [](node* n) { return nodeRef(n); });
  auto first = listHeld(1, 2s);
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, ElementsAre("a"));
  auto second = std::async(std::launch::async, [this] { return names(1); });
  const bool atOnce = util::Ready(second, 5s);
  held.let();
  ASSERT_TRUE(atOnce);
  EXPECT_THAT(second.get(), ElementsAre("a"));
  ASSERT_TRUE(util::Eventually([&] { return !watching(root); }));
  EXPECT_THAT(names(1), ElementsAre("a", "b"));
  EXPECT_EQ(drive.watches(), loads + 1);
  EXPECT_FALSE(stale(*this, 1));
}

// A write judges its file again once it has what it needs, with the table locked: a folder whose
// check has outlasted CheckWait passes that look as it passed the first, and the write does not
// go round waiting for the answer.
TEST_F(heldCheck, AWriteDoesNotWaitForIt) {
  mountHeld(1s);
  ASSERT_TRUE(listHeld(1, 1s));
  auto wrote = std::async(std::launch::async, [this] {
    fuse_write_in in{};
    in.size = 2;
    fuse_write_out out{};
    return fs->Write(at(20), in, "hi", out);
  });
  const bool atOnce = util::Ready(wrote, 5s);
  held.let();
  ASSERT_TRUE(atOnce) << "the write waited for the check";
  EXPECT_EQ(wrote.get(), 0);
}

// What may happen to a folder while its check is held, and what must follow once it answers.
struct heldCheckCase {
  const char* name;
  // Runs while the check of folder 30 is held, after the operation that asked went on.
  std::function<void(nsFixture&)> meanwhile;
  bool folderStays;  // node 30 is still in the table with its listing
};

class heldCheckOf : public heldFixture, public ::testing::WithParamInterface<heldCheckCase> {};

TEST_P(heldCheckOf, AFolderTakesTheAnswerOnlyWhenStillThere) {
  const heldCheckCase& k = GetParam();
  drive.put(1, "d", 30, proto::kDir | 0755);
  drive.put(30, "x", 31, proto::kReg | 0644);
  mountHeld(1s);
  ASSERT_THAT(names(30), ElementsAre("x"));
  // The folder's own node, which its check holds even when the table no longer does.
  nodeRef folder = withNode(30, [](node* n) { return nodeRef(n); });
  drive.put(30, "y", 32, proto::kReg | 0644);
  held.dir = 30;
  auto listed = listHeld(30, 1s);
  ASSERT_TRUE(listed);
  EXPECT_THAT(*listed, ElementsAre("x"));
  k.meanwhile(*this);
  held.let();
  ASSERT_TRUE(util::Eventually([&] { return !watching(folder); }));
  if (k.folderStays) {
    EXPECT_TRUE(withNode(30, [](node* n) { return n && n->known; }));
    EXPECT_THAT(names(30), ElementsAre("x", "y"));
  } else {
    // Nor did the answer file what it lists: "y" would stay in the table under no folder.
    for (uint64_t ino : {30, 32})
      EXPECT_TRUE(withNode(ino, [](node* n) { return n == nullptr; })) << ino;
    EXPECT_THAT(names(1), ElementsAre("a"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    watch, heldCheckOf,
    ::testing::Values(
        heldCheckCase{"nothing", [](nsFixture&) {}, true},
        // The folder is idle and the table over its limit, but the check keeps its listing.
        heldCheckCase{"an_eviction_pass",
                      [](nsFixture& t) {
                        t.clock.Advance(60s);
                        std::lock_guard<std::mutex> l(t.fs->mu);
                        t.fs->conf.MaxNodes = 1;  // a pass of its own, no eviction task
                        t.fs->evict(t.fs->mono());
                        t.fs->conf.MaxNodes = 0;
                      },
                      true},
        // Another mount removed it, and the root's listing says so.
        heldCheckCase{"removed_elsewhere",
                      [](nsFixture& t) {
                        t.drive.unlist(1, "d");
                        t.drive.publish({1});
                        ASSERT_TRUE(t.drive.waitPolls(2));
                        EXPECT_THAT(t.names(1), ElementsAre("a"));
                      },
                      false}),
    [](const auto& i) { return std::string(i.param.name); });

// Close ends a check the service holds: it does not wait for the answer.
TEST_F(heldCheck, CloseDoesNotWaitForIt) {
  mountHeld(1s);
  auto listed = listHeld(1, 1s);
  ASSERT_TRUE(listed);
  EXPECT_THAT(*listed, ElementsAre("a"));
  std::unique_ptr<FS> m = std::move(fs);
  drive.release();  // the held polls
  auto closed = std::async(std::launch::async, [&] { m->Close(); });
  const bool ended = util::Ready(closed, 10s);
  held.let();
  EXPECT_TRUE(ended) << "Close waited for the held check";
  closed.get();
}

// Status answers from the mount's own state while the service holds a call, and tells for how
// long it has not answered; the held poll is not counted, and an answer ends the silence.
TEST_F(heldCheck, StatusTellsHowLongTheServiceHasNotAnswered) {
  mountHeld(1s);
  nodeRef root = withNode(1, [](node* n) { return nodeRef(n); });
  clock.Advance(1h);
  EXPECT_EQ(fs->Status().ServiceSilent, 0) << "the held poll counted";
  ASSERT_TRUE(listHeld(1, 1s));  // 1 s into the check
  clock.Advance(4s);
  auto status = std::async(std::launch::async, [this] { return fs->Status(); });
  const bool atOnce = util::Ready(status, 5s);
  held.let();
  ASSERT_TRUE(atOnce) << "status waited for the service";
  EXPECT_EQ(status.get().ServiceSilent, 5.0);
  ASSERT_TRUE(util::Eventually([&] { return !watching(root); }));
  EXPECT_EQ(fs->Status().ServiceSilent, 0);
}

}  // namespace
}  // namespace client
