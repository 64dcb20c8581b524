// Readers, writers, stagers and the syncing thread on one cache at once, with a budget small
// enough that eviction runs all the time. Run under ThreadSanitizer in CI.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "client/cache.h"
#include "gtest/gtest.h"

namespace client {
namespace {

namespace fs = std::filesystem;

std::string content(int k) {
  std::string s = "key " + std::to_string(k) + ":";
  s.resize(1000 + k * 10, char('a' + k % 26));
  return s;
}

TEST(CacheConcurrencyTest, ReadersWritersAndStagersAgree) {
  std::string tmpl = (fs::temp_directory_path() / "cache_conc.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path top = tmpl;
  util::Logger quiet([](std::string_view) {});
  cacheEnv env;
  env.logger = &quiet;
  env.syncFile = [](int, const std::string&) { return util::Error(); };
  constexpr int kKeys = 32;
  const int64_t budget = 8 * 1400;
  {
    auto c = newCache((top / "objects").string(), 1, budget, {}, env);
    ASSERT_TRUE(c.ok()) << c.err.text();
    cache& ca = *c.value;

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread syncer([&] {
      while (!stop) ca.syncStaged();
    });
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++) {
      ts.emplace_back([&, t] {
        std::mt19937 rng(t);
        for (int i = 0; i < 1500; i++) {
          const int k = int(rng() % kKeys);
          const std::string key = "blk/1/" + std::to_string(k);
          const std::string want = content(k);
          switch (rng() % 4) {
            case 0:
              ca.put(key, want);
              break;
            case 1: {
              const int64_t off = rng() % 100, n = rng() % 200;
              auto got = ca.read(key, off, n);
              if (got && *got != want.substr(off, n)) bad++;
              break;
            }
            case 2: {
              // Keys of this thread's own that are staged, read back and released. Object keys
              // name immutable content, so two threads must never share one here: a second
              // write of a name replaces the file with its bytes.
              const std::string own = "blk/2/" + std::to_string(t) + "-" + std::to_string(i);
              if (ca.stage(own, want)) {
                auto b = ca.stagedBlock(own);
                if (!b.ok() || b.value != want) bad++;
                ca.unstage(own, rng() % 2 == 0);
              }
              break;
            }
            default:
              (void)ca.has(key);
              (void)ca.status();
          }
        }
      });
    }
    for (auto& th : ts) th.join();
    stop = true;
    syncer.join();
    EXPECT_EQ(bad.load(), 0);
    CacheStatus s = ca.status();
    EXPECT_LE(s.Bytes, budget);
    EXPECT_EQ(s.Staged, 0);
  }
  // What is left on disk is whole: no temporary files, and every file verifies after a
  // restart (a failed verification would log a drop).
  std::atomic<int> logged{0};
  util::Logger counting([&](std::string_view) { logged++; });
  env.logger = &counting;
  auto c = newCache((top / "objects").string(), 1, 1 << 30, {}, env);
  ASSERT_TRUE(c.ok());
  int files = 0;
  for (auto& e : fs::directory_iterator(top / "objects" / "d1")) {
    std::string key = e.path().filename().string();
    ASSERT_EQ(key.find(".tmp"), std::string::npos);
    std::replace(key.begin(), key.end(), '_', '/');
    EXPECT_TRUE(c.value->read(key, 0, 1).has_value()) << key;
    files++;
  }
  EXPECT_GT(files, 0);
  EXPECT_EQ(logged.load(), 0);
  fs::remove_all(top);
}

}  // namespace
}  // namespace client
