#include "cli/serve.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

#include "service/service.h"

namespace cli {

namespace {

const char* kUsage =
    "usage: corvane serve --data DIR [--listen HOST:PORT] [--tls-cert FILE --tls-key FILE]\n"
    "                     [--public-url URL] [--insecure-listen] [--proxy-only]\n"
    "                     [--poll-hold DUR] [--grace DUR] [--body-limit BYTES] [--threads N]\n"
    "                     [--fault-delay DUR] [--fault-fail-rate R] [--fault-redirect N]\n"
    "                     [--fault-stall DUR] [--fault-lose KEYPREFIX]\n"
    "       corvane serve token create --data DIR [--drive ID] [--out FILE]\n"
    "       corvane serve drive create --data DIR --name NAME [--quota-bytes B]"
    " [--quota-files F]\n"
    "DUR is a number with ms, s, m, h or d, as 25s or 6d; --listen defaults to 127.0.0.1:8440.\n";

// Flags that take no value.
bool switchFlag(const std::string& f) { return f == "--insecure-listen" || f == "--proxy-only"; }

// "--name value" pairs and switches; false on a flag without its value or a stray word.
bool parseFlags(const std::vector<std::string>& args, size_t from,
                std::map<std::string, std::string>& out) {
  for (size_t i = from; i < args.size(); i++) {
    const std::string& f = args[i];
    if (f.rfind("--", 0) != 0) return false;
    if (switchFlag(f)) {
      out[f] = "1";
      continue;
    }
    if (i + 1 >= args.size()) return false;
    out[f] = args[++i];
  }
  return true;
}

bool parseUint(const std::string& s, uint64_t& v) {
  if (s.empty() || s[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long x = strtoull(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  v = x;
  return true;
}

bool parseDuration(const std::string& s, util::Duration& d) {
  char* end = nullptr;
  double v = strtod(s.c_str(), &end);
  if (end == s.c_str() || v < 0) return false;
  std::string unit = end;
  double ns;
  if (unit == "ms")
    ns = 1e6;
  else if (unit == "s")
    ns = 1e9;
  else if (unit == "m")
    ns = 60e9;
  else if (unit == "h")
    ns = 3600e9;
  else if (unit == "d")
    ns = 86400e9;
  else
    return false;
  d = util::Duration(static_cast<int64_t>(v * ns));
  return true;
}

int usage() {
  fputs(kUsage, stderr);
  return 2;
}

int fail(const std::string& what) {
  fprintf(stderr, "corvane serve: %s\n", what.c_str());
  return 1;
}

int tokenCreate(const std::map<std::string, std::string>& f) {
  auto data = f.find("--data");
  if (data == f.end()) return usage();
  uint64_t drive = 0;
  if (f.count("--drive") && !parseUint(f.at("--drive"), drive)) return usage();
  std::string out =
      f.count("--out") ? f.at("--out") : data->second + "/token-" + std::to_string(time(nullptr));
  if (auto e = service::CreateToken(data->second, static_cast<int64_t>(drive), out); !e.ok())
    return fail(e.text());
  printf("the new token is in %s\n", out.c_str());
  return 0;
}

int driveCreate(const std::map<std::string, std::string>& f) {
  if (!f.count("--data") || !f.count("--name")) return usage();
  uint64_t bytes = 0, files = 0;
  if (f.count("--quota-bytes") && !parseUint(f.at("--quota-bytes"), bytes)) return usage();
  if (f.count("--quota-files") && !parseUint(f.at("--quota-files"), files)) return usage();
  auto id = service::CreateDrive(f.at("--data"), f.at("--name"), bytes, files);
  if (!id.ok()) return fail(id.err.text());
  printf(
      "drive %lld \"%s\" made; give it a token with: corvane serve token create --data %s "
      "--drive %lld\n",
      static_cast<long long>(id.value), f.at("--name").c_str(), f.at("--data").c_str(),
      static_cast<long long>(id.value));
  return 0;
}

// Settings from the flags; false on a value that cannot be read.
bool settings(const std::map<std::string, std::string>& f, service::Settings& s) {
  for (auto& [k, v] : f) {
    uint64_t n = 0;
    bool ok = true;
    if (k == "--data")
      s.dataDir = v;
    else if (k == "--listen")
      s.listen = v;
    else if (k == "--tls-cert")
      s.tlsCert = v;
    else if (k == "--tls-key")
      s.tlsKey = v;
    else if (k == "--public-url")
      s.publicUrl = v;
    else if (k == "--insecure-listen")
      s.insecureListen = true;
    else if (k == "--proxy-only")
      s.proxyOnly = true;
    else if (k == "--poll-hold")
      ok = parseDuration(v, s.pollHold);
    else if (k == "--grace")
      ok = parseDuration(v, s.grace);
    else if (k == "--body-limit")
      ok = parseUint(v, n) && (s.bodyLimit = n, true);
    else if (k == "--threads")
      ok = parseUint(v, n) && n > 0 && (s.threads = int(n), true);
    else if (k == "--fault-delay")
      ok = parseDuration(v, s.faults.delay);
    else if (k == "--fault-fail-rate")
      s.faults.failRate = atof(v.c_str());
    else if (k == "--fault-redirect")
      ok = parseUint(v, n) && (s.faults.redirectFirst = n, true);
    else if (k == "--fault-stall")
      ok = parseDuration(v, s.faults.stall);
    else if (k == "--fault-lose")
      s.faults.losePrefix = v;
    else
      ok = false;
    if (!ok) {
      fprintf(stderr, "corvane serve: %s %s cannot be used\n", k.c_str(), v.c_str());
      return false;
    }
  }
  return !s.dataDir.empty();
}

int serve(const std::map<std::string, std::string>& f) {
  service::Settings s;
  if (!settings(f, s)) return usage();
  // Signals are taken by this thread alone, with sigwait, once every other thread has them
  // blocked: the server's threads inherit the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // Every held poll keeps a connection open.
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  auto made = service::Prepare(s.dataDir);
  if (!made.ok()) return fail(made.err.text());
  if (!made.value.empty()) printf("a new drive was made; its token is in %s\n", made.value.c_str());
  service::Server srv(s);
  if (auto e = srv.Start(); !e.ok()) return fail(e.text());
  printf("listening on %s\n", srv.URL().c_str());
  fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  printf("stopping\n");
  fflush(stdout);
  srv.Stop();
  return 0;
}

}  // namespace

int Serve(const std::vector<std::string>& args) {
  std::map<std::string, std::string> f;
  if (args.size() >= 2 && args[0] == "token" && args[1] == "create")
    return parseFlags(args, 2, f) ? tokenCreate(f) : usage();
  if (args.size() >= 2 && args[0] == "drive" && args[1] == "create")
    return parseFlags(args, 2, f) ? driveCreate(f) : usage();
  return parseFlags(args, 0, f) ? serve(f) : usage();
}

}  // namespace cli
