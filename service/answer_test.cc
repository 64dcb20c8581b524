// The stored form of a Commit's answer: what comes back is the answer first sent, byte for byte,
// and many refusals sharing a reason take a few bytes.
#include "service/answer.h"

#include <gtest/gtest.h>

#include "wire/wire.h"

namespace service {
namespace {

proto::CommitResp refusing(int n, int reasons, int step) {
  proto::CommitResp r;
  for (int i = 0; i < n; i++)
    r.Refused.push_back({i * step, "the folder 1 has no entry n" + std::to_string(i % reasons)});
  r.Merged = {{4, 9}};
  r.Usage.Bytes = 77;
  return r;
}

TEST(StoredAnswer, GivesBackTheSameBytesAndStaysSmall) {
  struct {
    const char* what;
    proto::CommitResp resp;
    size_t most;  // bytes the stored form may take beyond its type definitions
  } cases[] = {
      {"no refusal", refusing(0, 1, 1), 0},
      {"3,000 refusals, one reason", refusing(3000, 1, 1), 50},
      {"3,000 refusals, two reasons taking turns", refusing(3000, 2, 1), 3000 * 8},
      {"refusals of every other operation", refusing(50, 1, 2), 50 * 8},
  };
  const size_t defs = 600;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string sent = wire::Encode(c.resp);
    std::string stored = PackAnswer(c.resp);
    EXPECT_LE(stored.size(), defs + c.most) << "sent " << sent.size();
    std::string back;
    ASSERT_TRUE(UnpackAnswer(stored, back));
    EXPECT_EQ(back, sent);
  }
  // An answer stored whole, as before, comes back as it is; damage is told.
  std::string whole = wire::Encode(refusing(3, 1, 1)), back;
  ASSERT_TRUE(UnpackAnswer(whole, back));
  EXPECT_EQ(back, whole);
  std::string stored = PackAnswer(refusing(3, 1, 1));
  EXPECT_FALSE(UnpackAnswer(stored.substr(0, stored.size() - 2), back));
}

}  // namespace
}  // namespace service
