// Mounts of one drive of the reference service for the upload queue's tests, and the FUSE
// operations they write and read files with.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/fs.h"
#include "service/service.h"
#include "util/testing.h"

namespace client {

struct serviceMounts : ::testing::Test {
  static constexpr size_t kPiece = size_t{1} << 20;  // the writes and reads of writeAll, readAll

  service::TestService svc;
  std::vector<std::string> dirs;

  // A mount with a cache folder of its own; adjust changes the configuration before New.
  std::unique_ptr<FS> mount(const std::string& name,
                            const std::function<void(Config&)>& adjust = {}) {
    using namespace std::chrono_literals;
    Config c;
    c.Server = svc.url();
    c.Token = svc.token();
    c.Label = name;
    c.CacheDir = util::testFolder("upload") + "-" + name;
    std::filesystem::remove_all(c.CacheDir);
    dirs.push_back(c.CacheDir);
    c.CacheMax = int64_t{256} << 20;
    c.Interval = 200ms;
    c.TTL = 1s;
    c.log = util::Logger([](std::string_view) {});
    if (adjust) adjust(c);
    auto r = New(std::move(c));
    EXPECT_TRUE(r.ok()) << r.err.text();
    return std::move(r.value);
  }
  void TearDown() override {
    for (const auto& d : dirs) std::filesystem::remove_all(d);
  }

  static fuse_in_header at(uint64_t ino) {
    fuse_in_header h;
    h.nodeid = ino;
    h.uid = 1000;
    return h;
  }
  // A new file in the root, left open.
  static uint64_t create(FS& fs, const std::string& name) {
    fuse_create_in in;
    in.mode = 0644;
    fuse_create_out out;
    EXPECT_EQ(fs.Create(at(1), in, name, out), 0) << name;
    return out.entry.nodeid;
  }
  static int writeAt(FS& fs, uint64_t ino, uint64_t off, std::string_view data) {
    fuse_write_in in;
    in.offset = off;
    in.size = uint32_t(data.size());
    fuse_write_out out;
    return fs.Write(at(ino), in, data.data(), out);
  }
  // Writes data from offset 0 front to back, as a sequential writer does.
  static void writeAll(FS& fs, uint64_t ino, std::string_view data) {
    for (size_t off = 0; off < data.size(); off += kPiece)
      ASSERT_EQ(writeAt(fs, ino, off, data.substr(off, kPiece)), 0) << off;
  }
  // The whole content of the root's file name.
  static std::string readAll(FS& fs, const std::string& name) {
    fuse_entry_out e;
    EXPECT_EQ(fs.Lookup(at(1), name, e), 0) << name;
    std::string out(size_t(e.attr.size), '\0');
    for (size_t off = 0; off < out.size(); off += kPiece) {
      fuse_read_in in;
      in.offset = off;
      in.size = uint32_t(std::min(kPiece, out.size() - off));
      size_t n = 0;
      EXPECT_EQ(fs.Read(at(e.nodeid), in, out.data() + off, n), 0) << name << " at " << off;
      EXPECT_EQ(n, in.size);
    }
    return out;
  }
};

}  // namespace client
