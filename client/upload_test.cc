// The upload queue: hand-overs of written content into write entries, staging, uploads with
// their retries and losses, abandoning a file's uploads, the content sender's second, and a
// file written sequentially through a mount of the reference service and read on another.
#include "client/upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "client/cache.h"
#include "client/fs.h"
#include "client/log.h"
#include "client/log_testing.h"
#include "client/upload_testing.h"
#include "objstore/objstore.h"
#include "proto/segment.h"
#include "service/service.h"
#include "util/crc32c.h"
#include "util/testing.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr int64_t MiB = int64_t{1} << 20;
constexpr int64_t kBlock = 16 * MiB;

// Bytes that differ from block to block and from offset to offset.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char((i * 131 + i / 65536 + size_t(seed) * 17) % 251 + 1);
  return s;
}

// A store in memory, or in front of another store, whose puts can be held until released and
// answered with an error by a hook; it counts the puts of each key.
class gatedStore : public objstore::Store {
 public:
  explicit gatedStore(std::shared_ptr<objstore::Store> inner = nullptr)
      : inner_(std::move(inner)) {}

  util::Result<std::string> Get(const std::string& key) override {
    if (inner_) return inner_->Get(key);
    std::lock_guard<std::mutex> l(mu_);
    auto it = objects_.find(key);
    if (it == objects_.end())
      return util::Error::Wrap(key + ": object not found", objstore::ErrNotFound);
    return it->second;
  }
  util::Error Put(const std::string& key, std::string_view data) override {
    std::function<util::Error(const std::string&)> hook;
    {
      std::unique_lock<std::mutex> l(mu_);
      tries_[key]++;
      cv_.notify_all();
      cv_.wait(l, [&] { return !held_; });
      hook = hook_;
    }
    if (hook)
      if (util::Error e = hook(key)) return e;
    if (inner_)
      if (util::Error e = inner_->Put(key, data)) return e;
    std::lock_guard<std::mutex> l(mu_);
    if (!inner_) objects_[key] = std::string(data);
    stored_.push_back(key);
    cv_.notify_all();
    return {};
  }

  void hold(bool h) {
    std::lock_guard<std::mutex> l(mu_);
    held_ = h;
    cv_.notify_all();
  }
  void onPut(std::function<util::Error(const std::string&)> h) {
    std::lock_guard<std::mutex> l(mu_);
    hook_ = std::move(h);
  }
  int tries(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    return tries_[key];
  }
  std::vector<std::string> stored() {
    std::lock_guard<std::mutex> l(mu_);
    return stored_;
  }
  std::string object(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    return objects_[key];
  }
  // Waits until f holds (looked at after every put); false after the deadline.
  bool until(const std::function<bool()>& f, util::Duration d = 20s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, d, [&] {
      l.unlock();
      bool ok = f();
      l.lock();
      return ok;
    });
  }

 private:
  std::shared_ptr<objstore::Store> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::function<util::Error(const std::string&)> hook_;
  std::map<std::string, int> tries_;
  std::map<std::string, std::string> objects_;
  std::vector<std::string> stored_;  // keys in the order they were stored
};

// Mount 7 of drive 9 without a service (logBed) with its object cache, a gated store in memory
// and the log lines captured; files are made with their block maps loaded.
struct uploads : ::testing::Test {
  util::FakeClock clock;  // for the tests that move time by hand; outlives the mount
  std::shared_ptr<gatedStore> store = std::make_shared<gatedStore>();
  std::mutex linesMu;
  std::vector<std::string> lines;
  std::unique_ptr<logBed> b;
  FS* fs = nullptr;

  void SetUp() override { make(&util::RealClock()); }
  void make(util::Clock* clock, cacheEnv env = {}) {
    if (b) store->hold(false);
    b.reset();
    store = std::make_shared<gatedStore>();
    Config c;
    c.Obj = store;
    c.clock = clock;
    c.log = util::Logger([this](std::string_view l) {
      std::lock_guard<std::mutex> g(linesMu);
      lines.emplace_back(l.substr(l.find("drive: ")));
    });
    b = std::make_unique<logBed>(c);
    fs = b->fs.get();
    env.clock = clock;
    auto cc = newCache(b->dir + "/objects", fs->driveID, 64 * MiB, {}, env);
    ASSERT_TRUE(cc.ok()) << cc.err.text();
    fs->cache = std::move(cc.value);
  }
  // A fresh journal whose syncs call `synced`.
  void syncedJournal(std::function<void()> synced) {
    fs->j = std::make_unique<journal>(b->dir);
    fs->j->fsync = [synced](int, const std::string&) {
      synced();
      return util::Error();
    };
    std::lock_guard<std::mutex> l(fs->mu);
    fs->j->begin(fs->header(), {});
  }
  void TearDown() override {
    if (b) store->hold(false);  // lets the uploads end before the mount does
    b.reset();
  }

