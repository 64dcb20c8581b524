#include "client/cache.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/crc32c.h"

namespace client {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr int64_t kMiB = int64_t(1) << 20;
constexpr int64_t kGiB = int64_t(1) << 30;

// The on-disk form of an object, written independently of the cache.
std::string fileForm(std::string_view bytes) {
  uint32_t s = util::Crc32c(bytes);
  std::string out(bytes);
  for (int i = 0; i < 4; i++) out.push_back(char((s >> (8 * i)) & 0xFF));
  return out;
}

// Overwrites one byte of a file in place.
void poke(const fs::path& p, int64_t off, char c) {
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(off);
  f.put(c);
}

// A cache in a temporary folder with a fake clock, a captured log, a disk whose free space the
// test sets (or that counts the files of the cache directory against a fixed capacity) and a
// sync function that records what it syncs.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "cache_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    top = tmpl;
  }
  void TearDown() override { fs::remove_all(top); }

  cacheEnv env() {
    cacheEnv e;
    e.clock = &clock;
    e.logger = &logger;
    e.disk = [this]() -> util::Result<util::DiskInfo> {
      if (!diskOk) return util::Error::New("no disk");
      util::DiskInfo d;
      d.total = total;
      d.free = capacity >= 0 ? capacity - onDisk() : free;
      return d;
    };
    e.syncFile = [this](int, const std::string& name) -> util::Error {
      std::lock_guard<std::mutex> l(mu);
      syncs.push_back(name.substr(name.rfind('/') + 1));
      if (failSync == syncs.back()) return util::SysError("sync", name, EIO);
      return util::Error();
    };
    return e;
  }

  std::unique_ptr<cache> open(int64_t max, const std::unordered_set<std::string>& hold = {},
                              int64_t id = 5) {
    auto c = newCache((top / "objects").string(), id, max, hold, env());
    EXPECT_TRUE(c.ok()) << c.err.text();
    return std::move(c.value);
  }

  fs::path obj(const std::string& name, int64_t id = 5) {
    return top / "objects" / ("d" + std::to_string(id)) / name;
  }
  std::vector<std::string> files(int64_t id = 5) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(top / "objects" / ("d" + std::to_string(id))))
      out.push_back(e.path().filename().string());
    return out;
  }
  int64_t onDisk() {
    int64_t n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(top / "objects" / "d5", ec))
      if (e.is_regular_file()) n += int64_t(e.file_size());
    return n;
  }
  std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void writeRaw(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Gives the files distinct modification times, oldest first, a second apart.
  void age(const std::vector<std::string>& names) {
    auto t = fs::file_time_type::clock::now() - std::chrono::hours(10);
    for (const auto& n : names) fs::last_write_time(obj(n), t += std::chrono::seconds(1));
  }
  std::vector<std::string> logLines() {
    std::lock_guard<std::mutex> l(mu);
    return lines;
  }
  std::vector<std::string> synced() {
    std::lock_guard<std::mutex> l(mu);
    return std::exchange(syncs, {});
  }

  fs::path top;
  util::FakeClock clock{util::RealClock().Now()};
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> syncs;
  std::string failSync;  // the name whose sync fails
  util::Logger logger{[this](std::string_view l) {
    std::lock_guard<std::mutex> g(mu);
    lines.emplace_back(l.substr(20));  // without the date and time
  }};
  int64_t total = 100 * kGiB;  // keep: 10 GiB
  int64_t free = 90 * kGiB;
  int64_t capacity = -1;  // >= 0: free is capacity minus the bytes in the cache directory
  bool diskOk = true;
};

