#include "client/journal.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "util/crc32c.h"
#include "util/testing.h"
#include "wire/tree.h"

// Failures show records as JSON.
namespace proto {
template <class R>
std::string json(const R& r) {
  wire::Tree t;
  if (!wire::ReadTree(wire::Encode(r), t).ok()) return "?";
  return wire::NodeJSON(t.value);
}
void PrintTo(const jop& r, std::ostream* os) { *os << json(r); }
void PrintTo(const jrec& r, std::ostream* os) { *os << json(r); }
}  // namespace proto

namespace client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The log's own block type, as the change log will hand it to jopOf.
struct fakeBlock {
  uint32_t idx = 0;
  std::string key;
  std::string data;
  int32_t n = 0;
  uint32_t sum = 0;
  void* ref = nullptr;
};

proto::jrec header(uint32_t client = 7, uint64_t flushed = 0) {
  proto::jrec h;
  h.Kind = proto::kJHeader;
  h.Client = client;
  h.Drive = 42;
  h.Vers = 3;
  h.Flushed = flushed;
  h.Blks = 4096;
  h.Batch = 11;
  return h;
}

// A typical create carrying one inline and one keyed block.
proto::jop createOp(uint64_t ino, uint64_t newVer = 0) {
  proto::Op o;
  o.Kind = proto::kCreate;
  o.Dir = 1;
  o.Ino = ino;
  o.Name = "file-" + std::to_string(ino);
  o.Attr.Mode = proto::kReg | 0644;
  o.Attr.Size = 5;
  o.Time = 1'700'000'000'000'000'000;
  o.New = newVer;
  o.Blocks = {proto::Block{0, "blk/7/1", 0, 5}};  // never journaled
  std::vector<fakeBlock> blks = {{0, "", "hello", 5, 0, nullptr},
                                 {1, "blk/7/1", "", 2 << 20, 0xCAFE, nullptr}};
  return jopOf(o, blks, {proto::Object{"blk/7/1", 2 << 20}}, false);
}

proto::jrec entry(uint64_t seq, proto::jop j) {
  proto::jrec r;
  r.Kind = proto::kJOp;
  r.Seq = seq;
  r.Op = std::move(j);
  return r;
}
proto::jrec entry(uint64_t seq) { return entry(seq, createOp(100 + seq)); }

proto::jrec rec(uint8_t kind) {
  proto::jrec r;
  r.Kind = kind;
  return r;
}
proto::jrec stored(std::string key) {
  proto::jrec r = rec(proto::kJStored);
  r.Key = std::move(key);
  return r;
}
proto::jrec blks(uint64_t n) {
  proto::jrec r = rec(proto::kJBlks);
  r.Blks = n;
  return r;
}
proto::jrec cutRec(uint64_t batch, uint64_t nonce, int64_t n) {
  proto::jrec r = rec(proto::kJCut);
  r.Batch = batch;
  r.Nonce = nonce;
  r.N = n;
  return r;
}
proto::jrec flushedRec(uint64_t flushed, uint64_t batch) {
  proto::jrec r = rec(proto::kJFlushed);
  r.Flushed = flushed;
  r.Batch = batch;
  return r;
}

std::string frame(const proto::jrec& r) {
  auto f = frameRecord(r);
  EXPECT_TRUE(f.ok()) << f.err.text();
  return f.value;
}
std::string frames(const std::vector<proto::jrec>& rs) {
  std::string out;
  for (const auto& r : rs) out += frame(r);
  return out;
}

// A source that hands out bytes in pieces of at most `piece`, counting what it gave.
jframes::Source bytes(std::string s, size_t piece = SIZE_MAX,
                      std::shared_ptr<size_t> given = std::make_shared<size_t>(0)) {
  auto at = std::make_shared<size_t>(0);
  return [s = std::move(s), piece, at, given](char* b, size_t n) -> util::Result<size_t> {
    size_t k = std::min({n, piece, s.size() - *at});
    memcpy(b, s.data() + *at, k);
    *at += k;
    *given += k;
    return k;
  };
}