  node* file(uint64_t ino, const std::string& name, uint64_t size = 0) {
    std::lock_guard<std::mutex> l(fs->mu);
    node* n = b->put(ino, 1, name);
    n->attr.Size = size;
    n->loaded = true;
    return n;
  }
  int write(node* n, uint64_t off, std::string_view data) { return fs->write(n, off, data, 0); }
  // Writes data from offset 0 in pieces of 1 MiB, as a sequential writer does.
  void writeAll(node* n, const std::string& data) {
    for (size_t off = 0; off < data.size(); off += size_t(MiB))
      ASSERT_EQ(write(n, off, std::string_view(data).substr(off, size_t(MiB))), 0);
  }
  std::string read(node* n, uint64_t off, size_t len) {
    std::string out(len, '\0');
    size_t got = 0;
    EXPECT_EQ(fs->read(n, off, out.data(), len, got), 0);
    out.resize(got);
    return out;
  }
  std::vector<pend> entries() {
    std::lock_guard<std::mutex> l(fs->mu);
    return {fs->pending.begin(), fs->pending.end()};
  }
  std::vector<uint32_t> unsent(node* n) {
    std::lock_guard<std::mutex> l(fs->mu);
    std::vector<uint32_t> out;
    for (const auto& [i, _] : n->x->file->unsent) out.push_back(i);
    return out;
  }
  // Waits until every upload task has ended (this mount runs no other task).
  bool settled() {
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(1ms)) {
      std::lock_guard<std::mutex> l(fs->taskMu);
      if (std::all_of(fs->tasks.begin(), fs->tasks.end(), [](auto& t) { return t.done->load(); }))
        return true;
    }
    return false;
  }
  std::vector<std::string> logged() {
    std::lock_guard<std::mutex> l(linesMu);
    return lines;
  }
  std::vector<proto::jrec> journaled(uint8_t kind) {
    std::vector<proto::jrec> out;
    for (proto::jrec& r : b->records())
      if (r.Kind == kind) out.push_back(std::move(r));
    return out;
  }
};

// A writer that goes on where it stopped hands each block on as it moves past it; the entries
// announce the file only as far as the content they carry, and the rest leaves with the next
// whole flush.
TEST_F(uploads, SequentialWriterHandsOverEachFullBlock) {
  store->hold(true);
  node* f = file(2, "big");
  const std::string data = pattern(size_t(40 * MiB), 1);
  writeAll(f, data);

  std::vector<pend> es = entries();
  ASSERT_EQ(es.size(), 2u);
  EXPECT_THAT(unsent(f), ElementsAre(2u));
  fs->flushContent(f);
  {
    // Blocks handed on while the writer went on are staged by tasks of their own; the flush
    // waits for them, so that a closed file is on the disk even if the process dies now.
    std::lock_guard<std::mutex> l(fs->mu);
    EXPECT_EQ(fs->upMem, 0) << "every block left memory for the disk";
  }
  es = entries();
  ASSERT_EQ(es.size(), 3u);
  for (size_t i = 0; i < es.size(); i++) {
    SCOPED_TRACE(i);
    const pend& e = es[i];
    const std::string key = "blk/7/" + std::to_string(i + 1);
    const std::string block = data.substr(size_t(i) * size_t(kBlock), size_t(kBlock));
    EXPECT_EQ(e.op.Kind, proto::kWrite);
    EXPECT_EQ(e.op.Attr.Size, uint64_t(std::min<int64_t>(int64_t(i + 1) * kBlock, 40 * MiB)));
    EXPECT_EQ(e.hold, 1);
    ASSERT_EQ(e.blks.size(), 1u);
    EXPECT_EQ(e.blks[0].idx, i);
    EXPECT_EQ(e.blks[0].key, key);
    EXPECT_EQ(e.blks[0].n, int32_t(block.size()));
    EXPECT_EQ(e.blks[0].sum, util::Crc32c(block));
    EXPECT_TRUE(e.blks[0].data.empty());
    EXPECT_THAT(e.objs, ElementsAre(proto::Object{key, int64_t(block.size())}));
    EXPECT_TRUE(fs->cache->holds(key)) << "staged while its upload waits";
  }
  {
    std::lock_guard<std::mutex> l(fs->mu);
    EXPECT_EQ(fs->upBytes, 40 * MiB);
    EXPECT_TRUE(f->x->file->unsent.empty());
  }
  EXPECT_EQ(read(f, 0, size_t(40 * MiB)), data) << "read back from the staged copies";

  store->hold(false);
  ASSERT_TRUE(settled());
  for (const pend& e : entries()) EXPECT_EQ(e.hold, 0);
  for (const std::string key : {"blk/7/1", "blk/7/2", "blk/7/3"}) {
    EXPECT_FALSE(fs->cache->holds(key)) << key;
    EXPECT_TRUE(fs->cache->has(key)) << key << " stays as an ordinary cached object";
  }
  EXPECT_EQ(store->object("blk/7/2"), data.substr(size_t(kBlock), size_t(kBlock)));
  {
    std::lock_guard<std::mutex> l(fs->mu);
    EXPECT_EQ(fs->upMem, 0);
    EXPECT_FALSE(fs->dirty.count(f));
    EXPECT_TRUE(f->x->file->up.empty());
    EXPECT_EQ(f->x->file->upIn, 3u);
    EXPECT_EQ(f->x->file->upOut, 3u);
    const bref& r = *f->x->blocks.at(1);
    EXPECT_EQ(r.key, "blk/7/2");
    EXPECT_FALSE(r.mem);
    EXPECT_TRUE(r.own);
  }
  // The journal: the reservation of keys before the first key, then every stored key.
  std::vector<proto::jrec> all = b->records();
  auto firstOf = [&](uint8_t kind) {
    return std::find_if(all.begin(), all.end(), [&](auto& r) { return r.Kind == kind; });
  };
  ASSERT_NE(firstOf(proto::kJBlks), all.end());
  EXPECT_EQ(firstOf(proto::kJBlks)->Blks, 4096u);
  EXPECT_LT(firstOf(proto::kJBlks), firstOf(proto::kJOp));
  std::vector<std::string> keys;
  for (const proto::jrec& r : journaled(proto::kJStored)) keys.push_back(r.Key);
  std::sort(keys.begin(), keys.end());
  EXPECT_THAT(keys, ElementsAre("blk/7/1", "blk/7/2", "blk/7/3"));
}