TEST_F(CacheTest, FileFormatIsContentThenChecksumLeastSignificantByteFirst) {
  // A file written by hand: "123456789" has the CRC-32C E3069283.
  writeRaw(obj("blk_1_1"), std::string("123456789") + "\x83\x92\x06\xE3");
  auto c = open(kGiB);
  EXPECT_EQ(c->read("blk/1/1", 0, 9), "123456789");

  c->put("blk/7/41", "hello world");
  EXPECT_EQ(contents(obj("blk_7_41")), fileForm("hello world"));
  EXPECT_THAT(files(), UnorderedElementsAre("blk_1_1", "blk_7_41")) << "no temporary file left";
  EXPECT_EQ(fs::status(obj("blk_7_41")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(c->read("blk/7/41", 6, 5), "world");
  EXPECT_EQ(c->read("blk/7/41", 11, 0), "");
  EXPECT_EQ(c->status().Bytes, 13 + 15);
  EXPECT_FALSE(c->read("blk/9/9", 0, 1).has_value());
}

TEST_F(CacheTest, StartRemovesStraysAndOtherDrives) {
  const std::string good = fileForm("x");
  writeRaw(obj("blk_1_2"), good);
  writeRaw(obj("blk_7_41.tmp3"), good);
  writeRaw(obj("short"), "abc");
  fs::create_directories(obj("sub") / "deeper");
  writeRaw(obj("blk_1_1", 4), good);
  writeRaw(top / "objects" / "stray", "x");
  writeRaw(top / "objects" / "d5x", "x");

  auto c = open(kGiB);
  EXPECT_THAT(files(), ElementsAre("blk_1_2"));
  EXPECT_EQ(c->status().Bytes, 5);
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(top / "objects")) left.push_back(e.path().filename());
  EXPECT_THAT(left, ElementsAre("d5"));
  c.reset();

  // Drive 0: everything cached for any drive goes.
  writeRaw(obj("blk_1_1", 4), good);
  c = open(kGiB, {}, 0);
  EXPECT_FALSE(fs::exists(obj("blk_1_2")));
  EXPECT_FALSE(fs::exists(obj("blk_1_1", 4)));
  EXPECT_THAT(files(0), IsEmpty());
  c.reset();

  // "objects" as a file is replaced by the directory.
  fs::remove_all(top / "objects");
  writeRaw(top / "objects", "x");
  c = open(kGiB);
  EXPECT_TRUE(fs::is_directory(top / "objects" / "d5"));
}

TEST_F(CacheTest, VerificationFailureDropsTheFileAndLogs) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> before;  // damage before the restart
    std::function<void(const fs::path&)> after;   // damage after the restart
    int64_t off, n;
    std::string want;
  } cases[] = {
      {"content byte changed", [](const fs::path& p) { poke(p, 0, 'X'); }, nullptr, 0, 1,
       "its checksum does not fit"},
      {"checksum byte changed", [](const fs::path& p) { poke(p, 8, '\0'); }, nullptr, 0, 5,
       "its checksum does not fit"},
      {"file cut after the start", nullptr, [](const fs::path& p) { fs::resize_file(p, 6); }, 0, 1,
       "the file is 6 bytes, was 9"},
      {"range past the end", nullptr, nullptr, 1, 5, "5 bytes at 1 of an object of 5"},
      {"negative offset", nullptr, nullptr, -1, 1, "1 bytes at -1 of an object of 5"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    lines.clear();
    fs::remove_all(top / "objects");
    {
      auto c = open(kGiB);
      c->put("blk/3/4", "abcde");
    }
    if (tc.before) tc.before(obj("blk_3_4"));
    auto c = open(kGiB);
    if (tc.after) tc.after(obj("blk_3_4"));
    EXPECT_FALSE(c->read("blk/3/4", tc.off, tc.n).has_value());
    EXPECT_FALSE(fs::exists(obj("blk_3_4")));
    EXPECT_FALSE(c->has("blk/3/4"));
    EXPECT_EQ(c->status().Bytes, 0);
    EXPECT_THAT(logLines(),
                ElementsAre("drive: the cache's copy of blk/3/4 is dropped: " + tc.want));
    // The object can be cached again.
    c->put("blk/3/4", "abcde");
    EXPECT_EQ(c->read("blk/3/4", 0, 5), "abcde");
  }
}

TEST_F(CacheTest, AVerifiedFileIsReadByRanges) {
  {
    auto c = open(kGiB);
    c->put("blk/1/1", "0123456789");
  }
  auto c = open(kGiB);
  EXPECT_EQ(c->read("blk/1/1", 2, 3), "234");  // verified in full
  // Damage outside the ranges read later goes unseen: only those ranges are read.
  poke(obj("blk_1_1"), 9, 'X');
  EXPECT_EQ(c->read("blk/1/1", 0, 4), "0123");
  EXPECT_THAT(logLines(), IsEmpty());
}

