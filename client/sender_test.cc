/*
 * Runs a mount's log sender against a scripted service, a recording object store and a real
 * journal in a directory, and checks what each of them sees. A test puts nodes and log entries in
 * place under the mount's mutex, queues the answers it wants, starts the sender and waits until a
 * given entry number counts as flushed. It then compares the requests, the stored segment, the
 * journal records, the conflict log and the nodes' state. Entries and answers come before the
 * start, because the sender works on its own thread and what it finds in the log decides how
 * batches are cut. State that the sender also changes is read under the mutex that guards it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "client/log.h"
#include "client/log_testing.h"
#include "client/testsvc.h"
#include "proto/segment.h"
#include "util/testing.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::SizeIs;

constexpr int64_t MiB = int64_t{1} << 20;

// Mount 7 of drive 9 against a scripted service that answers every Commit with an empty answer
// unless the test queued others, and a greeting with number 8; the sender is started by the test.
struct sender : ::testing::Test {
  // Members are destroyed in reverse order, so b, declared last, ends the mount while the service,
  // the recorder and the store that its configuration points to still exist.
  testService svc;
  recorder rec;
  std::shared_ptr<recordingStore> store = std::make_shared<recordingStore>();
  std::unique_ptr<logBed> b;

  void SetUp() override {
    svc.handle([](const testService::call& c) {
      if (c.method == "Hello")  // a new number after a clash
        return testService::ok(proto::HelloResp{.Client = 8, .Drive = "home", .ID = 9});
      return testService::ok(proto::CommitResp{});
    });
    make(std::chrono::nanoseconds(0));
  }
  // Ends the current bench before building the next one, so that two mounts never share the
  // recorder and the store. Node pointers and fs() references taken before the call are dead after
  // it; answers already queued in svc are not touched.
  void make(util::Duration interval) {
    b.reset();
    Config c;
    c.Server = svc.url();
    c.Token = "tok";
    c.Obj = store;
    c.Interval = interval;
    rec.attach(c);
    b = std::make_unique<logBed>(c);
    b->openCache();
  }
  FS& fs() { return *b->fs; }
  // Kept apart from SetUp so that a test can fill the log first: entries recorded before the start
  // are there together when the first batch is cut.
  void start() { fs().startSender(); }

  // A batch that is sent again appears here again, so the size counts calls and not batches.
  std::vector<proto::CommitReq> commits() { return svc.requests<proto::CommitReq>("Commit"); }
  // A conflict log that was never created reads as no lines, since getline fails at once on a
  // stream that did not open.
  std::vector<std::string> conflictLines() {
    std::ifstream f(b->dir + "/conflicts.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
  }
  // Returns a copy made under the recorder's mutex, because the sender's thread may add a line
  // while the test compares.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> l(rec.mu);
    return rec.lines;
  }
  // The record kinds in journal order. In the expectations below 1 is the record that opens a
  // journal and carries mount and drive, 2 an entry, 3 a stored key, 5 the cut of a batch and 6
  // the progress after it.
  std::vector<uint8_t> kinds() {
    std::vector<uint8_t> out;
    for (const proto::jrec& r : b->records()) out.push_back(r.Kind);
    return out;
  }
};

// An answer to a Commit, made by f.
template <class F>
testService::answer answered(F f) {
  // An untouched answer accepts the whole batch, so f sets just the fields in which its answer
  // differs from that.
  proto::CommitResp r;
  f(r);
  return testService::ok(r);
}

// A time of a conflict line followed by its two spaces.
const char* const kAt =
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})  ";

// Three inline writes travel in one batch and the service turns down the middle one. The refused
// entry is settled like the others, so the wait is for entry 3 and no node keeps a pending count,
// but its block must not be taken for stored.
TEST_F(sender, RefusalOfOneOfThreeLeavesTheOthersBlocksCommitted) {
  std::vector<std::shared_ptr<bref>> refs;
  {
    std::lock_guard<std::mutex> l(fs().mu);
    int i = 0;
    for (const char* data : {"aa", "bbb", "c"}) {
      node* f = b->put(5 + i, 1, std::string(1, static_cast<char>('a' + i)));
      pend w = logBed::write(f, {logBed::inlineBlock(0, data)});
      // Taken before the entry is moved into the log; the shared reference lets the test see later
      // what became of the block.
      refs.push_back(w.blks[0].ref);
      b->record(f, std::move(w));
      i++;
    }
  }
  svc.push(answered([](proto::CommitResp& r) {
    // Refusals name an operation by its index within the batch, counted from 0, so 1 is the write
    // to /b.
    r.Refused = {{1, "the file is in the way"}};
    r.Usage.Bytes = 10;
    r.Usage.Files = 3;
  }));
  start();
  ASSERT_TRUE(b->flushedTo(3));

  auto cs = commits();
  ASSERT_THAT(cs, SizeIs(1));
  const proto::CommitReq& c = cs[0];
  EXPECT_EQ(c.Batch, 1u);
  EXPECT_TRUE(c.LastWins);
  EXPECT_TRUE(c.Again);
  EXPECT_EQ(c.Seg, "seg/7/1");
  ASSERT_THAT(c.Ops, SizeIs(3));
  // An empty key stands for the batch's own segment, and the offsets are running sums of the
  // inline lengths: "aa" at 0, "bbb" at 2 and "c" at 5.
  EXPECT_THAT(c.Ops[0].Blocks, ElementsAre(proto::Block{0, "", 0, 2}));
  EXPECT_THAT(c.Ops[1].Blocks, ElementsAre(proto::Block{0, "", 2, 3}));
  EXPECT_THAT(c.Ops[2].Blocks, ElementsAre(proto::Block{0, "", 5, 1}));

  // The segment: the inline data in order, then the operations.
  std::string seg;
  {
    std::lock_guard<std::mutex> l(store->mu);
    seg = store->objects.at("seg/7/1");
  }
  // The size covers the whole object, the operations after the data included, and not just the 6
  // bytes of inline data.
  EXPECT_EQ(c.SegSize, static_cast<int64_t>(seg.size()));
  proto::Segment s;
  ASSERT_TRUE(proto::ReadSegment(seg, s).ok());
  EXPECT_EQ(s.data, "aabbbc");
  EXPECT_EQ(s.ops, c.Ops);
  EXPECT_TRUE(fs().cache->has("seg/7/1"));

  EXPECT_THAT(conflictLines(),
              ElementsAre(MatchesRegex(std::string(kAt) + "write /b  the file is in the way")));
  EXPECT_THAT(lines(), ElementsAre("drive: conflict: write /b  the file is in the way"));

  std::lock_guard<std::mutex> l(fs().mu);
  EXPECT_EQ(fs().conflicts, 1);
  EXPECT_EQ(fs().usage.Files, 3u);
  // The accepted write's block has changed from memory to a place in the segment: it has a key, an
  // offset and a length, and its bytes are released.
  EXPECT_FALSE(refs[0]->own);
  EXPECT_EQ(refs[0]->key, "seg/7/1");
  EXPECT_EQ(refs[0]->n, 2);
  EXPECT_FALSE(refs[0]->mem);
  EXPECT_EQ(refs[2]->off, 5);
  EXPECT_TRUE(refs[1]->own) << "the refused write's block is not the service's";
  EXPECT_TRUE(refs[1]->mem);
  EXPECT_EQ(fs().pendBytes, 0);
  for (uint64_t ino : {5, 6, 7}) EXPECT_EQ(fs().nodes.find(ino)->pend, 0);
  EXPECT_TRUE(fs().nodes.find(1)->d->pendNames.empty());
  // Cut before the call, then the progress.
  EXPECT_THAT(kinds(), ElementsAre(1, 2, 2, 2, 5, 6));
  auto rs = b->records();
  EXPECT_EQ(rs[4].Batch, 1u);
  EXPECT_EQ(rs[4].Nonce, c.Nonce);
  // The cut counts the operations sent, so the refused one is among the 3.
  EXPECT_EQ(rs[4].N, 3);
  EXPECT_EQ(rs[5].Flushed, 3u);
}

TEST_F(sender, TheStoredSegmentIsCachedWhileTheServiceDecides) {
  // The answer waits until the segment is on the mount's disk, for at most 10 s.
  std::atomic<bool> cachedDuringCall{false};
  // Takes the place of the handler from SetUp. It runs while the commit is in flight: if the
  // sender wrote the cache only after the answer, the loop would run out and leave the flag false.
  svc.handle([&](const testService::call& c) {
    if (c.method == "Commit") {
      for (int i = 0; i < 10000 && !fs().cache->has("seg/7/1"); i++)
        std::this_thread::sleep_for(1ms);
      cachedDuringCall = fs().cache->has("seg/7/1");
    }
    return testService::ok(proto::CommitResp{});
  });
  {
    std::lock_guard<std::mutex> l(fs().mu);
    node* f = b->put(5, 1, "f");
    b->record(f, logBed::write(f, {logBed::inlineBlock(0, "hello")}));
  }
  start();
  ASSERT_TRUE(b->flushedTo(1));
  EXPECT_TRUE(cachedDuringCall) << "the commit's answer waited for the cache write";
  std::string stored;
  {
    std::lock_guard<std::mutex> l(store->mu);
    stored = store->objects.at("seg/7/1");
  }
  // Compared over the full length of the stored object, so a copy cut short would show.
  EXPECT_EQ(fs().cache->read("seg/7/1", 0, int64_t(stored.size())), stored);
}

// The service answers that the directory created here as 100 already exists as 555. The held
// create keeps entries 2 and 3 in the log during the first batch, which lets the test see them
// rewritten before they are sent.
TEST_F(sender, MergeRenumbersTheCreatedNodeAndTheLaterEntriesThatNameIt) {
  node* d;
  {
    std::lock_guard<std::mutex> l(fs().mu);
    d = b->put(100, 1, "d", proto::kDir);
    b->record(d, logBed::create(d));
    // A create inside it that waits for a block keeps the rest of the log out of the batch.
    node* x = b->put(101, 100, "x");
    pend cx = logBed::create(x);
    cx.hold = 1;
    b->record(x, std::move(cx));
    b->record(d, logBed::chmod(d, 0700));
  }
  // Each pair is an index in the batch and the number the node gets: operation 0, the create of d,
  // becomes 555.
  svc.push(answered([&](proto::CommitResp& r) { r.Merged = {{0, 555}}; }));
  start();
  ASSERT_TRUE(b->flushedTo(1));
  {
    std::lock_guard<std::mutex> l(fs().mu);
    // The node object stays the same and is found under both numbers; the old one is also noted in
    // aka.
    EXPECT_EQ(fs().nodes.find(555), d);
    EXPECT_EQ(fs().nodes.find(100), d);
    EXPECT_EQ(d->ino, 555u);
    EXPECT_THAT(d->x->aka, ElementsAre(100));
    EXPECT_EQ(fs().nodes.find(1)->entry("d"), 555u);
    EXPECT_EQ(fs().nodes.find(101)->parent, 555u);
    ASSERT_THAT(fs().pending, SizeIs(2));
    EXPECT_EQ(fs().pending[0].op.Dir, 555u);
    EXPECT_EQ(fs().pending[0].op.Ino, 101u) << "a create keeps the number it made";
    EXPECT_EQ(fs().pending[1].op.Ino, 555u);
    EXPECT_EQ(fs().pending[1].op.Dir, 555u);
    // The rewrites are journaled: a restart sends the new numbers.
    auto r = b->readBack();
    EXPECT_TRUE(r && r->ops.size() == 2 && r->ops[0].Op.Dir == 555u && r->ops[1].Op.Ino == 555u);
    // The hold is lifted under the mutex that guards the log, and the sender is then woken to look
    // at the entry again.
    fs().pending[0].hold = 0;
    fs().wakeSender();
  }

  ASSERT_TRUE(b->flushedTo(3));
  auto cs = commits();
  ASSERT_THAT(cs, SizeIs(2));
  ASSERT_THAT(cs[1].Ops, SizeIs(2));
  EXPECT_EQ(cs[1].Ops[0].Dir, 555u);
  EXPECT_EQ(cs[1].Ops[1].Ino, 555u);
  // The list has a mutex of its own, apart from mu. Two entries are looked for: one by directory
  // and name, for d in 1, and one by number with an empty name, for the old 100.
  std::lock_guard<std::mutex> l(fs().imu);
  bool name = false, old = false;
  for (const auto& v : fs().ivals) {
    name = name || (v.parent == 1 && v.name == "d");
    old = old || (v.name.empty() && v.ino == 100);
  }
  EXPECT_TRUE(name && old);
}

// Here 555 is already a node of this mount, so d cannot just be renumbered. What hangs on d has to
// move to the other node: its open count, its child x, the pending name and the held entry's
// reference to the directory.
TEST_F(sender, MergeIntoANodeTheMountAlreadyHasMovesEntriesAndCounts) {
  node *other, *x;
  nodeRef d;  // merged away, it lives on here only
  {
    std::lock_guard<std::mutex> l(fs().mu);
    other = b->put(555, 1, "d-elsewhere", proto::kDir);
    d = b->put(100, 1, "d", proto::kDir);
    // Gives d a count that can be seen to move: d ends with 0 and the other node with 1.
    d->opens = 1;
    b->record(d.get(), logBed::create(d.get()));
    x = b->put(101, 100, "x");
    pend cx = logBed::create(x);
    cx.hold = 1;
    b->record(x, std::move(cx));
  }
  svc.push(answered([&](proto::CommitResp& r) { r.Merged = {{0, 555}}; }));
  start();
  ASSERT_TRUE(b->flushedTo(1));
  std::lock_guard<std::mutex> l(fs().mu);
  EXPECT_EQ(fs().nodes.find(100), other);
  EXPECT_TRUE(d->gone);
  EXPECT_EQ(d->opens, 0);
  EXPECT_EQ(other->opens, 1);
  EXPECT_EQ(other->entry("x"), 101u);
  EXPECT_EQ(other->d->pendNames.at("x"), 1);
  EXPECT_TRUE(d->d->pendNames.empty());
  // The entry holds the directory itself and not just its number, so this reference has to change
  // along with the parent number of x.
  EXPECT_EQ(fs().pending[0].names.at(0).dir.get(), other);
  EXPECT_EQ(x->parent, 555u);
  EXPECT_THAT(other->x->aka, ElementsAre(100));
  fs().pending[0].hold = 0;  // let the sender finish before the bench ends
  fs().wakeSender();
}

// One batch is sent three times. After the first answer, operation 0 is sent with its base map and
// operation 1, which has none, as strict. After the second, operation 0 becomes strict too and
// loses its base. The third call meets no queued answer and is accepted.
TEST_F(sender, StaleIsAnsweredWithTheBaseThenStrictly) {
  std::map<uint32_t, bref> base;
  base[0] = bref{"blk/3/9", 0, 100, nullptr, false};
  base[1] = bref{"seg/3/2", 40, 10, nullptr, false};
  node* f;
  {
    std::lock_guard<std::mutex> l(fs().mu);
    f = b->put(5, 1, "report.txt");
    f->extra().base = base;
    pend w = logBed::write(f, {logBed::inlineBlock(0, "new")});
    w.op.Trunc = true;
    // The write cuts the file from block 1 on. Of the base blocks 0 and 1, block 1 therefore goes
    // once the write is accepted, and block 0 is replaced by the 3 new bytes.
    w.op.TruncFrom = 1;
    b->record(f, std::move(w));
    node* g = b->put(6, 1, "g");
    b->record(g, logBed::write(g, {logBed::inlineBlock(0, "g")}));
    // A later entry of the file, still waiting, keeps its base map after the commit.
    pend later = logBed::chmod(f, 0600);
    later.hold = 1;
    b->record(f, std::move(later));
  }
  svc.push(answered([&](proto::CommitResp& r) { r.Stale = {0, 1}; }));
  svc.push(answered([&](proto::CommitResp& r) { r.Stale = {0}; }));
  start();
  ASSERT_TRUE(b->flushedTo(2));

  auto cs = commits();
  ASSERT_THAT(cs, SizeIs(3));
  // The same nonce each time marks these calls as one batch and not as three.
  for (const auto& c : cs) EXPECT_EQ(c.Nonce, cs[0].Nonce);
  EXPECT_FALSE(cs[0].Ops[0].HasBase);
  EXPECT_TRUE(cs[1].Ops[0].HasBase);
  EXPECT_FALSE(cs[1].Ops[0].Strict);
  EXPECT_THAT(cs[1].Ops[0].BaseBlocks,
              ElementsAre(proto::Block{0, "blk/3/9", 0, 100}, proto::Block{1, "seg/3/2", 40, 10}));
  EXPECT_TRUE(cs[1].Ops[1].Strict) << "a file without a base map";
  EXPECT_FALSE(cs[1].Ops[1].HasBase);
  EXPECT_TRUE(cs[2].Ops[0].Strict);
  EXPECT_FALSE(cs[2].Ops[0].HasBase);
  EXPECT_THAT(cs[2].Ops[0].BaseBlocks, IsEmpty());
  EXPECT_THAT(lines(),
              ElementsAre("drive: the file \"report.txt\" (inode 5) was changed by another "
                          "mount meanwhile; this mount's change is the later one: the "
                          "file becomes what this mount has of it"));
  // The segment is stored once, without what the answers added.
  {
    std::lock_guard<std::mutex> l(store->mu);
    EXPECT_THAT(store->puts, ElementsAre("seg/7/1"));
    proto::Segment s;
    ASSERT_TRUE(proto::ReadSegment(store->objects.at("seg/7/1"), s).ok());
    EXPECT_FALSE(s.ops[0].HasBase);
    EXPECT_FALSE(s.ops[1].Strict);
  }
  // What the answers made of the entries was journaled under their numbers.
  bool hadBase = false, strict = false;
  for (const auto& r : b->records()) {
    // The kind is checked before r.Op is followed, and number 1 picks the entry of report.txt,
    // which is journaled more than once.
    if (r.Kind != proto::kJOp || r.Seq != 1) continue;
    hadBase = hadBase || r.Op->Op.HasBase;
    strict = strict || r.Op->Op.Strict;
  }
  EXPECT_TRUE(hadBase && strict);

  std::lock_guard<std::mutex> l(fs().mu);
  // The base follows the accepted write: block 0 in the segment, nothing from the cut on.
  ASSERT_TRUE(f->x->base);
  ASSERT_THAT(*f->x->base, SizeIs(1));
  EXPECT_EQ(f->x->base->at(0).key, "seg/7/1");
  EXPECT_EQ(f->x->base->at(0).n, 3);
  fs().pending[0].hold = 0;
  fs().wakeSender();
}

// The service asks for objects again.
struct againCase {
  const char* name;
  std::vector<std::vector<std::string>> answers;  // Again of the successive answers
  // Where blk/7/3 can be found before the sender starts: in the mount's cache, in the object store
  // or in neither.
  bool inCache, inStore;
  std::string refusal;  // empty: the batch is accepted
};

class storingAgain : public sender, public ::testing::WithParamInterface<againCase> {};

// The batch has one write with a block stored under its own key and one with inline data. The
// inline data gives the batch a segment, which the first case asks for again too.
TEST_P(storingAgain, StoresWhatTheBatchNamesOrRefusesIt) {
  const againCase& k = GetParam();
  if (k.inCache) fs().cache->put("blk/7/3", "hello");
  if (k.inStore) {
    std::lock_guard<std::mutex> l(store->mu);
    // Set directly in the map and so not listed in puts; the count of 1 further down is then the
    // sender's own storing.
    store->objects["blk/7/3"] = "hello";
  }
  {
    std::lock_guard<std::mutex> l(fs().mu);
    node* f = b->put(5, 1, "big");
    b->record(f, logBed::write(f, {logBed::keyedBlock(0, "blk/7/3", 5)}));
    node* g = b->put(6, 1, "small");
    b->record(g, logBed::write(g, {logBed::inlineBlock(0, "tiny")}));
  }
  // The reference to a is good for long enough, because answered calls the function at once and
  // queues the finished answer.
  for (const auto& a : k.answers) svc.push(answered([&](proto::CommitResp& r) { r.Again = a; }));
  start();
  ASSERT_TRUE(b->flushedTo(2));

  auto cs = commits();
  // Lists the block with a key of its own; inline data is not named here, as it travels in the
  // segment.
  EXPECT_THAT(cs[0].Objects, ElementsAre(proto::Object{"blk/7/3", 5}));
  for (const auto& c : cs) EXPECT_EQ(c.Nonce, cs[0].Nonce);
  if (k.refusal.empty()) {
    // Each answer that asks again costs one more call: one such answer makes 2 calls, the last one
    // accepted by the default handler.
    EXPECT_THAT(cs, SizeIs(k.answers.size() + 1));
    EXPECT_THAT(conflictLines(), IsEmpty());
    std::lock_guard<std::mutex> l(store->mu);
    EXPECT_EQ(store->objects.at("blk/7/3"), "hello");
    EXPECT_EQ(std::count(store->puts.begin(), store->puts.end(), "blk/7/3"), 1);
    return;
  }
  // The whole batch is refused, so /small gets a conflict line as well, although its data was
  // never asked for.
  EXPECT_THAT(conflictLines(),
              ElementsAre(HasSubstr("write /big  the service refused the batch: " + k.refusal),
                          HasSubstr("write /small  the service refused the batch: " + k.refusal)));
  EXPECT_THAT(lines(), ::testing::Contains("drive: batch 1 of 2 ops refused: " + k.refusal));
}

// The last three cases end in a refusal: the block is in neither place, the same key is asked for
// a second time after it was stored again, or the key is not one of the batch's.
INSTANTIATE_TEST_SUITE_P(
    log, storingAgain,
    ::testing::Values(
        againCase{
            "block_from_the_cache_and_the_segment", {{"blk/7/3", "seg/7/1"}}, true, false, ""},
        againCase{"block_from_the_store", {{"blk/7/3"}}, false, true, ""},
        againCase{"block_lost_everywhere",
                  {{"blk/7/3"}},
                  false,
                  false,
                  "object blk/7/3 is no longer in the store (it was stored over 6 days before "
                  "this commit) and no longer on this disk"},
        againCase{"key_asked_twice",
                  {{"blk/7/3"}, {"blk/7/3"}},
                  true,
                  false,
                  "the service has no object blk/7/3 after it was stored again"},
        againCase{"key_the_batch_does_not_name",
                  {{"blk/7/99"}},
                  true,
                  false,
                  "the service asks for blk/7/99 again, which the batch does not name"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(sender, OverKeepsTheOtherMountsContentAndRereadsTheFile) {
  node* f;
  {
    std::lock_guard<std::mutex> l(fs().mu);
    f = b->put(5, 1, "notes");
    f->loaded = true;
    b->record(f, logBed::chmod(f, 0600));
  }
  // Read before the start, while no sender can change it yet.
  const uint32_t gen = f->gen;
  // The batch has a single operation, so index 7 lies past its end and must have no effect: the
  // expected lines and the conflict count of 1 come from index 0 alone.
  svc.push(answered([&](proto::CommitResp& r) { r.Over = {0, 7}; }));
  start();
  ASSERT_TRUE(b->flushedTo(1));
  // The change of content is lost: a line in the conflict log stands for it.
  const char* why =
      "another mount changed the file meanwhile: the service kept that mount's content and "
      "took this mount's attributes";
  EXPECT_THAT(conflictLines(),
              ElementsAre(MatchesRegex(std::string(kAt) + "change attributes of /notes  " + why)));
  EXPECT_THAT(lines(),
              ElementsAre(std::string("drive: conflict: change attributes of /notes  ") + why,
                          "drive: the file \"notes\" (inode 5) was changed by another "
                          "mount meanwhile; this mount's attributes of it are the later "
                          "ones and were taken, its content is the other mount's"));
  std::lock_guard<std::mutex> l(fs().mu);
  EXPECT_EQ(fs().conflicts, 1);
  EXPECT_FALSE(f->over) << "nothing else of the file is pending: it is read again";
  EXPECT_FALSE(f->loaded);
  EXPECT_EQ(f->gen, gen + 1);
}

// Signs that another mount holds this mount's number.
struct clashCase {
  const char* name;
  bool segmentExists;  // else the service answers 409
  std::string reason;
};

class numberClash : public sender, public ::testing::WithParamInterface<clashCase> {};

// Either sign leads to the same end: one new hello, and the batch refused with the reason in the
// conflict log. The segment is stored before the commit, so a clash found there means that no
// Commit is sent at all.
TEST_P(numberClash, CallsRehelloAndRefusesTheBatch) {
  const clashCase& k = GetParam();
  if (k.segmentExists) {
    std::lock_guard<std::mutex> l(store->mu);
    // The error wraps ErrExists, which tells it from other failures of the store, and its text is
    // what the conflict line quotes.
    store->fail["seg/7/1"] =
        util::Error::Wrap("seg/7/1: object exists with other content", objstore::ErrExists);
  } else {
    svc.push(testService::status(409, "batch 1 was sent with another nonce"));
  }
  {
    std::lock_guard<std::mutex> l(fs().mu);
    node* f = b->put(5, 1, "f");
    b->record(f, logBed::write(f, {logBed::inlineBlock(0, "x")}));
  }
  start();
  ASSERT_TRUE(b->flushedTo(1));
  EXPECT_EQ(fs().rehellos.load(), 1);
  EXPECT_THAT(conflictLines(),
              ElementsAre(HasSubstr("write /f  the service refused the batch: " + k.reason)));
  EXPECT_EQ(svc.calls("Commit").size(), k.segmentExists ? 0u : 1u);
  // A segment the store holds is cached whatever the service answered; one it refused is not.
  EXPECT_EQ(fs().cache->has("seg/7/1"), !k.segmentExists);
}

INSTANTIATE_TEST_SUITE_P(
    log, numberClash,
    ::testing::Values(
        clashCase{"commit_409", false, "Commit: 409 Conflict: batch 1 was sent with another nonce"},
        clashCase{"segment_exists", true, "seg/7/1: object exists with other content"}),
    [](const auto& i) { return std::string(i.param.name); });

// With nothing to send, no batch number is used and no cut is journaled: record 5 is missing and
// the batch stays 0. The progress must still reach 2, or the entries would stay in the log.
TEST_F(sender, BatchOfVoidEntriesSendsNothingAndStillNotesItsProgress) {
  {
    std::lock_guard<std::mutex> l(fs().mu);
    for (uint64_t i = 0; i < 2; i++) {
      node* f = b->put(5 + i, 1, "f" + std::to_string(i));
      pend w = logBed::write(f);
      w.voided = true;
      b->record(f, std::move(w));
    }
  }
  start();
  ASSERT_TRUE(b->flushedTo(2));
  EXPECT_TRUE(svc.calls("Commit").empty());
  EXPECT_THAT(kinds(), ElementsAre(1, 2, 2, 6));
  EXPECT_EQ(b->records().back().Flushed, 2u);
  EXPECT_EQ(b->records().back().Batch, 0u);
  std::lock_guard<std::mutex> l(fs().mu);
  EXPECT_EQ(fs().batch, 0u);
  EXPECT_EQ(fs().nodes.find(5)->pend, 0);
}

// With the log emptied, the journal is begun anew only once it is longer than 1 MiB.
class compaction : public sender, public ::testing::WithParamInterface<int64_t> {};

TEST_P(compaction, BeginsAFreshJournalPast1MiB) {
  // The parameter is the distance from the limit: at 0 the journal is exactly at the limit and is
  // kept, at 1 it is one byte longer and is begun anew.
  const int64_t want = compactAt + GetParam();
  {
    std::lock_guard<std::mutex> l(fs().mu);
    node* f = b->put(5, 1, "f");
    pend w = logBed::write(f);
    w.voided = true;  // no cut record: the journal's length is the test's
    b->record(f, std::move(w));
    // Pad with a stored-key record to the length wanted.
    const int64_t have = fs().j->length();
    proto::jrec pad;
    pad.Kind = proto::kJStored;
    // A first guess that leaves 16 bytes for what the record has besides its key; the loop then
    // moves n by one up or down until the framed record fills the gap exactly.
    size_t n = static_cast<size_t>(want - have) - 16;
    for (;;) {
      pad.Key = std::string(n, 'k');
      int64_t len = static_cast<int64_t>(frameRecord(pad).value.size());
      if (have + len == want) break;
      n += have + len < want ? 1 : -1;
    }
    fs().j->add(pad);
    ASSERT_EQ(fs().j->length(), want);
  }
  start();
  ASSERT_TRUE(b->flushedTo(1));
  if (GetParam() == 0) {
    EXPECT_THAT(kinds(), ElementsAre(1, 2, 3, 6));
  } else {
    EXPECT_THAT(kinds(), ElementsAre(1));
    // The opening record of the new journal carries the progress itself, since the entries and the
    // progress record that showed it are gone.
    EXPECT_EQ(b->records()[0].Flushed, 1u);
    EXPECT_EQ(b->records()[0].Client, 7u);
    EXPECT_EQ(b->records()[0].Drive, 9);
  }
}

INSTANTIATE_TEST_SUITE_P(log, compaction, ::testing::Values(0, 1),
                         [](const auto& i) { return i.param == 0 ? "exactly_1MiB" : "one_more"; });

TEST_F(sender, WaitsForItsIntervalUnlessUrgentOr4MiBPending) {
  make(std::chrono::hours(1));
  {
    std::lock_guard<std::mutex> l(fs().mu);
    node* f = b->put(5, 1, "f");
    b->record(f, logBed::create(f));
  }
  start();
  // The pause gives a sender that ignores the interval time to be caught; a slow machine cannot
  // make this check fail.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(svc.calls("Commit").empty());
  // Waiting for the log's tail is the urgent case: it makes the sender go at once instead of after
  // the hour.
  fs().waitFlushed(fs().logTail());
  EXPECT_THAT(svc.calls("Commit"), SizeIs(1));
  {
    std::lock_guard<std::mutex> l(fs().mu);
    node* g = b->put(6, 1, "g");
    // One block of exactly wakeBytes: reaching the limit is enough to wake the sender, with nobody
    // waiting.
    b->record(g, logBed::write(g, {logBed::inlineBlock(0, std::string(wakeBytes, 'z'))}));
  }
  ASSERT_TRUE(b->flushedTo(2));
  EXPECT_THAT(svc.calls("Commit"), SizeIs(2));
}

// Entries 1 and 2 make 6 MiB, and a third would make 9, so the first batch ends there. Entry 3
// goes alone in the second, because entry 4 is held and nothing may overtake it.
TEST_F(sender, BatchesAreCutAt8MiBAndAtAHeldEntry) {
  {
    std::lock_guard<std::mutex> l(fs().mu);
    for (uint64_t i = 0; i < 5; i++) {
      node* f = b->put(5 + i, 1, "f" + std::to_string(i));
      // 3 MiB of inline data each: two fit in 8 MiB, the third does not.
      pend w = logBed::write(f, {logBed::inlineBlock(0, std::string(3 * MiB, 'a'))});
      if (i == 3) w.hold = 1;
      b->record(f, std::move(w));
    }
  }
  start();
  ASSERT_TRUE(b->flushedTo(3));
  // Leaves time for a wrong third batch to arrive before the calls are counted.
  std::this_thread::sleep_for(20ms);
  auto cs = commits();
  ASSERT_THAT(cs, SizeIs(2));
  EXPECT_THAT(cs[0].Ops, SizeIs(2));
  EXPECT_THAT(cs[1].Ops, SizeIs(1)) << "the fourth entry holds back itself and the fifth";
  EXPECT_EQ(cs[1].Batch, 2u);
  std::lock_guard<std::mutex> l(fs().mu);
  EXPECT_EQ(fs().flushed, 3u);
  // Lets the last two entries go out, so that the sender does not end with a held entry in its
  // log.
  fs().pending[0].hold = 0;
  fs().wakeSender();
}

TEST_F(sender, RedoSendsTheJournaledBatchAgainFirst) {
  {
    std::lock_guard<std::mutex> l(fs().mu);
    for (uint64_t i = 0; i < 3; i++) {
      node* f = b->put(5 + i, 1, "f" + std::to_string(i));
      b->record(f, logBed::create(f));
    }
    fs().batch = 4;
    // Sets the state of a mount that was ended after cutting batch 4: nonce 99 and 2 entries. The
    // third entry is ready too but must wait for batch 5, since a batch sent again has to be the
    // same as before.
    fs().redo = FS::redoBatch{99, 2};
  }
  start();
  ASSERT_TRUE(b->flushedTo(3));
  auto cs = commits();
  ASSERT_THAT(cs, SizeIs(2));
  EXPECT_EQ(cs[0].Batch, 4u);
  EXPECT_EQ(cs[0].Nonce, 99u);
  EXPECT_THAT(cs[0].Ops, SizeIs(2));
  EXPECT_EQ(cs[1].Batch, 5u);
  EXPECT_THAT(cs[1].Ops, SizeIs(1));
  int cuts = 0;
  for (const auto& r : b->records()) cuts += r.Kind == proto::kJCut;
  EXPECT_EQ(cuts, 1) << "the batch sent again was cut by the mount before";
}

// With reset set, the log was made under a number that cannot be used, so its entries are refused
// one by one in the conflict log, and the journal is begun anew with nothing but its opening
// record.
TEST_F(sender, ResetRefusesTheWholeLogWithoutACall) {
  {
    std::lock_guard<std::mutex> l(fs().mu);
    node* f = b->put(5, 1, "f");
    b->record(f, logBed::create(f));
    pend w = logBed::write(f, {logBed::keyedBlock(0, "blk/7/1", 2 * MiB)});
    w.hold = 1;  // taken all the same
    b->record(f, std::move(w));
    fs().reset = true;
  }
  start();
  ASSERT_TRUE(b->flushedTo(2));
  EXPECT_TRUE(svc.calls("Commit").empty());
  EXPECT_EQ(fs().rehellos.load(), 0);
  const std::string why =
      "the service refused the batch: made under a mount number that another mount also has";
  EXPECT_THAT(conflictLines(),
              ElementsAre(HasSubstr("create /f  " + why), HasSubstr("write /f  " + why)));
  EXPECT_THAT(kinds(), ElementsAre(1));
  // The next pass finds the log empty and ends the reset.
  auto resetEnded = [&] {
    // Locked anew for each look, so the sender can take the mutex in between and end the reset.
    std::lock_guard<std::mutex> l(fs().mu);
    return !fs().reset;
  };
  EXPECT_TRUE(util::Eventually(resetEnded));
}

// The service answers 503 throughout, so the batch is neither accepted nor refused when the mount
// ends. It has to survive in the journal, with no conflict line written.
TEST_F(sender, EndingTheMountMidBatchNeitherAcceptsNorRefusesIt) {
  svc.handle([](const testService::call&) { return testService::status(503, "later"); });
  {
    std::lock_guard<std::mutex> l(fs().mu);
    node* f = b->put(5, 1, "f");
    b->record(f, logBed::create(f));
  }
  start();
  // Once a call has arrived the batch has been cut, so the mount is sure to end in the middle of
  // it.
  ASSERT_TRUE(util::Eventually([&] { return !svc.calls("Commit").empty(); }));
  const std::string dir = b->dir;
  // Ends the mount but not the bench, whose directory stays, so the journal can be read back as a
  // next start would find it.
  b->fs.reset();
  EXPECT_FALSE(std::filesystem::exists(dir + "/conflicts.log"));
  auto r = readJournal(dir);
  ASSERT_TRUE(r);
  EXPECT_THAT(r->ops, SizeIs(1));
  EXPECT_TRUE(r->redo) << "the cut stands: the next start sends the batch again";
  EXPECT_EQ(r->n, 1);
}

}  // namespace
}  // namespace client
