#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "client/cache.h"
#include "client/content_testing.h"
#include "client/fs.h"
#include "client/testsvc.h"
#include "objstore/objstore.h"

namespace client {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr uint64_t kBlock = uint64_t{1} << 24;

// Bytes that differ from block to block and from offset to offset.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char((i * 131 + i / 65536 + size_t(seed) * 17) % 251 + 1);
  return s;
}

// A mount core whose root directory (inode 1) is loaded and lists the files the test adds;
// the scripted service answers Blocks from `maps`, objects come from a store in memory, and
// the clock moves only when told.
struct contentFixture : ::testing::Test {
  util::FakeClock clock;
  testService svc;
  std::shared_ptr<memStore> store = std::make_shared<memStore>();
  std::mutex mapsMu;
  // The block maps the service answers, by inode; each Blocks call takes the front answer of
  // its inode and keeps the last one.
  std::map<uint64_t, std::vector<std::vector<proto::Block>>> maps;
  // The listings the service answers to Watch, by directory, and the directories asked for.
  std::map<uint64_t, proto::DirSnap> listings;
  std::vector<uint64_t> watched;
  std::mutex linesMu;
  std::vector<std::string> lines;
  std::unique_ptr<FS> fs;

  testService::answer watchAnswer(const testService::call& c) {
    proto::WatchReq req;
    EXPECT_TRUE(wire::Decode(c.body, req).ok());
    proto::WatchResp resp;
    std::lock_guard<std::mutex> l(mapsMu);
    for (const proto::WatchDir& d : req.Dirs) {
      watched.push_back(d.Dir);
      auto it = listings.find(d.Dir);
      if (it == listings.end()) return testService::status(400, "no such directory");
      resp.Dirs.push_back(it->second);
    }
    return testService::ok(resp);
  }
  // The service lists child (a directory, or a file when size is given) in parent.
  void list(uint64_t parent, const std::string& name, uint64_t child, bool dir) {
    std::lock_guard<std::mutex> l(mapsMu);
    proto::DirSnap& d = listings[parent];
    d.Dir = parent;
    d.Changed++;
    d.Attr.Mode = proto::kDir | 0755;
    d.Attr.Nlink = 2;
    proto::Entry e;
    e.Name = name;
    e.Ino = child;
    e.Attr.Mode = (dir ? proto::kDir | 0755 : proto::kReg | 0644);
    e.Attr.Nlink = dir ? 2 : 1;
    e.Ver = 1;
    d.Entries.push_back(e);
  }

  void SetUp() override {
    svc.handle([this](const testService::call& c) {
      if (c.method == "Watch") return watchAnswer(c);
      if (c.method != "Blocks") return testService::status(400, "unexpected");
      proto::BlocksReq req;
      EXPECT_TRUE(wire::Decode(c.body, req).ok());
      std::lock_guard<std::mutex> l(mapsMu);
      auto& q = maps[req.Ino];
      if (q.empty()) return testService::status(400, "no such file");
      proto::BlocksResp resp;
      resp.Blocks = q.front();
      if (q.size() > 1) q.erase(q.begin());
      return testService::ok(resp);
    });
    Config c;
    c.Server = svc.url();
    c.Obj = store;
    c.clock = &clock;
    c.log = util::Logger([this](std::string_view l) {
      std::lock_guard<std::mutex> g(linesMu);
      lines.emplace_back(l.substr(l.find("drive: ")));
    });
    fs = std::make_unique<FS>(std::move(c));
    fs->cache = testCache(clock);

    std::lock_guard<std::mutex> l(fs->mu);
    nodeRef r = newNode();
    r->ino = 1;
    r->parent = 1;
    r->typ = proto::kDir;
    r->attr.Mode = proto::kDir | 0755;
    r->attr.Nlink = 2;
    r->known = true;
    r->dir().checkedAt = clock.Mono();
    fs->nodes.put(1, r.get());
  }

  // A regular file in the root with the given size and mode, whose block map the service
  // answers with each of `answers` in turn.
  node* addFile(uint64_t ino, uint64_t size, std::vector<std::vector<proto::Block>> answers = {{}},
                uint32_t mode = 0644) {
    {
      std::lock_guard<std::mutex> l(mapsMu);
      maps[ino] = std::move(answers);
    }
    std::lock_guard<std::mutex> l(fs->mu);
    nodeRef n = newNode();
    n->ino = ino;
    n->parent = 1;
    n->name = "f" + std::to_string(ino);
    n->typ = proto::kReg;
    n->attr.Mode = proto::kReg | mode;
    n->attr.Nlink = 1;
    n->attr.Size = size;
    n->attr.Mtime = n->attr.Ctime = 1000;
    fs->nodes.put(ino, n.get());
    fs->nodes.find(1)->dir().entries[n->name] = ino;
    return n.get();
  }

