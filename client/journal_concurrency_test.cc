// The journal under writers on several threads: every record lands whole, none is lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "client/journal.h"

namespace client {
namespace {

TEST(JournalConcurrency, WritersOnSeveralThreadsLandWholeRecords) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "journal_conc.XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::string dir = tmpl + "/cache";
  {
    journal j(dir);
    j.fsync = [](int, const std::string&) { return util::Error(); };
    proto::jrec h;
    h.Client = 3;
    j.begin(h, {});
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
      ts.emplace_back([&j, t] {
        for (int i = 0; i < kEach; i++) {
          proto::jrec r;
          r.Kind = proto::kJStored;
          r.Key = "blk/3/" + std::to_string(t * kEach + i);
          j.add(r);
        }
      });
    ts.emplace_back([&j] {
      for (int i = 0; i < 50; i++) {
        EXPECT_TRUE(j.cut(static_cast<uint64_t>(i + 1), 9, 1));
        EXPECT_TRUE(j.sync());
        EXPECT_GT(j.length(), 0);
        EXPECT_FALSE(j.broken());
      }
    });
    for (auto& t : ts) t.join();
    auto got = readJournal(dir);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->stored.size(), size_t{kThreads * kEach});
    EXPECT_EQ(j.length(), static_cast<int64_t>(fs::file_size(dir + "/log/journal")));
  }
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace client