// What reading gives: every record it decoded, where and why it stopped, the result.
struct readBack {
  std::vector<proto::jrec> recs;
  jend end;
  std::optional<recovered> got;
};
readBack readFrom(jframes::Source src) {
  jframes fr(std::move(src));
  jreplay rp;
  readBack out;
  out.end = readRecords(
      fr, rp, [&](int64_t, std::string_view, const proto::jrec& r) { out.recs.push_back(r); });
  out.got = rp.done();
  return out;
}
readBack readBytes(std::string s) { return readFrom(bytes(std::move(s))); }

std::vector<proto::jop> opsOf(std::initializer_list<proto::jrec> rs) {
  std::vector<proto::jop> out;
  for (const auto& r : rs) out.push_back(*r.Op);
  return out;
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "journal_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    dir = root + "/cache";
  }
  void TearDown() override { fs::remove_all(root); }

  std::unique_ptr<journal> open() {
    auto j = std::make_unique<journal>(dir, clock, logger);
    j->fsync = [this](int, const std::string& name) -> util::Error {
      std::string rel = name.substr(dir.size() + 1);
      syncs.push_back(rel);
      if (failSync && failSync(rel)) return util::SysError("sync", name, EIO);
      return util::Error();
    };
    return j;
  }
  std::string file(const std::string& rel) { return util::FileText(dir + "/" + rel); }
  bool exists(const std::string& rel) { return fs::exists(dir + "/" + rel); }
  std::vector<std::string> logNames() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir + "/log")) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string brokenName() { return "journal.broken-" + std::to_string(clock.Now()); }

  std::string root, dir;
  util::FakeClock clock;
  std::vector<std::string> lines, syncs;
  util::Logger logger{[this](std::string_view l) { lines.emplace_back(l); }};
  std::function<bool(const std::string&)> failSync;
};

TEST_F(JournalTest, EveryKindReadsBackAsWritten) {
  auto j = open();
  std::vector<proto::jrec> written = {header(), entry(1)};
  j->begin(written[0], {written[1]});
  j->op(2, createOp(102, (uint64_t{7} << 32) | 9));
  written.push_back(entry(2, createOp(102, (uint64_t{7} << 32) | 9)));
  for (proto::jrec r :
       {stored("blk/7/1"), blks(8192), cutRec(12, 0xABCDEF, 2), flushedRec(2, 12), entry(3)}) {
    j->add(r);
    written.push_back(r);
  }
  EXPECT_TRUE(j->cut(13, 5, 1));
  written.push_back(cutRec(13, 5, 1));
  EXPECT_FALSE(j->broken());
  EXPECT_THAT(logNames(), ElementsAre("journal"));

  std::string onDisk = file("log/journal");
  EXPECT_EQ(j->length(), static_cast<int64_t>(onDisk.size()));
  for (auto& r : written)
    if (r.Op) r.Op->Op.Blocks.clear();  // the journal form of an entry has no Blocks
  readBack rb = readBytes(onDisk);
  EXPECT_EQ(rb.recs, written);
  EXPECT_EQ(rb.end.why, "the end of the file");
  EXPECT_EQ(rb.end.off, static_cast<int64_t>(onDisk.size()));

  recovered want;
  want.client = 7;
  want.drive = 42;
  want.vers = 9;  // raised by entry 2's version, made under this mount's number
  want.blks = 8192;
  want.batch = 13;
  want.flushed = 2;
  want.ops = {*written[7].Op};
  want.stored = {"blk/7/1"};
  want.redo = true;
  want.nonce = 5;
  want.n = 1;
  auto got = readJournal(dir);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);

  // The journal form keeps every block without its reference, and no Blocks of the operation.
  const proto::jop& e = *written[1].Op;
  EXPECT_TRUE(e.Op.Blocks.empty());
  ASSERT_EQ(e.Blks.size(), 2u);
  EXPECT_EQ(e.Blks[0], (proto::jblock{0, "", 5, wire::Bytes("hello"), 0}));
  EXPECT_EQ(e.Blks[1], (proto::jblock{1, "blk/7/1", 2 << 20, wire::Bytes(), 0xCAFE}));
}

// A header whose Kind the caller left at 0 is still written as a header.
TEST_F(JournalTest, BeginForcesTheHeaderKind) {
  auto j = open();
  proto::jrec h = header();
  h.Kind = 0;
  j->begin(h, {});
  auto got = readJournal(dir);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->client, 7u);
}