  std::string readAt(node* n, uint64_t off, size_t len, int* st = nullptr) {
    std::string b(len, '\x55');
    size_t got = 0;
    int s = fs->read(n, off, b.data(), len, got);
    if (st) *st = s;
    EXPECT_TRUE(st || s == 0) << "read status " << s;
    b.resize(s == 0 ? got : 0);
    return b;
  }
  int write(node* n, uint64_t off, std::string_view data, uint32_t uid = 0) {
    return fs->write(n, off, data, uid);
  }
  size_t blocksCalls() { return svc.calls("Blocks").size(); }
  std::vector<std::string> logged() {
    std::lock_guard<std::mutex> l(linesMu);
    return lines;
  }
  proto::Attr attr(node* n) {
    std::lock_guard<std::mutex> l(fs->mu);
    return n->attr;
  }
  bool dirty(node* n) {
    std::lock_guard<std::mutex> l(fs->mu);
    return fs->dirty.count(n) != 0;
  }
  std::vector<uint32_t> unsentBlocks(node* n) {
    fileData& d = fs->content(n);
    std::lock_guard<std::mutex> l(fs->mu);
    std::vector<uint32_t> v;
    for (auto& [i, b] : d.unsent) v.push_back(i);
    return v;
  }
  std::vector<uint32_t> mapped(node* n) {
    std::lock_guard<std::mutex> l(fs->mu);
    std::vector<uint32_t> v;
    if (n->x)
      for (auto& [i, r] : n->x->blocks) v.push_back(i);
    return v;
  }
};

proto::Block blk(uint32_t idx, std::string key, int64_t off, int32_t len) {
  proto::Block b;
  b.Idx = idx;
  b.Key = std::move(key);
  b.Off = off;
  b.Len = len;
  return b;
}

// ---- Reading -------------------------------------------------------------------------------

using reading = contentFixture;

TEST_F(reading, AcrossBlocksHolesAndTheEnd) {
  // Block 0: a whole object of its own. Block 1: nowhere (a hole). Block 2: 1000 bytes inside
  // a segment, followed by 4000 bytes that no block holds.
  const std::string b0 = pattern(kBlock, 1);
  const std::string seg = pattern(3000, 2);
  store->set("blk/9/0", b0);
  store->set("seg/9/1", seg);
  const uint64_t size = 2 * kBlock + 5000;
  node* f = addFile(2, size, {{blk(0, "blk/9/0", 0, int32_t(kBlock)), blk(2, "seg/9/1", 5, 1000)}});
  std::string model(size, '\0');
  model.replace(0, kBlock, b0);
  model.replace(2 * kBlock, 1000, seg.substr(5, 1000));

  struct {
    const char* name;
    uint64_t off;
    size_t len;
  } cases[] = {
      {"inside block 0", 1000, 4096},
      {"across blocks 0 and 1", kBlock - 100, 300},
      {"inside the hole", kBlock + 5, 1 << 20},
      {"across the hole into block 2", 2 * kBlock - 10, 100},
      {"beyond block 2's content", 2 * kBlock + 990, 100},
      {"across the end", size - 10, 4096},
      {"at the end", size, 10},
      {"past the end", size + (1 << 20), 10},
  };
  for (const auto& c : cases) {
    std::string want =
        c.off < size ? model.substr(c.off, std::min<uint64_t>(c.len, size - c.off)) : "";
    EXPECT_EQ(readAt(f, c.off, c.len), want) << c.name;
  }
  // Each object was fetched once and then read from the cache; the map was loaded once.
  EXPECT_EQ(store->gets("blk/9/0"), 1);
  EXPECT_EQ(store->gets("seg/9/1"), 1);
  EXPECT_EQ(blocksCalls(), 1u);
}

// A sequential reader finds each next block's object fetched ahead of it; a reader that
// jumps about fetches only what it reads.
TEST_F(reading, SequentialReadsFindTheNextBlocksFetchedAhead) {
  std::vector<proto::Block> m, n;
  for (uint32_t i = 0; i < 8; i++) {
    store->set("blk/9/" + std::to_string(i), pattern(100, int(i)));
    store->set("blk/8/" + std::to_string(i), pattern(100, int(i)));
    m.push_back(blk(i, "blk/9/" + std::to_string(i), 0, 100));
    n.push_back(blk(i, "blk/8/" + std::to_string(i), 0, 100));
  }
  node* seq = addFile(2, 7 * kBlock + 100, {m});
  node* rnd = addFile(3, 7 * kBlock + 100, {n});
  auto idle = [&] {
    return util::Eventually([&] {
      std::lock_guard<std::mutex> l(fs->fmu);
      return fs->flights.empty();
    });
  };
  for (uint32_t i = 0; i < 8; i++) {
    ASSERT_TRUE(idle());
    EXPECT_TRUE(i == 0 || fs->cache->has("blk/9/" + std::to_string(i))) << i;
    EXPECT_EQ(readAt(seq, i * kBlock, 100), pattern(100, int(i))) << i;
  }
  for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(store->gets("blk/9/" + std::to_string(i)), 1) << i;

  const int before = store->gets();
  for (uint32_t i : {5u, 2u, 7u, 0u}) {
    EXPECT_EQ(readAt(rnd, i * kBlock + 10, 20), pattern(100, int(i)).substr(10, 20)) << i;
    ASSERT_TRUE(idle());
  }
  EXPECT_EQ(store->gets() - before, 4);
}

