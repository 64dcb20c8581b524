// The Linux host: mounting, serving and closing (the low-level operations are in ops.cc).

#include "fuse/host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "fuse/ops.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/metrics_http.h"

extern char** environ;

namespace fusehost {

namespace {

using util::Sprintf;

// Names and attributes are valid for a second; changes gather for 200 ms before they are sent.
constexpr util::Duration kTTL = std::chrono::seconds(1);
constexpr util::Duration kInterval = std::chrono::milliseconds(200);
// The drive records files created here under this owner.
constexpr uint32_t kDriveOwner = 1000;
constexpr int kMaxThreads = 64;
constexpr int kIdleThreads = 16;
constexpr auto kProgressEvery = std::chrono::milliseconds(200);

// The kind travels with the sentence; the sentence holds the cause's text.
util::Error failure(Failure k, std::string text) {
  return util::Error(std::make_shared<MountFailure>(k, std::move(text)));
}

// A path of /proc/self/mountinfo decoded: the kernel writes space, tab, newline and backslash
// as octal escapes.
std::string unescapeMountPath(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
      out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether something is mounted on the (absolute, resolved) path.
bool isMountPoint(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // ID PARENT MAJOR:MINOR ROOT MOUNTPOINT ...
    size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; field++) {
      at = line.find(' ', at);
      if (at != std::string::npos) at++;
    }
    if (at == std::string::npos) continue;
    size_t end = line.find(' ', at);
    if (unescapeMountPath(std::string_view(line).substr(at, end - at)) == path) return true;
  }
  return false;
}

// The sentence for a failed New: the kind of failure follows from the greeting's answer.
util::Error describeNew(const util::Error& e, const std::string& server) {
  if (const client::rpcError* re = e.As<client::rpcError>()) {
    if (re->code == 401 || re->code == 403)
      return failure(Failure::kTokenRefused,
                     "the service at " + server + " refused the token (" + e.text() + ")");
    return failure(Failure::kRefused,
                   "the service at " + server + " refused the mount (" + e.text() + ")");
  }
  // A transport failure of the greeting names its address; nothing else does.
  if (e.text().find("/c/Hello\"") != std::string::npos)
    return failure(Failure::kUnreachable,
                   "the service at " + server + " cannot be reached (" + e.text() + ")");
  return failure(Failure::kOther, "the drive cannot be mounted: " + e.text());
}

// Runs a program; gives its exit status (-1 when it could not run or was killed) and what it
// wrote to standard error.
int runProgram(const std::vector<std::string>& argv, std::string& errText) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], STDERR_FILENO);
  std::vector<char*> av;
  for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  if (rc != 0) {
    close(p[0]);
    errText = strerror(rc);
    return -1;
  }
  char buf[512];
  for (;;) {
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    errText.append(buf, size_t(n));
  }
  close(p[0]);
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

std::string busy(const std::string& mp) {
  return mp + " is busy: a program still uses it (fuser -vm " + mp + " shows which)";
}

int64_t mibToBytes(int64_t mib) {
  if (mib > (INT64_MAX >> 20)) return INT64_MAX;
  if (mib < (INT64_MIN >> 20)) return INT64_MIN;
  return mib * (int64_t{1} << 20);
}

}  // namespace

client::Config CoreConfig(const MountSpec& spec) {
  client::Config c;
  c.Server = spec.server;
  while (!c.Server.empty() && c.Server.back() == '/') c.Server.pop_back();
  c.Token = spec.token;
  c.TokenFile = spec.tokenFile;
  c.CAFile = spec.caFile;
  c.Label = spec.label;
  c.CacheDir = spec.cacheDir;
  c.CacheMax = mibToBytes(spec.cacheMiB);
  c.MaxNodes = spec.maxNodes;
  c.TTL = kTTL;
  c.Interval = kInterval;
  // Files show as the mounting user's (or the one asked for) unless the stored owners are to
  // pass through.
  c.MapOwner = !spec.keepOwners;
  c.LocalUID = spec.uid.value_or(getuid());
  c.LocalGID = spec.gid.value_or(getgid());
  c.Umask = spec.umask;
  c.DriveUID = kDriveOwner;
  c.DriveGID = kDriveOwner;
  return c;
}

void PrepareMountFolder(const std::string& dir) {
  for (size_t at = 1; at <= dir.size(); at++) {
    if (at == dir.size() || dir[at] == '/') {
      std::string part = dir.substr(0, at);
      // An existing folder, or one that cannot be made: the core reports what it finds.
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
  }
}

void WriteMountError(const std::string& dir, std::string_view text) {
  if (dir.empty()) return;
  PrepareMountFolder(dir);
  std::string path = dir + "/" + kMountErrorFile, tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;  // the record is a courtesy; the sentence was shown already
  bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return;
  }
  if (int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    if (fsync(d) != 0) {
      // The rename is in place; a failed sync of the folder only risks it after a crash.
    }
    close(d);
  }
}

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

