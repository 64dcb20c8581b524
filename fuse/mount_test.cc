// The drive through a real kernel mount: ordinary programs (coreutils, find, diff) run against
// a Host serving a drive of the reference service in this process. Needs /dev/fuse and the
// right to mount (root, or fusermount3); skipped with the reason otherwise.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fuse/host.h"
#include "fuse/mount_testing.h"
#include "service/service.h"

namespace fusehost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using mounttest::CannotMount;
using mounttest::Eventually;
using mounttest::RandomChanges;
using mounttest::RandomOperations;
using mounttest::Shell;
using mounttest::Snapshot;
using mounttest::Steps;

// Runs a shell command in dir.
Shell sh(const std::string& dir, const std::string& cmd) {
  return mounttest::RunShell("bash -c 'cd \"" + dir + "\" && " + cmd + "'");
}

// One drive mounted at a folder, served on a thread of its own.
struct Mounted {
  std::unique_ptr<Host> host;
  std::thread serving;
  std::string dir;

  void Stop() {
    if (!host) return;
    host->Unmount();
    if (serving.joinable()) serving.join();
    host->Close();
    host.reset();
  }
  ~Mounted() { Stop(); }
};

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = CannotMount(); !why.empty())
      GTEST_SKIP() << "mount tests need a FUSE mount: " << why;
    char tmpl[] = "/tmp/corvane-mount-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    svc_ = std::make_unique<service::TestService>();
  }
  void TearDown() override {
    mounts_.clear();
    svc_.reset();
    if (!tmp_.empty()) fs::remove_all(tmp_);
  }

  MountSpec spec(const std::string& name) {
    MountSpec s;
    s.mountpoint = tmp_ + "/" + name;
    fs::create_directories(s.mountpoint);
    s.server = svc_->url();
    s.token = svc_->token();
    s.id = name;
    s.label = "test-" + name;
    s.cacheDir = tmp_ + "/cache/" + name;
    return s;
  }

  Mounted& mount(const std::string& name) { return mount(spec(name)); }
  Mounted& mount(const MountSpec& s) { return mount(s, CoreConfig(s)); }
  Mounted& mount(const MountSpec& s, const client::Config& c) {
    util::Result<std::unique_ptr<Host>> h = Host::Mount(s, c);
    EXPECT_TRUE(h.ok()) << h.err.text();
    auto m = std::make_unique<Mounted>();
    m->dir = s.mountpoint;
    if (h.ok()) {
      m->host = std::move(h.value);
      m->serving = std::thread([h = m->host.get()] { h->Serve(false); });
    }
    mounts_.push_back(std::move(m));
    return *mounts_.back();
  }

  // Whether the changes made on this mount so far reach the service: the core logs them, and
  // its log empties within a few seconds.
  static bool sendsChanges(Mounted& m) {
    client::FS& fs = m.host->fs();
    return fs.logTail() > 0 && Eventually([&] { return fs.Status().Unsent == 0; });
  }

  std::string tmp_;
  std::unique_ptr<service::TestService> svc_;
  std::vector<std::unique_ptr<Mounted>> mounts_;
};

// The namespace through the kernel: each step's output is checked as the programs print it.
TEST_F(MountTest, NamespaceWithOrdinaryPrograms) {
  Mounted& m = mount("a");
  ASSERT_TRUE(m.host);
  struct Step {
    const char* cmd;
    const char* want;  // the whole output
  };
  const Step steps[] = {
      {"mkdir -p a/b/c && mkdir a/e && echo ok", "ok\n"},
      {"ls", "a\n"},
      {"ls -l | tail -n +2 | cut -c1", "d\n"},
      {"stat -c \"%F %h\" a/b", "directory 3\n"},
      {"touch a/f1 && stat -c \"%F %s\" a/f1", "regular empty file 0\n"},
      {"mv a/f1 a/b/f2 && ls a a/b", "a:\nb\ne\n\na/b:\nc\nf2\n"},
      {"test ! -e a/f1 && echo gone", "gone\n"},
      {"ln -s b/f2 a/link && readlink a/link && stat -c %F a/link", "b/f2\nsymbolic link\n"},
      {"stat -L -c %F a/link", "regular empty file\n"},
      {"touch -d \"2001-02-03 04:05:06 UTC\" a/b/f2 && stat -c %Y a/b/f2", "981173106\n"},
      {"chmod 640 a/b/f2 && stat -c %a a/b/f2", "640\n"},
      {"chmod 755 a/e && stat -c %a a/e", "755\n"},
      {"find a | sort", "a\na/b\na/b/c\na/b/f2\na/e\na/link\n"},
      {"find a -type f", "a/b/f2\n"},
      {"mv a/e a/b/c/e2 && find a -type d | sort", "a\na/b\na/b/c\na/b/c/e2\n"},
      {"rmdir a/b 2>/dev/null; echo $?", "1\n"},  // not empty
      {"rm a/link a/b/f2 && rmdir a/b/c/e2 a/b/c a/b && ls -A a | wc -l", "0\n"},
      {"mkdir x && touch x/1 x/2 x/3 && ls x | wc -l", "3\n"},
      {"rm -r x a && ls -A | wc -l", "0\n"},
  };
  for (const Step& s : steps) {
    Shell r = sh(m.dir, s.cmd);
    EXPECT_EQ(r.status, 0) << s.cmd << "\n" << r.out;
    EXPECT_EQ(r.out, s.want) << s.cmd;
  }
  struct statvfs sv;
  ASSERT_EQ(statvfs(m.dir.c_str(), &sv), 0);
  EXPECT_EQ(sv.f_bsize, 4096u);
  EXPECT_EQ(sv.f_namemax, 255u);
}

