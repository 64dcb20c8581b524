// The service's calls other than the per-operation commit rules: greeting, listings, inode
// ranges, block maps, stored answers of batches, objects asked for again, segments, quotas,
// and what survives a restart.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "proto/segment.h"
#include "service/service.h"
#include "service/test_client.h"
#include "util/log.h"

namespace service {
namespace {

using proto::Block;
using proto::Op;

// Builds a create of a regular file at version 1, which later operations must name as their Base.
// The caller picks the inode from a range Alloc gave, since the service refuses numbers it never
// handed out.
Op createFile(uint64_t dir, std::string name, uint64_t ino, std::vector<Block> blocks = {}) {
  Op op;
  op.Kind = proto::kCreate;
  op.Dir = dir;
  op.Name = std::move(name);
  op.Ino = ino;
  op.Attr.Mode = proto::kReg | 0644;
  op.New = 1;
  // The last block decides the size, so blocks must be passed in ascending Idx. Blocks {0, 5
  // bytes} and {1, 3 bytes} give 1 * 16777216 + 3 = 16777219. This has to run before blocks is
  // moved from below.
  for (auto& b : blocks) op.Attr.Size = b.Idx * (uint64_t{1} << 24) + b.Len;
  op.Blocks = std::move(blocks);
  return op;
}

// Each test gets its own service and a client that already has a number and an inode range. Tests
// use ino, ino + 1 and so on for the items they create.
class CallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Hello comes first because a commit without a client number is answered with 401.
    ASSERT_NE(c.Hello(), 0u);
    ino = c.Alloc().Start;
  }
  TestService svc;
  // Declared after svc, because members are initialized in order and this one needs the running
  // service's address and token.
  TestClient c{svc.url(), svc.token()};
  uint64_t ino = 0;
};

TEST_F(CallsTest, HelloKeepsANumberTheDriveGaveAndOtherwiseGivesANewOne) {
  TestClient other(svc.url(), svc.token());
  auto r = other.Call<proto::HelloResp>("Hello", proto::HelloReq{"b", c.client});
  EXPECT_EQ(r.Client, c.client);
  EXPECT_EQ(r.Drive, "Drive");
  EXPECT_EQ(r.ID, svc.drive());
  EXPECT_NE(r.ID, 0);
  // 9999 is a number this drive never gave, so the client gets a new one instead of the one it
  // asked for.
  uint32_t fresh = other.Hello(9999);
  EXPECT_NE(fresh, 9999u);
  EXPECT_NE(fresh, c.client);
  EXPECT_NE(other.Hello(0), fresh);
}

TEST_F(CallsTest, AllocGivesRangesThatDoNotOverlap) {
  TestClient other(svc.url(), svc.token());
  other.Hello();
  auto a = c.Alloc(), b = other.Alloc();
  EXPECT_GE(a.N, 1024u);
  EXPECT_GE(b.N, 1024u);
  // Each range covers Start up to but not including Start + N, so one must end at or before the
  // start of the other.
  EXPECT_TRUE(a.Start + a.N <= b.Start || b.Start + b.N <= a.Start);
  // Inode 1 is the drive's root directory, and create refuses any inode up to 1.
  EXPECT_GT(a.Start, 1u);
}

