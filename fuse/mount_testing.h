// Helpers of the tests that go through a real mount: whether this machine can mount, running
// programs, waiting for what another mount or process does.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "util/testing.h"

extern char** environ;

namespace fusehost::mounttest {

// Why this machine cannot mount a drive, or "".
inline std::string CannotMount() {
  int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return "no usable /dev/fuse on this machine";
  close(fd);
  if (geteuid() != 0 && system("command -v fusermount3 >/dev/null 2>&1") != 0)
    return "not root and no fusermount3";
  return "";
}

struct Shell {
  int status = -1;  // exit status; -1 when it did not exit
  std::string out;  // standard output and error together
};

// Runs a shell command line, at most 60 s.
inline Shell RunShell(const std::string& cmd) {
  Shell r;
  FILE* p = popen(("timeout 60 " + cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int ws = pclose(p);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

using util::Eventually;

// Starts a program (args[0] is its path) with its standard output and error appended to log;
// gives its process ID, or -1 when it could not be started.
inline pid_t Spawn(std::vector<std::string> args, const std::string& log) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The steps of a random run: CORVANE_MOUNT_STEPS when set (the repetition script asks for
// long runs), else what the test gives for the suite.
inline int Steps(int suite) {
  const char* v = std::getenv("CORVANE_MOUNT_STEPS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : suite;
}

// Whether process pid runs; an ended one that nobody reaped (its parent exited, and the
// machine's first process may not reap) does not.
inline bool Running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

// The entries of root into out, for Snapshot below; throws when the tree changes meanwhile.
inline void snapshotInto(const std::string& root, bool bytes,
                         std::map<std::string, std::string>& out) {
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();  // links unresolved
    const std::filesystem::file_status st = it->symlink_status();
    if (std::filesystem::is_symlink(st)) {
      out[rel] = "l " + std::filesystem::read_symlink(it->path()).string();
    } else if (std::filesystem::is_directory(st)) {
      out[rel] = "d";
    } else if (!bytes) {
      out[rel] = "f";
    } else {
      // A file that cannot be read (a mount settling a refused change answers EIO while the
      // file is open) shows as such, so that a comparison fails and says why.
      std::string bytes;
      int err = 0;
      if (int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC); fd < 0) {
        err = errno;
      } else {
        char buf[1 << 16];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            err = errno;
            break;
          }
          bytes.append(buf, size_t(n));
        }
        ::close(fd);
      }
      out[rel] = err != 0 ? std::string("f unreadable: ") + std::strerror(err)
                          : "f " + std::to_string(int(st.permissions()) & 07777) + " " +
                                std::to_string(bytes.size()) + " " +
                                std::to_string(std::hash<std::string>()(bytes));
    }
  }
}

// What a tree holds, name by name: "d" for a folder, "l " and the target for a link, "f ", the
// permission bits, the size and a hash of the bytes for a file (or "f" alone without bytes).
// A tree that changes while it is read (a mount still taking in other mounts' changes lists a
// name that is gone a moment later) gives an entry "!" saying so, which no settled tree has:
// a comparison fails and says why, and a wait for trees to agree looks again.
inline std::map<std::string, std::string> Snapshot(const std::string& root, bool bytes = true) {
  std::map<std::string, std::string> out;
  try {
    snapshotInto(root, bytes, out);
  } catch (const std::filesystem::filesystem_error& e) {
    out["!"] = std::string("the tree changed while it was read: ") + e.what();
  }
  return out;
}

// Random operations on a folder of the local disk and on one of the drive side by side, with
// writes about block boundaries, truncations, renames over files, removals, links, mode changes
// and files kept open across renames and removals. Every operation must end the same way on
// both (its errno), and what reads back through a file kept open must be the same. Calls
// every50 after each 50 steps; stops at the first failure of the test.
inline void RandomOperations(const std::string& local, const std::string& drive, uint64_t seed,
                             int steps, const std::function<void(int step)>& every50) {
  constexpr int64_t kBlock = int64_t{16} << 20;
  std::mt19937_64 rnd(seed);
  auto pick = [&](auto& v) -> auto& { return v[rnd() % std::size(v)]; };
  auto bytes = [&](size_t n) {
    std::string b(n, '\0');
    for (size_t i = 0; i < n; i += 8) {
      const uint64_t v = rnd();
      std::memcpy(b.data() + i, &v, std::min<size_t>(8, n - i));
    }
    return b;
  };
  struct held {
    int fd[2];
    std::string path;
  };
  std::vector<held> open;
  const std::string roots[2] = {local, drive};
  // Runs op on both roots; each returns 0 or an errno.
  auto both = [&](const std::string& what, auto op) {
    int got[2];
    for (int i = 0; i < 2; i++) {
      errno = 0;
      got[i] = op(roots[i]) < 0 ? errno : 0;
    }
    EXPECT_EQ(got[1], got[0]) << what << ": the drive ended otherwise than the local disk";
  };
  for (int step = 0; step < steps && !::testing::Test::HasFailure(); step++) {
    std::vector<std::string> dirs{""}, files;
    for (const auto& [name, what] : Snapshot(local, false))
      (what == "d" ? dirs : files).push_back(name);
    const std::string name = pick(dirs) + (rnd() % 2 ? "/a" : "/b");
    const std::string path = !files.empty() && rnd() % 5 ? pick(files) : name;
    const std::string what = std::to_string(step) + " " + path + " " + name;
    switch (rnd() % 11) {
      case 0:
      case 1:
      case 2: {  // a write, mostly small, often about a block boundary
        const int64_t offs[] = {0, int64_t(rnd() % 100000), kBlock - 100, 2 * kBlock - 5,
                                int64_t(rnd() % (3 * kBlock))};
        const size_t lens[] = {1, 4096, size_t(rnd() % (2 << 20)),
                               rnd() % 8 ? size_t(100) : size_t(kBlock + 7)};
        const int64_t off = pick(offs);
        const std::string data = bytes(pick(lens));
        both("write " + what, [&](const std::string& r) {
          int fd = ::open((r + "/" + path).c_str(), O_WRONLY | O_CREAT, 0644);
          if (fd < 0) return -1;
          ssize_t n = pwrite(fd, data.data(), data.size(), off);
          int e = errno;
          close(fd);
          errno = e;
          return n == ssize_t(data.size()) ? 0 : -1;
        });
        break;
      }
      case 3: {
        const int64_t sizes[] = {0, 10, kBlock, kBlock + 1, int64_t(rnd() % (3 * kBlock))};
        const int64_t size = pick(sizes);
        both("truncate " + what,
             [&](const std::string& r) { return truncate((r + "/" + path).c_str(), size); });
        break;
      }
      case 4:
        both("rename " + what, [&](const std::string& r) {
          return rename((r + "/" + path).c_str(), (r + "/" + name).c_str());
        });
        break;
      case 5:
        both("unlink " + what,
             [&](const std::string& r) { return unlink((r + "/" + path).c_str()); });
        break;
      case 6:
        both("mkdir " + what,
             [&](const std::string& r) { return mkdir((r + "/" + name).c_str(), 0755); });
        break;
      case 7: {
        const std::string dir = pick(dirs);
        if (!dir.empty())
          both("rmdir " + dir,
               [&](const std::string& r) { return rmdir((r + "/" + dir).c_str()); });
        break;
      }
      case 8:
        both("symlink " + what, [&](const std::string& r) {
          return symlink(("t" + std::to_string(step)).c_str(), (r + "/" + name).c_str());
        });
        break;
      case 9: {
        const mode_t mode = rnd() % 2 ? 0600 : 0755;
        both("chmod " + what,
             [&](const std::string& r) { return chmod((r + "/" + path).c_str(), mode); });
        break;
      }
      case 10: {  // keep a file open, or write through one kept open and close it
        if (open.empty() || rnd() % 2) {
          held h{{-1, -1}, path};
          for (int i = 0; i < 2; i++) h.fd[i] = ::open((roots[i] + "/" + path).c_str(), O_RDWR);
          EXPECT_EQ(h.fd[0] < 0, h.fd[1] < 0) << "open " << what;
          if (h.fd[0] >= 0 && h.fd[1] >= 0) {
            open.push_back(h);
          } else {
            for (int fd : h.fd)
              if (fd >= 0) close(fd);
          }
          break;
        }
        const size_t at = rnd() % open.size();
        held h = open[at];
        open.erase(open.begin() + ptrdiff_t(at));
        const int64_t off = int64_t(rnd() % (2 * kBlock));
        const std::string data = bytes(rnd() % 70000 + 1);
        std::string back[2];
        for (int i = 0; i < 2; i++) {
          EXPECT_EQ(pwrite(h.fd[i], data.data(), data.size(), off), ssize_t(data.size()));
          back[i].resize(1 << 20);
          ssize_t n =
              pread(h.fd[i], back[i].data(), back[i].size(), std::max<int64_t>(0, off - 99));
          back[i].resize(size_t(std::max<ssize_t>(n, 0)));
          close(h.fd[i]);
        }
        EXPECT_TRUE(back[0] == back[1]) << "read back through a file kept open, " << h.path;
        break;
      }
    }
    if (step % 50 == 49) every50(step);
  }
  for (const held& h : open) {
    for (int fd : h.fd) close(fd);
  }
}

// One change that RandomChanges made (the kernel answered it with success), paths relative
// to the root.
struct Change {
  enum Kind { kWrite, kTruncate, kRename, kUnlink, kMkdir, kRmdir } kind;
  std::string path, to;  // to: a rename's new name
  int64_t off = 0;       // a write's offset, a truncation's size
  std::string data;      // a write's bytes
};

// Random changes to one tree, their errors ignored: what several mounts do to one folder at
// once. Writes of bytes that name the run and the step (some across a block boundary),
// truncations (to nothing, inside a block, just past a boundary), renames onto other files,
// removals, folders made and removed. The changes that succeeded are added to done when given;
// each is called after every step.
inline void RandomChanges(const std::string& root, uint64_t seed, int steps,
                          std::vector<Change>* done = nullptr,
                          const std::function<void(int step)>& each = {}) {
  constexpr int64_t kBlock = int64_t{16} << 20;
  std::mt19937_64 rnd(seed);
  for (int step = 0; step < steps; step++) {
    std::vector<std::string> dirs{""}, files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string rel = it->path().lexically_relative(root).string();
      (it->is_directory(ec) ? dirs : files).push_back(rel);
    }
    const std::string dir = dirs[rnd() % dirs.size()];
    const std::string name = (dir.empty() ? "" : dir + "/") + char('a' + rnd() % 4);
    const std::string path = !files.empty() && rnd() % 5 ? files[rnd() % files.size()] : name;
    const std::string at = root + "/" + path;
    Change c{};
    c.path = path;
    bool ok = false;
    switch (rnd() % 8) {
      case 0:
      case 1:
      case 2: {
        // Eight bytes that no other run or step writes, over and over.
        char tag[9];
        snprintf(tag, sizeof tag, "%02x%06x", unsigned(seed & 0xff), unsigned(step & 0xffffff));
        c.data.resize(rnd() % 3 == 0 ? 300000 : 5000);
        for (size_t k = 0; k < c.data.size(); k++) c.data[k] = tag[k % 8];
        const off_t offs[] = {0, off_t(rnd() % 100000), off_t(kBlock - 10)};
        c.kind = Change::kWrite;
        c.off = offs[rnd() % 3];
        int fd = ::open(at.c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd >= 0) {
          ok = pwrite(fd, c.data.data(), c.data.size(), c.off) == ssize_t(c.data.size());
          ok = close(fd) == 0 && ok;
        }
        break;
      }
      case 3: {
        const int64_t sizes[] = {0, 7000, kBlock, kBlock + 1};
        c.kind = Change::kTruncate;
        c.off = sizes[rnd() % 4];
        ok = truncate(at.c_str(), c.off) == 0;
        break;
      }
      case 4:
        c.kind = Change::kRename;
        c.to = name;
        ok = path != name && rename(at.c_str(), (root + "/" + name).c_str()) == 0;
        break;
      case 5:
        c.kind = Change::kUnlink;
        ok = unlink(at.c_str()) == 0;
        break;
      case 6:
        c.kind = Change::kMkdir;
        c.path = name;
        ok = mkdir((root + "/" + name).c_str(), 0755) == 0;
        break;
      case 7:
        c.kind = Change::kRmdir;
        c.path = dir;
        ok = !dir.empty() && rmdir((root + "/" + dir).c_str()) == 0;
        break;
    }
    if (ok && done) done->push_back(std::move(c));
    if (each) each(step);
  }
}

}  // namespace fusehost::mounttest