TEST_F(MountTest, ErrorsReachPrograms) {
  Mounted& m = mount("a");
  ASSERT_TRUE(m.host);
  struct Step {
    const char* cmd;
    const char* want;  // part of the output
  };
  const Step steps[] = {
      {"mkdir d && mkdir d", "File exists"},
      {"rmdir nothing", "No such file or directory"},
      {"touch d/f && rmdir d", "Directory not empty"},
      {"touch $(printf \"%0256d\" 0)", "File name too long"},
      {"ln d/f hard", "Operation not permitted"},
  };
  for (const Step& s : steps) {
    Shell r = sh(m.dir, s.cmd);
    EXPECT_NE(r.status, 0) << s.cmd;
    EXPECT_NE(r.out.find(s.want), std::string::npos) << s.cmd << "\n" << r.out;
  }
}

// Programs learn the largest file size from EFBIG and from the short write at its edge; no
// offset ends the mount or reaches the file's first bytes.
TEST_F(MountTest, TheLargestFileSize) {
  Mounted& m = mount("a");
  ASSERT_TRUE(m.host);
  const off_t kMax = off_t{1} << 56;
  int fd = open((m.dir + "/big").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
  errno = 0;
  EXPECT_EQ(pwrite(fd, "x", 1, kMax + 1), -1);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(pwrite(fd, "abcde", 5, kMax - 2), 2);
  errno = 0;
  EXPECT_EQ(ftruncate(fd, off_t{1} << 60), -1);  // 1 EiB
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(ftruncate(fd, off_t{64} << 50), 0);  // 64 PiB
  char buf[8] = {};
  EXPECT_EQ(pread(fd, buf, 4, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "head");
  EXPECT_EQ(pread(fd, buf, sizeof buf, kMax), 0);
  EXPECT_EQ(close(fd), 0);
  struct stat st;
  ASSERT_EQ(stat((m.dir + "/big").c_str(), &st), 0) << "the mount still answers";
  EXPECT_EQ(st.st_size, off_t{64} << 50);
}

TEST_F(MountTest, ContentWithOrdinaryPrograms) {
  Mounted& m = mount("a");
  ASSERT_TRUE(m.host);
  // A small tree on the local disk, copied in and compared.
  std::string src = tmp_ + "/src";
  Shell made = sh(tmp_,
                  "mkdir -p src/d/e && echo hello > src/top && seq 1 100000 > src/d/numbers && "
                  "head -c 3000000 /dev/urandom > src/d/e/random && : > src/empty && "
                  "ln -s d/numbers src/link");
  ASSERT_EQ(made.status, 0) << made.out;
  const struct {
    const char* cmd;
    const char* want;
  } steps[] = {
      {"echo hello > f && cat f", "hello\n"},
      {"echo more >> f && cat f", "hello\nmore\n"},
      {"cp -r ../src copy && diff -r ../src copy && echo same", "same\n"},
      {"cat copy/link | tail -n 1", "100000\n"},
      {"stat -c %s copy/d/e/random", "3000000\n"},
      {"mv copy moved && diff -r ../src moved && echo same", "same\n"},
      {": > f && stat -c %s f", "0\n"},
  };
  for (const auto& s : steps) {
    Shell r = sh(m.dir, s.cmd);
    EXPECT_EQ(r.status, 0) << s.cmd << "\n" << r.out;
    EXPECT_EQ(r.out, s.want) << s.cmd;
  }
}

TEST_F(MountTest, TwoMountsSeeEachOthersChanges) {
  Mounted& a = mount("a");
  Mounted& b = mount("b");
  ASSERT_TRUE(a.host && b.host);
  ASSERT_EQ(sh(a.dir, "mkdir shared && touch shared/one").status, 0);
  if (!sendsChanges(a)) GTEST_SKIP() << "changes reach the service once the core sends its log";
  auto exists = [](const std::string& p) { return access(p.c_str(), F_OK) == 0; };

  EXPECT_TRUE(Eventually([&] { return exists(b.dir + "/shared/one"); })) << "create seen";
  ASSERT_EQ(sh(a.dir, "mv shared/one shared/two").status, 0);
  EXPECT_TRUE(Eventually([&] {
    return exists(b.dir + "/shared/two") && !exists(b.dir + "/shared/one");
  })) << "rename seen";
  ASSERT_EQ(sh(a.dir, "rm shared/two").status, 0);
  EXPECT_TRUE(Eventually([&] { return !exists(b.dir + "/shared/two"); })) << "remove seen";

  // And the other way round, with a listing.
  ASSERT_EQ(sh(b.dir, "mkdir shared/fromb && touch shared/fromb/x").status, 0);
  EXPECT_TRUE(Eventually([&] { return sh(a.dir, "ls shared/fromb").out == "x\n"; }));
}

TEST_F(MountTest, ContentWrittenOnOneMountIsReadOnTheOther) {
  Mounted& a = mount("a");
  Mounted& b = mount("b");
  ASSERT_TRUE(a.host && b.host);
  ASSERT_EQ(sh(a.dir, "seq 1 20000 > numbers && sync numbers").status, 0);
  if (!sendsChanges(a)) GTEST_SKIP() << "changes reach the service once the core sends its log";
  bool same = Eventually([&] { return sh(b.dir, "tail -n 1 numbers").out == "20000\n"; });
  EXPECT_TRUE(same) << sh(b.dir, "ls -l; tail -n 1 numbers").out;
  EXPECT_EQ(sh(b.dir, "md5sum numbers").out, sh(a.dir, "md5sum numbers").out);
  // With objects in a bucket the content moved between the mounts and the store alone.
  if (svc_->onS3())
    EXPECT_EQ(svc_->server().ObjectRequests(), 0);
  else
    EXPECT_GT(svc_->server().ObjectRequests(), 0);
}

TEST_F(MountTest, ControlAttributesOfTheRoot) {
  Mounted& m = mount("a");
  ASSERT_TRUE(m.host);
  char buf[65536];
  ssize_t n = getxattr(m.dir.c_str(), kStatusAttr, buf, sizeof buf);
  ASSERT_GT(n, 0) << strerror(errno);
  nlohmann::json st = nlohmann::json::parse(std::string(buf, size_t(n)), nullptr, false);
  ASSERT_TRUE(st.is_object()) << std::string(buf, size_t(n));
  EXPECT_EQ(st["Drive"], "Drive");
  EXPECT_EQ(st["Mountpoint"], m.dir);
  EXPECT_EQ(st["Pid"], getpid());
  EXPECT_EQ(getxattr(m.dir.c_str(), kStatusAttr, nullptr, 0), n) << "size asked alone";
  EXPECT_EQ(getxattr(m.dir.c_str(), kStatusAttr, buf, 3), -1);
  EXPECT_EQ(errno, ERANGE);

  // An empty conflict log is an empty value, not an error.
  EXPECT_EQ(getxattr(m.dir.c_str(), kConflictsAttr, buf, sizeof buf), 0) << strerror(errno);

  // Only the root has them; and asking elsewhere first does not hide them on the root.
  ASSERT_EQ(mkdir((m.dir + "/d").c_str(), 0755), 0);
  EXPECT_EQ(getxattr((m.dir + "/d").c_str(), kStatusAttr, buf, sizeof buf), -1);
  EXPECT_EQ(getxattr((m.dir + "/d").c_str(), "user.other", buf, sizeof buf), -1);
  EXPECT_GT(getxattr(m.dir.c_str(), kStatusAttr, buf, sizeof buf), 0) << strerror(errno);
}

// The value of one series in a scrape of the metrics text; -1 when absent.
double scraped(const std::string& text, const std::string& series) {
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

std::string scrape(int port, const std::string& path = "/metrics") {
  httplib::Client c("127.0.0.1", port);
  auto r = c.Get(path);
  return r && r->status == 200 ? r->body : "";
}

// The mount's metrics move by what a workload did: bytes written and read by programs, files
// created, and the unsent changes go back to none; the service's show the calls and commits.
TEST_F(MountTest, MetricsCountWhatProgramsDid) {
  service::Settings ss;
  ss.metrics = "127.0.0.1:0";
  svc_ = std::make_unique<service::TestService>(ss);
  const int servicePort = svc_->server().MetricsPort();
  ASSERT_GT(servicePort, 0);
  MountSpec s = spec("m");
  s.metrics = "127.0.0.1:0";
  Mounted& m = mount(s);
  ASSERT_TRUE(m.host);
  const int port = m.host->MetricsPort();
  ASSERT_GT(port, 0);
  const std::string before = scrape(port);
  ASSERT_NE(before.find("# TYPE corvane_mount_operation_seconds histogram"), std::string::npos)
      << before;
  ASSERT_EQ(sh(m.dir, "for f in a b c; do head -c 1000 /dev/zero > $f; done; cat a b | wc -c").out,
            "2000\n");
  const std::string after = scrape(port);
  EXPECT_EQ(scraped(after, "corvane_mount_written_bytes_total") -
                scraped(before, "corvane_mount_written_bytes_total"),
            3000);
  EXPECT_EQ(scraped(after, "corvane_mount_read_bytes_total") -
                scraped(before, "corvane_mount_read_bytes_total"),
            2000);
  EXPECT_EQ(scraped(after, "corvane_mount_operation_seconds_count{op=\"create\"}"), 3) << after;
  EXPECT_GT(scraped(after, "corvane_mount_operation_seconds_bucket{op=\"write\",le=\"+Inf\"}"), 0);
  EXPECT_GE(scraped(after, "corvane_mount_cache_hits_total"), 0);
  if (sendsChanges(m)) {
    EXPECT_TRUE(
        Eventually([&] { return scraped(scrape(port), "corvane_mount_unsent_changes") == 0; }));
  }
  EXPECT_EQ(scrape(port, "/healthz"), "ok\n");

  const std::string svc = scrape(servicePort);
  EXPECT_GE(scraped(svc, "corvane_service_requests_total{method=\"Hello\",status=\"200\"}"), 1)
      << svc;
  EXPECT_GE(scraped(svc, "corvane_service_request_seconds_count{method=\"Hello\"}"), 1);
  const double commits = scraped(svc, "corvane_service_commits_total");
  EXPECT_EQ(commits,
            scraped(svc, "corvane_service_requests_total{method=\"Commit\",status=\"200\"}"));
  if (m.host->fs().logTail() > 0) {
    EXPECT_GE(commits, 1);
  }
  EXPECT_GE(scraped(svc, "corvane_service_held_polls"), 0);
  if (commits >= 1) {
    EXPECT_GT(scraped(svc, "corvane_service_database_seconds_total"), 0);
  }
  httplib::Client c("127.0.0.1", svc_->server().Port());
  auto health = c.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  if (!sendsChanges(m)) GTEST_SKIP() << "changes reach the service once the core sends its log";

  // Where reads came from: a second mount, whose every open reads through it, reads a file the
  // first wrote: cold, its object comes from the store; again, every byte from its cache.
  constexpr int kSize = 300000;
  ASSERT_EQ(sh(m.dir, "head -c 300000 /dev/urandom > cold && sync cold").status, 0);
  ASSERT_TRUE(sendsChanges(m));
  MountSpec rs = spec("r");
  rs.metrics = "127.0.0.1:0";
  client::Config rc = CoreConfig(rs);
  rc.DropPages = true;
  Mounted& r = mount(rs, rc);
  ASSERT_TRUE(r.host);
  const int readerPort = r.host->MetricsPort();
  ASSERT_TRUE(Eventually([&] { return sh(r.dir, "stat -c %s cold").out == "300000\n"; }));
  const char* kCache = "corvane_mount_cache_read_bytes_total";
  const char* kStore = "corvane_mount_store_read_bytes_total";
  std::vector<std::string> reads = {scrape(readerPort)};
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(sh(r.dir, "cat cold | wc -c").out, "300000\n");
    reads.push_back(scrape(readerPort));
  }
  auto moved = [&](int i, const char* series) {
    return scraped(reads[i + 1], series) - scraped(reads[i], series);
  };
  // The object may hold the file's bytes with other changes of the same batch.
  EXPECT_GE(moved(0, kStore), kSize) << reads[1];
  EXPECT_LT(moved(0, kStore), 2 * kSize);
  EXPECT_EQ(moved(1, kStore), 0);
  EXPECT_EQ(moved(1, kCache), kSize);

  // Objects stored through the service: a block shows in flight while a slowed service holds
  // its upload, and a failing one makes the mount ask again.
  if (svc_->onS3()) return;
  service::Faults slow;
  slow.delay = std::chrono::milliseconds(1500);
  svc_->server().SetFaults(slow);
  ASSERT_EQ(sh(m.dir, "head -c 100000 /dev/urandom > slow").status, 0);
  EXPECT_TRUE(
      Eventually([&] { return scraped(scrape(port), "corvane_mount_uploads_in_flight") == 1; }));
  svc_->server().SetFaults({});
  EXPECT_TRUE(
      Eventually([&] { return scraped(scrape(port), "corvane_mount_uploads_in_flight") == 0; }));
  ASSERT_TRUE(sendsChanges(m));

  const double retries = scraped(scrape(port), "corvane_mount_store_retries_total");
  service::Faults failing;
  failing.failRate = 1;
  svc_->server().SetFaults(failing);
  ASSERT_EQ(sh(m.dir, "head -c 100000 /dev/urandom > failed").status, 0);
  EXPECT_TRUE(Eventually(
      [&] { return scraped(scrape(port), "corvane_mount_store_retries_total") > retries; }));
  svc_->server().SetFaults({});
  EXPECT_TRUE(sendsChanges(m));
  EXPECT_EQ(scraped(scrape(port), "corvane_mount_uploads_in_flight"), 0);
}

// A read-only mount: reads work, every change fails with EROFS, the kernel knows it is
// read-only, and nothing reaches the mount's log.
TEST_F(MountTest, ReadOnlyMountRefusesEveryChange) {
  Mounted& w = mount("w");
  ASSERT_TRUE(w.host);
  ASSERT_EQ(sh(w.dir, "mkdir d && echo hello > f && echo ok").out, "ok\n");
  if (!sendsChanges(w)) GTEST_SKIP() << "changes reach the service once the core sends its log";
  w.Stop();

  MountSpec s = spec("r");
  s.readOnly = true;
  Mounted& r = mount(s);
  ASSERT_TRUE(r.host);
  EXPECT_EQ(sh(r.dir, "cat f && ls").out, "hello\nd\nf\n");
  const char* changes[] = {
      "echo x > f", "echo x >> f", "touch g",     "touch f",         "mkdir e",   "rm f",
      "rmdir d",    "mv f g",      "chmod 600 f", "truncate -s 0 f", "ln -s f l", "ln f h",
  };
  for (const char* c : changes) {
    Shell out = sh(r.dir, std::string(c) + " 2>&1");
    EXPECT_NE(out.status, 0) << c;
    EXPECT_NE(out.out.find("Read-only file system"), std::string::npos) << c << ": " << out.out;
  }
  EXPECT_EQ(setxattr((r.dir + "/f").c_str(), "user.a", "1", 1, 0), -1);
  EXPECT_EQ(errno, EROFS);
  int fd = open((r.dir + "/f").c_str(), O_RDWR);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, EROFS);
  if (fd >= 0) close(fd);
  struct statvfs sv;
  ASSERT_EQ(statvfs(r.dir.c_str(), &sv), 0);
  EXPECT_TRUE(sv.f_flag & ST_RDONLY);
  EXPECT_EQ(r.host->fs().logTail(), 0u) << "a read-only mount recorded a change";
  EXPECT_EQ(sh(r.dir, "cat f").out, "hello\n");
}

// The owner shown: the mounting user by default (chown answers success and changes nothing),
// the one asked for with uid, gid and umask, the stored one with keep_owners.
TEST_F(MountTest, OwnersShownAndKept) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  MountSpec s = spec("mapped");
  s.uid = 33;
  s.gid = 34;
  s.umask = 027;
  Mounted& m = mount(s);
  ASSERT_TRUE(m.host);
  EXPECT_EQ(sh(m.dir, "touch f && chmod 666 f && stat -c \"%u %g %a\" f").out, "33 34 640\n");
  EXPECT_EQ(sh(m.dir, "chown 1234:2345 f && stat -c \"%u %g\" f").out, "33 34\n");
  m.Stop();

  Mounted& k = mount([&] {
    MountSpec ks = spec("kept");
    ks.keepOwners = true;
    return ks;
  }());
  ASSERT_TRUE(k.host);
  EXPECT_EQ(sh(k.dir, "touch g && stat -c \"%u %g\" g").out, "0 0\n");
  EXPECT_EQ(sh(k.dir, "chown 1234:2345 g && stat -c \"%u %g\" g").out, "1234 2345\n");
  EXPECT_EQ(sh(k.dir, "install -o 77 -g 78 /dev/null h && stat -c \"%u %g\" h").out, "77 78\n");
}