TEST_F(CallsTest, WatchAnswersEachDirectoryInTheOrderAsked) {
  ASSERT_TRUE(c.Commit({createFile(1, "f", ino)}).Refused.empty());
  auto root = c.Watch(1);
  ASSERT_FALSE(root.Gone);
  ASSERT_NE(root.Changed, 0u);
  ASSERT_EQ(root.Entries.size(), 1u);
  // Four questions in one call: a file's inode, the root with its current marker, an inode that
  // does not exist, and the root again with marker 0. The root is asked twice to show that each
  // answer depends on the marker sent with it.
  auto r = c.Call<proto::WatchResp>(
      "Watch", proto::WatchReq{{{ino, 0}, {1, root.Changed}, {424242, 0}, {1, 0}}});
  ASSERT_EQ(r.Dirs.size(), 4u);
  EXPECT_TRUE(r.Dirs[0].Gone) << "a file is not a directory";
  EXPECT_EQ(r.Dirs[0].Dir, ino);
  EXPECT_TRUE(r.Dirs[1].Unchanged);
  EXPECT_TRUE(r.Dirs[1].Entries.empty());
  EXPECT_TRUE(r.Dirs[2].Gone);
  EXPECT_FALSE(r.Dirs[3].Unchanged);
  EXPECT_EQ(r.Dirs[3].Entries.size(), 1u);
  EXPECT_EQ(r.Dirs[3].Attr.Mode & proto::kTypeMask, proto::kDir);

  // A change of a file changes the marker of the listing that shows it.
  Op chmod;
  chmod.Kind = proto::kSetAttr;
  chmod.Ino = ino;
  // Matches the version createFile set, so the change is accepted instead of being reported as
  // stale; the file then takes version 2.
  chmod.Base = 1;
  chmod.New = 2;
  chmod.Attr.Mode = proto::kReg | 0600;
  ASSERT_TRUE(c.Commit({chmod}).Refused.empty());
  auto after = c.Watch(1, root.Changed);
  EXPECT_FALSE(after.Unchanged);
  EXPECT_NE(after.Changed, root.Changed);
  EXPECT_EQ(after.Entries[0].Ver, 2u);
}

TEST_F(CallsTest, ABatchSentAgainGetsItsStoredAnswerAndAnotherNonceIs409) {
  ASSERT_TRUE(c.Commit({createFile(1, "f", ino)}).Refused.empty());
  // Batch 2: a create that merges (the answer names the existing inode).
  proto::CommitReq req;
  req.Batch = 2;
  req.Nonce = 77;
  // The name "f" is already held by the file ino, so operation 0 merges into it and is answered as
  // {0, ino}; "g" is free and takes ino + 2.
  req.Ops = {createFile(1, "f", ino + 1), createFile(1, "g", ino + 2)};
  auto first = c.Post("Commit", wire::Encode(req));
  ASSERT_EQ(first->status, 200);
  auto marker = c.Watch(1).Changed;

  auto again = c.Post("Commit", wire::Encode(req));
  ASSERT_EQ(again->status, 200);
  EXPECT_EQ(again->body, first->body);
  EXPECT_EQ(c.Watch(1).Changed, marker) << "a batch sent again changes nothing";
  proto::CommitResp resp;
  ASSERT_TRUE(wire::Decode(again->body, resp).ok());
  EXPECT_EQ(resp.Merged, (std::vector<proto::Merge>{{0, ino}}));

  // Same client and batch number with only the nonce changed. The stored row is found first and
  // its nonce compared, so the operations are not judged at all.
  req.Nonce = 78;
  auto other = c.Post("Commit", wire::Encode(req));
  EXPECT_EQ(other->status, 409);
  EXPECT_NE(other->body.find("another mount"), std::string::npos) << other->body;

  // The number is the client's own: another client may use batch 2 too.
  TestClient b(svc.url(), svc.token());
  b.Hello();
  req.Ops = {createFile(1, "h", ino + 3)};
  EXPECT_EQ(b.Post("Commit", wire::Encode(req))->status, 200);
}