// What a whole flush makes of a file's state.
TEST_F(uploads, WholeFlushes) {
  struct {
    const char* name;
    std::function<void(uploads&, node*)> change;
    bool entry;  // one write entry is made
    bool keyed;  // its block is an object of its own
    bool trunc;
  } cases[] = {
      {"a block of exactly 1 MiB travels inline",
       [](uploads& t, node* f) { ASSERT_EQ(t.write(f, 0, pattern(size_t(MiB), 2)), 0); }, true,
       false, false},
      {"one byte more makes it an object",
       [](uploads& t, node* f) { ASSERT_EQ(t.write(f, 0, pattern(size_t(MiB) + 1, 3)), 0); }, true,
       true, false},
      {"only a truncation: Trunc and no blocks",
       [](uploads& t, node* f) { ASSERT_EQ(t.fs->truncate(f, 0), 0); }, true, false, true},
      {"nothing written", [](uploads&, node*) {}, false, false, false},
  };
  store->hold(true);  // each entry is seen before its upload ends
  uint64_t ino = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node* f = file(ino, "f" + std::to_string(ino), 100);
    ino++;
    size_t before = entries().size();
    c.change(*this, f);
    fs->flushContent(f);
    std::vector<pend> es = entries();
    ASSERT_EQ(es.size(), before + (c.entry ? 1 : 0));
    if (!c.entry) continue;
    const pend& e = es.back();
    EXPECT_EQ(e.op.Kind, proto::kWrite);
    EXPECT_EQ(e.op.Trunc, c.trunc);
    if (c.trunc) {
      EXPECT_TRUE(e.blks.empty());
      EXPECT_EQ(e.op.Attr.Size, 0u);
      EXPECT_EQ(e.op.TruncFrom, 0u);
      continue;
    }
    ASSERT_EQ(e.blks.size(), 1u);
    EXPECT_EQ(e.blks[0].key.empty(), !c.keyed);
    EXPECT_EQ(e.blks[0].data.size(), c.keyed ? 0u : size_t(MiB));
    EXPECT_EQ(e.objs.size(), c.keyed ? 1u : 0u);
    EXPECT_EQ(e.hold, c.keyed ? 1 : 0);
    EXPECT_EQ(e.bytes, kPendOverhead + int64_t(e.blks[0].data.size()));
  }
  store->hold(false);
  ASSERT_TRUE(settled());
}

// A file whose content is handed on and still uploading is dirty but not fresh: flushing it
// again makes nothing, and it leaves the dirty set when the upload ends.
TEST_F(uploads, AFlushOfWhatWasHandedOnMakesNothing) {
  store->hold(true);
  node* f = file(2, "f");
  ASSERT_EQ(write(f, 0, pattern(size_t(2 * MiB), 4)), 0);
  fs->flushContent(f);
  fs->flushContent(f);
  fs->flushAllContent();
  EXPECT_EQ(entries().size(), 1u);
  {
    std::lock_guard<std::mutex> l(fs->mu);
    EXPECT_TRUE(fs->dirty.count(f));
  }
  store->hold(false);
  ASSERT_TRUE(settled());
  std::lock_guard<std::mutex> l(fs->mu);
  EXPECT_FALSE(fs->dirty.count(f));
}