TEST_F(reading, MovedObjectIsReadAfterOneRelocate) {
  const std::string seg = pattern(2000, 3);
  store->set("seg/4/2", seg);
  // The first map names an object that is gone; the service's next map names its new home.
  node* f = addFile(2, 1500, {{blk(0, "blk/9/0", 0, 1500)}, {blk(0, "seg/4/2", 100, 1500)}});
  EXPECT_EQ(readAt(f, 0, 1500), seg.substr(100, 1500));
  EXPECT_EQ(blocksCalls(), 2u);
  EXPECT_EQ(store->gets("blk/9/0"), 1);
  EXPECT_EQ(store->gets("seg/4/2"), 1);
}

TEST_F(reading, BlockDroppedMeanwhileReadsAsZeros) {
  node* f = addFile(2, 1500, {{blk(0, "blk/9/0", 0, 1500)}, {}});
  EXPECT_EQ(readAt(f, 0, 1500), std::string(1500, '\0'));
  EXPECT_EQ(blocksCalls(), 2u);
}

TEST_F(reading, ObjectStillMissingAfterRelocateIsEIO) {
  node* f = addFile(2, 1500, {{blk(0, "blk/9/0", 0, 1500)}});
  int st = 0;
  readAt(f, 0, 10, &st);
  EXPECT_EQ(st, EIO);
  EXPECT_EQ(blocksCalls(), 2u);
  EXPECT_EQ(store->gets("blk/9/0"), 2);
  EXPECT_THAT(logged(), ElementsAre("drive: read block 0 of 2: blk/9/0: object not found"));
}

// A store that cannot be reached for a moment (the service restarting) is asked again, so the
// read waits instead of failing; one that stays away fails the read with EIO and a log line.
TEST_F(reading, AStoreAwayForAMomentIsAskedAgain) {
  store->set("blk/9/0", pattern(1500, 4));
  node* f = addFile(2, 1500, {{blk(0, "blk/9/0", 0, 1500)}});
  store->fail("blk/9/0", 3);
  EXPECT_EQ(readAt(f, 0, 1500), pattern(1500, 4));
  EXPECT_EQ(store->gets("blk/9/0"), 4);
  EXPECT_THAT(logged(), IsEmpty());

  store->set("blk/9/1", pattern(100, 5));
  node* g = addFile(3, 100, {{blk(0, "blk/9/1", 0, 100)}});
  store->fail("blk/9/1", 1000);
  int st = 0;
  readAt(g, 0, 100, &st);
  EXPECT_EQ(st, EIO);
  EXPECT_GT(store->gets("blk/9/1"), 4) << "asked again for a while";
  EXPECT_LT(store->gets("blk/9/1"), 100) << "and not for good";
  EXPECT_THAT(logged(), ElementsAre("drive: read block 0 of 3: blk/9/1: connection refused"));
}

TEST_F(reading, RelocateOfAChangedFileMovesOnlyTheServicesReferences) {
  store->set("seg/4/2", pattern(2000, 3));
  node* f = addFile(2, kBlock + 10,
                    {{blk(0, "blk/9/0", 0, int32_t(kBlock)), blk(1, "blk/9/1", 0, 10)},
                     {blk(0, "seg/4/2", 0, 2000), blk(1, "seg/4/2", 0, 10), blk(5, "x", 0, 1)}});
  ASSERT_TRUE(fs->loadBlocks(f).ok());
  {
    // Block 1 is this mount's own, held in memory; the file is changed here.
    std::lock_guard<std::mutex> l(fs->mu);
    auto own = std::make_shared<bref>();
    own->n = 10;
    own->own = true;
    own->mem = std::make_shared<std::string>("0123456789");
    f->x->blocks[1] = own;
    fs->dirty.insert(f);
  }
  ASSERT_TRUE(fs->relocate(f).ok());
  EXPECT_EQ(fs->stored(f, 0)->key, "seg/4/2");
  EXPECT_TRUE(fs->stored(f, 1)->own);
  EXPECT_EQ(*fs->stored(f, 1)->mem, "0123456789");
  EXPECT_FALSE(fs->stored(f, 5));  // not in the map before: not taken
}

TEST_F(reading, OpenFileKeepsItsContentWhenItsNameGoes) {
  store->set("blk/9/0", "hello");
  // Once the name is gone the service no longer answers for the file.
  node* f = addFile(2, 5, {{blk(0, "blk/9/0", 0, 5)}});
  {
    std::lock_guard<std::mutex> l(fs->mu);
    f->opens = 1;
  }
  fuse_in_header h;
  h.nodeid = 1;
  ASSERT_EQ(fs->Unlink(h, "f2"), 0);
  EXPECT_EQ(blocksCalls(), 1u);
  {
    std::lock_guard<std::mutex> l(mapsMu);
    maps.erase(2);
  }
  EXPECT_EQ(readAt(f, 0, 10), "hello");
}

