// The commit rules, case by case: each case commits its setup as one batch (all accepted),
// then the batch under test, and checks the answer and the listing that results.
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <thread>

#include "proto/segment.h"
#include "service/service.h"
#include "service/test_client.h"

namespace service {
namespace {

using proto::Block;
using proto::Op;

// Type bits are joined with the permission bits, so an entry's Mode can be compared whole, as the
// checks do with proto::kReg | 0600.
constexpr uint32_t kFile = proto::kReg | 0644, kFolder = proto::kDir | 0755;
// The first Alloc of a fresh drive starts at 2: D, E folders; F, G files.
constexpr uint64_t D = 2, E = 3, F = 4, G = 5;
// The last number is Len, and it equals the size of the object that fresh() stores under the same
// key: 5 for "hello", 6 for "world!", 16 for the x's. Change one without the other and commits
// that use the block may be refused, as the case with a length of 6 on blk/1/1 shows.
const Block b1{0, "blk/1/1", 0, 5}, b2{0, "blk/1/2", 0, 6}, b3{0, "blk/1/3", 0, 16};

// Takes its block by value, so the shared constants keep index 0 and one stored object can stand
// at another place in a file.
Block at(Block b, uint32_t idx) {
  b.Idx = idx;
  return b;
}

// The other creating helper starts from this one. The caller picks the inode number, which has to
// come from the range that fresh() allocated or the operation is refused.
Op mkdir(uint64_t dir, std::string name, uint64_t ino, uint64_t ver = 1) {
  Op op;
  op.Kind = proto::kCreate;
  op.Dir = dir;
  op.Name = std::move(name);
  op.Ino = ino;
  op.IsDir = true;
  op.Attr.Mode = kFolder;
  op.Time = 1000;
  op.New = ver;
  return op;
}

// Size is the sum of the block lengths: b1, b2 and b3 together give 5 + 6 + 16 = 27. The sum has
// to be taken before blocks is moved into the operation, since the vector may be empty afterwards.
Op create(uint64_t dir, std::string name, uint64_t ino, uint64_t ver = 1,
          std::vector<Block> blocks = {}, uint32_t mode = kFile) {
  Op op = mkdir(dir, std::move(name), ino, ver);
  op.IsDir = false;
  op.Attr.Mode = mode;
  for (auto& b : blocks) op.Attr.Size += static_cast<uint64_t>(b.Len);
  op.Blocks = std::move(blocks);
  return op;
}

// Names the item twice, by its place (dir and name) and by its inode. The cases rely on this: if
// the name now belongs to another inode, the remove is refused and that other item stays.
Op remove(uint64_t dir, std::string name, uint64_t ino, bool isDir = false) {
  Op op;
  op.Kind = proto::kRemove;
  op.Dir = dir;
  op.Name = std::move(name);
  op.Ino = ino;
  op.IsDir = isDir;
  op.Time = 2000;
  return op;
}

// Starts from remove(), because the source is named in the same way, and adds the target. IsDir
// stays false even where the cases move a folder.
Op rename(uint64_t dir, std::string name, uint64_t dir2, std::string name2, uint64_t ino) {
  Op op = remove(dir, std::move(name), ino);
  op.Kind = proto::kRename;
  op.Dir2 = dir2;
  op.Name2 = std::move(name2);
  return op;
}

// base is the version the change was made on and ver the version the file gets. With the file at
// 10, setattr(F, 10, 11) is taken, while setattr(F, 9, 12) is stale.
Op setattr(uint64_t ino, uint64_t base, uint64_t ver, uint32_t mode = proto::kReg | 0600) {
  Op op;
  op.Kind = proto::kSetAttr;
  op.Ino = ino;
  op.Base = base;
  op.New = ver;
  op.Attr.Mode = mode;
  op.Attr.Mtime = 777;
  return op;
}

// Unlike create(), the size is passed in, because blocks holds just the changed ones and their
// lengths need not add up to the file's size.
Op write(uint64_t ino, uint64_t base, uint64_t ver, std::vector<Block> blocks, uint64_t size) {
  Op op = setattr(ino, base, ver, kFile);
  op.Kind = proto::kWrite;
  op.Blocks = std::move(blocks);
  op.Attr.Size = size;
  return op;
}

class CommitTest : public ::testing::Test {
 public:
  // A fresh drive with three stored objects and the first inode range taken.
  void fresh() {
    // The client goes before the server it was made for is replaced. On the first call both
    // pointers are null and the reset does nothing.
    c.reset();
    svc = std::make_unique<TestService>();
    c = std::make_unique<TestClient>(svc->url(), svc->token());
    ASSERT_NE(c->Hello(), 0u);
    // The constants D to G are fixed numbers, so every case depends on this range starting at 2.
    ASSERT_EQ(c->Alloc().Start, D);
    ASSERT_EQ(c->Put("blk/1/1", "hello"), 201);
    ASSERT_EQ(c->Put("blk/1/2", "world!"), 201);
    ASSERT_EQ(c->Put("blk/1/3", std::string(16, 'x')), 201);
  }
  // Serves the fixture as such; the Rules test calls fresh() again for each case, so no case sees
  // what an earlier one left.
  void SetUp() override { fresh(); }
  // The listing of a directory by name.
  std::map<std::string, proto::Entry> list(uint64_t dir) {
    // Entries are keyed by name, so a size taken from this map counts distinct names.
    std::map<std::string, proto::Entry> m;
    for (auto& e : c->Watch(dir).Entries) m[e.Name] = e;
    return m;
  }

