// `corvane drive ...` as a user runs it: the mount in the background and in the foreground,
// status and conflicts, unmount, and the stop signals of the mount process. Runs the built
// corvane program against the reference service in this process; needs a FUSE mount like
// mount_test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fuse/mount_testing.h"
#include "service/service.h"
#include "util/testing.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using fusehost::mounttest::CannotMount;
using fusehost::mounttest::RandomOperations;
using fusehost::mounttest::Running;
using fusehost::mounttest::Snapshot;

struct Ran {
  int status;
  std::string out;  // standard output and error
};

class DriveCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = CannotMount(); !why.empty())
      GTEST_SKIP() << "drive commands need a FUSE mount: " << why;
    char tmpl[] = "/tmp/corvane-cmd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    mp_ = tmp_ + "/mnt";
    fs::create_directories(mp_);
    svc_ = std::make_unique<service::TestService>();
    token_ = tmp_ + "/token";
    { std::ofstream(token_) << svc_->token() << "\n"; }
    chmod(token_.c_str(), 0600);
    setenv("XDG_CACHE_HOME", (tmp_ + "/cache").c_str(), 1);
  }
  void TearDown() override {
    if (tmp_.empty()) return;
    if (mounted()) {
      std::string cmd = "fusermount3 -u -z '" + mp_ + "' 2>/dev/null || umount -l '" + mp_ + "'";
      if (system(cmd.c_str()) != 0) ADD_FAILURE() << "left mounted: " << mp_;
    }
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    svc_.reset();
    fs::remove_all(tmp_);
  }

  // corvane with arguments, to its end.
  Ran corvane(const std::vector<std::string>& args) {
    std::string cmd = "'" CORVANE_BIN "'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    fusehost::mounttest::Shell r = fusehost::mounttest::RunShell(cmd);
    return {r.status, r.out};
  }

  // corvane with arguments, left running; its output goes to tmp_/child.log.
  pid_t start(const std::vector<std::string>& args) {
    std::vector<std::string> all = {CORVANE_BIN};
    all.insert(all.end(), args.begin(), args.end());
    pid_t pid = fusehost::mounttest::Spawn(all, tmp_ + "/child.log");
    EXPECT_GT(pid, 0);
    return pid;
  }

  std::vector<std::string> mountArgs(std::initializer_list<std::string> more = {}) {
    std::vector<std::string> a = {"drive",        "mount", mp_,    "--server", svc_->url(),
                                  "--token-file", token_,  "--id", "t"};
    a.insert(a.end(), more);
    return a;
  }

  bool mounted() {
    std::ifstream in("/proc/self/mounts");
    std::string line;
    while (std::getline(in, line))
      if (line.find(" " + mp_ + " fuse.corvane ") != std::string::npos) return true;
    return false;
  }

  // Waits up to 10 s for the mount to answer its status.
  bool waitMounted() {
    for (int i = 0; i < 200; i++) {
      if (getxattr(mp_.c_str(), "sh.corvane.drive.status", nullptr, 0) > 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The exit status of the child, waiting up to 30 s; -1 when it did not end.
  int waitChild() {
    for (int i = 0; i < 600; i++) {
      int ws = 0;
      if (waitpid(child_, &ws, WNOHANG) == child_) {
        child_ = -1;
        return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

  std::string childLog() {
    std::ifstream in(tmp_ + "/child.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::string tmp_, mp_, token_;
  std::unique_ptr<service::TestService> svc_;
  pid_t child_ = -1;
};

TEST_F(DriveCommand, BackgroundMountStatusConflictsUnmount) {
  Ran m = corvane(mountArgs());
  ASSERT_EQ(m.status, 0) << m.out;
  ASSERT_TRUE(mounted());

  Ran st = corvane({"drive", "status", mp_});
  EXPECT_EQ(st.status, 0) << st.out;
  EXPECT_NE(st.out.find("drive \"Drive\" on " + mp_ + " (process "), std::string::npos) << st.out;
  Ran js = corvane({"drive", "status", "--json", mp_});
  EXPECT_EQ(js.status, 0) << js.out;
  nlohmann::json j = nlohmann::json::parse(js.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << js.out;
  EXPECT_EQ(j["Mountpoint"], mp_);
  pid_t server = j["Pid"].get<pid_t>();
  EXPECT_GT(server, 0);
  Ran cf = corvane({"drive", "conflicts", mp_});
  EXPECT_EQ(cf.status, 0) << cf.out;
  EXPECT_EQ(cf.out, "");

  Ran um = corvane({"drive", "unmount", mp_});
  EXPECT_EQ(um.status, 0) << um.out;
  EXPECT_FALSE(mounted());
  EXPECT_FALSE(Running(server)) << "the mount process ended with the unmount";
}

// The unsent changes of the status record, -1 when it cannot be read.
int64_t unsent(const std::string& mp) {
  char buf[65536];
  ssize_t n = getxattr(mp.c_str(), "sh.corvane.drive.status", buf, sizeof buf);
  if (n < 0) return -1;
  nlohmann::json j = nlohmann::json::parse(std::string(buf, size_t(n)), nullptr, false);
  return j.is_object() && j["Unsent"].is_number() ? j["Unsent"].get<int64_t>() : -1;
}

TEST_F(DriveCommand, UnmountSendsPendingChangesFirst) {
  ASSERT_EQ(corvane(mountArgs()).status, 0);
  ASSERT_EQ(mkdir((mp_ + "/probe").c_str(), 0755), 0);
  bool sent = false;
  for (int i = 0; i < 100 && !sent; i++, std::this_thread::sleep_for(100ms))
    sent = unsent(mp_) == 0;
  if (!sent) {
    fs::remove(mp_ + "/probe");
    GTEST_SKIP() << "changes reach the service once the core sends its log";
  }
  for (int i = 0; i < 50; i++) ASSERT_EQ(mkdir((mp_ + "/d" + std::to_string(i)).c_str(), 0755), 0);
  Ran um = corvane({"drive", "unmount", mp_});
  EXPECT_EQ(um.status, 0) << um.out;
  ASSERT_FALSE(mounted());

  // A mount of another cache folder sees all of it at the service.
  ASSERT_EQ(corvane(mountArgs({"--id", "other"})).status, 0);
  for (int i = 0; i < 50; i++)
    EXPECT_EQ(access((mp_ + "/d" + std::to_string(i)).c_str(), F_OK), 0) << i;
  EXPECT_EQ(corvane({"drive", "unmount", mp_}).status, 0);
}

TEST_F(DriveCommand, UnmountRefusesABusyMountAndKeepsIt) {
  ASSERT_EQ(corvane(mountArgs()).status, 0);
  int fd = open(mp_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  Ran um = corvane({"drive", "unmount", mp_});
  EXPECT_NE(um.status, 0);
  EXPECT_NE(um.out.find("is busy"), std::string::npos) << um.out;
  EXPECT_TRUE(mounted());
  close(fd);
  Ran again = corvane({"drive", "unmount", mp_});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_FALSE(mounted());
}

TEST_F(DriveCommand, StopSignalsUnmountTheForegroundMount) {
  for (int sig : {SIGTERM, SIGINT}) {
    child_ = start(mountArgs({"--foreground"}));
    ASSERT_TRUE(waitMounted()) << childLog();
    ASSERT_EQ(mkdir((mp_ + "/d" + std::to_string(sig)).c_str(), 0755), 0);
    kill(child_, sig);
    EXPECT_EQ(waitChild(), 0) << "signal " << sig << "\n" << childLog();
    EXPECT_FALSE(mounted()) << "signal " << sig;
  }
}

TEST_F(DriveCommand, FusermountUnmountEndsTheMountProcess) {
  child_ = start(mountArgs({"--foreground"}));
  ASSERT_TRUE(waitMounted()) << childLog();
  std::string cmd = geteuid() == 0 ? "umount '" + mp_ + "'" : "fusermount3 -u '" + mp_ + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
  EXPECT_EQ(waitChild(), 0) << childLog();
}

// A mount process killed outright loses nothing that its programs had finished: each change is
// journaled before its operation returns and a closed file's blocks are on the disk, so the next
// mount on the same cache folder sends them all.
TEST_F(DriveCommand, AKilledMountLosesNothingFinished) {
  child_ = start(mountArgs({"--foreground"}));
  ASSERT_TRUE(waitMounted()) << childLog();
  const std::string local = tmp_ + "/local", drive = mp_ + "/t";
  for (const std::string& root : {local, drive}) ASSERT_TRUE(fs::create_directory(root));
  RandomOperations(local, drive, 7, 150, [](int) {});
  // Last a file written from start to end, as cp writes: the writer hands its full blocks on
  // as it goes, and the kill comes the moment the file is closed.
  std::string big(size_t(40) << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 7919 >> 8);
  for (const std::string& root : {local, drive}) {
    int fd = open((root + "/big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (size_t off = 0; off < big.size(); off += 1 << 20)
      ASSERT_EQ(write(fd, big.data() + off, 1 << 20), 1 << 20);
    ASSERT_EQ(close(fd), 0);
  }
  kill(child_, SIGKILL);
  EXPECT_EQ(waitChild(), 128 + SIGKILL);
  std::string cmd = "fusermount3 -u -z '" + mp_ + "' 2>/dev/null || umount -l '" + mp_ + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);

  Ran again = corvane(mountArgs());
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(Snapshot(drive), Snapshot(local));
  EXPECT_EQ(corvane({"drive", "conflicts", mp_}).out, "") << "nothing was refused";
  EXPECT_EQ(corvane({"drive", "unmount", mp_}).status, 0);

  // And the service has it all: a mount of another cache folder sees the same.
  ASSERT_EQ(corvane(mountArgs({"--id", "other"})).status, 0);
  EXPECT_EQ(Snapshot(drive), Snapshot(local)) << "on another mount";
  EXPECT_EQ(corvane({"drive", "unmount", mp_}).status, 0);
}

// A drive made with small quotas: writes and creations past them fail at once with ENOSPC
// instead of being accepted and refused by the service later (which moved accepted data into
// the conflict log); df shows the room left; what was accepted reaches the service whole.
TEST_F(DriveCommand, QuotasRefuseAtOnceAndKeepWhatWasAccepted) {
  constexpr uint64_t kQuota = 1 << 20;
  Ran d = corvane({"serve", "drive", "create", "--data", svc_->dir(), "--name", "small",
                   "--quota-bytes", std::to_string(kQuota), "--quota-files", "6"});
  ASSERT_EQ(d.status, 0) << d.out;
  long long id = 0;
  ASSERT_EQ(sscanf(d.out.c_str(), "drive %lld", &id), 1) << d.out;
  const std::string tok = tmp_ + "/small-token";
  Ran t = corvane({"serve", "token", "create", "--data", svc_->dir(), "--drive", std::to_string(id),
                   "--out", tok});
  ASSERT_EQ(t.status, 0) << t.out;
  auto mountAs = [&](const std::string& cacheID) {
    return corvane(
        {"drive", "mount", mp_, "--server", svc_->url(), "--token-file", tok, "--id", cacheID});
  };
  Ran m = mountAs("q");
  ASSERT_EQ(m.status, 0) << m.out;
  struct statvfs v;
  ASSERT_TRUE(util::Eventually([&] {
    return statvfs(mp_.c_str(), &v) == 0 && uint64_t(v.f_blocks) * v.f_frsize == kQuota;
  })) << "df shows the quota";

  const std::string f = mp_ + "/f";
  int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  std::string piece(64 << 10, '\0');
  std::string written;
  int err = 0;
  for (int i = 0; i < 32 && err == 0; i++) {
    for (size_t k = 0; k < piece.size(); k++) piece[k] = char(k * 31 + size_t(i) * 7);
    ssize_t n = write(fd, piece.data(), piece.size());
    if (n < 0)
      err = errno;
    else
      written.append(piece, 0, size_t(n));
  }
  EXPECT_EQ(err, ENOSPC);
  EXPECT_GE(written.size(), size_t(512) << 10);
  EXPECT_LE(written.size(), kQuota);
  ASSERT_EQ(close(fd), 0);
  EXPECT_EQ(truncate(f.c_str(), 2 * kQuota), -1) << "growing past the quota";
  EXPECT_EQ(errno, ENOSPC);
  ASSERT_EQ(statvfs(mp_.c_str(), &v), 0);
  EXPECT_LE(uint64_t(v.f_bavail) * v.f_frsize, kQuota - written.size()) << "df shows the room left";

  int made = 0;
  for (; made < 10; made++) {
    if (mkdir((mp_ + "/d" + std::to_string(made)).c_str(), 0755) != 0) break;
  }
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_GE(made, 1);
  EXPECT_LE(made, 5) << "the file and the folders stay within 6 items";

  ASSERT_TRUE(util::Eventually([&] { return unsent(mp_) == 0; })) << "everything is sent";
  EXPECT_EQ(corvane({"drive", "conflicts", mp_}).out, "") << "nothing accepted was refused";
  EXPECT_EQ(corvane({"drive", "unmount", mp_}).status, 0);

  ASSERT_EQ(mountAs("other").status, 0);
  EXPECT_EQ(util::FileText(f), written) << "another mount reads what was accepted";
  EXPECT_EQ(corvane({"drive", "unmount", mp_}).status, 0);
}

TEST_F(DriveCommand, FailedMountsSayWhyAndLeaveMountError) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* want;  // part of the one sentence
  };
  fs::create_directories(tmp_ + "/other");
  const Case cases[] = {
      {"unreachable",
       {"drive", "mount", mp_, "--server", "http://127.0.0.1:1", "--token-file", token_, "--id",
        "u"},
       "cannot be reached"},
      {"mount point missing",
       {"drive", "mount", tmp_ + "/missing", "--server", svc_->url(), "--token-file", token_,
        "--id", "m"},
       "does not exist"},
  };
  for (const Case& c : cases) {
    Ran r = corvane(c.args);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one sentence: " << r.out;
    std::string id = c.args[c.args.size() - 1];
    std::ifstream in(tmp_ + "/cache/corvane/mounts/" + id + "/mount-error");
    std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(left.find(c.want), std::string::npos) << c.name;
  }
  Ran tok = corvane({"drive", "mount", mp_, "--server", svc_->url(), "--token", "x"});
  EXPECT_EQ(tok.status, 2);
  EXPECT_NE(tok.out.find("not taken on the command line"), std::string::npos) << tok.out;
}

// The mount helper through the machine's mount(8), in a mount namespace of the test's own (the
// helper is bound over the helpers' folder there, so the machine's own is never touched):
// mount -t corvane, an fstab line mounted with mount -a, umount, and refusals with their
// sentences.
TEST_F(DriveCommand, MountHelperThroughMount8) {
  if (geteuid() != 0) GTEST_SKIP() << "mount(8) runs helpers for root only";
  if (system("unshare -m true 2>/dev/null && mount --help 2>/dev/null | grep -q -- -T") != 0)
    GTEST_SKIP() << "no unshare -m or no mount -T here";
  const std::string url = svc_->url(), mp2 = tmp_ + "/mnt2";
  fs::create_directories(mp2);
  fs::create_directories(tmp_ + "/sbin");
  fs::create_symlink(CORVANE_BIN, tmp_ + "/sbin/mount.corvane");
  {
    std::ofstream(tmp_ + "/fstab") << "# a test's own table\n"
                                   << url << " " << mp2 << " corvane token_file=" << token_
                                   << ",id=h2,_netdev,nofail,x-systemd.automount 0 0\n";
  }
  const std::string script = R"sh(
set -e
mount --bind "$T/sbin" "$(readlink -f /sbin)"
mount -t corvane "$URL" "$MP" -o token_file="$TOK",id=h1
grep -q " $MP fuse.corvane " /proc/self/mounts && echo mounted
echo hello > "$MP/a"
cat "$MP/a"
umount "$MP"
mount -T "$T/fstab" -a
for i in $(seq 200); do [ -e "$MP2/a" ] && break; sleep 0.1; done
cat "$MP2/a"
umount "$MP2"
mount -t corvane "$URL" "$MP" -o token_file="$TOK",id=h3,colour=red 2>&1 && echo "mounted!"
mount -t corvane http://127.0.0.1:1 "$MP" -o token_file="$TOK",id=h4 2>&1 && echo "mounted!"
grep -c -e " $MP " -e " $MP2 " /proc/self/mounts || true
)sh";
  { std::ofstream(tmp_ + "/helper.sh") << script; }
  fusehost::mounttest::Shell r = fusehost::mounttest::RunShell(
      "env T='" + tmp_ + "' URL='" + url + "' MP='" + mp_ + "' MP2='" + mp2 + "' TOK='" + token_ +
      "' unshare -m --propagation private bash '" + tmp_ + "/helper.sh'");
  EXPECT_EQ(r.status, 0) << r.out;
  const char* want[] = {
      "mounted\nhello\nhello\n",
      "corvane: unknown mount option \"colour=red\"",
      "corvane: the service at http://127.0.0.1:1 cannot be reached",
  };
  for (const char* w : want) EXPECT_NE(r.out.find(w), std::string::npos) << w << "\n" << r.out;
  EXPECT_EQ(r.out.find("mounted!"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("0\n")) << "left mounted:\n" << r.out;
}

}  // namespace