// Block references from the service are outside input: one that cannot name bytes of an
// object is EIO and logged, before the cache or the store is asked, and never ends the mount.
TEST_F(reading, ReferencesThatCannotBeReadAreEIO) {
  store->set("blk/9/0", pattern(100, 1));
  const struct {
    const char* name;
    proto::Block b;
  } cases[] = {
      {"negative offset", blk(0, "blk/9/0", -5, 100)},
      {"offset near 2^63", blk(0, "blk/9/0", INT64_MAX - 10, 100)},
      {"negative length", blk(0, "blk/9/0", 0, -1)},
      {"longer than a block", blk(0, "blk/9/0", 0, int32_t(kBlock) + 1)},
      {"not an object key", blk(0, "../../etc/passwd", 0, 100)},
      {"past the object's end", blk(0, "blk/9/0", 50, 100)},
  };
  uint64_t ino = 10;
  for (const auto& c : cases) {
    node* f = addFile(ino++, 100, {{c.b}});
    int st = 0;
    EXPECT_EQ(readAt(f, 0, 100, &st), "") << c.name;
    EXPECT_EQ(st, EIO) << c.name;
    EXPECT_EQ(write(f, 10, "x"), EIO) << c.name << ": a write needing the old bytes";
  }
  EXPECT_EQ(logged().size(), 2 * std::size(cases));
  EXPECT_EQ(store->gets("../../etc/passwd"), 0);
}

TEST_F(reading, BlockMapFailureIsEIO) {
  node* f = addFile(2, 100, {});
  int st = 0;
  readAt(f, 0, 10, &st);
  EXPECT_EQ(st, EIO);
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_THAT(logged()[0], HasSubstr("drive: blocks of 2: Blocks: 400"));
}

// ---- Writing -------------------------------------------------------------------------------

using writing = contentFixture;

TEST_F(writing, ZeroBytesChangeNothing) {
  node* f = addFile(2, 10);
  EXPECT_EQ(write(f, 5, ""), 0);
  EXPECT_EQ(attr(f).Size, 10u);
  EXPECT_EQ(attr(f).Mtime, 1000);
  EXPECT_FALSE(dirty(f));
  EXPECT_EQ(blocksCalls(), 0u);
}

TEST_F(writing, BeyondTheEndLeavesAHole) {
  node* f = addFile(2, 3);
  const uint64_t at = kBlock + 10;
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(write(f, at, "abc"), 0);
  proto::Attr a = attr(f);
  EXPECT_EQ(a.Size, at + 3);
  EXPECT_EQ(a.Mtime, clock.Now());
  EXPECT_EQ(a.Ctime, clock.Now());
  EXPECT_TRUE(dirty(f));
  EXPECT_THAT(unsentBlocks(f), ElementsAre(1u));
  {
    fileData& d = fs->content(f);
    std::lock_guard<std::mutex> l(fs->mu);
    EXPECT_EQ(d.sentSize, 3u);  // the size before this mount's first change
    EXPECT_TRUE(d.fresh);
    EXPECT_EQ(d.unsentSize.load(), 13);
    EXPECT_EQ(d.wrNext, at + 3);
  }
  EXPECT_EQ(readAt(f, 0, size_t(at + 100)), std::string(at, '\0') + "abc");
}

TEST_F(writing, PartialOverwritesFetchTheOldContentOnce) {
  const std::string old = pattern(1000, 4);
  struct {
    const char* name;
    uint64_t off;
    size_t len;
    int fetches;
  } cases[] = {
      {"inside the block", 500, 10, 1},
      {"from the start, shorter than the block", 0, 10, 1},
      {"from the start, to the block's end", 0, 1000, 0},
      {"from the start, beyond the block's end", 0, 1200, 0},
      {"after the block's content", 1000, 10, 1},
  };
  // Where the old content is: in the store only, in the cache (read straight into the block's
  // new buffer), or in the memory of a block handed over and not yet stored.
  enum from { store_, cache_, memory_ };
  uint64_t ino = 10;
  for (from at : {store_, cache_, memory_})
    for (const auto& c : cases) {
      SCOPED_TRACE(at == store_ ? "in the store" : at == cache_ ? "in the cache" : "in memory");
      const std::string key = "blk/9/" + std::to_string(ino);
      store->set(key, old);
      if (at == cache_) fs->cache->put(key, old);
      node* f = addFile(ino, 1000, {{blk(0, key, 0, 1000)}});
      if (at == memory_) {
        ASSERT_FALSE(fs->loadBlocks(f));
        std::lock_guard<std::mutex> l(fs->mu);
        auto r = std::make_shared<bref>(*f->x->blocks[0]);
        r->mem = std::make_shared<std::string>(old);
        r->own = true;
        f->x->blocks[0] = r;
      }
      const std::string data = pattern(c.len, int(ino));
      ASSERT_EQ(write(f, c.off, data), 0) << c.name;
      // A second write into the same block works on its unsent buffer.
      ASSERT_EQ(write(f, c.off + 1, "Z"), 0) << c.name;
      EXPECT_EQ(store->gets(key), at == store_ ? c.fetches : 0) << c.name;
      std::string want = old;
      if (want.size() < c.off + c.len) want.resize(c.off + c.len, '\0');
      want.replace(c.off, c.len, data);
      want[c.off + 1] = 'Z';
      EXPECT_EQ(readAt(f, 0, 4096), want) << c.name;
      if (at != store_) {
        // The old content itself is left as it was.
        std::optional<bref> r = fs->stored(f, 0);
        ASSERT_TRUE(r);
        util::Result<slice> s = fs->fetchAt(*r, 0, 1000);
        ASSERT_TRUE(s.ok());
        EXPECT_TRUE(s.value.bytes == old) << c.name;
      }
      ino++;
    }
}