TEST_F(CacheTest, EvictionOrderSurvivesARestart) {
  const std::string obj100(100, 'o');  // files of 104 bytes
  {
    auto c = open(1000);
    for (const char* k : {"blk/1/1", "blk/1/2", "blk/1/3"}) c->put(k, obj100);
  }
  age({"blk_1_1", "blk_1_2", "blk_1_3"});
  {
    // A use more than an hour after the file's time moves it to the front on disk too.
    auto c = open(1000);
    clock.Advance(std::chrono::hours(11));
    EXPECT_TRUE(c->read("blk/1/1", 0, 1).has_value());
    EXPECT_GT(fs::last_write_time(obj("blk_1_1")), fs::last_write_time(obj("blk_1_3")));
  }
  // Room for two: the least recently used (blk/1/2) goes at start.
  auto c = open(208);
  EXPECT_FALSE(c->has("blk/1/2"));
  EXPECT_TRUE(c->has("blk/1/1"));
  EXPECT_TRUE(c->has("blk/1/3"));
  c->put("blk/1/4", obj100);
  EXPECT_FALSE(c->has("blk/1/3"));
  EXPECT_TRUE(c->has("blk/1/1"));
  EXPECT_TRUE(c->has("blk/1/4"));
  EXPECT_EQ(c->status().Bytes, 208);
}

TEST_F(CacheTest, BudgetBoundary) {
  auto c = open(100);
  for (const fs::path& d : {top / "objects", top / "objects" / "d5"})
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all);
  c->put("blk/1/1", std::string(10, 'a'));  // 14 bytes
  c->put("blk/1/2", std::string(100 - 14 - 4, 'b'));
  EXPECT_TRUE(c->has("blk/1/1")) << "an object of exactly the room left fits";
  EXPECT_EQ(c->status().Bytes, 100);
  EXPECT_TRUE(c->read("blk/1/1", 0, 1).has_value());  // now the most recently used
  c->put("blk/1/3", "c");
  EXPECT_FALSE(c->has("blk/1/2"));
  EXPECT_TRUE(c->has("blk/1/1"));
  EXPECT_EQ(c->status().Bytes, 14 + 5);

  // A put of a present key does nothing.
  c->put("blk/1/1", "other");
  EXPECT_EQ(c->read("blk/1/1", 0, 10), std::string(10, 'a'));

  // Larger than the whole budget: kept in memory, with the reason logged.
  c->put("blk/1/4", std::string(200, 'd'));
  EXPECT_THAT(files(), UnorderedElementsAre()) << "everything was evicted trying to make room";
  EXPECT_EQ(c->read("blk/1/4", 190, 10), std::string(10, 'd'));
  EXPECT_THAT(logLines(), ElementsAre("drive: the cache in " + (top / "objects" / "d5").string() +
                                      " cannot take an object (it holds 0 MiB of the 0 it may, "
                                      "and the object is 200 bytes); reads will be slow until "
                                      "it can"));
}

TEST_F(CacheTest, KeysToKeepAreHeldAndNeverEvicted) {
  const std::string obj100(100, 'o');
  {
    auto c = open(1000);
    for (const char* k : {"blk/2/1", "blk/2/2", "blk/2/3"}) c->put(k, obj100);
  }
  age({"blk_2_1", "blk_2_2", "blk_2_3"});
  auto c = open(104, {"blk/2/1", "blk/9/9"});
  EXPECT_TRUE(c->holds("blk/2/1"));
  EXPECT_FALSE(c->holds("blk/2/3")) << "a cached file is not held";
  EXPECT_FALSE(c->has("blk/2/2"));
  EXPECT_TRUE(c->has("blk/2/3"));
  EXPECT_EQ(c->status().Staged, 104);
  EXPECT_EQ(c->status().Bytes, 104);
  c->put("blk/2/4", obj100);
  EXPECT_TRUE(c->holds("blk/2/1"));
  EXPECT_FALSE(c->has("blk/2/3"));
  // A held file from before the start is verified when read back.
  auto b = c->stagedBlock("blk/2/1");
  ASSERT_TRUE(b.ok()) << b.err.text();
  EXPECT_EQ(b.value, obj100);
  EXPECT_TRUE(c->syncStaged());
  EXPECT_THAT(synced(), IsEmpty()) << "files held from before were on the disk already";
}