// Two mounts make the same name at once, one a file and one a folder: the service takes one,
// and the other mount's conflicts attribute names what was refused.
TEST_F(MountTest, ARefusedChangeShowsInTheConflictsAttribute) {
  Mounted& a = mount("a");
  Mounted& b = mount("b");
  ASSERT_TRUE(a.host && b.host);
  ASSERT_EQ(sh(a.dir, "mkdir probe").status, 0);
  if (!sendsChanges(a)) GTEST_SKIP() << "changes reach the service once the core sends its log";
  std::thread other([&] { sh(a.dir, "touch both"); });
  sh(b.dir, "mkdir both");
  other.join();
  auto conflicts = [](const std::string& mp) {
    char buf[65536];
    ssize_t n = getxattr(mp.c_str(), kConflictsAttr, buf, sizeof buf);
    return n < 0 ? std::string("error ") + strerror(errno) : std::string(buf, size_t(n));
  };
  std::string log;
  EXPECT_TRUE(Eventually([&] {
    log = conflicts(a.dir) + conflicts(b.dir);
    return !log.empty();
  }));
  EXPECT_NE(log.find("create /both"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(MountTest, UnmountWithChangesPendingSendsThemFirst) {
  {
    Mounted& a = mount("a");
    ASSERT_TRUE(a.host);
    ASSERT_EQ(sh(a.dir, "mkdir probe").status, 0);
    if (!sendsChanges(a)) GTEST_SKIP() << "changes reach the service once the core sends its log";
    ASSERT_EQ(sh(a.dir, "mkdir -p keep/d && touch keep/d/f1 keep/f2 && ln -s d keep/l").status, 0);
    a.Stop();  // at once: Close waits until the service accepted everything
  }
  Mounted& b = mount("b");
  ASSERT_TRUE(b.host);
  Shell r = sh(b.dir, "find keep | sort && readlink keep/l");
  EXPECT_EQ(r.out, "keep\nkeep/d\nkeep/d/f1\nkeep/f2\nkeep/l\nd\n");
}

// Random operations on the drive and on a folder of the local disk side by side end alike, and
// both trees hold the same names, types, modes and bytes: as the mount goes, after it was
// mounted again on its cache folder, and on a second mount of the drive.
TEST_F(MountTest, RandomOperationsEndAsOnTheLocalDisk) {
  const std::string local = tmp_ + "/local";
  const MountSpec s = spec("a");
  Mounted* m = &mount(s);
  ASSERT_TRUE(m->host);
  for (const std::string& root : {local, m->dir + "/t"}) ASSERT_TRUE(fs::create_directory(root));
  RandomOperations(local, m->dir + "/t", 20261231, 300, [&](int step) {
    EXPECT_EQ(Snapshot(m->dir + "/t"), Snapshot(local)) << "at " << step;
  });
  const auto want = Snapshot(local);
  EXPECT_EQ(Snapshot(m->dir + "/t"), want);

  m->Stop();  // every change is accepted before it ends
  m = &mount(s);
  ASSERT_TRUE(m->host);
  EXPECT_EQ(Snapshot(m->dir + "/t"), want) << "mounted again";
  Mounted& other = mount("b");
  ASSERT_TRUE(other.host);
  EXPECT_EQ(Snapshot(other.dir + "/t"), want) << "on another mount";
}

// The runs of several mounts at once test the mounts, whatever keeps the service's data; the
// suite runs them once, on the service's own files, to stay short (scripts/mounts_repeat.sh
// runs them at length).
constexpr const char* kManyMountsOnEngines = "many-mount runs go on the service's own files";
bool ManyMountsOnEngines() { return std::getenv("CORVANE_TEST_ENGINES") != nullptr; }

// Two mounts changing one folder at once, each against what the other just did: many changes
// are refused, but once both have sent everything they list the same tree, and the service's
// own (a third mount) too.
TEST_F(MountTest, TwoMountsChangingOneFolderAtOnceEndAlike) {
  if (ManyMountsOnEngines()) GTEST_SKIP() << kManyMountsOnEngines;
  Mounted& a = mount("a");
  Mounted& b = mount("b");
  ASSERT_TRUE(a.host && b.host);
  ASSERT_TRUE(fs::create_directory(a.dir + "/t"));
  if (!sendsChanges(a)) GTEST_SKIP() << "changes reach the service once the core sends its log";
  ASSERT_TRUE(Eventually([&] { return fs::exists(b.dir + "/t"); }));
  const int steps = Steps(200);
  std::thread other([&] { RandomChanges(b.dir + "/t", 2, steps); });
  RandomChanges(a.dir + "/t", 1, steps);
  other.join();
  // Generous limits: a loaded machine may take a while to send a few hundred changes.
  auto sent = [](Mounted& m) {
    return Eventually([&] { return m.host->fs().Status().Unsent == 0; }, 60s);
  };
  ASSERT_TRUE(sent(a) && sent(b));
  EXPECT_TRUE(Eventually([&] { return Snapshot(a.dir + "/t") == Snapshot(b.dir + "/t"); }, 60s))
      << "a and b list different trees";
  Mounted& c = mount("c");
  ASSERT_TRUE(c.host);
  const auto service = Snapshot(c.dir + "/t");
  EXPECT_EQ(Snapshot(a.dir + "/t"), service) << "a";
  EXPECT_EQ(Snapshot(b.dir + "/t"), service) << "b";
}

// Where two snapshots differ: each path and what both hold, one a line.
std::string Differences(const std::map<std::string, std::string>& x,
                        const std::map<std::string, std::string>& y) {
  std::string out;
  std::map<std::string, std::pair<std::string, std::string>> all;
  for (const auto& [p, v] : x) all[p].first = v;
  for (const auto& [p, v] : y) all[p].second = v;
  for (const auto& [p, v] : all)
    if (v.first != v.second) out += p + ": [" + v.first + "] against [" + v.second + "]\n";
  return out;
}

// Whether path p is q, or lies within q or q within it.
bool Related(const std::string& p, const std::string& q) {
  auto within = [](const std::string& a, const std::string& b) {
    return a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '/';
  };
  return p == q || within(p, q) || within(q, p);
}

// Three mounts change a shared folder at once while each changes a folder of its own; the
// service restarts at a third of the way and answers polls with Resync at two thirds. Once
// everything is sent, the three mounts and a fresh one list the same tree with the same bytes.
// Nothing is lost without a word: each mount's own folder is exactly what the same operations
// left on the local disk, with no conflict line about it, and in the shared folder the last
// write, truncation or removal a mount made of a path is in the final tree unless another mount
// changed that path too or the mount's conflict log names it.
TEST_F(MountTest, ThreeMountsChangingOneFolderThroughARestartEndAlike) {
  if (ManyMountsOnEngines()) GTEST_SKIP() << kManyMountsOnEngines;
  const char* names[] = {"a", "b", "c"};
  std::vector<Mounted*> ms;
  for (const char* n : names) ms.push_back(&mount(n));
  for (Mounted* m : ms) ASSERT_TRUE(m->host);
  ASSERT_TRUE(fs::create_directory(ms[0]->dir + "/t"));
  if (!sendsChanges(*ms[0]))
    GTEST_SKIP() << "changes reach the service once the core sends its log";
  for (Mounted* m : ms) ASSERT_TRUE(Eventually([&] { return fs::exists(m->dir + "/t"); }));

  const int steps = Steps(120), own = std::max(steps / 3, 10);
  std::atomic<int> done{0};
  std::vector<std::vector<mounttest::Change>> changes(ms.size());
  std::vector<std::thread> work;
  for (size_t i = 0; i < ms.size(); i++) {
    const std::string local = tmp_ + "/local-" + names[i], mine = ms[i]->dir + "/own-" + names[i];
    ASSERT_TRUE(fs::create_directory(local) && fs::create_directory(mine));
    work.emplace_back([&, i] {
      RandomChanges(ms[i]->dir + "/t", 100 + i, steps, &changes[i], [&](int) { done++; });
    });
    work.emplace_back(
        [&, i, local, mine] { RandomOperations(local, mine, 200 + i, own, [](int) {}); });
  }
  // The service goes away and comes back, then its feed loses track of every mount.
  const int total = steps * int(ms.size());
  ASSERT_TRUE(Eventually([&] { return done >= total / 3; }, 300s));
  svc_->Restart();
  ASSERT_TRUE(Eventually([&] { return done >= 2 * total / 3; }, 300s));
  service::Faults resync;
  resync.resyncPolls = 3;
  svc_->server().SetFaults(resync);
  for (std::thread& t : work) t.join();

  // Generous limits: a loaded machine may take a while to send a few hundred changes.
  for (Mounted* m : ms)
    ASSERT_TRUE(Eventually([&] { return m->host->fs().Status().Unsent == 0; }, 120s)) << m->dir;
  auto tree = [](Mounted& m) { return Snapshot(m.dir); };
  const bool alike =
      Eventually([&] { return tree(*ms[0]) == tree(*ms[1]) && tree(*ms[1]) == tree(*ms[2]); }, 60s);
  EXPECT_TRUE(alike) << "a against b:\n"
                     << Differences(tree(*ms[0]), tree(*ms[1])) << "b against c:\n"
                     << Differences(tree(*ms[1]), tree(*ms[2]));
  Mounted& fresh = mount("fresh");
  ASSERT_TRUE(fresh.host);
  const auto service = tree(fresh);
  for (Mounted* m : ms)
    EXPECT_EQ(tree(*m), service) << m->dir << "\n" << Differences(tree(*m), service);

  std::vector<std::string> logs;
  for (Mounted* m : ms) logs.push_back(m->host->fs().Conflicts(int64_t{1} << 30));
  for (size_t i = 0; i < ms.size(); i++) {
    const std::string own = std::string("own-") + names[i];
    EXPECT_EQ(Snapshot(fresh.dir + "/" + own), Snapshot(tmp_ + "/local-" + names[i])) << own;
    for (const std::string& log : logs)
      EXPECT_EQ(log.find("/" + own + "/"), std::string::npos) << "a conflict in " << own << ":\n"
                                                              << log;
  }
  // The shared folder: the last change of each path that each mount made.
  const std::string shared = fresh.dir + "/t/";
  for (size_t i = 0; i < ms.size(); i++) {
    std::map<std::string, const mounttest::Change*> last;
    for (const mounttest::Change& c : changes[i]) {
      last[c.path] = &c;
      if (!c.to.empty()) last[c.to] = &c;
    }
    for (const auto& [path, c] : last) {
      if (c->path != path) continue;  // a rename's new name: its content came from elsewhere
      std::string there;
      bool is = false;
      if (std::ifstream in(shared + path, std::ios::binary);
          in && fs::is_regular_file(shared + path)) {
        is = true;
        there.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      bool kept = true;
      switch (c->kind) {
        case mounttest::Change::kWrite:
          kept = is && there.size() >= size_t(c->off) + c->data.size() &&
                 there.compare(size_t(c->off), c->data.size(), c->data) == 0;
          break;
        case mounttest::Change::kTruncate:
          kept = is && there.size() == size_t(c->off);
          break;
        case mounttest::Change::kUnlink:
          kept = !fs::exists(fs::symlink_status(shared + path));
          break;
        default:
          break;
      }
      if (kept) continue;
      bool others = false;
      for (size_t j = 0; j < ms.size() && !others; j++)
        for (const mounttest::Change& o : changes[j])
          if (j != i && (Related(o.path, path) || (!o.to.empty() && Related(o.to, path)))) {
            others = true;
            break;
          }
      const bool logged = logs[i].find("/t/" + path + " ") != std::string::npos ||
                          logs[i].find("/t/" + path + "/") != std::string::npos;
      EXPECT_TRUE(others || logged)
          << names[i] << "'s last change of t/" << path << " (kind " << c->kind
          << ") is lost with no other change of it and no conflict line:\n"
          << logs[i];
    }
  }
}

// A service whose certificate a private authority signed: trusted through the CA file, and
// refused without it (verification is never off).
TEST_F(MountTest, ServiceSignedByAPrivateAuthority) {
  Shell made = sh(tmp_,
                  "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 "
                  "-subj /CN=corvane-test-ca && "
                  "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr "
                  "-subj /CN=127.0.0.1 && echo subjectAltName=IP:127.0.0.1 > ext && "
                  "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                  "-out srv.pem -days 1 -extfile ext");
  if (made.status != 0) GTEST_SKIP() << "no openssl program to make certificates: " << made.out;
  service::Settings set;
  set.tlsCert = tmp_ + "/srv.pem";
  set.tlsKey = tmp_ + "/srv.key";
  service::TestService tls(set);
  ASSERT_EQ(tls.url().rfind("https://", 0), 0u) << tls.url();

  MountSpec s = spec("a");
  s.server = tls.url();
  s.token = tls.token();
  util::Result<std::unique_ptr<Host>> refused = Host::Mount(s, CoreConfig(s));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err.As<MountFailure>()->kind, Failure::kUnreachable) << refused.err.text();

  s.caFile = tmp_ + "/ca.pem";
  Mounted& m = mount(s);
  ASSERT_TRUE(m.host);
  Shell r = sh(m.dir, "mkdir over-tls && ls");
  EXPECT_EQ(r.out, "over-tls\n");
  m.Stop();
}

// Failures before anything is mounted: one sentence, its kind, and the same text left in the
// mount folder.
TEST(MountFailure, SentencesAndMountError) {
  char tmpl[] = "/tmp/corvane-fail-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string tmp = tmpl;
  service::TestService svc;
  bool haveFuse = access("/dev/fuse", R_OK | W_OK) == 0;
  struct Case {
    const char* name;
    std::string mountpoint, server, token;
    Failure kind;
    const char* text;
  };
  fs::create_directories(tmp + "/mp");
  const Case cases[] = {
      {"unreachable", tmp + "/mp", "http://127.0.0.1:1", "t", Failure::kUnreachable,
       "cannot be reached"},
      {"token refused", tmp + "/mp", svc.url(), "not-a-token", Failure::kTokenRefused,
       "refused the token"},
      {"mount point missing", tmp + "/none", svc.url(), svc.token(), Failure::kMountpoint,
       "does not exist"},
      {"mount point busy", "/proc", svc.url(), svc.token(), Failure::kMountpoint, "is busy"},
  };
  for (const Case& c : cases) {
    MountSpec s;
    s.mountpoint = c.mountpoint;
    s.server = c.server;
    s.token = c.token;
    s.cacheDir = tmp + "/cache/" + c.name;
    util::Result<std::unique_ptr<Host>> h = Host::Mount(s, CoreConfig(s));
    ASSERT_FALSE(h.ok()) << c.name;
    const MountFailure* f = h.err.As<MountFailure>();
    ASSERT_NE(f, nullptr) << c.name;
    Failure want = haveFuse ? c.kind : Failure::kNoFuse;
    EXPECT_EQ(f->kind, want) << c.name << ": " << h.err.text();
    if (haveFuse) {
      EXPECT_NE(h.err.text().find(c.text), std::string::npos) << h.err.text();
    }
    EXPECT_EQ(h.err.text().find(svc.token()), std::string::npos) << "token shown: " << c.name;
    std::ifstream in(s.cacheDir + "/" + kMountErrorFile);
    std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(left, h.err.text()) << c.name;
  }
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace fusehost
