/*
 * Checks the text of object keys, the byte layout of segments and records, and how a wait is
 * split. Well-formed values are compared with literal bytes or read back, while malformed keys and
 * damaged segments must be refused. Delay runs on a fake clock, so its sleeps can be inspected
 * without real waiting.
 */
#include <gtest/gtest.h>

#include "proto/records.h"
#include "proto/segment.h"

namespace proto {
namespace {

TEST(Keys, DecimalForms) {
  EXPECT_EQ(BlockKey(3, 1), "blk/3/1");
  EXPECT_EQ(BlockKey(7, 0), "blk/7/0");
  EXPECT_EQ(BlockKey(UINT32_MAX, UINT64_MAX), "blk/4294967295/18446744073709551615");
  EXPECT_EQ(SegKey(5, 0), "seg/5/0");
  // ParseKey splits at the first slash after the prefix, so blk/1/2/3 fails on "2/3". The two long
  // numbers are one above UINT32_MAX and UINT64_MAX.
  struct {
    const char* key;
    bool ok;
  } cases[] = {{"blk/7/12", true}, {"seg/1/0", true},    {"blk/07/1", false},
               {"blk/7", false},   {"blk/-1/2", false},  {"blk/4294967296/1", false},
               {"../x", false},    {"blk/1/2/3", false}, {"seg/1/18446744073709551616", false},
               {"blk//1", false}};
  for (auto& c : cases) {
    ParsedKey k;
    EXPECT_EQ(ParseKey(c.key, k), c.ok) << c.key;
  }
}

TEST(Segment, LayoutAndReadBack) {
  Op op;
  op.Kind = kWrite;
  op.Ino = 9;
  op.Blocks = {Block{0, "", 0, 10}};
  auto seg = EncodeSegment("0123456789", {op});
  ASSERT_TRUE(seg.ok());
  const std::string& s = seg.value;
  EXPECT_EQ(s.substr(0, 10), "0123456789");
  EXPECT_EQ(s.substr(s.size() - 16), std::string("\0\0\0\0\0\0\0\x0A", 8) + "DRVSEG01");
  Segment r;
  ASSERT_TRUE(ReadSegment(s, r).ok());
  EXPECT_EQ(r.data, "0123456789");
  ASSERT_EQ(r.ops.size(), 1u);
  EXPECT_EQ(r.ops[0], op);

  std::string bad = s;
  bad.back() = 'X';
  EXPECT_FALSE(ReadSegment(bad, r).ok());
  std::string longD = s;
  longD[longD.size() - 9] = 0x7F;  // D larger than the object
  EXPECT_FALSE(ReadSegment(longD, r).ok());
  // Eight bytes cannot hold the 16-byte trailer, so the length check refuses this although the
  // magic matches.
  EXPECT_FALSE(ReadSegment("DRVSEG01", r).ok());
}

TEST(Delay, SleepsAllButTheLastFiveMilliseconds) {
  struct {
    util::Duration d;
    std::vector<util::Duration> sleeps;
  } cases[] = {{util::Duration(0), {}},
               {std::chrono::milliseconds(-3), {}},
               {std::chrono::milliseconds(3), {}},
               {std::chrono::seconds(1), {std::chrono::milliseconds(995)}}};
  for (auto& c : cases) {
    util::FakeClock clk;
    int64_t start = clk.Mono();
    // The fake clock must move on while Delay yields, or the 3 ms case would never return.
    Delay(c.d, clk);
    EXPECT_EQ(clk.Sleeps(), c.sleeps);
    if (c.d.count() > 0) {
      EXPECT_GE(clk.Mono() - start, c.d.count());
    }
  }
}

TEST(Records, PollRespWithoutChangesKeepsPos) {
  PollResp r;
  r.Pos = Pos{"e1", 5, 0};
  PollResp back;
  // Set beforehand so that the test fails if Decode leaves an old value in place of the sent
  // false.
  back.Resync = true;
  ASSERT_TRUE(wire::Decode(wire::Encode(r), back).ok());
  EXPECT_FALSE(back.Resync);
  EXPECT_TRUE(back.Changed.empty());
  EXPECT_EQ(back.Pos, r.Pos);
}

TEST(Records, HelloReqWithClientZeroCarriesOnlyLabel) {
  HelloReq h{"mac", 0};
  // Length 08 counts the eight bytes after it, from FF to the closing 00.
  std::string s = wire::Encode(h);
  // value message: len, id 65 (FF 82), field 0 text "mac", end.
  EXPECT_EQ(s.substr(s.size() - 9), std::string("\x08\xFF\x82\x01\x03mac\x00", 9));
}

}  // namespace
}  // namespace proto