TEST_F(CacheTest, LimitsFromTheDisk) {
  struct Case {
    int64_t cacheMax, total;
    bool ok;
    int64_t max, keep, stageKeep;
  } cases[] = {
      {0, 100 * kGiB, true, 20 * kGiB, 10 * kGiB, 256 * kMiB},
      {-1, 1 * kGiB, true, 2 * kGiB, kGiB / 10, kGiB / 50},
      {0, 500 * kGiB, true, 100 * kGiB, 10 * kGiB, 256 * kMiB},
      {5 * kMiB, 100 * kGiB, true, 5 * kMiB, 10 * kGiB, 256 * kMiB},
      {0, 0, false, 2 * kGiB, 0, 0},
      {7, 0, false, 7, 0, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.total);
    total = tc.total;
    diskOk = tc.ok;
    auto c = open(tc.cacheMax);
    EXPECT_EQ(c->max, tc.max);
    EXPECT_EQ(c->status().Max, tc.max);
    EXPECT_EQ(c->keep, tc.keep);
    EXPECT_EQ(c->stageKeep, tc.stageKeep);
  }
}

TEST_F(CacheTest, DiskFullKeepsObjectsInMemoryWithin64MiB) {
  auto c = open(kGiB);
  c->put("blk/1/0", "x");
  free = 10 * kGiB - 1;  // below the floor of 10 GiB
  const std::string ten(10 * kMiB, 'm');
  for (int i = 1; i <= 7; i++) {
    std::string v = ten;
    v[0] = char('0' + i);
    c->put("blk/1/" + std::to_string(i), v);
  }
  EXPECT_THAT(files(), IsEmpty()) << "the cached file was evicted to make room";
  EXPECT_FALSE(c->has("blk/1/1")) << "the seventh made the first be forgotten";
  for (int i = 2; i <= 7; i++) EXPECT_TRUE(c->has("blk/1/" + std::to_string(i)));
  EXPECT_EQ(c->read("blk/1/2", 0, 2), "2m");
  EXPECT_FALSE(c->read("blk/1/2", 10 * kMiB - 1, 2).has_value());
  EXPECT_EQ(c->status().Bytes, 60 * kMiB);

  c->put("blk/1/2", "other");  // present in memory: nothing happens
  EXPECT_EQ(c->read("blk/1/2", 0, 1), "2");
  c->put("blk/1/big", std::string(64 * kMiB + 1, 'b'));
  EXPECT_FALSE(c->has("blk/1/big")) << "larger than the memory bound";
  EXPECT_EQ(c->status().Bytes, 60 * kMiB);

  // One warning for all of these: they came within 60 s.
  EXPECT_THAT(logLines(), ElementsAre("drive: the cache in " + (top / "objects" / "d5").string() +
                                      " cannot take an object (the disk has less free than the "
                                      "cache leaves (10240 MiB)); reads will be slow until it "
                                      "can"));
}

TEST_F(CacheTest, WarningsAtMostOncePerMinute) {
  auto c = open(kGiB);
  free = 0;
  int key = 0;
  auto fail = [&] { c->put("blk/1/" + std::to_string(++key), "x"); };
  fail();
  fail();
  clock.Advance(std::chrono::seconds(59));
  fail();
  EXPECT_EQ(logLines().size(), 1u);
  clock.Advance(std::chrono::seconds(1));
  fail();
  EXPECT_EQ(logLines().size(), 2u);
  // Staging shares the warning time.
  free = 90 * kGiB;
  writeRaw(obj("blk_8_8.tmp" + std::to_string(key + 1)) / "inside", "x");
  EXPECT_FALSE(c->stage("blk/8/8", "x"));
  EXPECT_EQ(logLines().size(), 2u);
  clock.Advance(std::chrono::seconds(60));
  writeRaw(obj("blk_8_8.tmp" + std::to_string(key + 2)) / "inside", "x");
  EXPECT_FALSE(c->stage("blk/8/8", "x"));
  ASSERT_EQ(logLines().size(), 3u);
  EXPECT_THAT(logLines()[2],
              HasSubstr("drive: the disk of " + (top / "objects" / "d5").string() +
                        " cannot take a block that waits to be stored (open blk_8_8.tmp"));
  EXPECT_THAT(logLines()[2], HasSubstr("); it stays in memory"));
}