  // Declared before the client, since members are destroyed in reverse order: the client goes
  // first, the same order fresh() keeps.
  std::unique_ptr<TestService> svc;
  std::unique_ptr<TestClient> c;
};

// The expected answer to the batch under test. A default Want means that nothing was refused,
// merged, stale or over, and the test compares all four lists, so an unexpected extra entry fails
// too.
struct Want {
  std::vector<std::pair<int, std::string>> refused = {};  // index, part of the reason
  // Pairs an operation's index with the inode that was there already: {0, D} says that the first
  // operation ended up on D.
  std::vector<proto::Merge> merged = {};
  // Indexes into the batch. In stale are changes made on an older version; in over are strict
  // writes whose content gave way to what the file already held.
  std::vector<int32_t> stale = {}, over = {};
};

// Initialized by position: name, setup, ops, want, check. A case without a check is judged by the
// answer alone.
struct Case {
  const char* name;
  std::vector<Op> setup, ops;
  Want want = {};
  std::function<void(CommitTest&)> check = nullptr;
};

using Entries = std::map<std::string, proto::Entry>;

// Each case has a drive of its own, so all of them can reuse the inodes D to G, the version
// numbers and the three blocks.
const Case kCases[] = {
    {"a created file is listed with its blocks",
     {},
     {create(1, "a", F, 10, {b1})},
     {},
     [](CommitTest& t) {
       Entries root = t.list(1);
       ASSERT_TRUE(root.count("a"));
       EXPECT_EQ(root["a"].Ino, F);
       EXPECT_EQ(root["a"].Ver, 10u);
       EXPECT_EQ(root["a"].Attr.Nlink, 1u);
       EXPECT_EQ(root["a"].Attr.Size, 5u);
       EXPECT_EQ(root["a"].Blocks, std::vector<Block>{b1});
     }},
    {"a create in a missing folder is refused", {}, {create(D, "a", F)}, {{{0, "no longer"}}}},
    {"a create inside a file is refused",
     {create(1, "f", F)},
     {create(F, "a", G)},
     {{{0, "not a folder"}}}},
    {"a folder made where a folder exists merges into it",
     {mkdir(1, "d", D, 7)},
     {mkdir(1, "d", E, 20)},
     {{}, {{0, D}}},
     [](CommitTest& t) {
       // The folder already there keeps both its inode and its version: it stays at 7 although the
       // second mkdir carried 20.
       Entries root = t.list(1);
       EXPECT_EQ(root.size(), 1u);
       EXPECT_EQ(root["d"].Ino, D);
       EXPECT_EQ(root["d"].Ver, 7u);
     }},
    {"a file made where a file exists merges into it and the later one wins",
     {create(1, "f", F, 10, {b1})},
     {create(1, "f", G, 20, {b2}, proto::kReg | 0600)},
     {{}, {{0, F}}},
     [](CommitTest& t) {
       // Just the inode survives from the first file. Version, mode, size and blocks all come from
       // the second create, so the size is 6 and not 5 + 6.
       Entries root = t.list(1);
       EXPECT_EQ(root["f"].Ino, F);
       EXPECT_EQ(root["f"].Ver, 20u);
       EXPECT_EQ(root["f"].Attr.Mode, proto::kReg | 0600);
       EXPECT_EQ(root["f"].Attr.Size, 6u);
       EXPECT_EQ(root["f"].Blocks, std::vector<Block>{b2});
     }},
    {"a file made where a folder exists is refused",
     {mkdir(1, "x", D)},
     {create(1, "x", F)},
     {{{0, "folder of that name"}}}},
    {"an inode number never given out is refused",
     {},
     {create(1, "a", 5000)},
     {{{0, "never given out"}}}},
    {"an invalid name is refused",
     {},
     {create(1, "a/b", F), create(1, "..", G)},
     {{{0, "name"}, {1, "name"}}}},
    {"a folder made raises its parent's link count",
     {},
     {mkdir(1, "d", D), mkdir(1, "e", E)},
     {},
     [](CommitTest& t) {
       // A folder starts with 2 links and each folder directly inside it adds one, so the root
       // with d and e has 2 + 2 = 4.
       EXPECT_EQ(t.c->Watch(1).Attr.Nlink, 4u);
       EXPECT_EQ(t.c->Watch(D).Attr.Nlink, 2u);
     }},
    {"a removed file leaves the listing",
     {create(1, "f", F, 1, {b1})},
     {remove(1, "f", F)},
     {},
     [](CommitTest& t) {
       EXPECT_TRUE(t.list(1).empty());
       // Asks by inode as well, since an empty listing alone would not show that the file itself
       // is gone. The answer is a 404, and the response keeps its zero version.
       EXPECT_EQ(t.c->Call<proto::BlocksResp>("Blocks", proto::BlocksReq{F}).Ver, 0u);
       EXPECT_EQ(t.c->status, 404);
     }},
    {"a remove of a name already gone is done", {}, {remove(1, "nothing", F)}, {}},
    {"a remove of a name that now names another item is refused",
     {create(1, "f", F)},
     {remove(1, "f", G)},
     {{{0, "taken its name"}}}},
    {"a remove of a folder that is not empty is refused",
     {mkdir(1, "d", D), create(D, "f", F)},
     {remove(1, "d", D, true)},
     {{{0, "not empty"}}}},
    {"a removed folder lowers its parent's link count",
     {mkdir(1, "d", D)},
     {remove(1, "d", D, true)},
     {},
     [](CommitTest& t) {
       // The root had 3 links while d existed and is back at 2. Watching the removed folder
       // answers with Gone set.
       EXPECT_EQ(t.c->Watch(1).Attr.Nlink, 2u);
       EXPECT_TRUE(t.c->Watch(D).Gone);
     }},
    {"a rename moves a file into a folder",
     {mkdir(1, "d", D), create(1, "f", F)},
     {rename(1, "f", D, "g", F)},
     {},
     [](CommitTest& t) {
       EXPECT_EQ(t.list(1).count("f"), 0u);
       EXPECT_EQ(t.list(D)["g"].Ino, F);
     }},
    {"a rename replaces its target",
     {create(1, "a", F, 1, {b1}), create(1, "b", G, 1, {b2})},
     {rename(1, "a", 1, "b", F)},
     {},
     [](CommitTest& t) {
       Entries root = t.list(1);
       EXPECT_EQ(root.size(), 1u);
       EXPECT_EQ(root["b"].Ino, F);
       // An empty batch changes nothing but still returns the usage. The replaced file G must no
       // longer count: one file and the 5 bytes of b1 remain, not 11.
       auto u = t.c->Commit({}).Usage;
       EXPECT_EQ(u.Files, 1u);
       EXPECT_EQ(u.Bytes, 5u);
     }},
    {"a rename onto a folder that is not empty is refused",
     {mkdir(1, "d", D), mkdir(1, "e", E), create(E, "f", F)},
     {rename(1, "d", 1, "e", D)},
     {{{0, "not empty"}}}},
    {"a folder cannot move into itself or below itself",
     {mkdir(1, "d", D), mkdir(D, "e", E)},
     {rename(1, "d", E, "x", D), rename(1, "d", D, "x", D)},
     {{{0, "within it"}, {1, "within it"}}}},
    {"a rename whose source was moved is refused",
     {create(1, "f", F)},
     {rename(1, "g", 1, "h", F)},
     {{{0, "moved or removed"}}}},
    {"a folder moved between folders moves a link",
     {mkdir(1, "d", D), mkdir(1, "e", E)},
     {rename(1, "d", E, "d", D)},
     {},
     [](CommitTest& t) {
       // Before the move the root has 4 links and E has 2. Moving D takes one from the root and
       // gives it to E, so both end at 3.
       EXPECT_EQ(t.c->Watch(1).Attr.Nlink, 3u);
       EXPECT_EQ(t.c->Watch(E).Attr.Nlink, 3u);
       EXPECT_EQ(t.list(E)["d"].Ino, D);
     }},
    {"attributes made on the current version are taken",
     {create(1, "f", F, 10)},
     {setattr(F, 10, 11)},
     {},
     [](CommitTest& t) {
       Entries root = t.list(1);
       EXPECT_EQ(root["f"].Ver, 11u);
       EXPECT_EQ(root["f"].Attr.Mode, proto::kReg | 0600);
       EXPECT_EQ(root["f"].Attr.Mtime, 777);
     }},
    {"a change on an older version is stale and the batch changes nothing",
     {create(1, "f", F, 10)},
     {create(1, "g", G, 30), setattr(F, 9, 12)},
     {{}, {}, {1}},
     [](CommitTest& t) {
       // The create of g is valid by itself and comes first, yet it is dropped, because one stale
       // operation holds back the whole batch. A refused operation differs: the last case of the
       // table shows the rest of its batch applied.
       Entries root = t.list(1);
       EXPECT_EQ(root.count("g"), 0u);
       EXPECT_EQ(root["f"].Ver, 10u);
     }},
    {"a stale write with its base makes the file its base and its change",
     {create(1, "f", F, 10, {b2}), write(F, 10, 11, {at(b3, 0)}, 16)},
     {[] {
       // The setup has already taken the file from version 10 to 11, so this write on base 10 is
       // stale. The lambda, called on the spot, sets the fields that write() has no parameters
       // for.
       Op op = write(F, 10, 12, {at(b2, 1)}, 1 << 24 | 6);
       op.HasBase = true;
       // What the file held when the writer began. Block 1 is b3 here and the write puts b2 over
       // it, while block 0 is not written and comes from this list.
       op.BaseBlocks = {b1, at(b3, 1)};
       return op;
     }()},
     {},
     [](CommitTest& t) {
       Entries root = t.list(1);
       EXPECT_EQ(root["f"].Ver, 12u);
       // Nothing of the version in between is left: its b3 at index 0 gives way to the base's b1.
       EXPECT_EQ(root["f"].Blocks, (std::vector<Block>{b1, at(b2, 1)}));
     }},
    {"a strict write keeps the other content and takes its attributes",
     {create(1, "f", F, 10, {b1})},
     {[] {
       // The base is 9 while the file is at 10. With Strict set, the write is not reported as
       // stale; it is listed in over and applied in part.
       Op op = write(F, 9, 12, {b2}, 6);
       op.Attr.Mode = proto::kReg | 0600;
       op.Strict = true;
       return op;
     }()},
     {{}, {}, {}, {0}},
     [](CommitTest& t) {
       Entries root = t.list(1);
       // The version and the mode are the write's; the blocks and the size stay those of the file,
       // b1 with 5 bytes instead of b2 with 6.
       EXPECT_EQ(root["f"].Ver, 12u);
       EXPECT_EQ(root["f"].Blocks, std::vector<Block>{b1});
       EXPECT_EQ(root["f"].Attr.Size, 5u);
       EXPECT_EQ(root["f"].Attr.Mode, proto::kReg | 0600);
     }},
    {"a truncating write drops the blocks from its truncation on",
     {create(1, "f", F, 10, {b1, at(b2, 1), at(b3, 2)})},
     {[] {
       // Carries no blocks of its own, so the result shows the truncation alone: with TruncFrom at
       // 1, indexes 1 and 2 go and index 0 stays.
       Op op = write(F, 10, 11, {}, 5);
       op.Trunc = true;
       op.TruncFrom = 1;
       return op;
     }()},
     {},
     [](CommitTest& t) {
       EXPECT_EQ(t.list(1)["f"].Blocks, std::vector<Block>{b1});
       // The dropped blocks leave the usage too, which falls from 5 + 6 + 16 = 27 bytes to 5.
       EXPECT_EQ(t.c->Commit({}).Usage.Bytes, 5u);
     }},
    {"the operations after a merged create see the existing inode",
     {create(1, "f", F, 10)},
     {create(1, "f", G, 20), write(G, 20, 21, {b1}, 5)},
     {{}, {{0, F}}},
     [](CommitTest& t) {
       // The write names G, which never came to exist, and is carried over to F. Its base of 20
       // fits because the merge just before it raised F from 10 to 20.
       Entries root = t.list(1);
       EXPECT_EQ(root["f"].Ino, F);
       EXPECT_EQ(root["f"].Ver, 21u);
       EXPECT_EQ(root["f"].Blocks, std::vector<Block>{b1});
     }},
    {"a write to a removed file is refused", {}, {write(F, 1, 2, {b1}, 5)}, {{{0, "removed"}}}},
    {"a block that is not in the store refuses its operation",
     {},
     {create(1, "f", F, 1, {Block{0, "blk/1/77", 0, 5}})},
     {{{0, "not in the store"}}}},
    {"a block longer than its object refuses its operation",
     {},
     {create(1, "f", F, 1, {Block{0, "blk/1/1", 0, 6}})},
     {{{0, "beyond the object"}}}},
    {"a refused operation leaves the others of its batch applied",
     {},
     {create(1, "a", F), create(D, "b", G), mkdir(1, "d", D)},
     {{{1, "no longer"}}},
     [](CommitTest& t) { EXPECT_EQ(t.list(1).size(), 2u); }},
};

TEST_F(CommitTest, Rules) {
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    fresh();
    if (!k.setup.empty()) {
      auto r = c->Commit(k.setup);
      ASSERT_EQ(c->status, 200) << c->text;
      // The streamed reason is evaluated only when the assertion fails, so Refused[0] is not
      // touched on an empty list.
      ASSERT_TRUE(r.Refused.empty()) << r.Refused[0].Why;
    }
    auto r = c->Commit(k.ops);
    ASSERT_EQ(c->status, 200) << c->text;
    // Has to be fatal: the loop below uses the same index on both lists and would run past the end
    // of the shorter one.
    ASSERT_EQ(r.Refused.size(), k.want.refused.size());
    for (size_t i = 0; i < r.Refused.size(); i++) {
      EXPECT_EQ(r.Refused[i].Op, k.want.refused[i].first);
      // Matches a part of the reason, so its wording can change around the expected words.
      EXPECT_NE(r.Refused[i].Why.find(k.want.refused[i].second), std::string::npos)
          << r.Refused[i].Why;
    }
    EXPECT_EQ(r.Merged, k.want.merged);
    EXPECT_EQ(r.Stale, k.want.stale);
    EXPECT_EQ(r.Over, k.want.over);
    if (k.check) k.check(*this);
  }
}

// Two servers on one database, both answering for the drive as if each held it (the same
// instance number, so neither sends calls to the other): a batch replayed on the other one is
// answered from the stored answer; each round, both move the same file into a folder of their
// own at the same moment, and the database must let exactly one move apply.
TEST(SharedDatabase, ConcurrentRenamesOfOneFileNeverBothApply) {
  TestService svc;
  Settings s;
  // Both servers share the data directory as well as the database. Port 0 lets the system pick a
  // free port, so the address is read from URL() after Start().
  s.dataDir = svc.dir();
  s.db = svc.db();
  s.listen = "127.0.0.1:0";
  Server other(s);
  ASSERT_TRUE(other.Start().ok());
  TestClient a(svc.url(), svc.token()), b(other.URL(), svc.token());
  ASSERT_NE(a.Hello(), 0u);
  ASSERT_NE(b.Hello(), 0u);
  ASSERT_EQ(a.Alloc().Start, D);
  auto setup = a.Commit({mkdir(1, "A", D), mkdir(1, "B", E), create(1, "f", F)});
  ASSERT_TRUE(setup.Refused.empty());

  // A batch sent again to the other server (as a mount does after its instance died) gets
  // the stored answer and changes nothing more.
  auto first = a.Commit({create(1, "once", G)});
  ASSERT_TRUE(first.Refused.empty());
  b.client = a.client;
  // Sets b's counter so that its next Commit carries the number of the batch a has just sent.
  // Together with a's client number this makes it a repeat rather than a new batch.
  b.batch = a.batch - 1;
  auto again = b.Commit({create(1, "once", G)});
  ASSERT_EQ(b.status, 200) << b.text;
  // Comparing the encoded bytes covers the whole answer, not just chosen fields.
  EXPECT_EQ(wire::Encode(again), wire::Encode(first));
  ASSERT_NE(b.Hello(), 0u);  // b's own number again
  b.batch = 0;

  // Where the file is now. Both threads read these during a round, and they change only after the
  // joins.
  uint64_t dir = 1;
  std::string name = "f";
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    // A new name each round, so the move is a real change even when the file is already in the
    // target folder: after D wins round 0, a renames D/f0 to D/f1 while b moves D/f0 to E/f1.
    std::string to = "f" + std::to_string(round);
    proto::CommitResp ra, rb;
    // Holds each thread until the other has arrived, so that the two requests overlap. Each thread
    // uses its own client and its own response, which are read after both joins.
    std::barrier both(2);
    std::thread ta([&] {
      both.arrive_and_wait();
      ra = a.Commit({rename(dir, name, D, to, F)});
    });
    std::thread tb([&] {
      both.arrive_and_wait();
      rb = b.Commit({rename(dir, name, E, to, F)});
    });
    ta.join();
    tb.join();
    ASSERT_EQ(a.status, 200) << a.text;
    ASSERT_EQ(b.status, 200) << b.text;
    // The two booleans add up to the number of moves that applied. The loser must get an ordinary
    // answer with a refusal, which is why both statuses were required to be 200 first.
    ASSERT_EQ(ra.Refused.empty() + rb.Refused.empty(), 1) << "both moves applied, or neither";
    dir = ra.Refused.empty() ? D : E;
    name = to;
    // All three folders are read through a, even when b won the round, so this also checks that a
    // sees what the other server wrote.
    auto inA = a.Watch(D).Entries, inB = a.Watch(E).Entries, inRoot = a.Watch(1).Entries;
    // Fatal, because the next line takes the first entry of the winner's folder.
    ASSERT_EQ(inA.size() + inB.size(), 1u) << "the file must be in exactly one folder";
    EXPECT_EQ((dir == D ? inA : inB)[0].Name, to);
    EXPECT_EQ(inRoot.size(), 3u);  // A, B and "once", made once
  }
}

