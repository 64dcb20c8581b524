// Many threads at work in one directory while the service changes it elsewhere: lookups,
// creates, renames and listings race with polls and reloads. Run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/ns_testing.h"

namespace client {
namespace {

using namespace std::chrono_literals;

using busyDirectory = nsFixture;

TEST_F(busyDirectory, OperationsRaceWithPollsAndReloads) {
  for (int i = 0; i < 20; i++)
    drive.put(1, "remote" + std::to_string(i), 100 + i, proto::kReg | 0644);
  mountWithNotify();

  std::atomic<bool> stop{false};
  // Elsewhere: names come and go, and the service tells of it. Each notice clears the wait
  // before a reload, so the fake clock need not move.
  std::thread remote([&] {
    for (int i = 0; !stop; i++) {
      std::string n = "remote" + std::to_string(i % 20);
      if (i % 2)
        drive.unlist(1, n);
      else
        drive.put(1, n, 100 + i % 20, proto::kReg | 0644, i);
      drive.publish({1}, i % 17 == 0);
      std::this_thread::sleep_for(1ms);
    }
  });

  constexpr int kWorkers = 8, kFiles = 40;
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWorkers; w++) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kFiles; i++) {
        std::string n = "w" + std::to_string(w) + "-" + std::to_string(i);
        if (create(1, n) != 0) failures++;
        if (i % 3 == 0 && rename(1, n, 1, n + "-moved") != 0) failures++;
        lookup(1, "remote" + std::to_string(i % 20));  // may or may not be there
        if (i % 5 == 0) {
          std::vector<Entry> es;
          if (fs->Entries(1, es) != 0) failures++;
        }
        fuse_attr_out a;
        getattr(100 + i % 20, &a);
      }
    });
  }
  for (auto& t : workers) t.join();
  stop = true;
  remote.join();
  EXPECT_EQ(failures.load(), 0);

  // Every name made here survived every reload, under the name it was given last.
  std::vector<std::string> got = names(1);
  std::set<std::string> listed(got.begin(), got.end());
  for (int w = 0; w < kWorkers; w++) {
    for (int i = 0; i < kFiles; i++) {
      std::string n = "w" + std::to_string(w) + "-" + std::to_string(i);
      if (i % 3 == 0) {
        EXPECT_TRUE(listed.count(n + "-moved")) << n;
        EXPECT_FALSE(listed.count(n)) << n;
      } else {
        EXPECT_TRUE(listed.count(n)) << n;
      }
    }
  }
  std::lock_guard<std::mutex> l(fs->mu);
  EXPECT_EQ(fs->pending.size(), size_t{kWorkers * (kFiles + (kFiles + 2) / 3)});
  // The table agrees with itself: every name of the listing is a node filed under it.
  for (const auto& [name, ino] : fs->nodes.find(1)->d->entries) {
    node* n = fs->nodes.find(ino);
    ASSERT_NE(n, nullptr) << name;
    EXPECT_FALSE(n->gone) << name;
  }
}

}  // namespace
}  // namespace client
