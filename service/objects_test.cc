// The local object store: objects up to its threshold as rows of its database, larger ones as
// files, and files that a folder held before it had the database; each read, listed, removed
// and written once the same way, also when Puts of one key race.
#include "service/objects.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "util/testing.h"

namespace service {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kSmall = 64;  // the threshold of these tests' stores

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct listed {
  int64_t mtime, size;
};

std::map<std::string, listed> each(const Objects& o, int64_t drive) {
  std::map<std::string, listed> out;
  EXPECT_TRUE(o.Each(drive, [&](const std::string& k, int64_t mtime, int64_t size) {
                 EXPECT_EQ(out.count(k), 0u) << k << " listed twice";
                 out[k] = {mtime, size};
               }).ok());
  return out;
}

std::string readAll(const Objects& o, int64_t drive, const std::string& key) {
  std::string out;
  bool found = false;
  EXPECT_TRUE(o.Read(drive, key, out, found).ok());
  return found ? out : "<absent>";
}

// Writes an object file the way the store wrote every object before it had the database.
void placeFile(const std::string& root, const std::string& name, const std::string& data) {
  fs::create_directories(fs::path(root + "/" + name).parent_path());
  std::ofstream(root + "/" + name, std::ios::binary) << data;
}

struct kind {
  const char* name;
  size_t size;  // of the object's bytes
  bool file;    // placed as a file of a folder written before the database
};

class Kinds : public ::testing::TestWithParam<kind> {
 protected:
  std::string root = util::testFolder("objects") + "/objects";
  FileObjects o{root, kSmall};
};

TEST_P(Kinds, AnObjectIsWrittenOnceReadListedAndRemoved) {
  const kind& k = GetParam();
  ASSERT_TRUE(o.Init().ok());
  const std::string key = "seg/3/7", data = k.size ? std::string(k.size - 1, 'a') + "z" : "";
  const int64_t before = nowNs();
  bool existed = true;
  if (k.file) {
    placeFile(root, "5/seg/3/7", data);
  } else {
    ASSERT_TRUE(o.Put(5, key, data, existed).ok());
    EXPECT_FALSE(existed);
  }
  const int64_t after = nowNs();

  // A second Put changes nothing, whatever its bytes and wherever they would go.
  for (const std::string& other : {std::string(3, 'b'), std::string(kSmall * 2, 'c')}) {
    ASSERT_TRUE(o.Put(5, key, other, existed).ok());
    EXPECT_TRUE(existed) << other.size();
  }
  EXPECT_EQ(readAll(o, 5, key), data);
  EXPECT_EQ(readAll(o, 6, key), "<absent>") << "another drive";
  int64_t size = 0;
  ASSERT_TRUE(o.Size(5, key, size).ok());
  EXPECT_EQ(size, static_cast<int64_t>(k.size));

  auto r = o.Open(5, key);
  ASSERT_TRUE(r.ok() && r.value);
  EXPECT_EQ(r.value->Size(), static_cast<int64_t>(k.size));
  struct read {
    int64_t off;
    size_t n;
    std::string want;
  };
  std::vector<read> reads{{0, k.size + 10, data}, {static_cast<int64_t>(k.size), 4, ""}};
  if (k.size > 2) {
    reads.push_back({static_cast<int64_t>(k.size) - 1, 5, "z"});
    reads.push_back({1, 2, data.substr(1, 2)});
  }
  for (const read& c : reads) {
    std::string got = "junk";
    EXPECT_TRUE(r.value->ReadAt(c.off, c.n, got).ok()) << c.off;
    EXPECT_EQ(got, c.want) << c.off << "+" << c.n;
  }

  auto l = each(o, 5);
  ASSERT_EQ(l.size(), 1u);
  ASSERT_EQ(l.count(key), 1u);
  EXPECT_EQ(l[key].size, static_cast<int64_t>(k.size));
  EXPECT_GE(l[key].mtime, before - 2'000'000'000);  // file times may be coarser than the clock
  EXPECT_LE(l[key].mtime, after + 2'000'000'000);
  EXPECT_TRUE(each(o, 6).empty());

  EXPECT_TRUE(o.Remove(5, key));
  EXPECT_FALSE(o.Remove(5, key)) << "nothing is left to remove";
  EXPECT_EQ(readAll(o, 5, key), "<absent>");
  ASSERT_TRUE(o.Size(5, key, size).ok());
  EXPECT_EQ(size, -1);
  auto gone = o.Open(5, key);
  EXPECT_TRUE(gone.ok() && !gone.value);
  EXPECT_TRUE(each(o, 5).empty());

  // Once removed, the key may be stored again.
  ASSERT_TRUE(o.Put(5, key, data + "!", existed).ok());
  EXPECT_FALSE(existed);
  EXPECT_EQ(readAll(o, 5, key), data + "!");
}

INSTANTIATE_TEST_SUITE_P(Objects, Kinds,
                         ::testing::Values(kind{"row", 40, false}, kind{"empty_row", 0, false},
                                           kind{"file", kSmall + 1, false},
                                           kind{"earlier_file", 40, true}),
                         [](const auto& i) { return std::string(i.param.name); });

// Puts of one key from many threads at once, with bytes that all go to one place or half to
// each: exactly one is stored, and every other Put says the key existed.
TEST(Objects, RacingPutsOfOneKeyStoreOneOfThem) {
  struct race {
    const char* name;
    size_t small, large;  // sizes of the even and the odd threads' bytes
  };
  for (const race& c : {race{"rows", 10, 20}, race{"files", kSmall + 1, kSmall + 2},
                        race{"both", 10, kSmall + 1}}) {
    SCOPED_TRACE(c.name);
    std::string root = util::testFolder("objects") + "/" + c.name;
    FileObjects o(root, kSmall);
    ASSERT_TRUE(o.Init().ok());
    constexpr int kThreads = 8;
    std::vector<std::string> data;
    for (int i = 0; i < kThreads; i++)
      data.push_back(std::string(i % 2 ? c.large : c.small, static_cast<char>('a' + i)));
    std::atomic<int> stored{0}, failed{0};
    std::atomic<int> winner{-1};
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; i++)
      ts.emplace_back([&, i] {
        bool existed = false;
        if (!o.Put(1, "blk/2/9", data[i], existed).ok()) failed++;
        if (!existed) {
          stored++;
          winner = i;
        }
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(failed.load(), 0);
    ASSERT_EQ(stored.load(), 1);
    EXPECT_EQ(readAll(o, 1, "blk/2/9"), data[winner]);
    auto l = each(o, 1);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l["blk/2/9"].size, static_cast<int64_t>(data[winner].size()));
    EXPECT_TRUE(fs::is_empty(root + "/tmp")) << "no temporary file is left";
  }
}

// Many writers at once, so that Puts share transactions: every key is stored once with its
// first writer's bytes, a key that two threads put (maybe in one transaction) is stored once,
// and all of it is there for a store opened afresh on the folder.
TEST(Objects, PutsOfManyWritersAreEachStoredOnce) {
  std::string root = util::testFolder("objects") + "/many";
  constexpr int kThreads = 16, kEach = 40;
  std::atomic<int> failed{0};
  std::vector<std::vector<int>> storedBy(kThreads);  // the keys each thread stored
  {
    FileObjects o(root, kSmall);
    ASSERT_TRUE(o.Init().ok());
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) {
          // Threads 2k and 2k+1 put the same keys, with bytes of their own.
          const int k = (t / 2) * kEach + i;
          bool existed = false;
          if (!o.Put(1, "seg/1/" + std::to_string(k), std::string(10 + k % 50, char('a' + t)),
                     existed)
                   .ok())
            failed++;
          else if (!existed)
            storedBy[t].push_back(k);
        }
      });
    for (auto& t : ts) t.join();
  }
  EXPECT_EQ(failed.load(), 0);
  FileObjects again(root, kSmall);
  ASSERT_TRUE(again.Init().ok());
  auto l = each(again, 1);
  EXPECT_EQ(l.size(), size_t(kThreads / 2 * kEach));
  std::map<int, int> owner;
  for (int t = 0; t < kThreads; t++)
    for (int k : storedBy[t]) EXPECT_TRUE(owner.emplace(k, t).second) << "key " << k << " twice";
  EXPECT_EQ(owner.size(), size_t(kThreads / 2 * kEach));
  for (const auto& [k, t] : owner)
    EXPECT_EQ(readAll(again, 1, "seg/1/" + std::to_string(k)),
              std::string(10 + k % 50, char('a' + t)))
        << "key " << k;
}