TEST_F(CallsTest, AStaleAnswerIsNotStoredSoTheBatchCanComeBackWithItsBase) {
  ASSERT_TRUE(c.Commit({createFile(1, "f", ino)}).Refused.empty());
  Op w;
  w.Kind = proto::kWrite;
  w.Ino = ino;
  w.Base = 99;  // not the file's version
  w.New = 5;
  w.Attr.Mode = proto::kReg | 0644;
  proto::CommitReq req;
  req.Batch = 2;
  req.Nonce = 1;
  req.Ops = {w};
  // The file is at version 1, so Base 99 without HasBase or Strict is stale. The transaction is
  // rolled back and no answer stored, which is why the same batch number and nonce can be used
  // again below.
  auto r = c.Call<proto::CommitResp>("Commit", req);
  EXPECT_EQ(r.Stale, std::vector<int32_t>{0});
  // Base is still 99, but with HasBase the file is rebuilt from BaseBlocks, empty here, and
  // accepted. Its version becomes New, 5.
  req.Ops[0].HasBase = true;
  r = c.Call<proto::CommitResp>("Commit", req);
  EXPECT_TRUE(r.Stale.empty());
  EXPECT_TRUE(r.Refused.empty());
  EXPECT_EQ(c.Watch(1).Entries.at(0).Ver, 5u);
}

TEST_F(CallsTest, MissingObjectsAreAskedForAgainOrRefuseTheBatch) {
  ASSERT_EQ(c.Put("blk/1/1", "12345"), 201);
  ASSERT_EQ(c.Put("blk/1/2", "123"), 201);
  proto::CommitReq req;
  req.Batch = 1;
  req.Nonce = 1;
  req.Again = true;
  req.Ops = {createFile(1, "f", ino, {{0, "blk/1/1", 0, 5}, {1, "blk/1/2", 0, 3}}),
             createFile(1, "g", ino + 1, {{0, "blk/1/3", 0, 4}})};
  // blk/1/2 is stored with another size; blk/1/3 not at all.
  req.Objects = {{"blk/1/1", 5}, {"blk/1/2", 4}, {"blk/1/3", 4}};
  auto r = c.Call<proto::CommitResp>("Commit", req);
  ASSERT_EQ(c.status, 200);
  // The keys come back in the order of req.Objects. blk/1/1 is left out because its stored size
  // matches the stated 5.
  EXPECT_EQ(r.Again, (std::vector<std::string>{"blk/1/2", "blk/1/3"}));
  EXPECT_TRUE(r.Refused.empty());
  EXPECT_TRUE(c.Watch(1).Entries.empty()) << "nothing is applied";

  ASSERT_EQ(c.Put("blk/1/3", "abcd"), 201);
  // Corrects the stated size to the 3 bytes stored. An answer with Again is not stored either, so
  // batch 1 is judged afresh.
  req.Objects[1].Size = 3;
  r = c.Call<proto::CommitResp>("Commit", req);
  EXPECT_TRUE(r.Again.empty());
  EXPECT_TRUE(r.Refused.empty());
  EXPECT_EQ(c.Watch(1).Entries.size(), 2u);

  // Without Again the batch is refused, every operation of it.
  req.Batch = 2;
  req.Again = false;
  // "i" has no content and would succeed alone; it is refused because a missing object refuses the
  // whole batch, and its reason names that object too.
  req.Ops = {createFile(1, "h", ino + 2, {{0, "blk/1/9", 0, 4}}), createFile(1, "i", ino + 3)};
  req.Objects = {{"blk/1/9", 4}};
  r = c.Call<proto::CommitResp>("Commit", req);
  ASSERT_EQ(r.Refused.size(), 2u);
  EXPECT_NE(r.Refused[1].Why.find("blk/1/9"), std::string::npos);
  EXPECT_EQ(c.Watch(1).Entries.size(), 2u);
}

