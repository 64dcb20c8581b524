// A soak of one service: simulated mounts (the service's test client) doing mixed work, slow
// connections that send a header byte a second from many loopback addresses, and a client
// that sends damaged bodies, all at once. Before the load, the same calls of one client alone
// give the reference. Prints per method the p50 and p99 latency, and over time the process's
// RSS and threads, the data folder's size and the errors (which must be 0 for the mounts).
// Also prints what a parked thread costs in memory, the price of a held poll holding one.
//
//   soak_bench [--seconds N] [--mounts N] [--slow N] [--report N]
//              [--apart [CORVANE] [--serve-env NAME=VALUE]... [-- SERVE FLAGS...]]
//   soak_bench --held N [--workers N]   what N held polls cost the service, and nothing else
//
// With --apart, the service is `corvane serve` in a process of its own (the program built
// beside this one unless CORVANE names another) on loopback with a data folder of its own, and
// every report gives that process's RSS and threads beside this one's, which then holds the
// clients alone. Flags after `--` go to `corvane serve` as they are, and --serve-env sets a
// variable of that process's environment alone (to compare allocator settings, say).
//
// With --held, N polls are held open at once on raw connections (no client thread each), and
// beside the service alone it prints the RSS and threads they add, a normal client's Watch
// p50/p99 while they are held, and how long one commit takes to answer all of them.
//
// Without --apart the service runs in this process, so RSS counts the clients too.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/proc.h"
#include "service/service.h"
#include "service/test_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Stats {
  std::mutex mu;
  std::map<std::string, std::vector<double>> ms;  // per method
  std::atomic<long> errors{0}, fuzzed{0}, fuzz5xx{0};
  void add(const std::string& m, double v) {
    std::lock_guard<std::mutex> l(mu);
    ms[m].push_back(v);
  }
  // The calls recorded since the last print.
  size_t calls() {
    std::lock_guard<std::mutex> l(mu);
    size_t n = 0;
    for (auto& [m, v] : ms) n += v.size();
    return n;
  }
  void print(const char* title) {
    std::lock_guard<std::mutex> l(mu);
    printf("%s\n  %-8s %8s %9s %9s\n", title, "method", "calls", "p50 ms", "p99 ms");
    for (auto& [m, v] : ms) {
      std::sort(v.begin(), v.end());
      printf("  %-8s %8zu %9.2f %9.2f\n", m.c_str(), v.size(), v[v.size() / 2],
             v[std::min(v.size() - 1, v.size() * 99 / 100)]);
    }
    ms.clear();
  }
};

using bench::dial;
using bench::loadavg;
using bench::rssKiB;
using bench::threads;
using bench::Usage;
using bench::usageOf;

uint64_t folderBytes(const std::string& dir) {
  uint64_t n = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file(ec)) n += e.file_size(ec);
  return n;
}

