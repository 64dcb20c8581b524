#include "cli/drive.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "fuse/host.h"
#include "fuse/options.h"
#include "util/log.h"
#include "util/notify.h"

namespace cli {
namespace {

using nlohmann::json;
using util::Sprintf;

const char* kUsage =
    "usage: corvane drive <command> ...\n"
    "  mount MOUNTPOINT --server URL [flags]   mount a drive (see corvane drive mount --help)\n"
    "  unmount MOUNTPOINT                      unmount once every change is accepted\n"
    "  status [--json] [--watch] MOUNTPOINT    the mount's state\n"
    "  conflicts MOUNTPOINT                    changes the service refused\n";

const char* kHelperUsage =
    "usage: mount.corvane URL MOUNTPOINT [-sfnv] [-o token_file=FILE,id=ID,...]\n"
    "  as mount -t corvane URL MOUNTPOINT -o ..., or from an /etc/fstab line:\n"
    "  URL MOUNTPOINT corvane token_file=FILE,id=ID,_netdev,nofail 0 0\n";

bool onTerminal() { return isatty(STDERR_FILENO) == 1; }

std::string bytes(int64_t n) { return util::FormatBytes(n); }

// A number of the status record; 0 when absent or not a number.
double num(const json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0;
}
int64_t inum(const json& j, const char* key) { return static_cast<int64_t>(num(j, key)); }
std::string text(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The sentence for a control attribute that cannot be read.
std::string attrError(const std::string& mp, int err) {
  switch (err) {
    case ENOENT:
      return mp + " does not exist";
    case ENOTCONN:
      return "the mount on " + mp + " has lost its process; unmount it with fusermount3 -u " + mp;
    case ENODATA:
    case ENOTSUP:
      return mp + " is not a mounted Corvane drive";
    default:
      return Sprintf("the state of %s cannot be read: %s", mp.c_str(), strerror(err));
  }
}

// Reads a control attribute of the mount's root; the error number on failure.
int readAttr(const std::string& mp, const char* name, std::string& out) {
  for (int tries = 0; tries < 8; tries++) {
    ssize_t n = getxattr(mp.c_str(), name, nullptr, 0);
    if (n < 0) return errno;
    out.resize(size_t(n));
    ssize_t m = getxattr(mp.c_str(), name, out.data(), out.size());
    if (m >= 0) {
      out.resize(size_t(m));
      return 0;
    }
    if (errno != ERANGE) return errno;  // grew in between: ask again
  }
  return ERANGE;
}

int readStatus(const std::string& mp, json& j, std::string* raw = nullptr) {
  std::string s;
  if (int e = readAttr(mp, fusehost::kStatusAttr, s)) return e;
  j = json::parse(s, nullptr, false);
  if (raw) *raw = s;
  return j.is_discarded() ? EINVAL : 0;
}

// "[#######-------]  12.0 MiB of 40.0 MiB unsent, 3 changes"
std::string progressLine(int64_t unsentBytes, int64_t total, int64_t changes) {
  const int width = 30;
  if (total < unsentBytes) total = unsentBytes;
  int done = total > 0 ? int(double(total - unsentBytes) / double(total) * width) : width;
  std::string bar(size_t(done), '#');
  bar.append(size_t(width - done), '-');
  return Sprintf("[%s] %s of %s unsent, %lld change%s", bar.c_str(), bytes(unsentBytes).c_str(),
                 bytes(total).c_str(), static_cast<long long>(changes), changes == 1 ? "" : "s");
}

// Shows the unsent bytes of successive status records as one progress line on a terminal.
class Progress {
 public:
  void Show(const json& st) {
    int64_t ub = inum(st, "UnsentBytes"), n = inum(st, "Unsent");
    if (ub > total_) total_ = ub;
    if (!onTerminal()) return;
    fprintf(stderr, "\r%s\033[K", progressLine(ub, total_, n).c_str());
    shown_ = true;
  }
  void End() {
    if (shown_) fputs("\n", stderr);
    shown_ = false;
  }

 private:
  int64_t total_ = 0;
  bool shown_ = false;
};

std::string summary(const std::string& mp, const json& st) {
  std::string out;
  std::string where = text(st, "Mountpoint");
  if (where.empty()) where = mp;
  out += Sprintf("drive \"%s\" on %s", text(st, "Drive").c_str(), where.c_str());
  if (int64_t pid = inum(st, "Pid")) out += Sprintf(" (process %lld)", static_cast<long long>(pid));
  out += "\n";
  int64_t quota = inum(st, "Quota");
  out += Sprintf("  storage:   %s in %lld files, %s\n", bytes(inum(st, "Bytes")).c_str(),
                 static_cast<long long>(inum(st, "Files")),
                 quota ? ("quota " + bytes(quota)).c_str() : "no quota");
  int64_t unsent = inum(st, "Unsent");
  if (unsent == 0 && inum(st, "UnsentBytes") == 0)
    out += "  unsent:    nothing: every change is accepted\n";
  else
    out += Sprintf("  unsent:    %lld change%s, %s, oldest %.1f s ago\n",
                   static_cast<long long>(unsent), unsent == 1 ? "" : "s",
                   bytes(inum(st, "UnsentBytes")).c_str(), num(st, "OldestUnsent"));
  int64_t conflicts = inum(st, "Conflicts");
  if (conflicts)
    out += Sprintf("  conflicts: %lld refused (corvane drive conflicts %s)\n",
                   static_cast<long long>(conflicts), mp.c_str());
  else
    out += "  conflicts: none\n";
  json cache = st.is_object() && st.contains("Cache") ? st["Cache"] : json::object();
  int64_t hits = inum(cache, "Hits"), misses = inum(cache, "Misses");
  out += Sprintf("  cache:     %s of %s, %s staged", bytes(inum(cache, "Bytes")).c_str(),
                 bytes(inum(cache, "Max")).c_str(), bytes(inum(cache, "Staged")).c_str());
  if (hits + misses > 0)
    out += Sprintf(", %.0f%% hits", 100.0 * double(hits) / double(hits + misses));
  out += "\n";
  out += Sprintf("  nodes:     %lld\n", static_cast<long long>(inum(st, "Nodes")));
  if (std::string disk = text(st, "Disk"); !disk.empty())
    out += Sprintf("  disk:      %s\n", disk.c_str());
  // A call can take a moment; a silence of a few seconds is the service not answering.
  if (double silent = num(st, "ServiceSilent"); silent >= 3)
    out += Sprintf("  service:   not answering for %.0f s\n", silent);
  if (int64_t waiting = inum(st, "Throttled"))
    out += Sprintf("  writes:    %lld waiting %.0f s for the service to take the unsent changes\n",
                   static_cast<long long>(waiting), num(st, "ThrottledFor"));
  return out;
}

int status(const std::vector<std::string>& args) {
  bool asJSON = false, watch = false;
  std::string mp;
  for (const std::string& a : args) {
    if (a == "--json") {
      asJSON = true;
    } else if (a == "--watch") {
      watch = true;
    } else if (!a.starts_with("-") && mp.empty()) {
      mp = a;
    } else {
      fputs("usage: corvane drive status [--json] [--watch] MOUNTPOINT\n", stderr);
      return 2;
    }
  }
  if (mp.empty()) {
    fputs("usage: corvane drive status [--json] [--watch] MOUNTPOINT\n", stderr);
    return 2;
  }
  int64_t peak = 0;
  for (bool first = true;; first = false) {
    json st;
    std::string raw;
    if (int e = readStatus(mp, st, &raw)) {
      fprintf(stderr, "corvane: %s\n", attrError(mp, e).c_str());
      return 1;
    }
    if (asJSON) {
      printf("%s\n", raw.c_str());
    } else if (watch && onTerminal() && isatty(STDOUT_FILENO)) {
      printf("\033[H\033[J%s", summary(mp, st).c_str());  // redrawn in place
      // The bar measures against the most that waited since it last emptied.
      int64_t ub = inum(st, "UnsentBytes");
      peak = ub > 0 || inum(st, "Unsent") > 0 ? std::max(peak, ub) : 0;
      if (ub > 0 || inum(st, "Unsent") > 0) {
        printf("\n  %s\n", progressLine(ub, peak, inum(st, "Unsent")).c_str());
      }
    } else {
      printf("%s%s", first ? "" : "\n", summary(mp, st).c_str());
    }
    fflush(stdout);
    if (!watch) return 0;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

int conflicts(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0].starts_with("-")) {
    fputs("usage: corvane drive conflicts MOUNTPOINT\n", stderr);
    return 2;
  }
  std::string log;
  if (int e = readAttr(args[0], fusehost::kConflictsAttr, log)) {
    fprintf(stderr, "corvane: %s\n", attrError(args[0], e).c_str());
    return 1;
  }
  if (log.empty() && onTerminal()) fputs("no change was refused\n", stderr);
  fwrite(log.data(), 1, log.size(), stdout);
  return 0;
}

// Whether process pid runs (an ended one that its parent has not reaped yet does not).
bool running(pid_t pid) {
  std::FILE* f = std::fopen(Sprintf("/proc/%d/stat", static_cast<int>(pid)).c_str(), "r");
  if (!f) return false;
  char buf[512] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  // "PID (COMMAND) STATE ...": the command may hold spaces and parentheses.
  const char* close = strrchr(buf, ')');
  return n > 0 && close && close[1] == ' ' && close[2] != 'Z' && close[2] != 'X';
}

// Waits until process pid has ended.
void waitGone(pid_t pid) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    close(fd);
    return;
  }
  while (running(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

int unmount(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0].starts_with("-")) {
    fputs("usage: corvane drive unmount MOUNTPOINT\n", stderr);
    return 2;
  }
  const std::string& mp = args[0];
  json st;
  if (int e = readStatus(mp, st)) {
    fprintf(stderr, "corvane: %s\n", attrError(mp, e).c_str());
    return 1;
  }
  pid_t pid = static_cast<pid_t>(inum(st, "Pid"));

  // Ask the mount to send everything now: a sync of the root hands all written content on and
  // waits for the service. Meanwhile the status shows how much is left.
  std::atomic<bool> synced{false};
  std::thread syncer([&] {
    int fd = open(mp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      // Its result does not matter: the status below says when everything is accepted.
      if (fsync(fd) != 0) {
      }
      close(fd);
    }
    synced = true;
  });
  Progress bar;
  bool told = false;
  for (;;) {
    int e = readStatus(mp, st);
    if (e != 0) {
      bar.End();
      syncer.join();
      fprintf(stderr, "corvane: %s\n", attrError(mp, e).c_str());
      return 1;
    }
    bool pending = inum(st, "Unsent") > 0 || inum(st, "UnsentBytes") > 0;
    if (!pending && synced) break;
    if (pending) {
      if (!told && !onTerminal())
        fprintf(stderr, "corvane: waiting for %lld change%s to be accepted by the service\n",
                static_cast<long long>(inum(st, "Unsent")), inum(st, "Unsent") == 1 ? "" : "s");
      told = true;
      bar.Show(st);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  bar.End();
  syncer.join();

  if (util::Error e = fusehost::KernelUnmount(mp, false)) {
    fprintf(stderr, "corvane: %s\n", e.text().c_str());
    return 1;
  }
  // The mount process sends what arrived in between and says goodbye before it ends.
  if (pid > 0 && pid != getpid()) waitGone(pid);
  return 0;
}

// ---- mount ------------------------------------------------------------------------------------

// What the mount process sends its parent through the pipe: "" when mounted, else the sentence.
void tell(int fd, const std::string& msg) {
  std::string m = msg.empty() ? std::string("\n") : msg;
  const char* p = m.data();
  size_t left = m.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= size_t(n);
  }
  close(fd);
}

// A second stop signal during the last upload ends the process at once: what is unsent stays
// in the journal for the next mount of the same folder.
void stopNowOnSecondSignal() {
  std::thread([] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    fputs("\ncorvane: stopped before every change was sent; the rest stays in the journal\n",
          stderr);
    _exit(130);
  }).detach();
}

// Mounts, serves until unmounted or stopped, then sends what is pending. `ready` (a pipe to the
// waiting parent, or -1 in the foreground) learns whether the mount succeeded.
int serveMount(const fusehost::MountSpec& spec, int ready) {
  fusehost::BlockStopSignals();
  auto r = fusehost::Host::Mount(spec, fusehost::CoreConfig(spec));
  if (!r.ok()) {
    if (ready >= 0) tell(ready, r.err.text());
    fprintf(stderr, "corvane: %s\n", r.err.text().c_str());
    return 1;
  }
  fusehost::Host& h = *r.value;
  if (ready >= 0) {
    tell(ready, "");
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      close(null);
    }
  } else {
    fprintf(stderr,
            "corvane: drive \"%s\" mounted on %s; stop with Ctrl-C or corvane drive unmount %s\n",
            h.fs().Drive().c_str(), h.mountpoint().c_str(), h.mountpoint().c_str());
  }
  util::NotifyServiceManager("READY=1");  // a unit of Type=notify runs the foreground mount
  int err = h.Serve(true);
  util::NotifyServiceManager("STOPPING=1");
  stopNowOnSecondSignal();
  Progress bar;
  bool interactive = ready < 0 && onTerminal();
  h.Close([&](const std::string& s) {
    json st = json::parse(s, nullptr, false);
    if (interactive && (inum(st, "Unsent") > 0 || inum(st, "UnsentBytes") > 0)) bar.Show(st);
  });
  bar.End();
  if (err != 0) {
    fprintf(stderr, "corvane: the mount on %s stopped: %s\n", spec.mountpoint.c_str(),
            strerror(err));
    return 1;
  }
  return 0;
}

// Mounts by the description; in the background unless asked for the foreground. `fake`
// checks everything that can be checked without mounting and stops there.
int mountSpec(const fusehost::MountSpec& spec, bool fake = false) {
  if (!spec.logLevel.empty()) util::SetLogLevel(*util::ParseLogLevel(spec.logLevel));
  if (fake) return 0;
  if (spec.foreground) return serveMount(spec, -1);

  // In the background: the child mounts and serves; this process waits for its word and
  // reports it. Forked before any thread exists. Without a terminal (mount(8), a service
  // manager, a script) the child's lines go to syslog; from a terminal to the mount folder's
  // mount.log. Either way the child lets go of the caller's standard error, so that a caller
  // reading it to its end (a pipe, popen) is not kept waiting for as long as the mount lasts.
  const bool toSyslog = !onTerminal();
  const std::string logPath = spec.cacheDir + "/mount.log";
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    fprintf(stderr, "corvane: %s\n", strerror(errno));
    return 1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    fprintf(stderr, "corvane: %s\n", strerror(errno));
    return 1;
  }
  if (pid == 0) {
    close(p[0]);
    setsid();
    if (chdir("/") != 0) {
      // The mount point and the cache folder are absolute; the working folder is not used.
    }
    fusehost::PrepareMountFolder(spec.cacheDir);
    int log = toSyslog ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                       : open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log >= 0) {
      dup2(log, STDERR_FILENO);
      close(log);
    }
    if (toSyslog) util::LogToSyslog("corvane");
    _exit(serveMount(spec, p[1]));
  }
  close(p[1]);
  std::string msg;
  char buf[512];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) msg.append(buf, size_t(n));
  close(p[0]);
  if (msg == "\n") return 0;
  if (msg.empty()) {
    int ws = 0;
    waitpid(pid, &ws, 0);
    msg = "the mount process ended before the drive was mounted; see " +
          (toSyslog ? std::string("the system log (journalctl -t corvane)") : logPath);
  } else {
    waitpid(pid, nullptr, 0);
  }
  fprintf(stderr, "corvane: %s\n", msg.c_str());
  return 1;
}