// While a truncation to inside a block waits, a sequential writer's full blocks stay: the entry
// that carries the truncation must carry the shortened block too.
TEST_F(uploads, TruncationInsideABlockHoldsBackFullBlocks) {
  store->hold(true);
  node* f = file(2, "f");
  ASSERT_EQ(write(f, 0, "abc"), 0);
  ASSERT_EQ(fs->truncate(f, 1), 0);
  const std::string rest = pattern(size_t(kBlock + MiB), 5);
  ASSERT_EQ(write(f, 1, std::string_view(rest).substr(0, size_t(kBlock))), 0);
  ASSERT_EQ(write(f, uint64_t(kBlock) + 1, std::string_view(rest).substr(size_t(kBlock))), 0);
  EXPECT_TRUE(entries().empty());
  EXPECT_THAT(unsent(f), ElementsAre(0u, 1u));

  fs->flushContent(f);
  std::vector<pend> es = entries();
  ASSERT_EQ(es.size(), 1u);
  EXPECT_TRUE(es[0].op.Trunc);
  EXPECT_EQ(es[0].op.TruncFrom, 1u);
  ASSERT_EQ(es[0].blks.size(), 2u);
  EXPECT_EQ(es[0].op.Attr.Size, uint64_t(kBlock + MiB + 1));
  EXPECT_EQ(es[0].hold, 2);
}

// The block counter is reserved in the journal 4096 keys at a time, each reservation synced.
TEST_F(uploads, BlockKeysAreReservedAheadInTheJournal) {
  struct {
    uint64_t blks, max;
    const char* key;
    uint64_t reserved;  // the kind 4 record written, 0 for none
  } cases[] = {
      {0, 0, "blk/7/1", 4096},
      {4095, 4096, "blk/7/4096", 0},
      {4096, 4096, "blk/7/4097", 8192},
  };
  std::atomic<int> syncs{0};
  syncedJournal([&] { syncs++; });
  uint64_t ino = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    {
      std::lock_guard<std::mutex> l(fs->mu);
      fs->blks = c.blks;
      fs->blksMax = c.max;
    }
    fs->j->begin(fs->header(), {});
    const int before = syncs.load();
    node* f = file(ino, "f" + std::to_string(ino));
    ino++;
    ASSERT_EQ(write(f, 0, pattern(size_t(2 * MiB), 6)), 0);
    fs->flushContent(f);
    ASSERT_EQ(entries().back().blks.at(0).key, c.key);
    std::vector<proto::jrec> rs = journaled(proto::kJBlks);
    if (c.reserved == 0) {
      EXPECT_THAT(rs, IsEmpty());
      EXPECT_EQ(syncs.load(), before);
    } else {
      ASSERT_EQ(rs.size(), 1u);
      EXPECT_EQ(rs[0].Blks, c.reserved);
      EXPECT_EQ(syncs.load(), before + 1);
    }
    ASSERT_TRUE(settled());
  }
}

// Abandoning a file's uploads: the entry the first unit was folded into is restored, every
// later change of attributes or content of the file is made void, the node's version returns
// to what the service has, and the block stored meanwhile counts for nothing; its staged copy
// goes at once, or at the last release when the file is open.
TEST_F(uploads, KillRestoresTheFoldedEntryAndVoidsTheLaterOnes) {
  for (bool open : {false, true}) {
    SCOPED_TRACE(open ? "open" : "closed");
    make(&util::RealClock());
    node* f = file(2, "f");
    ASSERT_EQ(write(f, 0, "small"), 0);
    fs->flushContent(f);
    ASSERT_EQ(entries().size(), 1u);
    const pend before = entries()[0];

    store->hold(true);
    ASSERT_EQ(write(f, uint64_t(kBlock), pattern(size_t(2 * MiB), 7)), 0);
    fs->flushContent(f);
    {
      std::lock_guard<std::mutex> l(fs->mu);
      ASSERT_EQ(fs->pending.size(), 1u) << "folded into the waiting write";
      EXPECT_EQ(fs->pending[0].blks.size(), 2u);
      EXPECT_EQ(fs->pending[0].hold, 1);
      pend c = logBed::chmod(f, 0600);
      ASSERT_FALSE(fs->fold(f, c)) << "the write waits for its block";
      b->record(f, std::move(c));
      if (open) f->opens = 1;
    }
    ASSERT_TRUE(fs->cache->holds("blk/7/1"));
    ASSERT_TRUE(store->until([&] { return store->tries("blk/7/1") == 1; }));
    uint64_t chmodBase;
    {
      std::lock_guard<std::mutex> l(fs->mu);
      chmodBase = fs->pending[1].op.Base;
      fs->kill(f);
      const pend& e = fs->pending[0];
      EXPECT_FALSE(e.voided);
      EXPECT_EQ(e.hold, 0);
      ASSERT_EQ(e.blks.size(), 1u);
      EXPECT_EQ(e.blks[0].data, "small");
      EXPECT_TRUE(e.objs.empty());
      EXPECT_EQ(e.op.Attr.Size, before.op.Attr.Size);
      EXPECT_TRUE(fs->pending[1].voided);
      EXPECT_EQ(f->ver, chmodBase);
      EXPECT_TRUE(f->x->file->up.empty());
      EXPECT_EQ(f->x->file->upOut, f->x->file->upIn);
      EXPECT_FALSE(fs->dirty.count(f));
    }
    // What a restart reads back is the log as it now stands.
    std::optional<recovered> r = b->readBack();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->ops.size(), 2u);
    EXPECT_EQ(r->ops[0].Blks.size(), 1u);
    EXPECT_TRUE(r->ops[1].Void);

    store->hold(false);
    ASSERT_TRUE(settled());
    EXPECT_EQ(entries()[0].hold, 0);
    EXPECT_THAT(journaled(proto::kJStored), IsEmpty());
    EXPECT_EQ(fs->cache->holds("blk/7/1"), open);
    if (open) {
      fs->release(f);
      EXPECT_FALSE(fs->cache->holds("blk/7/1"));
    }
    EXPECT_FALSE(fs->cache->has("blk/7/1"));
  }
}

