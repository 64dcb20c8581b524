// Range pieces against a store server on loopback, through the object proxy's HTTP client:
// which reads cost a ranged GET, which the whole object, and what the piece cache keeps.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "client/cache.h"
#include "client/content_testing.h"
#include "client/fs.h"
#include "objstore/fakestore.h"
#include "objstore/objstore.h"

namespace client {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char((i * 131 + i / 4096) % 251 + 1);
  return s;
}

struct pieces : ::testing::Test {
  util::FakeClock clock;
  objstore::FakeStore server;
  const std::string seg = pattern(size_t(3 * kMiB));
  std::unique_ptr<FS> fs;

  void SetUp() override {
    server.Set("seg/1/1", seg);
    auto http = std::make_shared<objstore::HTTP>();
    http->Base = server.URL() + "/o";
    http->Token = "t";
    Config c;
    c.Obj = http;
    c.clock = &clock;
    c.log = util::Logger([](std::string_view) {});
    fs = std::make_unique<FS>(std::move(c));
    fs->cache = testCache(clock);
  }
  void TearDown() override { fs.reset(); }

  static bref block(int64_t off, int64_t n) {
    bref r;
    r.key = "seg/1/1";
    r.off = off;
    r.n = int32_t(n);
    return r;
  }
  // The Range header of every GET, "" for a whole-object GET.
  std::vector<std::string> gets() {
    std::vector<std::string> out;
    for (auto& s : server.Requests())
      if (s.method == "GET") out.push_back(s.range);
    return out;
  }
  std::string read(const bref& r) {
    util::Result<slice> s = fs->fetchAt(r, 0, r.n);
    return s.ok() ? std::string(s.value.bytes) : "error: " + s.err.text();
  }
};

TEST_F(pieces, SmallBlocksCostOneRangedGet) {
  const int64_t size = int64_t(seg.size());
  struct {
    const char* name;
    int64_t off, n;
    std::string range;  // "" when the whole object is fetched
  } cases[] = {
      {"at the start", 0, 100, "bytes=0-99"},
      {"in the middle", kMiB + 5, 4096, "bytes=1048581-1052676"},
      {"at the end", size - 10, 10, "bytes=3145718-3145727"},
      {"exactly 1 MiB", kMiB, kMiB, "bytes=1048576-2097151"},
      {"1 MiB and a byte", 0, kMiB + 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const size_t before = gets().size();
    EXPECT_EQ(read(block(c.off, c.n)), seg.substr(size_t(c.off), size_t(c.n)));
    std::vector<std::string> g = gets();
    ASSERT_EQ(g.size(), before + 1);
    EXPECT_EQ(g.back(), c.range);
    // A piece stays in memory only; the whole object goes to the disk cache.
    EXPECT_EQ(fs->cache->has("seg/1/1"), c.range.empty());
  }
}

TEST_F(pieces, SecondBlockOfAnObjectFetchesTheWholeObject) {
  EXPECT_EQ(read(block(100, 50)), seg.substr(100, 50));
  EXPECT_EQ(read(block(100, 50)), seg.substr(100, 50));  // from the piece cache
  EXPECT_EQ(fs->cache->hits.load(), 1);
  EXPECT_EQ(read(block(2000, 50)), seg.substr(2000, 50));
  EXPECT_EQ(gets(), (std::vector<std::string>{"bytes=100-149", ""}));
  EXPECT_TRUE(fs->cache->has("seg/1/1"));
  EXPECT_EQ(read(block(4000, 50)), seg.substr(4000, 50));  // from the disk cache
  EXPECT_EQ(gets().size(), 2u);
}

TEST_F(pieces, AnswersThatAreNotTheRangeFallBackToTheWholeObject) {
  struct {
    const char* name;
    bool ignoreRanges;
    bool shortAnswer;
    std::vector<std::string> gets;
  } cases[] = {
      // The whole object answered for the range is cached and the block cut from it.
      {"store ignores ranges", true, false, {"bytes=10-29"}},
      // One byte short: the piece fails, the read fetches the whole object.
      {"range one byte short", false, true, {"bytes=10-29", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    server.IgnoreRanges(c.ignoreRanges);
    if (c.shortAnswer)
      server.SetScript([this](const objstore::FakeStore::Seen& s, httplib::Response& res) {
        if (s.range.empty()) return false;
        res.status = 206;
        res.set_content(seg.substr(10, 19), "application/octet-stream");
        return true;
      });
    const size_t before = gets().size();
    EXPECT_EQ(read(block(10, 20)), seg.substr(10, 20));
    std::vector<std::string> g = gets();
    EXPECT_EQ(std::vector<std::string>(g.begin() + long(before), g.end()), c.gets);
    EXPECT_TRUE(fs->cache->has("seg/1/1"));
    server.SetScript(nullptr);
  }
}

TEST_F(pieces, MissingObjectIsNotFound) {
  bref r = block(0, 10);
  r.key = "seg/1/2";
  util::Result<slice> s = fs->fetchAt(r, 0, 10);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.err.Is(objstore::ErrNotFound)) << s.err.text();
  EXPECT_EQ(gets().size(), 1u);
}

TEST_F(pieces, ReadersOfOneBlockShareOneRequest) {
  // The answer waits, so that the readers pile up on the piece's flight.
  server.SetScript([](const objstore::FakeStore::Seen&, httplib::Response&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return false;
  });
  std::vector<std::future<std::string>> rs;
  for (int i = 0; i < 16; i++)
    rs.push_back(std::async(std::launch::async, [this] { return read(block(500, 1000)); }));
  for (auto& r : rs) EXPECT_EQ(r.get(), seg.substr(500, 1000));
  EXPECT_EQ(gets(), std::vector<std::string>{"bytes=500-1499"});
}

TEST_F(pieces, CacheKeepsThe32NewestMiB) {
  std::lock_guard<std::mutex> l(fs->pmu);
  for (int i = 0; i < 33; i++)
    fs->putPiece({"seg/2/" + std::to_string(i), 0},
                 std::make_shared<const std::string>(size_t(kMiB), 'x'));
  EXPECT_EQ(fs->pieceHave.count({"seg/2/0", 0}), 0u);
  EXPECT_EQ(fs->pieceHave.count({"seg/2/1", 0}), 1u);
  EXPECT_EQ(fs->pieceHave.size(), 32u);
  EXPECT_EQ(fs->pieceSize, 32 * kMiB);
}

}  // namespace
}  // namespace client