TEST(JournalRead, ATornLastRecordYieldsExactlyTheRecordsBeforeIt) {
  proto::jrec big = stored(std::string(3 << 20, 'k'));  // longer than the read buffer
  for (const proto::jrec& last : {entry(3), big}) {
    std::vector<proto::jrec> before = {header(), entry(1), entry(2), stored("blk/7/9")};
    std::string head = frames(before);
    std::string tail = frame(last);
    // Every offset of a small record; for the big one, its edges and the buffer's boundary.
    std::vector<size_t> cuts;
    for (size_t k = 0; k < tail.size(); k++)
      if (tail.size() < 4096 || k < 16 || k > tail.size() - 16 ||
          (head.size() + k + 16 > (1u << 20) && head.size() + k < (1u << 20) + 16))
        cuts.push_back(k);
    readBack whole = readBytes(head);
    for (size_t k : cuts) {
      for (size_t piece : {SIZE_MAX, size_t{7}}) {
        if (piece == 7 && tail.size() > 4096) continue;
        readBack rb = readFrom(bytes(head + tail.substr(0, k), piece));
        ASSERT_EQ(rb.recs, before) << "cut at " << k;
        EXPECT_EQ(rb.got, whole.got) << "cut at " << k;
        EXPECT_EQ(rb.end.off, static_cast<int64_t>(head.size()));
        EXPECT_EQ(rb.end.why, k == 0  ? "the end of the file"
                              : k < 8 ? "a frame header cut short"
                                      : "a record cut short")
            << "cut at " << k;
      }
    }
    readBack all = readBytes(head + tail);
    EXPECT_EQ(all.recs.size(), before.size() + 1);
  }
}

TEST(JournalRead, DamagedFramesEndTheReading) {
  std::vector<proto::jrec> before = {header(), entry(1)};
  std::string good = frames(before);
  std::string next = frame(entry(2));
  auto le32 = [](uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[i] = static_cast<char>(v >> (8 * i));
    return s;
  };
  std::string garbage = "not a value stream";
  struct {
    const char* name;
    std::string tail;
    const char* why;
  } cases[] = {
      {"bad checksum", next.substr(0, 4) + le32(~util::Crc32c(next.substr(8))) + next.substr(8),
       "a record whose checksum does not match"},
      {"payload bit flipped", next.substr(0, next.size() - 1) + char(next.back() ^ 1),
       "a record whose checksum does not match"},
      {"length 0", le32(0) + le32(0) + next, "a record of no bytes"},
      {"length above 64 MiB", le32(kJournalMaxRecord + 1) + le32(0) + next,
       "a record longer than 64 MiB (67108865)"},
      {"payload that does not decode",
       le32(static_cast<uint32_t>(garbage.size())) + le32(util::Crc32c(garbage)) + garbage,
       "a record that does not decode"},
  };
  for (auto& c : cases) {
    readBack rb = readBytes(good + c.tail);
    EXPECT_EQ(rb.recs, before) << c.name;
    EXPECT_THAT(rb.end.why, HasSubstr(c.why)) << c.name;
    EXPECT_EQ(rb.end.off, static_cast<int64_t>(good.size())) << c.name;
    ASSERT_TRUE(rb.got) << c.name;
    EXPECT_EQ(rb.got->ops, opsOf({before[1]})) << c.name;
  }
}

// A length field above the bound ends the reading at once: the reader neither allocates nor
// reads what it promises, even from a source that never ends.
TEST(JournalRead, ALengthAboveTheBoundIsNotRead) {
  std::string head = frame(header()) + std::string("\x01\x00\x00\x04\0\0\0\0", 8);
  auto given = std::make_shared<size_t>(0);
  auto endless = [head, given](char* b, size_t n) -> util::Result<size_t> {
    size_t k = 0;
    for (; k < n; k++) b[k] = *given + k < head.size() ? head[*given + k] : 'x';
    *given += k;
    return k;
  };
  readBack rb = readFrom(endless);
  EXPECT_THAT(rb.end.why, HasSubstr("longer than 64 MiB"));
  EXPECT_EQ(rb.recs.size(), 1u);
  EXPECT_LE(*given, size_t{1} << 20);  // one buffer's worth
}