TEST_F(writing, AcrossABlockBoundary) {
  const std::string b0 = pattern(kBlock, 5), b1 = pattern(100, 6);
  store->set("blk/9/0", b0);
  store->set("blk/9/1", b1);
  node* f = addFile(2, kBlock + 100,
                    {{blk(0, "blk/9/0", 0, int32_t(kBlock)), blk(1, "blk/9/1", 0, 100)}});
  ASSERT_EQ(write(f, kBlock - 3, "abcdef"), 0);
  EXPECT_EQ(store->gets("blk/9/0"), 1);
  EXPECT_EQ(store->gets("blk/9/1"), 1);
  EXPECT_THAT(unsentBlocks(f), ElementsAre(0u, 1u));
  EXPECT_EQ(readAt(f, kBlock - 5, 10), b0.substr(kBlock - 5, 2) + "abcdef" + b1.substr(3, 2));
  EXPECT_EQ(attr(f).Size, kBlock + 100);
}

TEST_F(writing, SetIDBitsSurviveOnlyTheSuperuser) {
  struct {
    uint32_t uid;
    uint32_t mode;
  } cases[] = {{0, 06755}, {1000, 0755}, {1, 0755}};
  uint64_t ino = 2;
  for (const auto& c : cases) {
    node* f = addFile(ino, 0, {{}}, 06755);
    ASSERT_EQ(write(f, 0, "x", c.uid), 0);
    EXPECT_EQ(attr(f).Mode, proto::kReg | c.mode) << "uid " << c.uid;
    ino++;
  }
}

TEST_F(writing, FailedFetchOfOldContentChangesNothing) {
  node* f = addFile(2, 1000, {{blk(0, "blk/9/0", 0, 1000)}});  // the object is missing
  EXPECT_EQ(write(f, 10, "abc"), EIO);
  EXPECT_THAT(logged(), ElementsAre("drive: read block 0 of 2: blk/9/0: object not found"));
  EXPECT_EQ(attr(f).Size, 1000u);
  EXPECT_EQ(attr(f).Mtime, 1000);
  EXPECT_FALSE(dirty(f));
  EXPECT_THAT(unsentBlocks(f), IsEmpty());
}

TEST_F(writing, BlockMapFailureIsEIO) {
  node* f = addFile(2, 100, {});
  EXPECT_EQ(write(f, 0, "abc"), EIO);
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_THAT(logged()[0], HasSubstr("drive: blocks of 2: Blocks: 400"));
  EXPECT_FALSE(dirty(f));
}

TEST_F(writing, SequentialBuffersGrowByDoublingThenTakeAWholeBlock) {
  node* f = addFile(2, 0);
  std::string model;
  std::vector<size_t> caps;
  auto writeOn = [&](const std::string& chunk) {
    ASSERT_EQ(write(f, model.size(), chunk), 0);
    model += chunk;
    fileData& d = fs->content(f);
    std::lock_guard<std::mutex> l(fs->mu);
    size_t cap = d.unsent.at(0).capacity();
    if (caps.empty() || caps.back() != cap) caps.push_back(cap);
  };
  for (int i = 0; i < 64; i++) writeOn(pattern(4096, 7));
  // 64 writes of 4 KiB: the buffer was reallocated at most once per doubling.
  EXPECT_LE(caps.size(), 8u);
  EXPECT_GE(caps.back(), model.size());
  EXPECT_LT(caps.back(), size_t{1} << 20) << "a small file keeps a small buffer";
  // Past 1 MiB, the buffer takes room for the whole block at once, whatever follows.
  while (model.size() < (size_t{3} << 20)) writeOn(pattern(256 << 10, int(model.size() >> 18)));
  ASSERT_GE(caps.size(), 2u);
  EXPECT_EQ(caps.back(), size_t{16} << 20);
  EXPECT_LE(caps[caps.size() - 2], size_t{1} << 20) << "no doubling steps above 1 MiB";
  EXPECT_EQ(readAt(f, 0, model.size()), model);
  // A write past the end of the buffer leaves zeros between.
  ASSERT_EQ(write(f, model.size() + 10, "tail"), 0);
  model += std::string(10, '\0') + "tail";
  EXPECT_EQ(readAt(f, 0, model.size()), model);
}

// ---- Truncating ----------------------------------------------------------------------------

using truncating = contentFixture;

