#include <gtest/gtest.h>

#include <string>

#include "util/clock.h"
#include "util/crc32c.h"
#include "util/err.h"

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