// A reader keeps the object it opened: a file's bytes stay readable after its removal, and a
// row's reader fails rather than read the bytes of an object stored after it.
TEST(Objects, AReaderOutlivesARemovalWithoutReadingAnotherObject) {
  std::string root = util::testFolder("objects");
  auto store = std::make_unique<FileObjects>(root, kSmall);
  FileObjects& o = *store;
  ASSERT_TRUE(o.Init().ok());
  const std::string file(kSmall + 1, 'f');
  bool existed = false;
  ASSERT_TRUE(o.Put(1, "blk/1/1", "row bytes", existed).ok());
  ASSERT_TRUE(o.Put(1, "blk/1/2", file, existed).ok());
  auto row = o.Open(1, "blk/1/1");
  auto big = o.Open(1, "blk/1/2");
  ASSERT_TRUE(row.value && big.value);
  ASSERT_TRUE(o.Remove(1, "blk/1/1") && o.Remove(1, "blk/1/2"));
  // The removed row had the highest number, which a table without its own counter gives again.
  ASSERT_TRUE(o.Put(1, "blk/1/3", "new bytes", existed).ok());

  std::string got;
  EXPECT_FALSE(row.value->ReadAt(0, 9, got).ok()) << got;
  EXPECT_TRUE(got.empty()) << got;
  ASSERT_TRUE(big.value->ReadAt(0, file.size(), got).ok());
  EXPECT_EQ(got, file);

  // And it outlives the store that opened it.
  auto kept = o.Open(1, "blk/1/3");
  ASSERT_TRUE(kept.value);
  store.reset();
  ASSERT_TRUE(kept.value->ReadAt(4, 100, got).ok());
  EXPECT_EQ(got, "bytes");
}

