// Taking over what the mount before this one left: the log rebuilt and sent (staged blocks
// uploaded again, the interrupted batch first with its number and nonce), lost blocks voiding
// their file's later changes, and the set-aside of a journal that cannot be sent, at start and
// when another mount has this mount's number.
#include "client/recover.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "client/cache.h"
#include "client/fs.h"
#include "client/journal.h"
#include "client/log_testing.h"
#include "client/testsvc.h"
#include "service/service.h"
#include "util/crc32c.h"
#include "util/testing.h"
#include "wire/wire.h"

namespace client {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;

// A cache file: the content, then its CRC-32C, least significant byte first.
std::string cacheForm(const std::string& content) {
  std::string f = content;
  uint32_t c = util::Crc32c(content);
  for (int i = 0; i < 4; i++) f.push_back(static_cast<char>(c >> (8 * i)));
  return f;
}

// Journal entries as the change log writes them.
proto::jop writeOp(uint64_t ino, const std::string& key, const std::string& content) {
  proto::jop o;
  o.Op.Kind = proto::kWrite;
  o.Op.Dir = 1;
  o.Op.Ino = ino;
  o.Op.Attr.Size = content.size();
  const auto n = static_cast<int32_t>(content.size());
  if (key.empty()) {
    o.Blks.push_back(proto::jblock{0, "", n, wire::Bytes(content), 0});
  } else {
    o.Blks.push_back(proto::jblock{0, key, n, {}, util::Crc32c(content)});
    o.Objs.push_back(proto::Object{key, n});
  }
  return o;
}
proto::jop chmodOp(uint64_t ino, uint32_t mode) {
  proto::jop o;
  o.Op.Kind = proto::kSetAttr;
  o.Op.Dir = 1;
  o.Op.Ino = ino;
  o.Op.Attr.Mode = proto::kReg | mode;
  return o;
}
proto::jop createOp(uint64_t ino, const std::string& name) {
  proto::jop o;
  o.Op.Kind = proto::kCreate;
  o.Op.Dir = 1;
  o.Op.Ino = ino;
  o.Op.Name = name;
  o.Op.Attr.Mode = proto::kReg | 0644;
  return o;
}

// What a mount left in a cache folder: its journal and the blocks it staged.
struct leftBehind {
  uint32_t client = 42;
  int64_t drive = 77;
  uint64_t flushed = 10, batch = 3, blks = 4096;
  std::vector<proto::jop> ops;
  std::vector<std::string> stored;
  struct cut {
    uint64_t batch, nonce;
    int64_t n;
  };
  std::optional<cut> cutAtEnd;
  std::map<std::string, std::string> staged;  // key -> content

  void write(const std::string& dir) const {
    {
      journal old(dir);
      proto::jrec h;
      h.Client = client;
      h.Drive = drive;
      h.Flushed = flushed;
      h.Batch = batch;
      h.Blks = blks;
      old.begin(h, {});
      for (size_t i = 0; i < ops.size(); i++) old.op(flushed + i + 1, ops[i]);
      for (const std::string& k : stored) {
        proto::jrec s;
        s.Kind = proto::kJStored;
        s.Key = k;
        old.add(s);
      }
      if (cutAtEnd) {
        ASSERT_TRUE(old.cut(cutAtEnd->batch, cutAtEnd->nonce, cutAtEnd->n));
      }
    }
    if (staged.empty()) return;
    auto c = newCache(dir + "/objects", drive, int64_t{64} << 20);
    ASSERT_TRUE(c.ok()) << c.err.text();
    for (const auto& [k, v] : staged) ASSERT_TRUE(c.value->stage(k, v));
    ASSERT_TRUE(c.value->syncStaged());
  }
};

// A scripted service that greets the mount as client `client` of drive `id`, lists an empty
// root, accepts every commit and holds the poll until the test ends; the store is in memory.
struct previousMount : ::testing::Test {
  testService svc;
  recorder rec;
  std::shared_ptr<recordingStore> store = std::make_shared<recordingStore>();
  uint32_t client = 42;
  int64_t id = 77;
  std::string dir;
  heldPolls polls;
  std::function<void()> onCommit;  // runs before each Commit is answered