// Records that are whole but out of the log's order, by the rules a restart reads with.
TEST(JournalRead, RecordsThatBreakTheLogsOrder) {
  proto::jop own = createOp(200, (uint64_t{7} << 32) | 50);
  proto::jop other = createOp(201, (uint64_t{8} << 32) | 90);
  proto::jop rewritten = createOp(101);
  rewritten.Op.Name = "renamed";
  proto::jrec noOp = rec(proto::kJOp);
  noOp.Seq = 6;
  proto::jrec unknown = rec(9);
  unknown.Seq = 99;
  // What the header alone gives; each case edits it into what it expects.
  recovered base;
  base.client = 7;
  base.drive = 42;
  base.vers = 3;
  base.blks = 4096;
  base.batch = 11;
  base.flushed = 5;
  using edit = std::function<void(recovered&)>;
  auto ops = [](std::vector<proto::jop> o) { return [o](recovered& r) { r.ops = o; }; };
  auto redo = [](std::vector<proto::jop> o, uint64_t batch, uint64_t nonce, int64_t n, bool set) {
    return [=](recovered& r) {
      r.ops = o;
      r.batch = batch;
      r.nonce = nonce;
      r.n = n;
      r.redo = set;
    };
  };
  struct {
    const char* name;
    std::vector<proto::jrec> recs;
    const char* why;
    edit want;  // null: nothing recovered
  } cases[] = {
      {"first record not a header", {entry(6), header(7, 5)}, "not a header", nullptr},
      {"header without a mount number",
       {header(0, 5), entry(6)},
       "without a mount number",
       nullptr},
      {"second header ignored",
       {header(7, 5), entry(6), header(9, 0), entry(7)},
       "the end of the file",
       ops(opsOf({entry(6), entry(7)}))},
      {"unknown kind ignored",
       {header(7, 5), unknown, entry(6)},
       "the end of the file",
       ops(opsOf({entry(6)}))},
      {"entry numbered end + 2",
       {header(7, 5), entry(6), entry(8), entry(7)},
       "a log entry numbered 8 after entries 6 to 6",
       ops(opsOf({entry(6)}))},
      {"entry at or below flushed",
       {header(7, 5), entry(6), entry(5)},
       "a log entry numbered 5",
       ops(opsOf({entry(6)}))},
      {"entry without its operation",
       {header(7, 5), entry(6), noOp},
       "a log entry numbered 6",
       ops(opsOf({entry(6)}))},
      {"later record of a number wins",
       {header(7, 5), entry(6), entry(7), entry(6, rewritten)},
       "the end of the file",
       ops({rewritten, *entry(7).Op})},
      {"versions of this mount raise vers, others do not",
       {header(7, 5), entry(6, own), entry(7, other)},
       "the end of the file",
       [&](recovered& r) {
         r.ops = {own, other};
         r.vers = 50;
       }},
      {"stored keys and the block counter",
       {header(7, 5), stored("blk/7/1"), blks(9000), blks(5000), stored("blk/7/2")},
       "the end of the file",
       [](recovered& r) {
         r.stored = {"blk/7/1", "blk/7/2"};
         r.blks = 9000;
       }},
      {"cut as the last record, count capped",
       {header(7, 5), entry(6), entry(7), cutRec(12, 77, 5)},
       "the end of the file",
       redo(opsOf({entry(6), entry(7)}), 12, 77, 2, true)},
      {"cut covered by a flushed record",
       {header(7, 5), entry(6), entry(7), cutRec(12, 77, 1), flushedRec(6, 12)},
       "the end of the file",
       [&](recovered& r) {
         redo(opsOf({entry(7)}), 12, 77, 1, false)(r);
         r.flushed = 6;
       }},
      {"cut of no entries",
       {header(7, 5), entry(6), cutRec(12, 77, 0), entry(7)},
       "a cut of no entries",
       ops(opsOf({entry(6)}))},
      {"flushed beyond the log",
       {header(7, 5), entry(6), flushedRec(7, 12), entry(7)},
       "entries flushed up to 7 outside entries 6 to 6",
       ops(opsOf({entry(6)}))},
      {"flushed below the header",
       {header(7, 5), entry(6), flushedRec(4, 12)},
       "entries flushed up to 4",
       ops(opsOf({entry(6)}))},
      {"flushed all, then new entries",
       {header(7, 5), entry(6), flushedRec(6, 12), entry(7), entry(8)},
       "the end of the file",
       [&](recovered& r) {
         r.ops = opsOf({entry(7), entry(8)});
         r.flushed = 6;
       }},
  };
  for (auto& c : cases) {
    readBack rb = readBytes(frames(c.recs));
    EXPECT_THAT(rb.end.why, HasSubstr(c.why)) << c.name;
    if (!c.want) {
      EXPECT_FALSE(rb.got) << c.name;
      continue;
    }
    recovered want = base;
    c.want(want);
    ASSERT_TRUE(rb.got) << c.name;
    EXPECT_EQ(*rb.got, want) << c.name;
  }
}