util::Error KernelUnmount(const std::string& mp, bool lazy) {
  if (geteuid() == 0) {
    if (umount2(mp.c_str(), (lazy ? MNT_DETACH : 0) | UMOUNT_NOFOLLOW) == 0) return {};
    if (errno == EBUSY) return util::Error::New(busy(mp));
    return util::Error::New("unmounting " + mp + " failed: " + strerror(errno));
  }
  std::string err;
  std::vector<std::string> argv = {"fusermount3", "-u"};
  if (lazy) argv.push_back("-z");
  argv.push_back(mp);
  if (runProgram(argv, err) == 0) return {};
  if (err.find("busy") != std::string::npos) return util::Error::New(busy(mp));
  while (!err.empty() && err.back() == '\n') err.pop_back();
  return util::Error::New("unmounting " + mp +
                          " failed: " + (err.empty() ? "fusermount3 did not succeed" : err));
}

// ---- Host -----------------------------------------------------------------------------------

// Invalidations from the core's delivery task, forwarded to the kernel while the session is
// mounted.
int Host::kernel::EntryNotify(uint64_t parent, std::string_view name) {
  std::lock_guard<std::mutex> l(h->smu);
  if (!h->live_) return ENOTCONN;
  int rc = fuse_lowlevel_notify_inval_entry(h->se_, parent, name.data(), name.size());
  return rc < 0 ? -rc : 0;
}

int Host::kernel::InodeNotify(uint64_t ino, int64_t off, int64_t len) {
  std::lock_guard<std::mutex> l(h->smu);
  if (!h->live_) return ENOTCONN;
  int rc = fuse_lowlevel_notify_inval_inode(h->se_, ino, off, len);
  return rc < 0 ? -rc : 0;
}

util::Result<std::unique_ptr<Host>> Host::Mount(const MountSpec& spec, client::Config core) {
  util::MapLargeAllocations();
  auto fail = [&](util::Error e) -> util::Error {
    WriteMountError(spec.cacheDir, e.text());
    return e;
  };
  // The device first: without it nothing else matters.
  if (int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC); fd >= 0) {
    close(fd);
  } else if (errno == ENOENT || errno == ENODEV || errno == ENXIO) {
    return fail(failure(Failure::kNoFuse,
                        "there is no /dev/fuse: load the FUSE kernel module (modprobe fuse), or "
                        "give the container the device"));
  } else {
    return fail(
        failure(Failure::kNoFuse, Sprintf("/dev/fuse cannot be opened: %s", strerror(errno))));
  }

  char real[PATH_MAX];
  if (!realpath(spec.mountpoint.c_str(), real)) {
    int e = errno;
    if (e == ENOENT)
      return fail(failure(Failure::kMountpoint, "the mount point " + spec.mountpoint +
                                                    " does not exist; create the folder first"));
    if (e == ENOTCONN)
      return fail(failure(Failure::kMountpoint,
                          spec.mountpoint + " is a drive mount whose process has ended; " +
                              "unmount it with fusermount3 -u " + spec.mountpoint));
    return fail(failure(Failure::kMountpoint, Sprintf("the mount point %s cannot be used: %s",
                                                      spec.mountpoint.c_str(), strerror(e))));
  }
  std::string mp = real;
  struct stat st;
  if (stat(mp.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(failure(Failure::kMountpoint, "the mount point " + mp + " is not a folder"));
  if (isMountPoint(mp))
    return fail(failure(Failure::kMountpoint,
                        mp + " is busy: something is mounted on it already (unmount that first)"));

  if (!spec.tokenFile.empty()) {
    util::Result<std::string> tok = ReadTokenFile(spec.tokenFile);
    if (!tok.ok()) return fail(failure(Failure::kOther, tok.err.text()));
    core.Token = tok.value;
    core.TokenFile = spec.tokenFile;
  }
  if (!spec.caFile.empty() && access(spec.caFile.c_str(), R_OK) != 0)
    return fail(failure(Failure::kOther, Sprintf("the trusted authorities in %s cannot be read: %s",
                                                 spec.caFile.c_str(), strerror(errno))));
  PrepareMountFolder(spec.cacheDir);

  std::unique_ptr<Host> h(new Host());
  h->mountpoint_ = mp;
  h->kernel_.h = h.get();
  core.Notify = nullptr;  // invalidations go to the kernel server
  util::Result<std::unique_ptr<client::FS>> fs = client::New(std::move(core));
  if (!fs.ok()) return fail(describeNew(fs.err, spec.server));
  h->fs_ = std::move(fs.value);

  // The kernel checks permissions (the core grants every access); other users reach the
  // drive only when asked for, and then still through those checks.
  std::string opts = "default_permissions,fsname=corvane:" + spec.id + ",subtype=corvane";
  if (spec.allowOther) opts += ",allow_other";
  if (spec.allowRoot) opts += ",allow_root";
  if (spec.readOnly) opts += ",ro";
  for (const std::string& f : spec.kernelFlags) opts += "," + f;
  std::vector<std::string> args = {"corvane", "-o", opts};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  fuse_args fa = FUSE_ARGS_INIT(int(argv.size()), argv.data());
  // A read-only mount refuses every change before the core sees it, so nothing is recorded
  // even where the kernel would let a request through.
  const fuse_lowlevel_ops& table = spec.readOnly ? Ops::readOnly : Ops::table;
  h->se_ = fuse_session_new(&fa, &table, sizeof table, h.get());
  fuse_opt_free_args(&fa);  // the copies libfuse made while parsing them
  if (!h->se_) {
    h->fs_->Close();
    return fail(
        failure(Failure::kOther, "the FUSE session cannot be set up (see the message above)"));
  }
  h->fs_->Init(&h->kernel_);
  if (fuse_session_mount(h->se_, mp.c_str()) != 0) {
    h->fs_->Init(nullptr);
    fuse_session_destroy(h->se_);
    h->se_ = nullptr;
    h->fs_->Close();
    return fail(failure(Failure::kMountpoint,
                        "the kernel did not mount the drive on " + mp +
                            (spec.allowOther || spec.allowRoot
                                 ? " (allow_other and allow_root need user_allow_other in "
                                   "/etc/fuse.conf)"
                                 : " (see the message above)")));
  }
  {
    std::lock_guard<std::mutex> l(h->smu);
    h->live_ = true;
  }
  if (!spec.metrics.empty()) {
    h->metrics_ = std::make_unique<Metrics>(*h);
    h->endpoint_ = std::make_unique<util::MetricsEndpoint>();
    if (util::Error e = h->endpoint_->Start(spec.metrics, h->metrics_->reg)) {
      h->Close();
      return fail(failure(Failure::kOther, e.text()));
    }
  }
  return h;
}

Host::~Host() { Close(); }

int Host::Serve(bool signals) {
  // Stop signals end the mount as an unmount does; a thread of its own waits for them, since
  // they are blocked everywhere else.
  int wake = eventfd(0, EFD_CLOEXEC);
  std::thread watcher;
  if (signals && wake >= 0) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    int sfd = signalfd(-1, &set, SFD_CLOEXEC);
    if (sfd >= 0) {
      watcher = std::thread([this, sfd, wake] {
        pollfd p[2] = {{sfd, POLLIN, 0}, {wake, POLLIN, 0}};
        for (;;) {
          if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
          }
          if (p[1].revents) break;
          signalfd_siginfo si;
          if (read(sfd, &si, sizeof si) != sizeof si) continue;
          fs_->conf.log.Logf("drive: signal %u: unmounting %s", si.ssi_signo, mountpoint_.c_str());
          Unmount();
        }
        close(sfd);
      });
    }
  }
  fuse_loop_config* cfg = fuse_loop_cfg_create();
  fuse_loop_cfg_set_clone_fd(cfg, 1);
  fuse_loop_cfg_set_max_threads(cfg, kMaxThreads);
  fuse_loop_cfg_set_idle_threads(cfg, kIdleThreads);
  int rc = fuse_session_loop_mt(se_, cfg);
  fuse_loop_cfg_destroy(cfg);
  if (watcher.joinable()) {
    uint64_t one = 1;
    if (write(wake, &one, sizeof one) != sizeof one) {
      // An eventfd write only fails when the counter would overflow, which one write cannot.
    }
    watcher.join();
  }
  if (wake >= 0) close(wake);
  return rc < 0 ? -rc : 0;
}

