// The table of nodes by number and the counted references to nodes.

#include "client/node.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace client {
namespace {

// A run of puts and erases, with numbers that collide in the table, checked against a map.
TEST(inoMap, AgreesWithAMapThroughGrowthAndErasure) {
  inoMap m;
  std::map<uint64_t, node*> want;
  std::vector<nodeRef> made;
  for (int i = 0; i < 64; i++) {
    made.push_back(newNode());
    made.back()->ino = i;
  }
  std::mt19937_64 rnd(7);
  for (int step = 0; step < 20000; step++) {
    // Multiples of 2^32 share the low bits, dense numbers share the high bits.
    uint64_t ino = (rnd() % 3 == 0) ? (rnd() % 200) << 32 : rnd() % 500 + 1;
    node* n = made[rnd() % made.size()].get();
    if (rnd() % 3 == 0) {
      EXPECT_EQ(m.erase(ino), want.erase(ino) == 1);
    } else {
      m.put(ino, n);
      want[ino] = n;
    }
    if (step % 997 == 0) {
      ASSERT_EQ(m.size(), want.size());
      for (auto [k, v] : want) ASSERT_EQ(m.find(k), v) << k;
      size_t seen = 0;
      m.each([&](uint64_t k, node* v) {
        seen++;
        EXPECT_EQ(want.at(k), v);
      });
      EXPECT_EQ(seen, want.size());
    }
  }
  for (auto [k, v] : want) EXPECT_EQ(m.find(k), v);
  EXPECT_EQ(m.find(123456789), nullptr);
}

TEST(inoMap, EachFilingHoldsAReference) {
  nodeRef n = newNode();
  node* raw = n.get();
  {
    inoMap m;
    m.put(5, raw);
    m.put(6, raw);  // an alias
    EXPECT_EQ(raw->refs.load(), 3);
    m.put(6, raw);  // filed again under the same number: still one filing
    EXPECT_EQ(raw->refs.load(), 3);
    m.erase(5);
    EXPECT_EQ(raw->refs.load(), 2);
  }  // the table's last filing goes with it
  EXPECT_EQ(raw->refs.load(), 1);
  nodeRef copy = n;
  n = nodeRef();
  EXPECT_EQ(raw->refs.load(), 1);  // copy keeps it alive
}

}  // namespace
}  // namespace client