  void SetUp() override {
    dir = util::testFolder("recover");
    svc.handle([this](const testService::call& c) {
      if (c.method == "Hello")
        return testService::ok(proto::HelloResp{.Client = client, .Drive = "home", .ID = id});
      if (c.method == "Watch") {
        proto::WatchResp w;
        w.Dirs.emplace_back().Dir = 1;
        return testService::ok(w);
      }
      if (c.method == "Commit") {
        if (onCommit) onCommit();
        return testService::ok(proto::CommitResp{});
      }
      if (c.method == "Poll") return polls.hold();
      return testService::answer{};
    });
  }
  void TearDown() override {
    polls.release();
    stdfs::remove_all(dir);
  }
  Config config() {
    Config c;
    c.Server = svc.url();
    c.Token = "tok";
    c.CacheDir = dir;
    c.CacheMax = int64_t{256} << 20;
    c.Obj = store;
    rec.attach(c);
    return c;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> l(rec.mu);
    return rec.lines;
  }
  std::vector<proto::CommitReq> commits() { return svc.requests<proto::CommitReq>("Commit"); }
  // Inode numbers of the operations sent, in order.
  std::vector<uint64_t> sentInodes() {
    std::vector<uint64_t> out;
    for (const proto::CommitReq& r : commits())
      for (const proto::Op& o : r.Ops) out.push_back(o.Ino);
    return out;
  }
  std::vector<std::string> conflictLines() {
    std::ifstream f(dir + "/conflicts.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> puts() {
    std::lock_guard<std::mutex> l(store->mu);
    return store->puts;
  }
};

// ---- Sent again ------------------------------------------------------------------------------

TEST_F(previousMount, StagedBlocksAreStoredAndTheCutGoesFirstBeforeNewReturns) {
  leftBehind left;
  left.ops = {createOp(100, "a"), writeOp(100, "blk/42/1", "staged content"),
              writeOp(101, "blk/42/2", "stored before"), chmodOp(101, 0600)};
  left.stored = {"blk/42/2"};
  left.staged = {{"blk/42/1", "staged content"}};
  left.cutAtEnd = leftBehind::cut{3, 99, 1};
  left.write(dir);

  auto r = New(config());
  ASSERT_TRUE(r.ok()) << r.err.text();
  FS& fs = *r.value;
  {
    std::lock_guard<std::mutex> l(fs.mu);
    EXPECT_EQ(fs.flushed, 14u) << "New returns once the log it took over is committed";
    EXPECT_EQ(fs.tail, 14u);
  }
  // Greeted under the journal's number; only the block that waited on the disk is stored.
  proto::HelloReq hello;
  ASSERT_TRUE(wire::Decode(svc.calls("Hello").at(0).body, hello).ok());
  EXPECT_EQ(hello.Client, 42u);
  EXPECT_THAT(puts(), Contains("blk/42/1"));
  EXPECT_THAT(puts(), Not(Contains("blk/42/2")));
  EXPECT_EQ(store->objects["blk/42/1"], "staged content");
  EXPECT_FALSE(fs.cache->holds("blk/42/1")) << "stored: an ordinary cached object now";
  EXPECT_TRUE(fs.cache->has("blk/42/1"));

  // The interrupted batch first, as it was cut; then the rest under the next number.
  auto cs = commits();
  ASSERT_THAT(cs, SizeIs(2));
  EXPECT_EQ(cs[0].Batch, 3u);
  EXPECT_EQ(cs[0].Nonce, 99u);
  ASSERT_THAT(cs[0].Ops, SizeIs(1));
  EXPECT_EQ(cs[0].Ops[0].Kind, proto::kCreate);
  EXPECT_EQ(cs[1].Batch, 4u);
  EXPECT_THAT(cs[1].Ops, SizeIs(3));
  EXPECT_THAT(lines(), Contains("drive: the mount before this one left 4 changes that the "
                                "service does not have; they are sent now"));
  fs.Close();
  EXPECT_FALSE(stdfs::exists(dir + "/log/journal.unsent-c42-b3-10"));
}

TEST_F(previousMount, TheRebuiltJournalReadsBackAsTheLogItHolds) {
  leftBehind left;
  left.ops = {writeOp(100, "blk/42/1", "x"), writeOp(101, "", "inline")};
  left.staged = {{"blk/42/1", "x"}};
  left.cutAtEnd = leftBehind::cut{3, 5, 2};
  left.write(dir);
  // The first commit's answer waits, so that the journal is looked at with the log rebuilt.
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  onCommit = [gate] { gate.wait(); };
  auto started = std::async(std::launch::async, [&] { return New(config()); });
  const bool committing = util::Eventually([&] { return !svc.calls("Commit").empty(); });
  if (!committing) go.set_value();
  ASSERT_TRUE(committing);
  ASSERT_THAT(svc.calls("Commit"), SizeIs(1));
  auto back = readJournal(dir);
  go.set_value();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->client, 42u);
  EXPECT_EQ(back->flushed, 10u);
  EXPECT_EQ(back->batch, 3u);
  ASSERT_THAT(back->ops, SizeIs(2));
  EXPECT_EQ(back->ops[1].Blks.at(0).Data, "inline");
  EXPECT_TRUE(back->redo) << "the cut is journaled again, so a second crash sends it too";
  EXPECT_EQ(back->nonce, 5u);
  EXPECT_EQ(back->n, 2);
  auto r = started.get();
  ASSERT_TRUE(r.ok()) << r.err.text();
  r.value->Close();
}

// ---- Blocks that cannot be had ---------------------------------------------------------------

// Where the block of a write of inode 100 is: the entry, and the attribute changes of the file
// after it, are void unless the block can be had.
struct lostCase {
  const char* name;
  std::optional<std::string> inStore;  // the store's content under the key, if any
  bool sent;
};

class lostBlock : public previousMount, public ::testing::WithParamInterface<lostCase> {};

TEST_P(lostBlock, DropsTheFilesChangeUnlessTheStoreHasTheBlock) {
  const lostCase& k = GetParam();
  if (k.inStore) store->objects["blk/42/5"] = *k.inStore;
  leftBehind left;
  left.ops = {writeOp(100, "blk/42/5", "the block"), chmodOp(100, 0600), chmodOp(101, 0600)};
  left.write(dir);
  auto r = New(config());
  ASSERT_TRUE(r.ok()) << r.err.text();
  if (k.sent) {
    EXPECT_THAT(sentInodes(), ElementsAre(100, 100, 101));
    EXPECT_TRUE(r.value->cache->has("blk/42/5")) << "what the store had is kept on the disk";
    EXPECT_THAT(conflictLines(), IsEmpty());
  } else {
    EXPECT_THAT(sentInodes(), ElementsAre(101));
    EXPECT_THAT(lines(), Contains("drive: a block of inode 100 that the mount before this one "
                                  "wrote is not on the disk and not in the store; that change "
                                  "of the file is dropped"));
    EXPECT_THAT(conflictLines(),
                ElementsAre(HasSubstr("write /<inode 100>  a block of it was lost from this "
                                      "machine's disk before it was stored")));
    EXPECT_EQ(r.value->Status().Conflicts, 1);
  }
  r.value->Close();
}

INSTANTIATE_TEST_SUITE_P(recover, lostBlock,
                         ::testing::Values(lostCase{"in_the_store", "the block", true},
                                           lostCase{"other_content_in_the_store", "the blocK",
                                                    false},
                                           lostCase{"nowhere", std::nullopt, false}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(previousMount, AnEntryInsideTheJournaledCutIsKeptAfterItsFileLostABlock) {
  leftBehind left;
  left.ops = {writeOp(100, "blk/42/5", "lost"), chmodOp(100, 0600), chmodOp(100, 0640),
              chmodOp(101, 0600)};
  left.cutAtEnd = leftBehind::cut{3, 7, 2};
  left.write(dir);
  auto r = New(config());
  ASSERT_TRUE(r.ok()) << r.err.text();
  auto cs = commits();
  ASSERT_THAT(cs, SizeIs(2));
  // The cut's second entry travels as it was cut; the same change after the cut is void.
  EXPECT_EQ(cs[0].Batch, 3u);
  EXPECT_EQ(cs[0].Nonce, 7u);
  ASSERT_THAT(cs[0].Ops, SizeIs(1));
  EXPECT_EQ(cs[0].Ops[0].Attr.Mode, proto::kReg | 0600);
  ASSERT_THAT(cs[1].Ops, SizeIs(1));
  EXPECT_EQ(cs[1].Ops[0].Ino, 101u);
  r.value->Close();
}

TEST_F(previousMount, AStagedBlockThatNoLongerVerifiesVoidsItsFilesLaterEntries) {
  leftBehind left;
  left.ops = {writeOp(100, "blk/42/1", "first"), chmodOp(100, 0600), writeOp(101, "", "other"),
              writeOp(100, "", "later"), createOp(102, "c")};
  left.staged = {{"blk/42/1", "first"}};
  left.write(dir);
  // The staged file's last content byte changes on the disk.
  const std::string file = dir + "/objects/d77/blk_42_1";
  std::string bytes = util::FileText(file);
  bytes[4] = 'X';
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

  auto r = New(config());
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_THAT(sentInodes(), ElementsAre(101, 102));
  EXPECT_THAT(puts(), Not(Contains("blk/42/1")));
  EXPECT_THAT(lines(), Contains("drive: a block of inode 100 that waited on the disk to be stored "
                                "is lost: its checksum does not fit"));
  EXPECT_EQ(r.value->Status().Conflicts, 1);
  EXPECT_THAT(conflictLines(),
              ElementsAre(HasSubstr("write /<inode 100>  a block of it was lost")));
  EXPECT_TRUE(stdfs::exists(file)) << "the damaged file is left for a person to look at";
  r.value->Close();
}

// ---- Set aside at start ----------------------------------------------------------------------

struct asideCase {
  const char* name;
  uint32_t client;  // what the service gives
  int64_t id;
};

class setAsideAtStart : public previousMount, public ::testing::WithParamInterface<asideCase> {};

TEST_P(setAsideAtStart, TheJournalGoesAsideWithItsBlocksAndTheMountStartsEmpty) {
  client = GetParam().client;
  id = GetParam().id;
  leftBehind left;
  left.ops = {writeOp(100, "blk/42/1", "staged"), writeOp(101, "blk/42/2", "stored")};
  left.stored = {"blk/42/2"};
  left.staged = {{"blk/42/1", "staged"}};
  left.write(dir);
  const std::string before = util::FileText(dir + "/log/journal");

  auto r = New(config());
  ASSERT_TRUE(r.ok()) << r.err.text();
  FS& fs = *r.value;
  const std::string aside = dir + "/log/journal.unsent-c42-b3-10";
  EXPECT_EQ(util::FileText(aside), before);
  EXPECT_EQ(util::FileText(aside + ".blocks/blk_42_1"), cacheForm("staged"));
  EXPECT_FALSE(stdfs::exists(aside + ".blocks/blk_42_2")) << "stored: not needed";
  EXPECT_FALSE(stdfs::exists(dir + "/objects/d77/blk_42_1"));
  EXPECT_THAT(lines(),
              Contains("drive: the log of the mount before this one cannot be sent (the service "
                       "did not give this mount the number it was made under); what it had not "
                       "sent is not in the drive. It is kept in " +
                       aside + ", with 1 of the 1 blocks that waited on the disk"));
  {
    std::lock_guard<std::mutex> l(fs.mu);
    EXPECT_TRUE(fs.pending.empty());
  }
  auto back = readJournal(dir);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->client, client);
  EXPECT_THAT(back->ops, IsEmpty());
  fs.Close();
  EXPECT_TRUE(svc.calls("Commit").empty());
}

INSTANTIATE_TEST_SUITE_P(recover, setAsideAtStart,
                         ::testing::Values(asideCase{"another_number", 43, 77},
                                           asideCase{"another_drive", 42, 78},
                                           asideCase{"no_drive", 42, 0}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(previousMount, AJournalThatCannotBeSetAsideStopsTheMount) {
  client = 43;
  leftBehind left;
  left.ops = {writeOp(100, "blk/42/1", "staged")};
  left.staged = {{"blk/42/1", "staged"}};
  left.write(dir);
  // A file where the directory of its blocks would go.
  std::ofstream(dir + "/log/journal.unsent-c42-b3-10.blocks") << "in the way";
  auto r = New(config());
  ASSERT_FALSE(r.ok());
  // The cause is the move of its block into the place the file takes.
  EXPECT_THAT(r.err.text(),
              MatchesRegex("the log of the mount before this one cannot be sent, and it cannot be "
                           "set aside with the blocks it names \\(its block blk_42_1: rename "
                           ".*: Not a directory\\): the mount does not start, because its cache "
                           "would remove them. They are in " +
                           dir));
  EXPECT_TRUE(stdfs::exists(dir + "/log/journal")) << "left where it was";
  EXPECT_TRUE(stdfs::exists(dir + "/objects/d77/blk_42_1"));
}

// ---- setAsideSynced --------------------------------------------------------------------------

struct setAsideFiles : ::testing::Test {
  std::string dir;
  std::vector<std::string> lines;
  std::vector<std::string> synced;  // names as the handle gave them
  util::Logger log{[this](std::string_view l) { lines.emplace_back(l.substr(20)); }};
  util::SyncFn sync = [this](int, const std::string& name) {
    synced.push_back(name.substr(dir.size()));
    return util::Error();
  };
  void SetUp() override {
    dir = util::testFolder("setaside");
    stdfs::create_directories(dir + "/log");
    stdfs::create_directories(dir + "/objects/d9");
    std::ofstream(dir + "/log/journal") << "journal";
  }
  void TearDown() override { stdfs::remove_all(dir); }
  util::Error aside(const std::unordered_set<std::string>& staged, const memBlocks& mem = {}) {
    return setAsideSynced(dir, 9, "t1", staged, mem, "a test", sync, log);
  }
};

TEST_F(setAsideFiles, StagedAndMemoryBlocksGoBesideTheJournalBeforeItMoves) {
  std::ofstream(dir + "/objects/d9/blk_7_1") << cacheForm("one");
  memBlocks mem{{"blk/7/2", std::make_shared<std::string>("two")}};
  ASSERT_TRUE(aside({"blk/7/1"}, mem).ok());
  const std::string b = dir + "/log/journal.unsent-t1.blocks";
  EXPECT_EQ(util::FileText(b + "/blk_7_1"), cacheForm("one"));
  EXPECT_EQ(util::FileText(b + "/blk_7_2.mem"), "two");
  EXPECT_EQ(stdfs::status(b + "/blk_7_2.mem").permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  EXPECT_EQ(util::FileText(dir + "/log/journal.unsent-t1"), "journal");
  EXPECT_FALSE(stdfs::exists(dir + "/log/journal"));
  // Every block and directory is durable before the journal moves; "log" again after.
  EXPECT_THAT(synced, ElementsAre("/log/journal.unsent-t1.blocks/blk_7_1",
                                  "/log/journal.unsent-t1.blocks/blk_7_2.mem",
                                  "/log/journal.unsent-t1.blocks", "/objects/d9", "/log", "/log"));
  EXPECT_THAT(lines, ElementsAre(HasSubstr("with 2 of the 2 blocks that waited on the disk")));
}

TEST_F(setAsideFiles, AStagedFileThatVanishedIsPassedOverAndNotCounted) {
  std::ofstream(dir + "/objects/d9/blk_7_1") << cacheForm("one");
  ASSERT_TRUE(aside({"blk/7/1", "blk/7/3"}).ok());
  EXPECT_THAT(lines,
              ElementsAre(AllOf(HasSubstr("(a test)"),
                                HasSubstr("It is kept in " + dir +
                                          "/log/journal.unsent-t1, with 1 of the 2 blocks"))));
}

TEST_F(setAsideFiles, ASecondAttemptAfterTheJournalMovedOnlySyncsTheLogDirectory) {
  ASSERT_TRUE(aside({}).ok());
  synced.clear();
  lines.clear();
  ASSERT_TRUE(aside({"blk/7/1"}).ok());
  EXPECT_THAT(synced, ElementsAre("/log"));
  EXPECT_THAT(lines, IsEmpty());
  // Without a journal and without an earlier set-aside there is nothing to do.
  stdfs::remove(dir + "/log/journal.unsent-t1");
  synced.clear();
  ASSERT_TRUE(aside({"blk/7/1"}).ok());
  EXPECT_THAT(synced, IsEmpty());
}

TEST_F(setAsideFiles, ABlockThatCannotBeSyncedFailsTheSetAsideAndLeavesTheJournal) {
  std::ofstream(dir + "/objects/d9/blk_7_1") << cacheForm("one");
  sync = [](int, const std::string&) { return util::Error::New("the disk is gone"); };
  util::Error e = aside({"blk/7/1"});
  EXPECT_EQ(e.text(), "sync log/journal.unsent-t1.blocks/blk_7_1: the disk is gone");
  EXPECT_TRUE(stdfs::exists(dir + "/log/journal"));
  // A later attempt finds the block already beside the journal.
  sync = [](int, const std::string&) { return util::Error(); };
  ASSERT_TRUE(aside({"blk/7/1"}).ok());
  EXPECT_THAT(lines, ElementsAre(HasSubstr("with 1 of the 1 blocks")));
}

// ---- Another mount has this mount's number --------------------------------------------------

// Mount 7 of drive 9 (a bench without New) against a service that gives number 8 at the next
// greeting.
struct numberChange : ::testing::Test {
  testService svc;
  recorder rec;
  std::shared_ptr<recordingStore> store = std::make_shared<recordingStore>();
  std::unique_ptr<logBed> b;

  void SetUp() override {
    svc.handle([](const testService::call& c) {
      if (c.method == "Hello")
        return testService::ok(proto::HelloResp{.Client = 8, .Drive = "home", .ID = 9});
      return testService::ok(proto::CommitResp{});
    });
    Config c;
    c.Server = svc.url();
    c.Token = "tok";
    c.Label = "laptop";
    c.Obj = store;
    rec.attach(c);
    b = std::make_unique<logBed>(c);
    b->openCache();
  }
  FS& fs() { return *b->fs; }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> l(rec.mu);
    return rec.lines;
  }
  std::vector<std::string> asides() {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(b->dir + "/log"))
      if (e.path().filename().string().starts_with("journal.unsent-"))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(numberChange, CallersUnderOneNumberGreetOnce) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++) ts.emplace_back([this] { fs().rehello(7); });
  for (auto& t : ts) t.join();
  fs().rehello(7);  // seen late, under the old number: nothing more happens
  EXPECT_THAT(svc.calls("Hello"), SizeIs(1));
  EXPECT_EQ(fs().rehellos.load(), 1);
  EXPECT_EQ(fs().num.load(), 8u);
  proto::HelloReq hello;
  ASSERT_TRUE(wire::Decode(svc.calls("Hello").at(0).body, hello).ok());
  EXPECT_EQ(hello.Client, 0u);
  EXPECT_EQ(hello.Label, "laptop");
  EXPECT_THAT(lines(), Contains("drive: another mount had this mount's number 7; it is now 8, and "
                                "what was not sent is dropped"));
}

TEST_F(numberChange, AnEmptyLogBeginsAJournalUnderTheNewNumberAtOnce) {
  {
    std::lock_guard<std::mutex> l(fs().mu);
    fs().vers = 12;
    fs().batch = 5;
    fs().blks = fs().blksMax = 4096;
  }
  fs().rehello(7);
  EXPECT_THAT(asides(), ElementsAre(::testing::StartsWith("journal.unsent-c7-")));
  auto rs = b->records();
  ASSERT_THAT(rs, SizeIs(1));
  EXPECT_EQ(rs[0].Client, 8u);
  EXPECT_EQ(rs[0].Vers, 0u);
  EXPECT_EQ(rs[0].Batch, 0u);
  EXPECT_EQ(rs[0].Blks, 4096u) << "keys under the new number continue the block counter";
  std::lock_guard<std::mutex> l(fs().mu);
  EXPECT_FALSE(fs().reset);
  EXPECT_EQ(fs().old, 8u);
}

TEST_F(numberChange, TheLogAndItsBlocksGoAsideAndTheSenderRefusesTheRest) {
  node* root;
  node* f;
  node* g;
  {
    std::lock_guard<std::mutex> l(fs().mu);
    root = fs().nodeAt(1);
    f = b->put(5, 1, "f");
    g = b->put(6, 1, "g");
    b->record(f, logBed::write(f, {logBed::keyedBlock(0, "blk/7/1", 3)}));
    pend w = logBed::write(g, {logBed::keyedBlock(0, "blk/7/2", 3)});
    w.blks[0].ref->mem = std::make_shared<std::string>("mem");
    b->record(g, std::move(w));
  }
  ASSERT_TRUE(fs().cache->stage("blk/7/1", "dsk"));
  fs().rehello(7);
  const auto as = asides();
  ASSERT_THAT(as, SizeIs(2));  // the journal and its blocks
  const std::string blocks = b->dir + "/log/" + as[1];
  EXPECT_EQ(util::FileText(blocks + "/blk_7_1"), cacheForm("dsk"));
  EXPECT_EQ(util::FileText(blocks + "/blk_7_2.mem"), "mem");
  EXPECT_THAT(lines(), Contains(AllOf(HasSubstr("cannot be sent (another mount has this mount's "
                                                "number)"),
                                      HasSubstr("with 2 of the 2 blocks"))));
  {
    std::lock_guard<std::mutex> l(fs().mu);
    EXPECT_TRUE(fs().reset);
    EXPECT_TRUE(root->stale) << "every directory is read again";
  }
  // Records after the set-aside follow the moved file until the sender begins anew.
  fs().startSender();
  ASSERT_TRUE(b->flushedTo(2));
  EXPECT_TRUE(svc.calls("Commit").empty());
  auto rs = b->records();
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs[0].Client, 8u);
}

TEST_F(numberChange, ASetAsideThatFailsIsTriedAgainWithTheOldNumberKept) {
  int tries = 0;
  std::atomic<uint32_t> seen{0};
  fs().aside = [&](const std::string&, int64_t, const std::string&,
                   const std::unordered_set<std::string>&, const memBlocks&, const std::string&) {
    seen = fs().num.load();
    return ++tries < 3 ? util::Error::New("the disk is full") : util::Error();
  };
  fs().rehello(7);
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(seen.load(), 7u) << "the number changes only after the set-aside";
  EXPECT_EQ(fs().num.load(), 8u);
  int said = 0;
  for (const std::string& l : lines())
    said += l ==
            "drive: another mount has this mount's number, and the log made under it cannot "
            "be set aside (the disk is full); nothing of it is dropped, and nothing more is "
            "sent, until it can";
  EXPECT_EQ(said, 1) << "at most once a minute";
}

// ---- Two mounts holding one number, against the reference service -----------------------

int mkdir(FS& fs, const std::string& name) {
  fuse_in_header h;
  h.nodeid = 1;
  fuse_mkdir_in in;
  in.mode = 0755;
  fuse_entry_out out;
  return fs.Mkdir(h, in, name, out);
}

// Creates name in the root with data, and closes it (its content is handed to the log).
int writeFile(FS& fs, const std::string& name, const std::string& data) {
  fuse_in_header h;
  h.nodeid = 1;
  fuse_create_in in;
  in.mode = 0644;
  in.flags = O_RDWR;
  fuse_create_out out;
  if (int st = fs.Create(h, in, name, out)) return st;
  fuse_in_header fh;
  fh.nodeid = out.entry.nodeid;
  fuse_write_in w;
  w.fh = out.open.fh;
  w.size = static_cast<uint32_t>(data.size());
  fuse_write_out wo;
  int st = fs.Write(fh, w, data.data(), wo);
  fuse_flush_in fl;
  fl.fh = out.open.fh;
  if (st == 0) st = fs.Flush(fh, fl);
  fuse_release_in r;
  r.fh = out.open.fh;
  fs.Release(fh, r);
  return st;
}

// Mount a has changes it has not sent yet when its cache folder is copied; mount b starts from
// the copy, greets the service with a's number, which the service gives it, and sends a's
// changes as its own. From then on the two mounts hold one number.
struct oneNumber : ::testing::Test {
  service::TestService svc;
  recorder recA, recB;
  std::string dir;
  std::unique_ptr<FS> a, b;

  void SetUp() override {
    dir = util::testFolder("one-number");
    auto ra = New(config(recA, dir + "/a", std::chrono::hours(1)));
    ASSERT_TRUE(ra.ok()) << ra.err.text();
    a = std::move(ra.value);
    ASSERT_EQ(mkdir(*a, "made-by-a"), 0);
    stdfs::copy(dir + "/a", dir + "/b", stdfs::copy_options::recursive);
    auto rb = New(config(recB, dir + "/b", util::Duration(0)));
    ASSERT_TRUE(rb.ok()) << rb.err.text();
    b = std::move(rb.value);
    ASSERT_EQ(b->num.load(), a->num.load());
  }
  void TearDown() override {
    if (b) b->Close();
    if (a) a->Close();
    a.reset();
    b.reset();
    stdfs::remove_all(dir);
  }
  Config config(recorder& rec, const std::string& cache, util::Duration interval) {
    Config c;
    c.Server = svc.url();
    c.Token = svc.token();
    c.CacheDir = cache;
    c.CacheMax = int64_t{256} << 20;
    c.Interval = interval;
    rec.attach(c);
    c.sleep = {};  // real pauses between retries
    return c;
  }
  std::vector<std::string> conflictLines(const std::string& cache) {
    std::ifstream f(cache + "/conflicts.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);) out.push_back(line.substr(line.find("  ") + 2));
    return out;
  }
  std::vector<std::string> asides(const std::string& cache) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(cache + "/log"))
      if (e.path().filename().string().starts_with("journal.unsent-"))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(oneNumber, ACommitAnswered409TakesANewNumberAndRefusesTheBatch) {
  const uint32_t shared = a->num.load();
  a->waitFlushed(a->logTail());  // batch 1 again, with a's own nonce
  EXPECT_EQ(a->rehellos.load(), 1);
  EXPECT_NE(a->num.load(), shared);
  EXPECT_EQ(b->num.load(), shared);
  EXPECT_THAT(conflictLines(dir + "/a"),
              ElementsAre(AllOf(HasSubstr("create /made-by-a  the service refused the batch: "
                                          "Commit: 409"))));
  EXPECT_THAT(asides(dir + "/a"), ElementsAre(::testing::StartsWith("journal.unsent-c" +
                                                                    std::to_string(shared) + "-")));
  // Under its new number the mount goes on as any other, once the sender has refused what was
  // left of the old log (a change logged before that pass would be swept into it).
  ASSERT_TRUE(util::Eventually([&] {
    std::lock_guard<std::mutex> l(a->mu);
    return !a->reset;
  }));
  ASSERT_EQ(mkdir(*a, "after"), 0);
  a->waitFlushed(a->logTail());
  EXPECT_EQ(a->rehellos.load(), 1);
  EXPECT_THAT(conflictLines(dir + "/a"), SizeIs(1));
}

TEST_F(oneNumber, BlocksStoredByTheOtherMountTakeOneNewNumberAndTheFilesAreReported) {
  const uint32_t shared = a->num.load();
  // b stores three blocks under the keys a will make next.
  for (int i = 1; i <= 3; i++)
    ASSERT_EQ(writeFile(*b, "fb" + std::to_string(i), std::string(2 << 20, char('0' + i))), 0);
  b->waitFlushed(b->logTail());
  ASSERT_EQ(b->Status().Conflicts, 0);
  // a's three uploads find them with other content. The first clash may come while a is still
  // writing the later files: a write into a file killed by the number change fails with EIO, and
  // a file created after the change is made under the new number, which nothing refuses.
  std::vector<bool> underShared(4, false);
  for (int i = 1; i <= 3; i++) {
    underShared[i] = a->rehellos.load() == 0;
    int rc = writeFile(*a, "fa" + std::to_string(i), std::string(2 << 20, char('a' + i)));
    ASSERT_TRUE(rc == 0 || (rc == EIO && a->rehellos.load() > 0)) << rc;
  }
  a->waitFlushed(a->logTail());
  EXPECT_EQ(a->rehellos.load(), 1) << "one change of number, however many uploads met the clash";
  EXPECT_NE(a->num.load(), shared);
  const std::vector<std::string> cs = conflictLines(dir + "/a");
  // Every file made under the shared number is reported through its create. A file whose upload
  // was still live when the number changed also gets a line for its write.
  for (int i = 1; i <= 3; i++) {
    if (!underShared[i]) continue;
    const std::string f = "/fa" + std::to_string(i);
    EXPECT_THAT(cs, Contains("create " + f +
                             "  the service refused the batch: made under a "
                             "mount number that another mount also has"));
  }
  for (const std::string& line : cs) {
    if (line.starts_with("write ")) {
      EXPECT_THAT(line,
                  ::testing::EndsWith("  made under a mount number that another mount also has"));
    }
  }
  // The log made under the shared number is kept with its blocks, which b's are not.
  const auto as = asides(dir + "/a");
  ASSERT_THAT(as, SizeIs(2));
  EXPECT_THAT(as[1], ::testing::EndsWith(".blocks"));
  size_t kept = 0;
  for (const auto& e : stdfs::directory_iterator(dir + "/a/log/" + as[1])) {
    kept++;
    std::string bytes = util::FileText(e.path().string());
    // A block already staged is kept as staged (content and checksum); one still in memory,
    // as the writer's staging task had not reached it, is kept as its content alone.
    const bool mem = e.path().extension() == ".mem";
    EXPECT_EQ(bytes.size(), (2u << 20) + (mem ? 0 : 4)) << e.path();
    EXPECT_GE(bytes[0], 'b');
  }
  // At least the block that met the clash; at most the three written under the shared number.
  EXPECT_GE(kept, 1u);
  EXPECT_LE(kept, 3u);
}

}  // namespace
}  // namespace client
