// The journal under writers on several threads: every record lands whole, none is lost, and
// none waits while the disk syncs.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "client/journal.h"
#include "util/testing.h"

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

// A sync that the disk holds up: records go on landing meanwhile (a change recorded under the
// mount lock must not wait for the disk), and a failure of that sync after a begin replaced
// the file leaves the new journal healthy and has the cut journaled again.
TEST(JournalConcurrency, RecordsDoNotWaitForASlowSync) {
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  std::string tmpl = (fs::temp_directory_path() / "journal_slow.XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::string dir = tmpl + "/cache";
  {
    journal j(dir);
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> held{0};  // which sync call the disk holds up (1-based); 0: none
    std::atomic<int> calls{0};
    j.fsync = [&](int, const std::string& name) {
      if (++calls == held.load()) {
        entered.set_value();
        released.wait();
        return util::SysError("sync", name, EIO);
      }
      return util::Error();
    };
    proto::jrec h;
    h.Client = 3;
    j.begin(h, {});
    held = calls.load() + 1;
    std::future<bool> cut = std::async(std::launch::async, [&j] { return j.cut(1, 9, 1); });
    if (!util::Ready(entered.get_future())) {
      release.set_value();
      FAIL() << "the cut's sync never began";
    }

    proto::jrec r;
    r.Kind = proto::kJStored;
    r.Key = "blk/3/1";
    std::future<void> added = std::async(std::launch::async, [&] { j.add(r); });
    if (added.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "a record waited for the sync";
      release.set_value();
      return;
    }
    j.begin(h, {});  // the sender begins a fresh journal while the old file still syncs
    release.set_value();
    EXPECT_FALSE(cut.get()) << "the cut went to the file that was replaced";
    EXPECT_FALSE(j.broken()) << "the failure of the old file's sync failed the new journal";
    EXPECT_TRUE(j.cut(1, 9, 1));
    auto got = readJournal(dir);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->redo) << "the cut journaled again is in the new file";
    EXPECT_EQ(got->nonce, 9u);
  }
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace client