void Host::Unmount() {
  // At once when nothing uses the mount; otherwise it goes when its last user lets go, and
  // the session ends then.
  if (KernelUnmount(mountpoint_, false).ok()) return;
  if (util::Error e = KernelUnmount(mountpoint_, true))
    fs_->conf.log.Logf("drive: %s", e.text().c_str());
}

int Host::MetricsPort() const { return endpoint_ ? endpoint_->Port() : 0; }

void Host::Close(const std::function<void(const std::string&)>& progress) {
  if (closed_) return;
  closed_ = true;
  if (endpoint_) endpoint_->Stop();
  if (se_) {
    // No invalidation reaches the session from here on; then the kernel's mount goes (a
    // session that ended already is only closed).
    fs_->Init(nullptr);
    {
      std::lock_guard<std::mutex> l(smu);
      live_ = false;
    }
    fuse_session_unmount(se_);
  }
  if (fs_) {
    std::mutex pm;
    std::condition_variable pc;
    bool done = false;
    std::thread shower;
    if (progress) {
      shower = std::thread([&] {
        std::unique_lock<std::mutex> l(pm);
        while (!done) {
          l.unlock();
          progress(StatusJSON());
          l.lock();
          pc.wait_for(l, kProgressEvery, [&] { return done; });
        }
      });
    }
    fs_->Close();
    {
      std::lock_guard<std::mutex> l(pm);
      done = true;
    }
    pc.notify_all();
    if (shower.joinable()) shower.join();
  }
  if (se_) {
    fuse_session_destroy(se_);
    se_ = nullptr;
  }
}

std::string Host::StatusJSON() {
  // The core's report, with what only the host knows: where the drive is mounted and which
  // process serves it.
  client::Status st = fs_->Status();
  st.Mountpoint = mountpoint_;
  st.Pid = getpid();
  return client::statusJSON(st);
}

std::string Host::Conflicts() { return fs_->Conflicts(kConflictsTail); }

}  // namespace fusehost
