#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/crc32c.h"
#include "util/err.h"
#include "util/pool.h"

namespace util {
namespace {

TEST(Crc32c, KnownValuesAndChaining) {
  EXPECT_EQ(Crc32c(""), 0u);
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
  std::string big(1000, 'x');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  uint32_t whole = Crc32c(big);
  for (size_t cut : {0u, 1u, 7u, 8u, 9u, 500u, 999u}) {
    uint32_t c = Crc32c(0, big.data(), cut);
    EXPECT_EQ(Crc32c(c, big.data() + cut, big.size() - cut), whole) << cut;
  }
}

TEST(Error, IdentityThroughWrapping) {
  const Error notFound = Error::New("object not found");
  Error e = Error::Prefix("get blk/1/2", notFound);
  EXPECT_EQ(e.text(), "get blk/1/2: object not found");
  EXPECT_TRUE(e.Is(notFound));
  EXPECT_FALSE(e.Is(Error::New("object not found")));  // same text, other identity
  EXPECT_TRUE(Error().ok());
  EXPECT_FALSE(Error().Is(notFound));
}

TEST(FormatDuration, ShortForms) {
  struct {
    Duration d;
    const char* want;
  } cases[] = {{0s, "0s"},     {30s, "30s"},      {1500ms, "1.5s"}, {200ms, "200ms"},
               {120s, "2m0s"}, {3600s, "1h0m0s"}, {-2s, "-2s"},     {5us, "5µs"}};
  for (auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

}  // namespace
}  // namespace util

// A block buffer given back serves the next block of its size without a fresh mapping; the pool
// keeps only a few, and none once a look finds that nothing was taken or given since the last.
TEST(BufferPool, ReusesBlockBuffersAndEmptiesWhenQuiet) {
  util::BufferPool pool;
  constexpr size_t kBlock = size_t{16} << 20;
  std::string a = pool.Take(kBlock);
  ASSERT_GE(a.capacity(), kBlock);
  a.assign(1000, 'a');
  const char* mem = a.data();
  pool.Give(std::move(a));
  std::string b = pool.Take(kBlock - 5);
  EXPECT_EQ(b.data(), mem) << "the kept buffer should serve the next block";
  EXPECT_TRUE(b.empty());
  EXPECT_GE(pool.Take(2 * kBlock).capacity(), 2 * kBlock);
  pool.Give(std::string(100, 'x'));  // small buffers are not kept
  EXPECT_EQ(pool.Kept(), 0u);
  for (size_t i = 0; i < util::BufferPool::kKept + 3; i++)
    pool.Give(pool.Take(util::BufferPool::kMin));
  EXPECT_EQ(pool.Kept(), 1u) << "a buffer taken and given back is the same one";
  std::vector<std::string> many;
  for (size_t i = 0; i < util::BufferPool::kKept + 3; i++) many.push_back(pool.Take(kBlock));
  for (auto& s : many) pool.Give(std::move(s));
  EXPECT_EQ(pool.Kept(), util::BufferPool::kKept);
  EXPECT_FALSE(pool.EmptyIfQuiet()) << "buffers moved since the last look";
  EXPECT_TRUE(pool.EmptyIfQuiet());
  EXPECT_EQ(pool.Kept(), 0u);

  // A share hands its buffer back when the last holder lets go.
  std::string c = util::Blocks().Take(kBlock);
  c.assign(10, 'c');
  const char* cm = c.data();
  std::shared_ptr<const std::string> s = util::Share(std::move(c));
  auto s2 = s;
  s.reset();
  EXPECT_EQ(*s2, "cccccccccc");
  s2.reset();
  EXPECT_EQ(util::Blocks().Take(kBlock).data(), cm);
}