TEST_F(JournalTest, NothingToReadWithoutAJournalFile) {
  EXPECT_FALSE(readJournal(dir));  // no cache directory
  fs::create_directories(dir + "/log");
  EXPECT_FALSE(readJournal(dir));  // no file
  std::ofstream(dir + "/log/journal") << "";
  EXPECT_FALSE(readJournal(dir));  // an empty file holds no header
}

// The sync points: begin syncs the new file before it replaces the old one and the directory
// after; cut syncs after its record; sync syncs; other records have no sync of their own.
TEST_F(JournalTest, SyncsHappenWhereRecordsMustBeDurable) {
  auto j = open();
  std::ofstream(dir + "/old-sibling") << "";  // the cache directory may exist already
  j->begin(header(), {entry(1)});
  EXPECT_THAT(syncs, ElementsAre("log/journal.new", "log"));
  syncs.clear();
  j->op(2, createOp(102));
  j->add(stored("blk/7/1"));
  j->add(flushedRec(1, 11));
  EXPECT_TRUE(syncs.empty());
  j->add(blks(8192));
  EXPECT_TRUE(j->sync());  // the upload queue's sync after a reservation
  EXPECT_TRUE(j->cut(12, 1, 1));
  EXPECT_THAT(syncs, ElementsAre("log/journal", "log/journal"));
}

// A record that cannot be written fails the journal: the file is moved aside under its broken
// name, nothing is written any more, and a later begin makes a sound journal again.
TEST_F(JournalTest, AWriteErrorMovesTheJournalAside) {
  auto j = open();
  j->begin(header(), {entry(1)});
  int64_t len = j->length();
  // The open file can no longer be written (as on a full or failing disk).
  int ro = ::open((dir + "/log/journal").c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);
  ASSERT_GE(dup2(ro, j->f->fd()), 0);
  close(ro);
  j->op(2, createOp(102));
  EXPECT_TRUE(j->broken());
  EXPECT_FALSE(j->f);
  EXPECT_THAT(logNames(), ElementsAre(brokenName()));
  EXPECT_FALSE(readJournal(dir));  // no restart trusts it

  // Later writes do not pretend to succeed.
  j->op(3, createOp(103));
  j->add(stored("blk/7/1"));
  EXPECT_EQ(j->length(), len);
  EXPECT_FALSE(j->sync());
  EXPECT_TRUE(j->broken());
  EXPECT_TRUE(j->cut(12, 1, 1));  // nothing outdated is left to trust, so the sender may send
  EXPECT_THAT(logNames(), ElementsAre(brokenName()));

  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              HasSubstr("drive: the log on the disk (" + dir +
                        "/log/journal) cannot be written: "
                        "write log/journal: Bad file descriptor; what is not sent yet is in "
                        "memory only"));

  clock.Advance(std::chrono::seconds(1));
  j->begin(header(7, 1), {entry(2)});
  EXPECT_FALSE(j->broken());
  auto got = readJournal(dir);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ops, opsOf({entry(2)}));
}

TEST_F(JournalTest, AFailedSyncFailsTheJournal) {
  struct {
    const char* name;
    std::function<bool(journal&)> act;  // returns what the call reported
    bool reported;
  } cases[] = {
      {"cut", [](journal& j) { return j.cut(12, 1, 1); }, true},
      {"sync", [](journal& j) { return j.sync(); }, false},
  };
  for (auto& c : cases) {
    fs::remove_all(dir);
    lines.clear();
    failSync = nullptr;
    auto j = open();
    j->begin(header(), {entry(1)});
    failSync = [](const std::string& name) { return name == "log/journal"; };
    // cut: the journal moved aside, nothing outdated is left, so the batch may go.
    EXPECT_EQ(c.act(*j), c.reported) << c.name;
    EXPECT_TRUE(j->broken()) << c.name;
    EXPECT_THAT(logNames(), ElementsAre(brokenName())) << c.name;
    EXPECT_EQ(lines.size(), 1u) << c.name;
  }
}