TEST_F(CallsTest, InlineBlocksAreKeptAsRangesOfTheSegment) {
  // An empty key means the bytes lie in the batch's segment: "abcd" at offset 0 and "efghij" at
  // offset 4.
  Op op = createFile(1, "f", ino, {{0, "", 0, 4}, {1, "", 4, 6}});
  auto seg = proto::EncodeSegment("abcdefghij", {op});
  ASSERT_TRUE(seg.ok());
  ASSERT_EQ(c.Put("seg/1/1", seg.value), 201);
  proto::CommitReq req;
  req.Batch = 1;
  req.Nonce = 3;
  req.Ops = {op};
  req.Seg = "seg/1/1";
  // The size of the whole encoded segment as stored, not of its 10 data bytes; block offsets count
  // within the data alone.
  req.SegSize = static_cast<int64_t>(seg.value.size());
  req.Again = true;
  auto r = c.Call<proto::CommitResp>("Commit", req);
  ASSERT_TRUE(r.Refused.empty()) << r.Refused[0].Why;
  auto b = c.Call<proto::BlocksResp>("Blocks", proto::BlocksReq{ino});
  EXPECT_EQ(b.Ver, 1u);
  EXPECT_EQ(b.Blocks, (std::vector<Block>{{0, "seg/1/1", 0, 4}, {1, "seg/1/1", 4, 6}}));
  // Usage counts the bytes of the blocks, 4 + 6, and not the file's size, which is over 16 MiB
  // here because of block index 1.
  EXPECT_EQ(r.Usage.Bytes, 10u);

  // A block beyond the segment's data, and a segment of another size than stated.
  req.Batch = 2;
  // Offset 8 plus length 6 ends at 14, past the 10 data bytes. That refusal is stored as batch 2's
  // answer, so the next request needs a new number.
  req.Ops = {createFile(1, "g", ino + 1, {{0, "", 8, 6}})};
  r = c.Call<proto::CommitResp>("Commit", req);
  ASSERT_EQ(r.Refused.size(), 1u);
  req.Batch = 3;
  // One byte off makes the segment count as missing, and since Again is still set its key is asked
  // for.
  req.SegSize++;
  r = c.Call<proto::CommitResp>("Commit", req);
  EXPECT_EQ(r.Again, std::vector<std::string>{"seg/1/1"});
}

TEST_F(CallsTest, WatchGivesEveryFileOfTheListingItsOwnBlocksInOrder) {
  // Files of several blocks, made in another order than their names sort, beside a file
  // without blocks and a folder; a file elsewhere keeps its blocks out of this listing.
  const std::string data = "abcdefghijklmnopqrstuvwxyz";
  Op sub = createFile(1, "sub", ino + 4);
  sub.Attr.Mode = proto::kDir | 0755;
  // "sub" must come before "d", because each operation sees only what the earlier ones left and
  // "d" needs its parent directory to exist.
  std::vector<Op> ops = {createFile(1, "c", ino, {{0, "", 0, 2}, {1, "", 2, 3}, {2, "", 5, 1}}),
                         createFile(1, "a", ino + 1, {{0, "", 6, 4}, {1, "", 10, 2}}),
                         createFile(1, "b", ino + 2), sub,
                         createFile(ino + 4, "d", ino + 3, {{0, "", 12, 5}})};
  auto seg = proto::EncodeSegment(data, ops);
  ASSERT_TRUE(seg.ok());
  ASSERT_EQ(c.Put("seg/1/1", seg.value), 201);
  proto::CommitReq req;
  req.Batch = 1;
  req.Nonce = 3;
  req.Ops = ops;
  req.Seg = "seg/1/1";
  req.SegSize = static_cast<int64_t>(seg.value.size());
  req.Again = true;
  auto r = c.Call<proto::CommitResp>("Commit", req);
  ASSERT_TRUE(r.Refused.empty()) << r.Refused[0].Why;

  // Keyed by name, so the order of the entries does not matter, while comparing the vectors still
  // checks the order of blocks within each file. "d" would show up as an extra key.
  std::map<std::string, std::vector<Block>> got;
  for (const proto::Entry& e : c.Watch(1).Entries) got[e.Name] = e.Blocks;
  std::map<std::string, std::vector<Block>> want = {
      {"a", {{0, "seg/1/1", 6, 4}, {1, "seg/1/1", 10, 2}}},
      {"b", {}},
      {"c", {{0, "seg/1/1", 0, 2}, {1, "seg/1/1", 2, 3}, {2, "seg/1/1", 5, 1}}},
      {"sub", {}}};
  EXPECT_EQ(got, want);
}