TEST_F(truncating, KeepsWhatLiesBelowTheNewSize) {
  const std::string b0 = pattern(kBlock, 8), b1 = pattern(100, 9);
  const uint64_t size = kBlock + 100;
  struct {
    const char* name;
    uint64_t to;
    std::vector<uint32_t> mapped, unsent;
    bool trunc;
    uint32_t truncFrom;
  } cases[] = {
      {"inside a block", kBlock + 50, {0, 1}, {1}, true, 2},
      {"at a block boundary", kBlock, {0}, {}, true, 1},
      {"inside the first block", 10, {0}, {0}, true, 1},
      {"to zero", 0, {}, {}, true, 0},
      {"growing", 3 * kBlock, {0, 1}, {}, false, 0},
  };
  uint64_t ino = 10;
  for (const auto& c : cases) {
    store->set("blk/9/0", b0);
    store->set("blk/9/1", b1);
    node* f =
        addFile(ino++, size, {{blk(0, "blk/9/0", 0, int32_t(kBlock)), blk(1, "blk/9/1", 0, 100)}});
    clock.Advance(std::chrono::seconds(1));
    ASSERT_EQ(fs->truncate(f, c.to), 0) << c.name;
    EXPECT_EQ(attr(f).Size, c.to) << c.name;
    EXPECT_EQ(attr(f).Mtime, clock.Now()) << c.name;
    EXPECT_TRUE(dirty(f)) << c.name;
    EXPECT_EQ(mapped(f), c.mapped) << c.name;
    EXPECT_EQ(unsentBlocks(f), c.unsent) << c.name;
    {
      fileData& d = fs->content(f);
      std::lock_guard<std::mutex> l(fs->mu);
      EXPECT_EQ(d.trunc, c.trunc) << c.name;
      if (c.trunc) {
        EXPECT_EQ(d.truncFrom, c.truncFrom) << c.name;
        EXPECT_EQ(d.truncSize, c.to) << c.name;
        // The service's map as it was, for the change the upload queue describes.
        ASSERT_TRUE(f->x->base) << c.name;
        EXPECT_EQ(f->x->base->size(), 2u) << c.name;
      }
      EXPECT_EQ(d.sentSize, size) << c.name;
      EXPECT_TRUE(d.fresh) << c.name;
    }
    // What is left reads as before, what grew reads as zeros.
    std::string model = b0 + b1;
    model.resize(c.to, '\0');
    for (uint64_t off : {uint64_t{0}, kBlock - 10, kBlock + 40, 2 * kBlock})
      EXPECT_EQ(readAt(f, off, 100), off < c.to ? model.substr(off, 100) : "")
          << c.name << " at " << off;
  }
}

TEST_F(truncating, TwoTruncationsKeepTheLowerBounds) {
  struct {
    uint64_t first, second;
    uint32_t truncFrom;
    uint64_t truncSize;
  } cases[] = {
      {kBlock + 50, 100, 1, 100},  // the second goes lower
      {100, kBlock + 50, 1, 100},  // the second grows: the first's bounds stay
      {2 * kBlock, kBlock + 1, 2, kBlock + 1},
  };
  uint64_t ino = 10;
  for (const auto& c : cases) {
    node* f = addFile(ino++, 3 * kBlock);
    ASSERT_EQ(fs->truncate(f, c.first), 0);
    ASSERT_EQ(fs->truncate(f, c.second), 0);
    fileData& d = fs->content(f);
    std::lock_guard<std::mutex> l(fs->mu);
    EXPECT_TRUE(d.trunc);
    EXPECT_EQ(d.truncFrom, c.truncFrom) << c.first << " then " << c.second;
    EXPECT_EQ(d.truncSize, c.truncSize) << c.first << " then " << c.second;
  }
}

TEST_F(truncating, ShortensUnsentContent) {
  node* f = addFile(2, 0);
  ASSERT_EQ(write(f, 0, pattern(5000, 1)), 0);
  ASSERT_EQ(fs->truncate(f, 3000), 0);
  {
    fileData& d = fs->content(f);
    std::lock_guard<std::mutex> l(fs->mu);
    EXPECT_EQ(d.unsent.at(0).size(), 3000u);
    EXPECT_EQ(d.unsentSize.load(), 3000);
  }
  ASSERT_EQ(fs->truncate(f, 4000), 0);
  EXPECT_EQ(readAt(f, 0, 5000), pattern(3000, 1) + std::string(1000, '\0'));
}

TEST_F(truncating, FailedFetchIsEIOAndChangesNothing) {
  node* f = addFile(2, 1000, {{blk(0, "blk/9/0", 0, 1000)}});  // the object is missing
  EXPECT_EQ(fs->truncate(f, 10), EIO);
  EXPECT_EQ(attr(f).Size, 1000u);
  EXPECT_FALSE(dirty(f));
  // An EIO the program sees is never silent.
  EXPECT_THAT(logged(), ElementsAre("drive: read block 0 of 2: blk/9/0: object not found"));
}

TEST_F(truncating, ThroughSetAttrAndOpen) {
  node* f = addFile(2, 100, {{blk(0, "blk/9/0", 0, 100)}});
  store->set("blk/9/0", pattern(100, 2));
  fuse_in_header h;
  h.nodeid = 2;
  fuse_setattr_in in;
  in.valid = FATTR_SIZE;
  in.size = 40;
  fuse_attr_out out;
  ASSERT_EQ(fs->SetAttr(h, in, out), 0);
  EXPECT_EQ(out.attr.size, 40u);
  EXPECT_EQ(readAt(f, 0, 100), pattern(100, 2).substr(0, 40));
  // By name, with no handle to close: handed on at once, not left in memory.
  EXPECT_THAT(unsentBlocks(f), IsEmpty());
  EXPECT_FALSE(dirty(f));

  fuse_open_in o;
  o.flags = O_WRONLY | O_TRUNC;
  fuse_open_out oo;
  ASSERT_EQ(fs->Open(h, o, oo), 0);
  EXPECT_EQ(attr(f).Size, 0u);
  EXPECT_EQ(readAt(f, 0, 100), "");
}