// The store's failures are retried from 100 ms doubling to 5 s, logged on the first try and
// every tenth.
TEST_F(uploads, StoreFailuresAreRetriedWithBackoff) {
  make(&clock);
  int failures = 0;
  store->onPut([&](const std::string&) {
    if (failures == 12) return util::Error();
    failures++;
    return util::Error::New("the store is away");
  });
  node* f = file(2, "f");
  ASSERT_EQ(write(f, 0, pattern(size_t(2 * MiB), 8)), 0);
  fs->flushContent(f);
  ASSERT_TRUE(settled());
  EXPECT_EQ(store->stored(), std::vector<std::string>{"blk/7/1"});
  EXPECT_EQ(entries()[0].hold, 0);
  std::vector<util::Duration> want = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms};
  want.resize(12, 5s);
  EXPECT_EQ(clock.Sleeps(), want);
  int said = 0;
  for (const std::string& l : logged())
    if (l == "drive: store blk/7/1: the store is away; retrying") said++;
  EXPECT_EQ(said, 2);
}

// A staged block that no longer reads back is lost: the change is refused with its reason, the
// file's entry is void, and the open file is broken.
TEST_F(uploads, AStagedBlockLostFromTheDiskIsRefused) {
  store->onPut([](const std::string&) { return util::Error::New("the store is away"); });
  node* f = file(2, "f");
  {
    std::lock_guard<std::mutex> l(fs->mu);
    f->opens = 1;
  }
  ASSERT_EQ(write(f, 0, pattern(size_t(2 * MiB), 9)), 0);
  fs->flushContent(f);
  ASSERT_TRUE(fs->cache->holds("blk/7/1"));
  ASSERT_TRUE(store->until([&] { return store->tries("blk/7/1") >= 1; }));
  {
    // The disk spoils the staged copy's last byte.
    std::fstream s(fs->cache->dir + "/" + cacheName("blk/7/1"),
                   std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(s);
    s.seekp(-1, std::ios::end);
    s.put('\x5a');
  }
  ASSERT_TRUE(settled());
  EXPECT_THAT(logged(), ::testing::Contains(HasSubstr(
                            "drive: a block of inode 2 that waited on the disk to be stored is "
                            "lost: ")));
  EXPECT_THAT(fs->Conflicts(4096),
              HasSubstr("write /f  a block of it was lost from this machine's disk before it "
                        "was stored\n"));
  std::vector<pend> es = entries();
  ASSERT_EQ(es.size(), 1u);
  EXPECT_TRUE(es[0].voided);
  std::lock_guard<std::mutex> l(fs->mu);
  EXPECT_EQ(fs->conflicts, 1);
  EXPECT_TRUE(f->broken);
  EXPECT_EQ(fs->upMem, 0);
  EXPECT_EQ(fs->upWarm, 0);
  EXPECT_TRUE(f->x->file->up.empty());
}

// A staged block is sent from the memory it was handed over in while the blocks that wait to be
// stored hold no more than the bound that throttles writers, so that the staged file is not
// read back: a copy spoiled on the disk before the upload does not matter then. Past the
// bound, staging lets go of the memory and the upload reads the file, which is found lost.
TEST_F(uploads, AStagedBlockIsSentFromMemoryWithinTheBound) {
  struct {
    const char* name;
    int64_t warmBefore;  // memory other staged blocks hold for their uploads
    bool fromMemory;
  } cases[] = {
      {"nothing else held", 0, true},
      {"room for this block just left", upMemMax - 2 * MiB, true},
      {"no room left", upMemMax - 2 * MiB + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(&util::RealClock());
    // Every upload slot is taken, so that the upload starts only after the staging.
    const int uploads = fs->conf.Uploads;
    ASSERT_GT(uploads, 0);
    for (int i = 0; i < uploads; i++) ASSERT_TRUE(fs->ul.take(fs->ending));
    {
      std::lock_guard<std::mutex> l(fs->mu);
      fs->upWarm = c.warmBefore;
    }
    node* f = file(2, "f");
    const std::string data = pattern(size_t(2 * MiB), 11);
    ASSERT_EQ(write(f, 0, data), 0);
    fs->flushContent(f);
    ASSERT_TRUE(fs->cache->holds("blk/7/1"));
    {
      std::lock_guard<std::mutex> l(fs->mu);
      EXPECT_EQ(fs->upWarm, c.warmBefore + (c.fromMemory ? 2 * MiB : 0));
      EXPECT_EQ(fs->upMem, 0);
    }
    {
      std::fstream s(fs->cache->dir + "/" + cacheName("blk/7/1"),
                     std::ios::in | std::ios::out | std::ios::binary);
      ASSERT_TRUE(s);
      s.seekp(-1, std::ios::end);
      s.put('\x5a');
    }
    for (int i = 0; i < uploads; i++) fs->ul.give();
    ASSERT_TRUE(settled());
    const std::vector<std::string> said = logged();
    const bool lost = std::any_of(said.begin(), said.end(), [](const std::string& l) {
      return l.find("that waited on the disk to be stored is lost") != std::string::npos;
    });
    EXPECT_EQ(lost, !c.fromMemory);
    if (c.fromMemory) {
      EXPECT_EQ(store->object("blk/7/1"), data);
    }
    std::lock_guard<std::mutex> l(fs->mu);
    EXPECT_EQ(fs->upWarm, c.warmBefore) << "the upload gave back what it held";
    EXPECT_EQ(fs->upBytes, 0);
    fs->upWarm = 0;
  }
}

// One second of the content sender: every dirty file is handed on, the staged blocks are made
// durable, and only then the journal that names them; when the blocks cannot be synced, the
// journal waits.
TEST_F(uploads, TheContentSendersSecond) {
  for (bool syncs : {true, false}) {
    SCOPED_TRACE(syncs ? "staged blocks sync" : "staged blocks fail to sync");
    std::mutex mu;
    std::vector<std::string> events;
    cacheEnv env;
    env.syncFile = [&](int, const std::string&) {
      std::lock_guard<std::mutex> l(mu);
      events.push_back("staged");
      return syncs ? util::Error() : util::Error::New("the disk is away");
    };
    make(&util::RealClock(), env);
    syncedJournal([&] {
      std::lock_guard<std::mutex> l(mu);
      events.push_back("journal");
    });
    events.clear();  // what beginning the journal synced
    {
      std::lock_guard<std::mutex> l(fs->mu);
      fs->blksMax = 4096;  // no key reservation, with its own sync, on the way
    }
    store->hold(true);
    node* f = file(2, "f");
    ASSERT_EQ(write(f, 0, pattern(size_t(2 * MiB), 10)), 0);
    ASSERT_TRUE(entries().empty());
    fs->contentTick();
    ASSERT_EQ(entries().size(), 1u);
    std::lock_guard<std::mutex> l(mu);
    if (syncs)
      EXPECT_THAT(events, ElementsAre("staged", "staged", "journal")) << "file, folder, journal";
    else
      EXPECT_THAT(events, ElementsAre("staged"));
    store->hold(false);
  }
}

// The content sender runs by the mount's clock: a file written now is handed on once a second
// has passed.
TEST_F(uploads, TheContentSenderTicksEverySecond) {
  make(&clock);
  node* f = file(2, "f");
  ASSERT_EQ(write(f, 0, "hello"), 0);
  fs->startContent();
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(entries().empty());
  clock.Advance(1s);
  auto until = std::chrono::steady_clock::now() + 20s;
  while (entries().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0].blks.at(0).data, "hello");
}

// ---- Against the reference service ----------------------------------------------------------

using referenceService = serviceMounts;

// A file written sequentially to 40 MiB is committed as three write entries announcing 16, 32
// and 40 MiB, its blocks stored as objects of their own; small files travel inline in the
// batch's segment; another mount reads the same bytes.
TEST_F(referenceService, ASequentialFileIsCommittedBlockByBlockAndReadElsewhere) {
  auto proxy = std::make_shared<objstore::HTTP>();
  proxy->Base = svc.url() + "/o";
  proxy->Token = svc.token();
  auto gate = std::make_shared<gatedStore>(proxy);
  // On a clock that stands still the content sender's second never comes: the writes are as
  // quick as any writer's, however slowly the test runs.
  util::FakeClock still;
  auto a = mount("a", [&](Config& c) {
    c.Obj = gate;
    c.clock = &still;
  });
  ASSERT_TRUE(a);
  const uint32_t num = a->num.load();
  const std::string blk = "blk/" + std::to_string(num) + "/";

  gate->hold(true);  // the entries wait for their blocks, so none is folded into another
  const std::string big = pattern(size_t(40 * MiB), 11);
  const uint64_t ino = create(*a, "big");
  writeAll(*a, ino, big);
  ASSERT_EQ(a->Flush(at(ino), fuse_flush_in{}), 0);
  {
    std::lock_guard<std::mutex> l(a->mu);
    std::vector<uint64_t> sizes;
    std::vector<std::string> keys;
    for (const pend& p : a->pending) {
      if (p.op.Ino != ino || p.blks.empty()) continue;
      sizes.push_back(p.op.Attr.Size);
      for (const pblock& b : p.blks) keys.push_back(b.key);
    }
    EXPECT_THAT(sizes, ElementsAre(16 * MiB, 32 * MiB, 40 * MiB));
    EXPECT_THAT(keys, ElementsAre(blk + "1", blk + "2", blk + "3"));
  }
  gate->hold(false);
  const std::string small = pattern(100000, 12), edge = pattern(size_t(MiB), 13);
  const uint64_t s = create(*a, "small"), e = create(*a, "edge");
  writeAll(*a, s, small);
  writeAll(*a, e, edge);
  ASSERT_EQ(a->FsyncDir(at(1), fuse_fsync_in{}), 0);
  {
    std::lock_guard<std::mutex> l(a->mu);
    EXPECT_TRUE(a->pending.empty());
    EXPECT_EQ(a->conflicts, 0);
    EXPECT_EQ(a->upBytes, 0);
  }
  EXPECT_THAT(gate->stored(), ::testing::IsSupersetOf({blk + "1", blk + "2", blk + "3"}));

  // Another mount, with the store its own start builds, sees the service's block maps.
  auto b = mount("b");
  ASSERT_TRUE(b);
  auto blocksOf = [&](const std::string& name) {
    fuse_entry_out en;
    EXPECT_EQ(b->Lookup(at(1), name, en), 0);
    nodeRef n;
    {
      std::lock_guard<std::mutex> l(b->mu);
      n = b->nodes.find(en.nodeid);
    }
    EXPECT_TRUE(b->loadBlocks(n.get()).ok());
    std::lock_guard<std::mutex> l(b->mu);
    std::map<uint32_t, bref> m;
    for (const auto& [i, r] : n->x->blocks) m[i] = *r;
    return m;
  };
  std::map<uint32_t, bref> m = blocksOf("big");
  ASSERT_EQ(m.size(), 3u);
  for (uint32_t i = 0; i < 3; i++) {
    EXPECT_EQ(m[i].key, blk + std::to_string(i + 1));
    EXPECT_EQ(m[i].off, 0);
    EXPECT_EQ(m[i].n, int32_t(i < 2 ? kBlock : 8 * MiB));
  }
  const std::string seg = "seg/" + std::to_string(num) + "/";
  for (const char* name : {"small", "edge"}) {
    std::map<uint32_t, bref> sm = blocksOf(name);
    ASSERT_EQ(sm.size(), 1u) << name;
    EXPECT_EQ(sm[0].key.rfind(seg, 0), 0u) << name << " travels inline: " << sm[0].key;
  }
  EXPECT_EQ(util::Crc32c(readAll(*b, "big")), util::Crc32c(big));
  EXPECT_EQ(util::Crc32c(readAll(*b, "small")), util::Crc32c(small));
  EXPECT_EQ(util::Crc32c(readAll(*b, "edge")), util::Crc32c(edge));
  a->Close();
  b->Close();
}

// A closed file outlives a crash of the mount (the FS ended without Close, then a new mount on
// the same cache folder) whatever the state of the cache's disk: where a block cannot be staged,
// or the journal cannot be written, the close waits until the store (and then the service) has
// the content, and fails with ENOSPC when they stay away.
TEST_F(referenceService, AClosedFileOutlivesACrashWhateverTheDisk) {
  struct {
    const char* name;
    bool full;    // the cache's disk has no free space
    bool broken;  // every sync of the journal fails with ENOSPC
    bool away;    // the service and the store stay away; else they come back soon
    int want;     // what the close answers
  } cases[] = {
      {"a healthy disk", false, false, false, 0},
      {"the disk below the floor", true, false, false, 0},
      {"the disk below the floor, the service away", true, false, true, ENOSPC},
      {"the journal cannot be written", false, true, false, 0},
      {"the journal cannot be written, the service away", false, true, true, ENOSPC},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto away = std::make_shared<std::atomic<bool>>(false);
    std::string dir;
    auto a = mount("a", [&](Config& c) {
      dir = c.CacheDir;
      c.DurableStall = tc.away ? 500ms : 20s;  // a short outage ends well within it
      c.Gate = [away] {
        return away->load() ? util::Error::New("the network is away") : util::Error();
      };
      if (tc.full)
        c.CacheDisk = [] {
          util::DiskInfo d;
          d.total = int64_t{100} << 30;
          d.free = 0;
          return util::Result<util::DiskInfo>(d);
        };
      if (tc.broken)
        c.JournalSync = [](int, const std::string& name) {
          // The journal's files fail; its folder syncs, so the broken file can be moved aside.
          if (!name.ends_with("/journal") && !name.ends_with("/journal.new")) return util::Error();
          return util::Error(std::make_shared<util::SysErr>("sync: no space", ENOSPC));
        };
    });
    ASSERT_TRUE(a);
    const std::string content = pattern(size_t(3 * MiB + 5), 21);
    const uint64_t ino = create(*a, "f");
    writeAll(*a, ino, content);
    // The service and the store are away when the file is closed; unless they stay away they come
    // back a moment later, while the close may still wait.
    away->store(true);
    std::thread back;
    if (!tc.away)
      back = std::thread([away] {
        std::this_thread::sleep_for(300ms);
        away->store(false);
      });
    EXPECT_EQ(a->Flush(at(ino), fuse_flush_in{}), tc.want);
    const std::string disk = a->Status().Disk;
    if (tc.full || tc.broken)
      EXPECT_FALSE(disk.empty()) << "status says why closes wait";
    else
      EXPECT_EQ(disk, "");
    a.reset();  // the crash: no Close, nothing more is sent
    if (back.joinable()) back.join();
    if (tc.want != 0) continue;  // the program was told

    auto b = mount("b", [&](Config& c) { c.CacheDir = dir; });
    ASSERT_TRUE(b);
    EXPECT_EQ(util::Crc32c(readAll(*b, "f")), util::Crc32c(content));
    b->Close();
    b.reset();
    // The next case starts on a drive of its own.
    auto c = mount("c");
    fuse_entry_out e;
    if (c->Lookup(at(1), "f", e) == 0) {
      EXPECT_EQ(c->Unlink(at(1), "f"), 0);
      ASSERT_EQ(c->FsyncDir(at(1), fuse_fsync_in{}), 0);
    }
    c->Close();
  }
}

// A log that never empties: a file rewritten again and again while earlier rewrites are being
// committed. Every rewrite folds into the file's unsent entry and appends it to the journal
// again, so the journal is rewritten with only the live log as it grows; a crash at any step of
// that rewrite leaves a journal that reads back whole.
TEST_F(referenceService, TheJournalOfABusyLogStaysSmall) {
  std::mutex mu;
  std::vector<std::string> snaps;  // copies of the log folder, each taken as a sync began
  std::string dir;
  int n = 0;
  auto a = mount("a", [&](Config& c) {
    dir = c.CacheDir;
    c.Interval = 0ms;
    c.RPCDelay = 20ms;  // each commit takes a while, and rewrites arrive meanwhile
    c.JournalSync = [&](int fd, const std::string& name) {
      // What a crash at this step leaves: the files as they are now, before this sync.
      if (name.find("/log") != std::string::npos) {
        std::lock_guard<std::mutex> l(mu);
        if (snaps.size() < 40) {
          const std::string to = dir + "-snap" + std::to_string(n++);
          std::filesystem::remove_all(to);
          std::filesystem::create_directories(to);
          std::error_code ec;  // a file renamed meanwhile is missing from the copy, as in a crash
          std::filesystem::copy(dir + "/log", to + "/log", std::filesystem::copy_options::recursive,
                                ec);
          snaps.push_back(to);
          dirs.push_back(to);
        }
      }
      return ::fsync(fd) == 0 ? util::Error() : util::SysError("fsync", name, errno);
    };
  });
  ASSERT_TRUE(a);
  const uint64_t ino = create(*a, "f");
  int64_t longest = 0;
  uint64_t batches = 0;
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ(writeAt(*a, ino, 0, pattern(size_t(512) << 10, i)), 0);
    ASSERT_EQ(a->Flush(at(ino), fuse_flush_in{}), 0);
    longest = std::max(longest, a->j->length());
    if (i % 4 == 3) {
      // A batch leaves before the next rewrites, which then find the log busy with it.
      ASSERT_TRUE(util::Eventually([&] {
        std::lock_guard<std::mutex> l(a->mu);
        return a->batch > batches;
      }));
      std::lock_guard<std::mutex> l(a->mu);
      batches = a->batch;
    }
  }
  EXPECT_LT(longest, 8 * MiB) << "about 100 MiB when the journal is begun anew only once the "
                                 "log is empty";
  ASSERT_EQ(a->FsyncDir(at(1), fuse_fsync_in{}), 0);
  a->Close();
  std::lock_guard<std::mutex> l(mu);
  EXPECT_FALSE(snaps.empty());
  // Each copy, in the order taken, reads back the newest rewrite it holds whole, never one older
  // than an earlier copy held: a rewrite of the journal loses no record, whatever step a crash
  // cuts it at.
  int newest = -1, seen = 0;
  for (const std::string& snap : snaps) {
    SCOPED_TRACE(snap);
    std::optional<recovered> r = readJournal(snap);
    if (!r) {
      // Only before the first journal was in place: a crash then leaves nothing to recover.
      EXPECT_FALSE(std::filesystem::exists(snap + "/log/journal"));
      continue;
    }
    const proto::jop* last = nullptr;
    for (const proto::jop& op : r->ops)
      if (op.Op.Ino == ino && !op.Blks.empty()) last = &op;
    if (!last) continue;
    const std::string data(last->Blks[0].Data.begin(), last->Blks[0].Data.end());
    ASSERT_EQ(data.size(), size_t(512) << 10);
    int k = 0;
    while (k < 200 && data != pattern(data.size(), k)) k++;
    ASSERT_LT(k, 200) << "a whole rewrite";
    EXPECT_GE(k, newest);
    newest = k;
    seen++;
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace client