// Instances on one PostgreSQL database serve each drive from one of them at a time: the other
// answers 421 naming the holder, and takes the drive over once the holder stops.
TEST(SharedDatabase, ADriveIsServedByTheInstanceHoldingItsLease) {
  TestService svc;
  if (svc.db().empty()) GTEST_SKIP() << "leases are kept in PostgreSQL only";
  TestClient a(svc.url(), svc.token());
  ASSERT_NE(a.Hello(), 0u);  // instance 1 holds the drive now
  Settings s;
  s.dataDir = svc.dir();
  s.db = svc.db();
  s.listen = "127.0.0.1:0";
  // Differs from the number of the first server, unlike in the test above, so the two compete for
  // the drive.
  s.instance = 2;
  auto other = std::make_unique<Server>(s);
  ASSERT_TRUE(other->Start().ok());
  TestClient b(other->URL(), svc.token());
  // Sent as a plain request, because the test needs the raw status and the header that names the
  // holder.
  auto r = b.Post("Hello", wire::Encode(proto::HelloReq{"test", 0}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 421);
  EXPECT_EQ(r->get_header_value("X-Drive-Instance"), "1");

  svc.server().Stop();  // gives its leases up
  ASSERT_NE(b.Hello(), 0u);
  EXPECT_EQ(b.status, 200);
}

}  // namespace
}  // namespace service