// A data folder written before the store had its database: its files are read and listed by a
// store that was never made ready (a copy's source), which writes nothing there, and a ready
// store finds them before it stores anything under their keys.
TEST(Objects, AFolderOfFilesIsReadAsItIs) {
  std::string root = util::testFolder("objects");
  placeFile(root, "2/seg/1/1", "segment");
  placeFile(root, "2/blk/1/4", "block");
  placeFile(root, "2/blk/1/x", "not an object");
  {
    FileObjects src(root, kSmall);
    EXPECT_EQ(readAll(src, 2, "seg/1/1"), "segment");
    auto l = each(src, 2);
    EXPECT_EQ(l.size(), 2u);
    EXPECT_EQ(l["blk/1/4"].size, 5);
    EXPECT_FALSE(fs::exists(root + "/small.db"));
  }
  FileObjects o(root, kSmall);
  ASSERT_TRUE(o.Init().ok());
  bool existed = false;
  ASSERT_TRUE(o.Put(2, "seg/1/1", "other", existed).ok());
  EXPECT_TRUE(existed);
  EXPECT_EQ(readAll(o, 2, "seg/1/1"), "segment");
  EXPECT_EQ(each(o, 2).size(), 2u);
}

// What a write cut short leaves in the temporary folder is no object, and it goes once old.
TEST(Objects, ATemporaryFileLeftByACutShortPutIsNoObject) {
  std::string root = util::testFolder("objects");
  FileObjects o(root, kSmall);
  ASSERT_TRUE(o.Init().ok());
  placeFile(root, "tmp/0123abcd", std::string(kSmall + 1, 'x'));
  EXPECT_TRUE(each(o, 1).empty());
  bool existed = true;
  ASSERT_TRUE(o.Put(1, "blk/1/1", std::string(kSmall + 1, 'y'), existed).ok());
  EXPECT_FALSE(existed);
  o.CleanTemp(nowNs() - 3'600'000'000'000);
  EXPECT_TRUE(fs::exists(root + "/tmp/0123abcd")) << "a young one may still be written";
  o.CleanTemp(nowNs() + 1'000'000'000);
  EXPECT_FALSE(fs::exists(root + "/tmp/0123abcd"));
}

}  // namespace
}  // namespace service