// ---- The FUSE operations -------------------------------------------------------------------

using operations = contentFixture;

TEST_F(operations, ReadAndWriteByInode) {
  addFile(2, 0);
  fuse_in_header h;
  h.nodeid = 2;
  h.uid = 501;
  fuse_write_in w;
  w.offset = 3;
  w.size = 5;
  fuse_write_out wo;
  ASSERT_EQ(fs->Write(h, w, "hello", wo), 0);
  EXPECT_EQ(wo.size, 5u);
  fuse_read_in r;
  r.offset = 0;
  r.size = 100;
  std::string buf(100, 'x');
  size_t n = 0;
  ASSERT_EQ(fs->Read(h, r, buf.data(), n), 0);
  EXPECT_EQ(buf.substr(0, n), std::string(3, '\0') + "hello");
  std::lock_guard<std::mutex> l(fs->mu);
  EXPECT_EQ(fs->nodes.find(2)->pins, 0);  // every pin given back
}

TEST_F(operations, Refusals) {
  fuse_in_header h;
  fuse_read_in r;
  r.size = 10;
  fuse_write_in w;
  w.size = 1;
  fuse_write_out wo;
  char buf[10];
  size_t n = 0;
  struct {
    uint64_t ino;
    int st;
  } cases[] = {{99, ESTALE}, {1, EISDIR}};
  for (const auto& c : cases) {
    h.nodeid = c.ino;
    EXPECT_EQ(fs->Read(h, r, buf, n), c.st) << c.ino;
    EXPECT_EQ(fs->Write(h, w, "x", wo), c.st) << c.ino;
    EXPECT_EQ(wo.size, 0u);
  }
}

// ---- The largest file size ----------------------------------------------------------------

using bounds = contentFixture;

// Offsets and sizes at, past and far past the largest file size, through the operations the
// hosts call: nothing wraps around, writes and size changes past it are refused, reads there
// find nothing.
TEST_F(bounds, OffsetsAndSizesAtTheLargestFileSize) {
  const uint64_t kMax = kMaxFileSize, kEiB = uint64_t{1} << 60;
  const std::string head = pattern(100, 3);
  store->set("blk/9/0", head);
  node* f = addFile(2, 100, {{blk(0, "blk/9/0", 0, 100)}});
  fuse_in_header h;
  h.nodeid = 2;
  auto fuseWrite = [&](uint64_t off, std::string_view data, uint32_t& wrote) {
    fuse_write_in w;
    w.offset = off;
    w.size = uint32_t(data.size());
    fuse_write_out wo;
    int st = fs->Write(h, w, data.data(), wo);
    wrote = wo.size;
    return st;
  };
  auto setSize = [&](uint64_t size) {
    fuse_setattr_in in;
    in.valid = FATTR_SIZE;
    in.size = size;
    fuse_attr_out out;
    return fs->SetAttr(h, in, out);
  };
  struct {
    const char* name;
    uint64_t off;
    int st;          // of the FUSE write of 5 bytes
    uint32_t wrote;  // bytes it wrote
  } writes[] = {
      {"ending at the largest size", kMax - 5, 0, 5},
      {"crossing it: what fits", kMax - 2, 0, 2},
      {"at it", kMax, EFBIG, 0},
      {"one past it", kMax + 1, EFBIG, 0},
      {"far past it", kEiB * 4, EFBIG, 0},
      {"negative as a file offset", uint64_t{1} << 63, EINVAL, 0},
      {"near 2^64", ~uint64_t{0} - 2, EINVAL, 0},
  };
  for (const auto& c : writes) {
    uint32_t wrote = 77;
    EXPECT_EQ(fuseWrite(c.off, "abcde", wrote), c.st) << c.name;
    EXPECT_EQ(wrote, c.wrote) << c.name;
    EXPECT_LE(attr(f).Size, kMax) << c.name;
  }
  EXPECT_EQ(readAt(f, kMax - 5, 100), "abcab");
  EXPECT_EQ(write(f, kMax - 2, "abcde"), EFBIG) << "the core itself never shortens";
  struct {
    const char* name;
    uint64_t off;
  } reads[] = {{"at the largest size", kMax}, {"past it", kMax + 7}, {"near 2^64", ~uint64_t{0}}};
  for (const auto& c : reads) EXPECT_EQ(readAt(f, c.off, 100), "") << c.name;

  struct {
    const char* name;
    uint64_t size;
    int st;
  } sizes[] = {
      {"1 EiB", kEiB, EFBIG},
      {"64 PiB", uint64_t{64} << 50, 0},
      {"one past the largest", kMax + 1, EFBIG},
      {"negative as a file size", ~uint64_t{0}, EINVAL},
      {"the largest", kMax, 0},
  };
  for (const auto& c : sizes) {
    EXPECT_EQ(setSize(c.size), c.st) << c.name;
    EXPECT_EQ(fs->truncate(f, c.size), c.st) << c.name;
    EXPECT_EQ(readAt(f, 0, 100), head) << "the first bytes after " << c.name;
  }
  EXPECT_EQ(attr(f).Size, kMax);
  // A size the service claims past the largest one reads as ending there.
  {
    std::lock_guard<std::mutex> l(fs->mu);
    f->attr.Size = kEiB;
  }
  EXPECT_EQ(readAt(f, kMax - 1, 100).size(), 1u);
}