TEST_F(CacheTest, AFailedWriteEvictsAndRetriesThenKeepsInMemory) {
  auto c = open(kGiB);
  c->put("blk/1/1", "a");
  c->put("blk/1/2", "b");
  // The next temporary name is taken by a directory, so every attempt fails.
  writeRaw(obj("blk_1_3.tmp3") / "inside", "x");
  c->put("blk/1/3", "c");
  EXPECT_FALSE(c->has("blk/1/1"));
  EXPECT_FALSE(c->has("blk/1/2"));
  EXPECT_EQ(c->read("blk/1/3", 0, 1), "c");
  EXPECT_EQ(c->status().Bytes, 1) << "only the memory copy";
  ASSERT_EQ(logLines().size(), 1u);
  EXPECT_THAT(logLines()[0],
              HasSubstr("cannot take an object (open blk_1_3.tmp3: Is a directory)"));
}

// ---- staged blocks

TEST_F(CacheTest, StagedBlockRoundTrip) {
  auto c = open(kGiB);
  const std::string block(2 * kMiB, 'z');
  ASSERT_TRUE(c->stage("blk/4/1", block));
  EXPECT_EQ(contents(obj("blk_4_1")), fileForm(block));
  EXPECT_TRUE(c->holds("blk/4/1"));
  EXPECT_TRUE(c->has("blk/4/1"));
  EXPECT_FALSE(c->stage("blk/4/1", block)) << "already staged";
  EXPECT_EQ(c->status().Staged, 2 * kMiB + 4);
  EXPECT_EQ(c->status().Bytes, 0) << "staged files are outside the budget";
  auto b = c->stagedBlock("blk/4/1");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.value, block);
  EXPECT_EQ(c->read("blk/4/1", kMiB, 3), "zzz") << "readable as any cached object";

  c->unstage("blk/4/1", true);
  EXPECT_FALSE(c->holds("blk/4/1"));
  EXPECT_TRUE(c->has("blk/4/1"));
  EXPECT_EQ(c->status().Staged, 0);
  EXPECT_EQ(c->status().Bytes, 2 * kMiB + 4);
  c->unstage("blk/4/1", false);  // not held: nothing happens
  EXPECT_TRUE(fs::exists(obj("blk_4_1")));

  ASSERT_TRUE(c->stage("blk/4/2", "gone"));
  c->unstage("blk/4/2", false);
  EXPECT_FALSE(fs::exists(obj("blk_4_2")));
  EXPECT_FALSE(c->has("blk/4/2"));
  EXPECT_EQ(c->status().Staged, 0);
  EXPECT_EQ(c->stagedBlock("blk/4/2").err.text(), "it is not on the disk");

  // Staging a cached key fails and leaves the cached file as it was.
  c->put("blk/4/3", "fetched");
  EXPECT_FALSE(c->stage("blk/4/3", "changed"));
  EXPECT_FALSE(c->holds("blk/4/3"));
  EXPECT_EQ(contents(obj("blk_4_3")), fileForm("fetched"));
}

