/*
 * Checks reads, writes and size changes of file content through the C entry points, against a
 * drive service running in the test process. The fixture mounts the drive, creates and opens one
 * file, and undoes this in reverse, so each test starts from an empty file and shares only the
 * handle and inode number. The last test mounts by itself, because its file has to be in the
 * service before the mount exists. It also looks behind the C calls, at the cache counters of the
 * mounted FS.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "mac/drivecore/drivecore.h"
#include "mac/drivecore/mount.h"
#include "service/service.h"
#include "service/test_client.h"
#include "util/testing.h"

namespace {

void ignore(uint64_t, uint64_t, uint64_t) {}

// A mount of the reference service's first drive through the C entry points, with one empty
// regular file "f" in the root.
struct itemsFixture : ::testing::Test {
  service::TestService svc;
  std::string cacheDir;
  // Stays 0 when the mount fails, which TearDown relies on.
  uint64_t h = 0;
  uint64_t ino = 0;

  void SetUp() override {
    cacheDir = util::testFolder("items");
    char* err = nullptr;
    h = dc_mount(svc.url().c_str(), svc.token().c_str(), "items", cacheDir.c_str(), 256, 501, 20,
                 ignore, &err);
    ASSERT_NE(h, 0u) << (err ? err : "");
    dc_attr a;
    ASSERT_EQ(dc_create(h, 1, "f", 0, 0644, nullptr, &a), 0);
    ino = a.ino;
    ASSERT_EQ(dc_open(h, ino), 0);
  }
  void TearDown() override {
    // gtest runs TearDown even after a fatal failure in SetUp, so there may be no mount to close.
    if (h == 0) return;
    EXPECT_EQ(dc_close(h, ino), 0);
    dc_unmount(h);
  }
  std::string read(uint64_t off, size_t len) {
    // The filler byte and the odd starting count expose a dc_read that reports success without
    // filling the buffer or setting n. On failure the result is an empty string and the EXPECT
    // records the error.
    std::string b(len, '\x55');
    size_t n = 12345;
    int st = dc_read(h, ino, off, b.data(), len, &n);
    EXPECT_EQ(st, 0);
    b.resize(st == 0 ? n : 0);
    return b;
  }
};

using items = itemsFixture;

TEST_F(items, WriteThenReadBack) {
  ASSERT_EQ(dc_write(h, ino, 3, "hello", 5), 0);
  // Writing 5 bytes at offset 3 of an empty file leaves a hole at 0 to 2 that reads as zeros, and
  // the size becomes 8.
  EXPECT_EQ(read(0, 100), std::string(3, '\0') + "hello");
  EXPECT_EQ(read(4, 2), "el");
  EXPECT_EQ(read(8, 10), "");  // at the end: 0 bytes and success
  EXPECT_EQ(read(1000, 10), "");
  dc_attr a;
  ASSERT_EQ(dc_getattr(h, ino, &a), 0);
  EXPECT_EQ(a.size, 8u);
  // A write through the entry points keeps the set-user-id bit: it carries no caller.
  ASSERT_EQ(dc_setattr(h, ino, DC_SET_MODE, 04755, 0, 0, 0, 0, 0, &a), 0);
  ASSERT_EQ(dc_write(h, ino, 0, "H", 1), 0);
  ASSERT_EQ(dc_getattr(h, ino, &a), 0);
  EXPECT_EQ(a.mode, 0104755u);
}

TEST_F(items, SizeChangesTruncate) {
  ASSERT_EQ(dc_write(h, ino, 0, "0123456789", 10), 0);
  dc_attr a;
  ASSERT_EQ(dc_setattr(h, ino, DC_SET_SIZE, 0, 0, 0, 4, 0, 0, &a), 0);
  EXPECT_EQ(a.size, 4u);
  EXPECT_EQ(read(0, 100), "0123");
  // Growing from 4 back to 6 must show zeros, not the "45" that was cut off.
  ASSERT_EQ(dc_setattr(h, ino, DC_SET_SIZE, 0, 0, 0, 6, 0, 0, &a), 0);
  EXPECT_EQ(read(0, 100), std::string("0123") + std::string(2, '\0'));
}

// dc_write tells no byte count, so a write that would cross the largest file size is refused
// whole; nothing wraps around near 2^64.
TEST_F(items, TheLargestFileSize) {
  const uint64_t kMax = DC_MAX_FILE_SIZE;
  ASSERT_EQ(dc_write(h, ino, 0, "head", 4), 0);
  struct {
    const char* name;
    uint64_t off;
    int st;
  } writes[] = {
      {"ending at the largest size", kMax - 5, 0},
      {"crossing it", kMax - 2, EFBIG},
      {"at it", kMax, EFBIG},
      {"near 2^64", ~uint64_t{0} - 2, EINVAL},
  };
  // Five bytes from kMax - 5 end exactly at kMax, while from kMax - 2 they would end at kMax + 3.
  // The last offset is 2^64 - 3, where adding 5 in 64 bits would wrap to 2 and look like a small,
  // valid end.
  for (const auto& c : writes) EXPECT_EQ(dc_write(h, ino, c.off, "abcde", 5), c.st) << c.name;
  EXPECT_EQ(read(kMax - 5, 100), "abcde");
  EXPECT_EQ(read(kMax, 100), "");
  // Unlike a write, a read at such an offset succeeds with 0 bytes.
  EXPECT_EQ(read(~uint64_t{0} - 2, 100), "");
  dc_attr a;
  EXPECT_EQ(dc_setattr(h, ino, DC_SET_SIZE, 0, 0, 0, kMax + 1, 0, 0, &a), EFBIG);
  EXPECT_EQ(dc_setattr(h, ino, DC_SET_SIZE, 0, 0, 0, uint64_t{1} << 63, 0, 0, &a), EINVAL);
  // The refused writes and size changes must have left the size and the first bytes alone.
  ASSERT_EQ(dc_getattr(h, ino, &a), 0);
  EXPECT_EQ(a.size, kMax);
  EXPECT_EQ(read(0, 4), "head");
}

TEST_F(items, ArgumentsAndHandles) {
  char buf[8];
  size_t n = 77;
  struct {
    const char* name;
    int st;
  } cases[] = {
      {"stale handle", dc_read(h + 100, ino, 0, buf, sizeof buf, &n)},
      {"stale handle, write", dc_write(h + 100, ino, 0, buf, sizeof buf)},
      {"handle 0", dc_read(0, ino, 0, buf, sizeof buf, &n)},
      {"null buffer", dc_read(h, ino, 0, nullptr, 4, &n)},
      {"null buffer, write", dc_write(h, ino, 0, nullptr, 4)},
      {"null count", dc_read(h, ino, 0, buf, sizeof buf, nullptr)},
      {"4 GiB", dc_read(h, ino, 0, buf, size_t{1} << 32, &n)},
      {"negative count, write", dc_write(h, ino, 0, buf, static_cast<size_t>(-1))},
      {"a directory", dc_read(h, 1, 0, buf, sizeof buf, &n)},
      {"a directory, write", dc_write(h, 1, 0, "x", 1)},
      {"unknown inode", dc_read(h, 987654, 0, buf, sizeof buf, &n)},
  };
  // Matched to cases by index, so a new case needs its entry at the same place here. The calls
  // already ran while cases was being initialised. The oversized counts must be refused before buf
  // is touched, as it holds only 8 bytes.
  const int want[] = {EBADF,  EBADF,  EBADF,  EINVAL, EINVAL, EINVAL,
                      EINVAL, EINVAL, EISDIR, EISDIR, ESTALE};
  for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(cases[i].st, want[i]) << cases[i].name;
  EXPECT_EQ(n, 77u);  // never written on failure
  // Nothing is a valid request too.
  EXPECT_EQ(dc_read(h, ino, 0, nullptr, 0, &n), 0);
  // A null buffer is accepted when the length is 0, and success replaces the 77.
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(dc_write(h, ino, 0, nullptr, 0), 0);
}

// A file another mount stored in the service, two blocks of it: read across the boundary
// from the store once, then from the cache.
TEST(storedContent, ReadThroughTheStoreThenTheCache) {
  service::TestService svc;
  service::TestClient c(svc.url(), svc.token());
  const uint32_t client = c.Hello();
  const uint64_t ino = c.Alloc().Start;
  const std::string k0 = "blk/" + std::to_string(client) + "/1",
                    k1 = "blk/" + std::to_string(client) + "/2";
  std::string b0(size_t{1} << 24, 'a'), b1 = "tail of the file";
  // Marks the last byte of the first block, so a read that is off by one at the boundary shows.
  b0.back() = 'z';
  ASSERT_EQ(c.Put(k0, b0) / 100, 2);
  ASSERT_EQ(c.Put(k1, b1) / 100, 2);
  proto::Op op;
  op.Kind = proto::kCreate;
  op.Dir = 1;
  op.Name = "stored";
  op.Ino = ino;
  op.Attr.Mode = proto::kReg | 0644;
  op.Attr.Size = b0.size() + b1.size();
  op.New = 1;
  op.Blocks = {{0, k0, 0, int32_t(b0.size())}, {1, k1, 0, int32_t(b1.size())}};
  ASSERT_TRUE(c.Commit({op}).Refused.empty());
  ASSERT_EQ(c.status, 200);

  const std::string dir = ::testing::TempDir() + "items-stored";
  // Blocks cached by an earlier run would turn the expected misses into hits.
  std::filesystem::remove_all(dir);
  char* err = nullptr;
  uint64_t h = dc_mount(svc.url().c_str(), svc.token().c_str(), "items", dir.c_str(), 256, 501, 20,
                        ignore, &err);
  ASSERT_NE(h, 0u) << (err ? err : "");
  dc_attr a;
  ASSERT_EQ(dc_lookup(h, 1, "stored", &a), 0);
  ASSERT_EQ(a.size, b0.size() + b1.size());
  ASSERT_EQ(dc_open(h, a.ino), 0);
  for (int round = 0; round < 2; round++) {
    char buf[64];
    size_t n = 0;
    // Takes the last 3 bytes of the first block and all 16 of the second, so 19 of the 64
    // requested. Each round needs both objects: two misses in the first, two hits in the second.
    ASSERT_EQ(dc_read(h, a.ino, b0.size() - 3, buf, sizeof buf, &n), 0);
    EXPECT_EQ(std::string(buf, n), "aaz" + b1) << round;
  }
  auto fs = drivecore::get(h);
  EXPECT_EQ(fs->cache->misses.load(), 2);  // each object fetched once
  EXPECT_EQ(fs->cache->hits.load(), 2);
  // This reference would keep the FS alive past dc_unmount.
  fs.reset();
  EXPECT_EQ(dc_close(h, a.ino), 0);
  dc_unmount(h);
}

}  // namespace