template <class F>
void timed(Stats& st, const char* method, service::TestClient& c, F&& call) {
  auto t = Clock::now();
  call();
  st.add(method, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  if (c.status != 200) {
    st.errors++;
    fprintf(stderr, "%s: %d %s\n", method, c.status, c.text.substr(0, 200).c_str());
  }
}

// The service the soak talks to: a TestService in this process, or `corvane serve` in a
// process of its own (pid not 0) that the destructor stops.
struct Target {
  std::string url, token, dir;
  int port = 0;
  pid_t pid = 0;
  std::string tmp;  // the child's folder: its data folder and its log

  Target() = default;
  explicit Target(service::TestService& svc)
      : url(svc.url()), token(svc.token()), dir(svc.dir()), port(svc.server().Port()) {}
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  ~Target() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
    if (!tmp.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(tmp, ec);
    }
  }

  // Starts `corvane serve` on a free loopback port with a fresh data folder; false, saying
  // why, when it does not answer within 20 s.
  // env: NAME=VALUE settings of the child's environment alone.
  bool spawn(const std::string& corvane, const std::vector<std::string>& flags,
             const std::vector<std::string>& env) {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/soak-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      perror("mkdtemp");
      return false;
    }
    tmp = tmpl;
    dir = tmp + "/data";
    const std::string log = tmp + "/serve.log";
    std::vector<std::string> args = {corvane, "serve", "--data", dir, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    fflush(stdout);
    pid = fork();
    if (pid == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      for (const std::string& e : env) {
        size_t eq = e.find('=');
        setenv(e.substr(0, eq).c_str(), eq == std::string::npos ? "" : e.c_str() + eq + 1, 1);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    for (int i = 0; i < 200 && url.empty(); i++) {
      std::this_thread::sleep_for(100ms);
      std::ifstream f(log);
      for (std::string line; std::getline(f, line);)
        if (line.rfind("listening on ", 0) == 0) url = line.substr(13);
      if (url.empty() && waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = 0;
        break;
      }
    }
    std::ifstream lf(log), tf(dir + "/token");
    std::getline(tf, token);
    if (url.empty() || token.empty()) {
      std::stringstream text;
      text << lf.rdbuf();
      fprintf(stderr, "%s serve did not start:\n%s\n", corvane.c_str(), text.str().c_str());
      return false;
    }
    port = atoi(url.substr(url.rfind(':') + 1).c_str());
    return true;
  }
};

// One simulated mount: greets, then creates files with a block each, rewrites them, lists and
// polls, until told to stop.
void mount(const Target& svc, int id, Stats& st, const std::atomic<bool>& stop) {
  service::TestClient c(svc.url, svc.token);
  timed(st, "Hello", c, [&] { c.Hello(); });
  std::mt19937 rng(id);
  uint64_t next = 0, end = 0;
  std::vector<uint64_t> mine;
  int n = 0;
  while (!stop) {
    if (next == end) {
      proto::AllocResp a;
      timed(st, "Alloc", c, [&] { a = c.Alloc(); });
      next = a.Start;
      end = a.Start + a.N;
    }
    std::string key = "blk/" + std::to_string(c.client) + "/" + std::to_string(++n);
    std::string data(4096 + rng() % 60000, static_cast<char>('a' + id % 26));
    auto t = Clock::now();
    int put = c.Put(key, data);
    st.add("PUT /o", std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    if (put / 100 != 2) st.errors++;
    proto::Op op;
    bool rewrite = !mine.empty() && rng() % 2;
    op.Kind = rewrite ? proto::kWrite : proto::kCreate;
    op.Dir = 1;
    op.Ino = rewrite ? mine[rng() % mine.size()] : next++;
    op.Name = rewrite ? "" : "m" + std::to_string(id) + "-" + std::to_string(n);
    op.Attr.Mode = proto::kReg | 0644;
    op.Attr.Size = static_cast<int64_t>(data.size());
    op.Blocks = {{0, key, 0, static_cast<int32_t>(data.size())}};
    op.New = 1;
    timed(st, "Commit", c, [&] { c.Commit({op}); });
    if (!rewrite) mine.push_back(op.Ino);
    if (n % 5 == 0) timed(st, "Watch", c, [&] { c.Watch(1); });
    if (n % 7 == 0) {
      auto t2 = Clock::now();
      auto r = c.http.Get(("/o/" + key).c_str(), {{"Authorization", "Bearer " + c.token}});
      st.add("GET /o", std::chrono::duration<double, std::milli>(Clock::now() - t2).count());
      if (!r || r->status != 200) st.errors++;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 80));
  }
}

// Damaged bodies to every method: flipped, cut and repeated bytes of good ones.
void fuzzer(const Target& svc, Stats& st, const std::atomic<bool>& stop) {
  service::TestClient c(svc.url, svc.token);
  c.Hello();
  std::mt19937 rng(7);
  proto::CommitReq commit;
  commit.Batch = 1;
  commit.Ops.resize(3);
  const std::vector<std::pair<std::string, std::string>> good = {
      {"Hello", wire::Encode(proto::HelloReq{"fuzz", 0})},
      {"Watch", wire::Encode(proto::WatchReq{{{1, 0}}})},
      {"Commit", wire::Encode(commit)},
      {"Blocks", wire::Encode(proto::BlocksReq{1})},
      {"Alloc", wire::Encode(proto::Empty{})},
  };
  while (!stop) {
    auto& [m, b] = good[rng() % good.size()];
    std::string body = b;
    switch (rng() % 3) {
      case 0:
        for (int k = 0; k < 3; k++) body[rng() % body.size()] = static_cast<char>(rng());
        break;
      case 1:
        body.resize(rng() % body.size());
        break;
      default:
        for (int k = 0; k < 100; k++) body += b;
    }
    auto r = c.Post(m, body);
    st.fuzzed++;
    if (r && r->status >= 500) st.fuzz5xx++;
  }
}

// Slow connections: each sends a request's headers a byte a second; those the service cuts
// connect again. Spread over loopback addresses, as from many clients.
void slowLoris(int port, int n, const std::atomic<bool>& stop, std::atomic<int>& open) {
  const std::string head = "POST /c/Alloc HTTP/1.1\r\nHost: x\r\nX-Padding: ";
  struct conn {
    int fd = -1;
    size_t sent = 0;
  };
  std::vector<conn> cs(static_cast<size_t>(n));
  auto dial = [&](size_t i) { cs[i] = {bench::dial(port, static_cast<int>(i)), 0}; };
  for (size_t i = 0; i < cs.size(); i++) dial(i);
  while (!stop) {
    int up = 0;
    for (size_t i = 0; i < cs.size() && !stop; i++) {
      char ch = cs[i].sent < head.size() ? head[cs[i].sent] : 'x';
      if (cs[i].fd < 0 || send(cs[i].fd, &ch, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
        if (cs[i].fd >= 0) close(cs[i].fd);
        dial(i);
      } else {
        cs[i].sent++;
      }
      up += cs[i].fd >= 0;
    }
    open = up;
    std::this_thread::sleep_for(1s);
  }
  for (auto& c : cs)
    if (c.fd >= 0) close(c.fd);
}

// What a thread parked on a condition variable costs, as a held poll does.
void threadCost() {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  long before = rssKiB();
  std::vector<std::thread> ts;
  for (int i = 0; i < 1000; i++)
    ts.emplace_back([&] {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return go; });
    });
  std::this_thread::sleep_for(200ms);
  long after = rssKiB();
  {
    std::lock_guard<std::mutex> l(mu);
    go = true;
  }
  cv.notify_all();
  for (auto& t : ts) t.join();
  printf("1000 parked threads: %+ld KiB of RSS (%.1f KiB each; 8 MiB of address space each)\n",
         after - before, (after - before) / 1000.0);
}

// A raw HTTP request to a call of the service.
std::string request(const service::TestClient& c, const std::string& method,
                    const std::string& body) {
  return "POST /c/" + method + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + c.token +
         "\r\nX-Drive-Proto: 4\r\nX-Drive-Client: " + std::to_string(c.client) +
         "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// N polls held at once: what they add to the service, what a normal client sees meanwhile, and
// how long one commit takes to answer them all.
int heldPolls(int n, int workers) {
  service::Settings s;
  s.pollHold = 60s;  // longer than the measurement: every poll stays held until the commit
  s.metrics = "127.0.0.1:0";
  if (workers > 0) s.conn.workers = workers;
  service::TestService svc(s);
  service::TestClient c(svc.url(), svc.token()), w(svc.url(), svc.token());
  c.Hello();
  w.Hello();
  const uint64_t ino = c.Alloc().Start;
  auto pos = c.Call<proto::PollResp>("Poll", proto::PollReq{}).Pos;  // Resync: the head
  Stats st;
  auto watches = [&](const char* title) {
    for (int i = 0; i < 300; i++) timed(st, "Watch", w, [&] { w.Watch(1); });
    st.print(title);
  };
  watches("the service alone (reference)");
  const long rss0 = rssKiB();
  const int threads0 = threads();
  const std::string req = request(c, "Poll", wire::Encode(proto::PollReq{pos}));
  std::vector<int> fds;
  for (int i = 0; i < n; i++) {
    int fd = dial(svc.server().Port(), i);
    if (fd < 0 || send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
      fprintf(stderr, "poll %d could not be sent\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(2s);  // every poll reached the service and is held
  {
    std::vector<pollfd> early;
    for (int fd : fds) early.push_back({fd, POLLIN, 0});
    if (int k = ::poll(early.data(), early.size(), 0); k > 0)
      printf("%d of the polls were answered before any commit\n", k);
  }
  const long rss1 = rssKiB();
  const int threads1 = threads();
  char title[200];
  {
    httplib::Client m("127.0.0.1", svc.server().MetricsPort());
    auto r = m.Get("/metrics");
    std::string body = r ? r->body : "";
    size_t at = body.find("\ncorvane_service_held_polls ");
    printf("polls the service holds by its own count: %s\n",
           at == std::string::npos
               ? "?"
               : body.substr(at + 28, body.find('\n', at + 1) - at - 28).c_str());
  }
  snprintf(title, sizeof title, "%d polls held: %+ld KiB of RSS (%.1f KiB each), %+d threads", n,
           rss1 - rss0, double(rss1 - rss0) / n, threads1 - threads0);
  watches(title);

  // One commit answers every held poll.
  const auto t0 = Clock::now();
  c.Commit({service::NewFile("wake", ino)});
  std::vector<double> took;
  std::vector<pollfd> ps;
  for (int fd : fds) ps.push_back({fd, POLLIN, 0});
  while (took.size() < fds.size() && Clock::now() - t0 < 30s) {
    if (::poll(ps.data(), ps.size(), 100) <= 0) continue;
    for (auto& p : ps)
      if (p.fd >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
        took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        close(p.fd);
        p.fd = -1;  // poll() passes over negative descriptors
      }
  }
  std::sort(took.begin(), took.end());
  if (took.empty()) took.push_back(-1);
  printf("one commit answered %zu of %d held polls: p50 %.1f ms, p99 %.1f ms, last %.1f ms\n",
         took.size(), n, took[took.size() / 2],
         took[std::min(took.size() - 1, took.size() * 99 / 100)], took.back());
  for (auto& p : ps)
    if (p.fd >= 0) close(p.fd);
  printf("loadavg after: %s\n", loadavg().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60, mounts = 50, slow = 1000, report = 30, held = 0, workers = 0;
  std::string apart;  // the corvane program, when the service runs apart
  std::vector<std::string> serveFlags, serveEnv;
  for (int i = 1; i < argc; i++) {
    std::string k = argv[i];
    if (k == "--") {
      serveFlags.assign(argv + i + 1, argv + argc);
      break;
    }
    if (k == "--apart") {
      bool named = i + 1 < argc && argv[i + 1][0] != '-';
      apart = named ? argv[++i] : CORVANE_PROGRAM;
      continue;
    }
    if (i + 1 >= argc) break;
    if (k == "--serve-env") {
      serveEnv.push_back(argv[++i]);
      continue;
    }
    int v = atoi(argv[++i]);
    if (k == "--seconds") seconds = v;
    if (k == "--mounts") mounts = v;
    if (k == "--slow") slow = v;
    if (k == "--report") report = v;
    if (k == "--held") held = v;
    if (k == "--workers") workers = v;
  }
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  printf("loadavg before: %s\n", loadavg().c_str());
  if (held > 0) return heldPolls(held, workers);
  threadCost();
  std::unique_ptr<service::TestService> inProcess;
  std::unique_ptr<Target> target;
  if (apart.empty()) {
    inProcess = std::make_unique<service::TestService>();
    target = std::make_unique<Target>(*inProcess);
  } else {
    target = std::make_unique<Target>();
    if (!target->spawn(apart, serveFlags, serveEnv)) return 1;
    printf("the service runs apart: pid %d, %s\n", target->pid, target->url.c_str());
  }
  const Target& svc = *target;
  Stats st;
  {  // the reference: one client alone
    service::TestClient c(svc.url, svc.token);
    c.Hello();
    for (int i = 0; i < 500; i++) {
      timed(st, "Alloc", c, [&] { c.Alloc(); });
      timed(st, "Watch", c, [&] { c.Watch(1); });
    }
    st.print("one client alone (reference)");
  }
  std::atomic<bool> stop{false};
  std::atomic<int> slowOpen{0};
  std::thread loris(slowLoris, svc.port, slow, std::cref(stop), std::ref(slowOpen));
  std::this_thread::sleep_for(3s);
  std::vector<std::thread> ms;
  for (int i = 0; i < mounts; i++)
    ms.emplace_back(mount, std::cref(svc), i, std::ref(st), std::cref(stop));
  std::thread fz(fuzzer, std::cref(svc), std::ref(st), std::cref(stop));
  auto start = Clock::now();
  for (int t = report; t <= seconds; t += report) {
    std::this_thread::sleep_until(start + std::chrono::seconds(t));
    const Usage self = usageOf();
    std::string where;
    if (svc.pid > 0) {
      const Usage service = usageOf(std::to_string(svc.pid));
      where = "service RSS " + std::to_string(service.rssKiB / 1024) + " MiB, " +
              std::to_string(service.threads) + " threads; clients RSS " +
              std::to_string(self.rssKiB / 1024) + " MiB, " + std::to_string(self.threads) +
              " threads";
    } else {
      where = "RSS " + std::to_string(self.rssKiB / 1024) + " MiB, " +
              std::to_string(self.threads) + " threads";
    }
    char title[512];
    snprintf(title, sizeof title,
             "t=%ds: %d slow connections open, %s, data %.1f MiB, "
             "mount errors %ld, fuzzed %ld (5xx %ld), %.0f calls/s, loadavg %s",
             t, slowOpen.load(), where.c_str(), folderBytes(svc.dir) / 1048576.0, st.errors.load(),
             st.fuzzed.load(), st.fuzz5xx.load(), st.calls() / double(report), loadavg().c_str());
    st.print(title);
    fflush(stdout);
  }
  stop = true;
  for (auto& m : ms) m.join();
  fz.join();
  loris.join();
  printf("mount errors %ld; fuzzed requests %ld, of which 5xx %ld\n", st.errors.load(),
         st.fuzzed.load(), st.fuzz5xx.load());
  return st.errors.load() == 0 && st.fuzz5xx.load() == 0 ? 0 : 1;
}
