// Node eviction on a large tree: a walk of FOLDERS folders of FILES files each (1,000,000 files
// in 10,000 folders by default), stored in the reference service, through a mount's file-system
// operations: each folder is listed, and each of its files looked up and its attributes read,
// as a host walking the tree does. The host never forgets a name (as on the C-entry-point path),
// so every evicted file leaves a ghost. A second walk then asks for the attributes of every file
// by the number the first walk was given, which revives what eviction dropped, and checks each
// answer against what the service holds.
//
// The same two walks run in a mount without a node limit (the reference) and in one with
// MaxNodes = LIMIT (100,000 by default). Each mount runs in a child process of its own, and the
// service in another, so the resident memory printed is the mount's alone. Prints, over time, the
// node table's size, the ghosts, the nodes dropped, the resident memory and its peak, then a line
// per mount with the peak, the walks' times, the eviction passes (and how many of them the
// table's growth asked for before their turn), and the load average.
//
//   evict_bench [FOLDERS [FILES [LIMIT]]]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/fs.h"
#include "service/service.h"
#include "service/test_client.h"

namespace {

using client::fuse_attr_out;
using client::fuse_entry_out;
using client::fuse_getattr_in;
using client::fuse_in_header;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string loadavg() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// VmRSS and VmHWM of this process, in MiB.
void memory(double& rss, double& peak) {
  std::ifstream f("/proc/self/status");
  std::string k;
  long v;
  rss = peak = 0;
  while (f >> k) {
    if (k == "VmRSS:" && f >> v) rss = v / 1024.0;
    if (k == "VmHWM:" && f >> v) peak = v / 1024.0;
  }
}

// What the service holds for file j of folder i: its size tells it apart.
uint64_t sizeOf(uint64_t ino) { return ino % 100'003; }

// Fills the service's drive: folders f00000.. under the root, each with files n000..
bool populate(const std::string& url, const std::string& token, int folders, int files) {
  service::TestClient c(url, token);
  if (c.Hello() == 0) return false;
  uint64_t next = 0, end = 0;
  auto ino = [&] {
    if (next == end) {
      auto a = c.Alloc();
      next = a.Start;
      end = a.Start + a.N;
    }
    return next++;
  };
  std::vector<proto::Op> ops;
  auto add = [&](uint64_t dir, std::string name, uint64_t i, uint32_t mode) {
    proto::Op& op = ops.emplace_back();
    op.Kind = proto::kCreate;
    op.Dir = dir;
    op.Name = std::move(name);
    op.Ino = i;
    op.Attr.Mode = mode;
    op.Attr.Nlink = (mode & proto::kTypeMask) == proto::kDir ? 2 : 1;
    op.Attr.Size = (mode & proto::kTypeMask) == proto::kDir ? 0 : sizeOf(i);
    op.New = 1;
  };
  auto send = [&] {
    if (ops.empty()) return true;
    proto::CommitResp r = c.Commit(std::move(ops));
    ops.clear();
    return c.status == 200 && r.Refused.empty();
  };
  char b[32];
  for (int d = 0; d < folders; d++) {
    std::snprintf(b, sizeof b, "f%05d", d);
    uint64_t dir = ino();
    add(1, b, dir, proto::kDir | 0755);
    for (int k = 0; k < files; k++) {
      std::snprintf(b, sizeof b, "n%03d", k);
      add(dir, b, ino(), proto::kReg | 0644);
    }
    if (ops.size() >= 2000 && !send()) return false;
  }
  return send();
}

struct sample {
  double t;
  const char* phase;
  size_t nodes, ghosts;
  int64_t dropped;
  double rss, peak;
};

// One mount, its two walks and the samples taken meanwhile; runs in a child process and prints
// its own report. Gives the process's exit status.
int walkMount(const std::string& url, const std::string& token, const std::string& dir,
              int64_t limit, int folders, int files) {
  util::Logger quiet([](std::string_view) {});
  client::Config c;
  c.Server = url;
  c.Token = token;
  c.Label = "evict_bench";
  c.CacheDir = dir;
  c.CacheMax = int64_t{256} << 20;
  c.TTL = 1s;
  c.NodeIdle = 1s;  // the walk leaves each folder for good: any second idle will do
  c.MaxNodes = limit;
  c.log = quiet;
  auto m = client::New(std::move(c));
  if (!m.ok()) {
    std::fprintf(stderr, "evict_bench: mount: %s\n", m.err.text().c_str());
    return 1;
  }
  client::FS& fs = *m.value;
  // The peak from here on: the mount, not what the process did before.
  { std::ofstream("/proc/self/clear_refs") << "5"; }

  std::mutex smu;
  std::vector<sample> samples;
  std::atomic<const char*> phase{"walk 1"};
  std::atomic<bool> done{false};
  const auto t0 = Clock::now();
  auto take = [&] {
    sample s;
    s.t = std::chrono::duration<double>(Clock::now() - t0).count();
    s.phase = phase.load();
    {
      std::lock_guard<std::mutex> l(fs.mu);
      s.nodes = fs.nodes.size();
      s.ghosts = fs.ghosts.size();
      s.dropped = fs.dropped;
    }
    memory(s.rss, s.peak);
    std::lock_guard<std::mutex> l(smu);
    samples.push_back(s);
  };
  std::thread sampler([&] {
    while (!done) {
      take();
      for (int i = 0; i < 10 && !done; i++) std::this_thread::sleep_for(100ms);
    }
  });

  long errors = 0;
  std::vector<uint64_t> inos;  // every file's number, as the first walk was given it
  inos.reserve(size_t(folders) * size_t(files));
  std::vector<uint64_t> dirs;
  std::vector<client::Entry> es;
  fuse_in_header h{};
  fuse_entry_out e;
  fuse_attr_out a;
  auto lookup = [&](uint64_t parent, const std::string& name) -> uint64_t {
    h.nodeid = parent;
    if (fs.Lookup(h, name, e) != 0) return 0;
    return e.nodeid;
  };

  // Walk 1: list every folder, look up and read the attributes of every file.
  auto w1 = Clock::now();
  if (fs.Entries(1, es) != 0 || es.size() != size_t(folders)) errors++;
  std::vector<std::string> names;
  for (const client::Entry& x : es) names.push_back(x.Name);
  for (const std::string& n : names) {
    uint64_t d = lookup(1, n);
    if (d == 0 || fs.Entries(d, es) != 0 || es.size() != size_t(files)) {
      errors++;
      continue;
    }
    dirs.push_back(d);
    for (const client::Entry& x : es) {
      uint64_t i = lookup(d, x.Name);
      h.nodeid = i;
      if (i == 0 || fs.GetAttr(h, fuse_getattr_in{}, a) != 0 || a.attr.size != sizeOf(i)) {
        errors++;
        continue;
      }
      inos.push_back(i);
    }
  }
  double walk1 = std::chrono::duration<double>(Clock::now() - w1).count();

  // Walk 2: the attributes of every file by its number: what eviction dropped comes back
  // through its ghost, listed again by the service.
  phase = "walk 2";
  auto w2 = Clock::now();
  long wrong = 0;
  for (uint64_t i : inos) {
    h.nodeid = i;
    if (fs.GetAttr(h, fuse_getattr_in{}, a) != 0 || a.attr.ino != i || a.attr.size != sizeOf(i))
      wrong++;
  }
  double walk2 = std::chrono::duration<double>(Clock::now() - w2).count();
  take();
  done = true;
  sampler.join();
  int64_t dropped, passes, early;
  {
    std::lock_guard<std::mutex> l(fs.mu);
    dropped = fs.dropped;
    passes = fs.evictPasses;
    early = fs.evictEarly;
  }
  size_t largest = 0;
  for (const sample& s : samples) largest = std::max(largest, s.nodes);

  std::printf("\n== MaxNodes %lld%s ==\n", (long long)limit, limit == 0 ? " (reference)" : "");
  std::printf("%7s  %-6s  %9s  %9s  %9s  %9s  %9s\n", "time s", "phase", "nodes", "ghosts",
              "dropped", "RSS MiB", "peak MiB");
  // At most about 40 lines: every k-th sample, and the last.
  size_t k = std::max<size_t>(1, samples.size() / 40);
  for (size_t j = 0; j < samples.size(); j++) {
    if (j % k != 0 && j + 1 != samples.size()) continue;
    const sample& s = samples[j];
    std::printf("%7.1f  %-6s  %9zu  %9zu  %9lld  %9.0f  %9.0f\n", s.t, s.phase, s.nodes, s.ghosts,
                (long long)s.dropped, s.rss, s.peak);
  }
  double rss, peak;
  memory(rss, peak);
  std::printf(
      "MaxNodes %lld: walk 1 %.1f s (%ld files), walk 2 %.1f s, peak %.0f MiB, dropped %lld, "
      "largest table sampled %zu, passes %lld (%lld early), walk errors %ld, wrong answers in "
      "walk 2 %ld, load %s\n",
      (long long)limit, walk1, long(inos.size()), walk2, peak, (long long)dropped, largest,
      (long long)passes, (long long)early, errors, wrong, loadavg().c_str());
  std::fflush(stdout);
  fs.Close();
  return errors == 0 && wrong == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int folders = argc > 1 ? std::atoi(argv[1]) : 10'000;
  int files = argc > 2 ? std::atoi(argv[2]) : 100;
  int64_t limit = argc > 3 ? std::atoll(argv[3]) : 100'000;
  if (folders < 1 || files < 1 || files > 1000 || limit < 1) {
    std::fprintf(stderr, "usage: evict_bench [FOLDERS [FILES (up to 1000) [LIMIT]]]\n");
    return 2;
  }
  std::string tmp = (std::filesystem::temp_directory_path() / "evict_bench.XXXXXX").string();
  if (!mkdtemp(tmp.data())) return 1;
  std::printf("evict_bench: %d folders of %d files, MaxNodes %lld; %u cores, load %s\n", folders,
              files, (long long)limit, std::thread::hardware_concurrency(), loadavg().c_str());

  // The service in a child of its own, so that the mounts' memory is theirs alone.
  // It runs until the parent closes its end of ctl, then removes its data folder.
  int fds[2], ctl[2];
  if (pipe(fds) != 0 || pipe(ctl) != 0) return 1;
  pid_t svc = fork();
  if (svc == 0) {
    close(fds[0]);
    close(ctl[1]);
    util::Logger quiet([](std::string_view) {});
    service::Settings s;
    s.log = &quiet;
    {
      service::TestService t(s);
      std::string msg = t.url() + "\n" + t.token() + "\n";
      if (write(fds[1], msg.data(), msg.size()) != ssize_t(msg.size())) _exit(1);
      close(fds[1]);
      char c;
      while (read(ctl[0], &c, 1) > 0) {
      }
    }
    _exit(0);
  }
  close(fds[1]);
  close(ctl[0]);
  std::string got;
  char b[256];
  for (ssize_t n; (n = read(fds[0], b, sizeof b)) > 0;) got.append(b, size_t(n));
  close(fds[0]);
  size_t nl = got.find('\n');
  if (nl == std::string::npos) return 1;
  std::string url = got.substr(0, nl), token = got.substr(nl + 1);
  if (!token.empty() && token.back() == '\n') token.pop_back();
  auto stopService = [&] {
    close(ctl[1]);
    waitpid(svc, nullptr, 0);
    std::filesystem::remove_all(tmp);
  };

  auto p0 = Clock::now();
  if (!populate(url, token, folders, files)) {
    std::fprintf(stderr, "evict_bench: filling the drive failed\n");
    stopService();
    return 1;
  }
  std::printf("filled the drive in %.1f s, load %s\n",
              std::chrono::duration<double>(Clock::now() - p0).count(), loadavg().c_str());
  std::fflush(stdout);

  int status = 0;
  for (int64_t l : {int64_t{0}, limit}) {
    pid_t p = fork();
    if (p == 0) _exit(walkMount(url, token, tmp + "/mount" + std::to_string(l), l, folders, files));
    int st = 0;
    waitpid(p, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) status = 1;
  }
  stopService();
  return status;
}