int mount(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a == "--help" || a == "-h") {
      fputs(fusehost::kMountUsage, stdout);
      return 0;
    }
  util::Result<fusehost::MountSpec> r = fusehost::ParseMount(args, fusehost::Environment::System());
  if (!r.ok()) {
    fprintf(stderr, "corvane: %s\n%s", r.err.text().c_str(), fusehost::kMountUsage);
    return 2;
  }
  return mountSpec(r.value);
}

}  // namespace

int MountHelper(const std::vector<std::string>& args) {
  // mount(8) runs "mount.TYPE SOURCE MOUNTPOINT [-sfnv] [-o OPTIONS] [-t TYPE]"; SOURCE is the
  // service's address.
  std::vector<std::string> pos, flags;
  bool fake = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "-o" || a == "-t") {
      if (i + 1 == args.size()) {
        fprintf(stderr, "corvane: %s needs a value\n", a.c_str());
        return 2;
      }
      if (a == "-o") flags.insert(flags.end(), {"-o", args[i + 1]});
      i++;
    } else if (a.size() > 1 && a[0] == '-' && a.find_first_not_of("sfnv", 1) == std::string::npos) {
      fake = fake || a.find('f') != std::string::npos;  // -s, -n and -v change nothing here
    } else if (a.starts_with("-")) {
      fprintf(stderr, "corvane: unknown flag %s\n%s", a.c_str(), kHelperUsage);
      return 2;
    } else {
      pos.push_back(a);
    }
  }
  if (pos.size() != 2) {
    fputs(kHelperUsage, stderr);
    return 2;
  }
  std::vector<std::string> mountArgs = {pos[1], "--server", pos[0]};
  mountArgs.insert(mountArgs.end(), flags.begin(), flags.end());
  util::Result<fusehost::MountSpec> r =
      fusehost::ParseMount(mountArgs, fusehost::Environment::System());
  if (!r.ok()) {
    fprintf(stderr, "corvane: %s\n", r.err.text().c_str());
    return 2;
  }
  r.value.foreground = false;  // mount(8) waits for the helper, and the helper for the mount
  return mountSpec(r.value, fake);
}

int Drive(const std::vector<std::string>& args) {
  if (args.empty()) {
    fputs(kUsage, stderr);
    return 2;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  const std::string& cmd = args[0];
  if (cmd == "mount") return mount(rest);
  if (cmd == "unmount" || cmd == "umount") return unmount(rest);
  if (cmd == "status") return status(rest);
  if (cmd == "conflicts") return conflicts(rest);
  fputs(kUsage, stderr);
  return 2;
}

}  // namespace cli