TEST_F(CallsTest, QuotasRefuseTheOperationsThatWouldPassThem) {
  // A quota of 8 bytes and 2 items.
  auto id = CreateDrive(svc.dir(), "Small", 8, 2, svc.db());
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(CreateToken(svc.dir(), id.value, svc.dir() + "/small", svc.db()).ok());
  std::string token;
  {
    std::ifstream f(svc.dir() + "/small");
    std::getline(f, token);
  }
  TestClient q(svc.url(), token);
  ASSERT_NE(q.Hello(), 0u);
  uint64_t n = q.Alloc().Start;
  ASSERT_EQ(q.Put("blk/1/1", "12345"), 201);
  ASSERT_EQ(q.Put("blk/1/2", "123456"), 201);
  // "a" uses 5 of 8 bytes. "b" needs 6 more, 11 in all, and is refused without being counted as an
  // item. "c" is then the second item, and "d" would be the third. A refusal does not undo the
  // batch's other operations.
  auto r = q.Commit({createFile(1, "a", n, {{0, "blk/1/1", 0, 5}}),
                     createFile(1, "b", n + 1, {{0, "blk/1/2", 0, 6}}), createFile(1, "c", n + 2),
                     createFile(1, "d", n + 3)});
  ASSERT_EQ(r.Refused.size(), 2u);
  EXPECT_EQ(r.Refused[0].Op, 1);
  EXPECT_NE(r.Refused[0].Why.find("full"), std::string::npos) << r.Refused[0].Why;
  EXPECT_EQ(r.Refused[1].Op, 3);
  EXPECT_NE(r.Refused[1].Why.find("quota"), std::string::npos) << r.Refused[1].Why;
  EXPECT_EQ(r.Usage, (proto::Usage{5, 2, 8, 2}));
  // The other drive sees none of it.
  EXPECT_TRUE(c.Watch(1).Entries.empty());
}

TEST(Restart, TheDriveSurvivesAndClientsKeepTheirNumbers) {
  Settings s;
  s.pollHold = std::chrono::milliseconds(100);
  TestService svc(s);
  TestClient c(svc.url(), svc.token());
  uint32_t num = c.Hello();
  uint64_t ino = c.Alloc().Start;
  ASSERT_EQ(c.Put("blk/1/1", "hello"), 201);
  auto r = c.Commit({createFile(1, "f", ino, {{0, "blk/1/1", 0, 5}})});
  ASSERT_TRUE(r.Refused.empty());
  auto before = c.Watch(1);
  // Taken before the restart, so that the poll below can continue from this position.
  proto::PollResp pos = c.Call<proto::PollResp>("Poll", proto::PollReq{});

  svc.Restart();
  TestClient d(svc.url(), svc.token());
  // Taking the old number back is what lets the repeated commit below find its answer, since
  // answers are stored per client number.
  EXPECT_EQ(d.Hello(num), num);
  EXPECT_EQ(d.Watch(1), before);
  EXPECT_GE(d.Alloc().Start, ino + 1024) << "inode ranges are not given twice";
  // Repeats the first commit under batch 1 and nonce 1. Judged afresh it would merge into the
  // existing "f" and answer differently, so equal bodies show that the stored answer was used.
  auto again = d.Post("Commit", [&] {
    proto::CommitReq req;
    req.Batch = 1;
    req.Nonce = 1;
    req.Again = true;
    req.LastWins = true;
    req.Ops = {createFile(1, "f", ino, {{0, "blk/1/1", 0, 5}})};
    req.Objects = {{"blk/1/1", 5}};
    return wire::Encode(req);
  }());
  EXPECT_EQ(again->body, wire::Encode(r)) << "stored answers survive";
  auto p = d.Call<proto::PollResp>("Poll", proto::PollReq{pos.Pos});
  EXPECT_FALSE(p.Resync) << "the feed's position survives";
  auto obj = d.http.Get("/o/blk/1/1", {{"Authorization", "Bearer " + svc.token()}});
  EXPECT_EQ(obj->body, "hello");
}

}  // namespace
}  // namespace service