// A staged file is written with pages the kernel lets go once they are on the disk. Whatever
// its length, and whether its checksum is handed in or computed, a cache opened after the
// process stopped finds it held, in the cache's file format and intact.
TEST_F(CacheTest, AStagedBlockIsFoundIntactAfterARestart) {
  struct {
    const char* name;
    size_t len;
    bool sumGiven;
  } cases[] = {
      {"shorter than a piece", 4095, false}, {"one piece", 4096, true},
      {"a piece and a byte", 4097, true},    {"1 MiB and 3 bytes", kMiB + 3, false},
      {"a whole block", 16 * kMiB, true},    {"a whole block, checksum computed", 16 * kMiB, false},
  };
  auto bytesOf = [](size_t len, size_t seed) {
    std::string b(len, '\0');
    for (size_t i = 0; i < len; i++) b[i] = char((i * 131 + seed * 7 + i / 4096) % 251);
    return b;
  };
  std::unordered_set<std::string> keys;
  {
    auto c = open(kGiB);
    for (size_t i = 0; i < std::size(cases); i++) {
      SCOPED_TRACE(cases[i].name);
      const std::string b = bytesOf(cases[i].len, i);
      const std::string key = "blk/4/" + std::to_string(i + 1);
      std::optional<uint32_t> sum;
      if (cases[i].sumGiven) sum = util::Crc32c(b);
      ASSERT_TRUE(c->stage(key, b, sum));
      keys.insert(key);
    }
    ASSERT_TRUE(c->syncStaged());
  }  // the process stops here: only the disk is left
  auto c = open(kGiB, keys);
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].name);
    const std::string b = bytesOf(cases[i].len, i);
    const std::string key = "blk/4/" + std::to_string(i + 1);
    EXPECT_TRUE(c->holds(key));
    EXPECT_EQ(contents(obj(cacheName(key))), fileForm(b));
    auto got = c->stagedBlock(key);
    ASSERT_TRUE(got.ok()) << got.err.text();
    EXPECT_TRUE(got.value == b);
  }
}

TEST_F(CacheTest, ADamagedStagedBlockFailsAndStays) {
  auto c = open(kGiB);
  ASSERT_TRUE(c->stage("blk/4/1", "block"));
  poke(obj("blk_4_1"), 8, '\xFF');
  EXPECT_EQ(c->stagedBlock("blk/4/1").err.text(), "its checksum does not fit");
  EXPECT_TRUE(fs::exists(obj("blk_4_1")));
  EXPECT_TRUE(c->holds("blk/4/1"));
  // A read that cannot be served does not drop the only copy either.
  EXPECT_FALSE(c->read("blk/4/1", 2, 10).has_value());
  EXPECT_TRUE(c->holds("blk/4/1"));
  EXPECT_TRUE(fs::exists(obj("blk_4_1")));
}

TEST_F(CacheTest, StagingBelowTheFloorEvictsCachedFilesFirst) {
  total = 10000;          // keep: 1000, stageKeep: 200
  capacity = 1000 + 250;  // 250 bytes above the floor when the directory is empty
  auto c = open(kGiB);
  c->put("blk/1/1", std::string(100, 'a'));  // 104 bytes
  c->put("blk/1/2", std::string(100, 'b'));
  ASSERT_TRUE(c->has("blk/1/2"));
  ASSERT_TRUE(c->stage("blk/5/1", std::string(96, 's')));  // needs 100
  EXPECT_FALSE(c->has("blk/1/1"));
  EXPECT_TRUE(c->has("blk/1/2"));
  // Below keep staging goes on, down to the much lower stageKeep (200), once every cached copy
  // has gone.
  ASSERT_TRUE(c->stage("blk/5/2", std::string(196, 's')));
  EXPECT_FALSE(c->has("blk/1/2")) << "every cached file went first";
  EXPECT_EQ(c->status().Refused, "");
  EXPECT_FALSE(c->stage("blk/5/3", std::string(796, 's'))) << "it would leave 150 of 200";
  EXPECT_THAT(c->status().Refused, HasSubstr("less than the 0 MiB that staging leaves"));
  EXPECT_TRUE(c->holds("blk/5/1")) << "held files are never evicted";
  EXPECT_FALSE(fs::exists(obj("blk_5_3")));
  ASSERT_TRUE(c->stage("blk/5/4", std::string(96, 's')));
  EXPECT_EQ(c->status().Refused, "") << "the disk takes blocks again";
}

