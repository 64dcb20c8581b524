// Pieces shared by the benchmarks that move file content through the C entry points.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/fs.h"
#include "mac/drivecore/drivecore.h"
#include "objstore/objstore.h"

namespace bench {

// Writes a new file of n bytes into the root front to back in writes of `request` bytes and
// waits until it is committed (dc_fsync); the error text, empty on success.
inline std::string writeFile(uint64_t h, const std::string& name, int64_t n,
                             size_t request = size_t{1} << 20) {
  dc_attr a;
  if (int st = dc_create(h, 1, name.c_str(), 0, 0644, nullptr, &a); st != 0)
    return "create: " + std::to_string(st);
  std::vector<char> buf(request);
  for (size_t i = 0; i < buf.size(); i++) buf[i] = char(i * 131 % 251);
  for (int64_t off = 0; off < n; off += int64_t(request)) {
    buf[0] = char(off >> 20);  // every piece differs from the others
    if (int st = dc_write(h, a.ino, uint64_t(off), buf.data(), request); st != 0)
      return "write: " + std::to_string(st);
  }
  if (int st = dc_fsync(h, a.ino); st != 0) return "fsync: " + std::to_string(st);
  if (int st = dc_close(h, a.ino); st != 0) return "close: " + std::to_string(st);
  return "";
}

// Runs job(i) for i in [0, n) on `threads` threads, each taking the next i; the number of jobs
// that returned false.
inline int parallel(int threads, int n, const std::function<bool(int)>& job) {
  std::atomic<int> at{0}, failed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++)
    ts.emplace_back([&] {
      for (int i; (i = at++) < n;)
        if (!job(i)) failed++;
    });
  for (auto& t : ts) t.join();
  return failed.load();
}

// n objects of `size` bytes, each 4 KiB page of each starting with a byte of its own.
inline std::vector<std::string> objects(int n, int64_t size) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    std::string o(size_t(size), '\0');
    for (size_t j = 0; j < o.size(); j += 4096) o[j] = char(i + j / 4096);
    out.push_back(std::move(o));
  }
  return out;
}

// Stores the objects through the mount's own object store (its signing, HTTP client and
// connection pool), as many at once as its upload slots allow, under keys of its number from
// `first` on; false when a PUT failed.
inline bool putAll(client::FS& fs, const std::vector<std::string>& objs, uint64_t first) {
  objstore::Store& store = *fs.conf.Obj;
  const std::string prefix = "blk/" + std::to_string(fs.num.load()) + "/";
  return parallel(fs.conf.Uploads, int(objs.size()), [&](int i) {
           return store.Put(prefix + std::to_string(first + uint64_t(i)), objs[size_t(i)]).ok();
         }) == 0;
}

// The first figure of /proc/loadavg.
inline std::string loadAverage() {
  std::string s;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char b[64] = {};
    if (std::fgets(b, sizeof b, f)) s = b;
    std::fclose(f);
  }
  return s.substr(0, s.find(' '));
}

}  // namespace bench