// A truncation to a size inside the last block a file can have drops no whole block: the
// first block wholly beyond that size does not exist.
TEST_F(bounds, TruncationInsideTheLastBlockKeepsTheRest) {
  const uint64_t last = kMaxFileSize - kBlock;
  const std::string head = pattern(100, 4), tail = pattern(1000, 5);
  store->set("blk/9/0", head);
  store->set("blk/9/1", tail);
  struct {
    const char* name;
    uint64_t to;
    std::string tailAfter;
  } cases[] = {
      {"past the last block's bytes", kMaxFileSize - 100, tail},
      {"inside the last block's bytes", last + 300, tail.substr(0, 300)},
  };
  uint64_t ino = 10;
  for (const auto& c : cases) {
    node* f =
        addFile(ino++, kMaxFileSize,
                {{blk(0, "blk/9/0", 0, 100), blk(uint32_t(last / kBlock), "blk/9/1", 0, 1000)}});
    ASSERT_EQ(fs->truncate(f, c.to), 0) << c.name;
    EXPECT_EQ(attr(f).Size, c.to) << c.name;
    EXPECT_EQ(readAt(f, 0, 100), head) << c.name;
    EXPECT_EQ(readAt(f, last, 1000), c.tailAfter) << c.name;
    fileData& d = fs->content(f);
    std::lock_guard<std::mutex> l(fs->mu);
    EXPECT_FALSE(d.trunc) << c.name << ": no whole block is dropped";
  }
}

// ---- Nodes that eviction dropped -----------------------------------------------------------

using reviving = contentFixture;

TEST_F(reviving, ClimbsTheGhostsAndLoadsTheListingsTopFirst) {
  // Three numbers below the live root, each evicted while the host still referred to it;
  // eviction left the root's listing unknown.
  list(1, "a", 10, true);
  list(10, "b", 11, true);
  list(11, "c", 12, false);
  {
    std::lock_guard<std::mutex> l(fs->mu);
    fs->nodes.find(1)->known = false;
    fs->ghosts[10] = ghost{1, 1, 1};
    fs->ghosts[11] = ghost{10, 1, 1};
    fs->ghosts[12] = ghost{11, 1, 1};
  }
  FS::revived r = fs->revive(12, true);
  ASSERT_EQ(r.status, 0);
  ASSERT_TRUE(r.n);
  EXPECT_TRUE(r.revived);
  EXPECT_EQ(r.n->ino, 12u);
  {
    std::lock_guard<std::mutex> l(mapsMu);
    EXPECT_THAT(watched, ElementsAre(1u, 10u, 11u));
  }
  std::lock_guard<std::mutex> l(fs->mu);
  EXPECT_EQ(fs->nodes.find(12)->pins, 1);  // the caller's pin only
  EXPECT_EQ(fs->nodes.find(11)->pins, 0);
  EXPECT_EQ(fs->nodes.find(10)->pins, 0);
  EXPECT_EQ(fs->nodes.find(1)->pins, 0);
  EXPECT_TRUE(fs->ghosts.empty());
}

TEST_F(reviving, RefusesWhatCannotComeBack) {
  {
    std::lock_guard<std::mutex> l(fs->mu);
    // A chain of 4097 ghosts above number 20000.
    for (uint64_t i = 20000; i < 20000 + 4097; i++) fs->ghosts[i] = ghost{i + 1, 1, 1};
    fs->ghosts[20000 + 4097] = ghost{1, 1, 1};
    fs->ghosts[30] = ghost{999, 1, 1};  // a parent that is no ghost and not live
  }
  for (uint64_t ino : {uint64_t{20000}, uint64_t{30}, uint64_t{40}}) {
    FS::revived r = fs->revive(ino, true);
    EXPECT_EQ(r.status, ESTALE) << ino;
    EXPECT_FALSE(r.n) << ino;
  }
  std::lock_guard<std::mutex> l(mapsMu);
  EXPECT_THAT(watched, IsEmpty());
}

// ---- Concurrency ---------------------------------------------------------------------------

using contentConcurrency = contentFixture;

// Readers never see a write half done: each write replaces a whole range under dmu.
TEST_F(contentConcurrency, ReadsSeeWholeWrites) {
  store->set("blk/9/0", std::string(8192, 'a'));
  node* f = addFile(2, 8192, {{blk(0, "blk/9/0", 0, 8192)}});
  ASSERT_EQ(write(f, 0, std::string(8192, 'a')), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, failed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++)
    readers.emplace_back([&] {
      std::string b(8192, '\0');
      while (!stop.load()) {
        size_t got = 0;
        if (fs->read(f, 0, b.data(), b.size(), got) != 0 || got != b.size()) {
          failed++;
          continue;
        }
        if (b.find_first_not_of(b[0]) != std::string::npos) torn++;
      }
    });
  for (int i = 0; i < 200; i++) ASSERT_EQ(write(f, 0, std::string(8192, char('b' + i % 20))), 0);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(store->gets("blk/9/0"), 0);  // a whole overwrite never needs the old content
}

}  // namespace
}  // namespace client