// begin that fails on the way leaves the new file out of place and moves the old one aside,
// since it lacks what the mount now holds.
TEST_F(JournalTest, AFailedBeginMovesTheOldJournalAside) {
  auto j = open();
  j->begin(header(), {entry(1)});
  failSync = [](const std::string& name) { return name == "log/journal.new"; };
  j->begin(header(), {entry(1), entry(2)});
  EXPECT_TRUE(j->broken());
  EXPECT_THAT(logNames(), ElementsAre(brokenName(), "journal.new"));
  EXPECT_TRUE(j->cut(12, 1, 1));  // moved aside already: nothing outdated is left to trust
}

// The move aside is itself made durable before a cut reports that nothing outdated is left;
// while the directory cannot be synced, cut keeps the sender back.
TEST_F(JournalTest, CutWaitsUntilTheMoveAsideIsDurable) {
  auto j = open();
  j->begin(header(), {entry(1)});
  failSync = [](const std::string&) { return true; };
  EXPECT_FALSE(j->cut(12, 1, 1));
  EXPECT_FALSE(j->cut(12, 1, 1));
  EXPECT_TRUE(j->stale);
  EXPECT_FALSE(exists("log/journal"));
  failSync = nullptr;
  EXPECT_TRUE(j->cut(12, 1, 1));
  EXPECT_FALSE(j->stale);
  EXPECT_EQ(lines.size(), 1u);
}

// A failing journal warns at most once a minute, however often it fails.
TEST_F(JournalTest, WarnsAtMostOnceAMinute) {
  auto j = open();
  failSync = [](const std::string& name) { return name == "log/journal"; };
  std::vector<size_t> counts;
  for (auto step : {0s, 30s, 29s, 2s, 59s, 2s}) {
    clock.Advance(step);
    j->begin(header(), {});
    EXPECT_FALSE(j->broken());
    EXPECT_FALSE(j->sync());
    counts.push_back(lines.size());
  }
  EXPECT_THAT(counts, ElementsAre(1, 1, 1, 2, 2, 3));
}

TEST_F(JournalTest, ARecordAbove64MiBFailsAndOneOf64MiBIsKept) {
  // A kind 3 record whose payload is exactly the bound.
  proto::jrec r = stored(std::string(kJournalMaxRecord - 100, 'k'));
  size_t overhead = wire::Encode(r).size() - r.Key.size();
  r.Key.resize(kJournalMaxRecord - overhead, 'k');
  ASSERT_EQ(wire::Encode(r).size(), kJournalMaxRecord);

  auto j = open();
  j->begin(header(), {});
  j->add(r);
  EXPECT_FALSE(j->broken());
  auto got = readJournal(dir);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->stored.count(r.Key), 1u);

  r.Key.push_back('k');
  auto framed = frameRecord(r);
  ASSERT_FALSE(framed.ok());
  EXPECT_EQ(framed.err.text(), "a record of 67108865 bytes");
  j->add(r);
  EXPECT_TRUE(j->broken());
  EXPECT_THAT(lines.at(0), HasSubstr("cannot be written: a record of 67108865 bytes"));
  EXPECT_THAT(logNames(), ElementsAre(brokenName()));
}

TEST(JournalOff, AnEmptyCacheDirectoryMeansNoJournal) {
  std::vector<std::string> lines;
  util::Logger logger([&](std::string_view l) { lines.emplace_back(l); });
  util::FakeClock clock;
  journal j("", clock, logger);
  int syncs = 0;
  j.fsync = [&](int, const std::string&) {
    syncs++;
    return util::Error();
  };
  EXPECT_TRUE(j.off);
  j.begin(header(), {entry(1)});
  j.op(2, createOp(102));
  j.add(stored("blk/7/1"));
  EXPECT_TRUE(j.cut(12, 1, 1));
  EXPECT_FALSE(j.sync());
  EXPECT_FALSE(j.broken());
  EXPECT_EQ(j.length(), 0);
  EXPECT_FALSE(j.f);
  EXPECT_EQ(syncs, 0);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace client