TEST_F(CacheTest, UnstageOverTheBudgetEvicts) {
  auto c = open(210);
  c->put("blk/1/1", std::string(100, 'a'));
  c->put("blk/1/2", std::string(100, 'b'));
  ASSERT_TRUE(c->stage("blk/6/1", std::string(100, 's')));
  EXPECT_TRUE(c->has("blk/1/1")) << "staging does not count against the budget";
  c->unstage("blk/6/1", true);
  EXPECT_FALSE(c->has("blk/1/1"));
  EXPECT_TRUE(c->has("blk/1/2"));
  EXPECT_TRUE(c->has("blk/6/1"));
  EXPECT_EQ(c->status().Bytes, 208);

  // With nothing older left, the block itself goes.
  c.reset();
  auto small = open(50);
  EXPECT_THAT(files(), IsEmpty());
  ASSERT_TRUE(small->stage("blk/6/2", std::string(100, 's')));
  small->unstage("blk/6/2", true);
  EXPECT_FALSE(small->has("blk/6/2"));
  EXPECT_EQ(small->status().Bytes, 0);
}

TEST_F(CacheTest, SyncStagedSyncsFilesThenTheirDirectoryOnce) {
  auto c = open(kGiB);
  ASSERT_TRUE(c->stage("blk/4/1", "one"));
  ASSERT_TRUE(c->stage("blk/4/2", "two"));
  c->put("blk/4/3", "cached");  // not staged: never synced
  EXPECT_TRUE(c->syncStaged());
  EXPECT_THAT(synced(), ElementsAre("blk_4_1", "blk_4_2", "d5"));
  EXPECT_TRUE(c->syncStaged());
  EXPECT_THAT(synced(), IsEmpty()) << "nothing new";

  // A failed file sync: false, logged, and tried again (with the directory) next time.
  ASSERT_TRUE(c->stage("blk/4/4", "four"));
  ASSERT_TRUE(c->stage("blk/4/5", "five"));
  failSync = "blk_4_4";
  EXPECT_FALSE(c->syncStaged());
  EXPECT_THAT(synced(), ElementsAre("blk_4_4", "blk_4_5"));
  ASSERT_EQ(logLines().size(), 1u);
  EXPECT_EQ(logLines()[0],
            "drive: 1 blocks that wait to be stored cannot be synced to the disk (sync " +
                obj("blk_4_4").string() +
                ": Input/output error); tried again, and the log on the disk is not synced until "
                "they are");
  failSync.clear();
  EXPECT_TRUE(c->syncStaged());
  EXPECT_THAT(synced(), ElementsAre("blk_4_4", "d5"));

  // A file that vanished, or was unstaged, before its sync is no failure.
  ASSERT_TRUE(c->stage("blk/4/6", "six"));
  ASSERT_TRUE(c->stage("blk/4/7", "seven"));
  fs::remove(obj("blk_4_6"));
  c->unstage("blk/4/7", false);
  EXPECT_TRUE(c->syncStaged());
  EXPECT_THAT(synced(), ElementsAre("d5"));

  // A failed directory sync leaves the directory to sync next time.
  ASSERT_TRUE(c->stage("blk/4/8", "eight"));
  failSync = "d5";
  EXPECT_FALSE(c->syncStaged());
  EXPECT_THAT(synced(), ElementsAre("blk_4_8", "d5"));
  failSync.clear();
  EXPECT_TRUE(c->syncStaged());
  EXPECT_THAT(synced(), ElementsAre("d5"));
}

TEST_F(CacheTest, PlatformSyncWhenNoneIsGiven) {
  cacheEnv e;
  e.clock = &clock;
  e.logger = &logger;
  auto c = newCache((top / "objects").string(), 5, kGiB, {}, e);
  ASSERT_TRUE(c.ok()) << c.err.text();
  ASSERT_TRUE(c.value->stage("blk/1/1", "x"));
  EXPECT_TRUE(c.value->syncStaged());
  EXPECT_GT(c.value->keep, 0) << "the real disk answered";
}

TEST_F(CacheTest, CannotOpenFails) {
  writeRaw(top / "file", "x");
  auto c = newCache((top / "file" / "objects").string(), 5, kGiB, {}, env());
  EXPECT_EQ(util::Errno(c.err), ENOTDIR);
}

}  // namespace
}  // namespace client
