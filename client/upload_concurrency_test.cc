// The upload queue under concurrency, against the reference service: writers, flushes, the
// content sender, the uploads and the commit sender at work on a few files at once, and a file
// removed while its blocks are on their way. What another mount reads afterwards is what was
// written.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/fs.h"
#include "client/upload_testing.h"
#include "util/crc32c.h"

namespace client {
namespace {

using namespace std::chrono_literals;

constexpr size_t MiB = size_t{1} << 20;

using uploadsTogether = serviceMounts;

TEST_F(uploadsTogether, WritersFlushesUploadsAndTheSenderTogether) {
  auto a = mount("a", [](Config& c) {
    c.Interval = 50ms;
    c.Uploads = 4;  // uploads wait for slots
  });
  ASSERT_TRUE(a);
  constexpr int kFiles = 3;
  constexpr size_t kSize = 20 * MiB, kWrite = 256 * 1024;
  std::vector<uint64_t> inos;
  std::vector<std::string> model(kFiles, std::string(kSize, '\0'));
  for (int i = 0; i < kFiles; i++) inos.push_back(create(*a, "f" + std::to_string(i)));

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  // Each writer goes front to back (handing blocks on as it passes them) and now and then
  // overwrites a piece behind it, which changes blocks already handed on.
  for (int i = 0; i < kFiles; i++)
    ts.emplace_back([&, i] {
      std::mt19937 g(uint32_t(i) + 1);
      std::string& m = model[size_t(i)];
      for (size_t off = 0; off < kSize; off += kWrite) {
        for (size_t k = 0; k < kWrite; k++) m[off + k] = char(g());
        if (writeAt(*a, inos[size_t(i)], off, std::string_view(m).substr(off, kWrite)) != 0)
          failures++;
        if (off > 0 && g() % 8 == 0) {
          size_t back = (g() % (off / kWrite)) * kWrite;
          for (size_t k = 0; k < kWrite; k++) m[back + k] = char(g());
          if (writeAt(*a, inos[size_t(i)], back, std::string_view(m).substr(back, kWrite)) != 0)
            failures++;
        }
      }
    });
  // Flushes of single files and of all of them, while the writers go on.
  std::thread flusher([&] {
    std::mt19937 g(99);
    while (!done.load()) {
      uint64_t ino = inos[g() % kFiles];
      if (g() % 4 == 0)
        a->FsyncDir(at(1), fuse_fsync_in{});
      else if (a->Flush(at(ino), fuse_flush_in{}) != 0)
        failures++;
      std::this_thread::sleep_for(5ms);
    }
  });
  // A file made, written past a block and removed while its blocks are on their way.
  std::thread remover([&] {
    const std::string data(17 * MiB, 'x');
    for (int k = 0; !done.load() && k < 4; k++) {
      const std::string name = "gone" + std::to_string(k);
      uint64_t ino = create(*a, name);
      for (size_t off = 0; off < data.size(); off += MiB)
        writeAt(*a, ino, off, std::string_view(data).substr(off, MiB));
      a->Flush(at(ino), fuse_flush_in{});
      a->Release(at(ino), fuse_release_in{});
      if (a->Unlink(at(1), name) != 0) failures++;
    }
  });
  for (auto& t : ts) t.join();
  done = true;
  flusher.join();
  remover.join();
  EXPECT_EQ(failures.load(), 0);
  for (uint64_t ino : inos) a->Release(at(ino), fuse_release_in{});
  a->Close();
  {
    std::lock_guard<std::mutex> l(a->mu);
    EXPECT_TRUE(a->pending.empty());
    EXPECT_EQ(a->conflicts, 0);
    EXPECT_EQ(a->upBytes, 0);
    EXPECT_EQ(a->upMem, 0);
  }

  auto b = mount("b");
  ASSERT_TRUE(b);
  std::vector<Entry> names;
  ASSERT_EQ(b->Entries(1, names), 0);
  ASSERT_EQ(names.size(), size_t(kFiles)) << "the removed files are gone";
  for (int i = 0; i < kFiles; i++)
    EXPECT_EQ(util::Crc32c(readAll(*b, "f" + std::to_string(i))), util::Crc32c(model[size_t(i)]))
        << i;
  b->Close();
}

}  // namespace
}  // namespace client
