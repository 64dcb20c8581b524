#include "cli/serve.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "service/config.h"
#include "service/service.h"
#include "util/notify.h"

namespace cli {

namespace {

const char* kUsage =
    "usage: corvane serve [--config FILE] --data DIR [--db URL] [--listen HOST:PORT]\n"
    "                     [--objects s3://BUCKET --s3-endpoint URL [--s3-region R]\n"
    "                      [--s3-keys FILE]]\n"
    "                     [--tls-cert FILE --tls-key FILE] [--public-url URL]\n"
    "                     [--insecure-listen] [--proxy-only] [--instance N] [--lease DUR]\n"
    "                     [--poll-hold DUR] [--grace DUR] [--client-idle DUR]\n"
    "                     [--body-limit BYTES] [--threads N]\n"
    "                     [--header-timeout DUR] [--idle-timeout DUR] [--body-timeout DUR]\n"
    "                     [--min-rate BYTES/S] [--max-conns N] [--max-conns-per-address N]\n"
    "                     [--fault-delay DUR] [--fault-fail-rate R] [--fault-redirect N]\n"
    "                     [--fault-stall DUR] [--fault-lose KEYPREFIX]\n"
    "                     [--log-level error|warn|info|debug] [--metrics HOST:PORT]\n"
    "       corvane serve migrate [--config FILE] [--db URL | --data DIR]\n"
    "       corvane serve copy --from DIR [--drive ID] --to FILE [flags of the destination]\n"
    "       corvane serve token create [--config FILE] --data DIR [--db URL] [--drive ID]"
    " [--out FILE]\n"
    "       corvane serve drive create [--config FILE] --data DIR [--db URL] --name NAME\n"
    "                     [--quota-bytes B] [--quota-files F]\n"
    "       corvane serve drive stats [--config FILE] --data DIR [--db URL] [--drive ID]\n"
    "DUR is a number with ms, s, m, h or d, as 25s or 6d; --listen defaults to 127.0.0.1:8440.\n"
    "--db postgres://... keeps the metadata in PostgreSQL (default: DIR/drive.db); a config\n"
    "file holds \"name = value\" lines with the flags' names, and flags override it.\n"
    "--objects s3://BUCKET keeps the objects in that bucket (default: DIR/objects); the key\n"
    "pair is read from --s3-keys FILE (owner-only: key ID, then secret, one a line) or from\n"
    "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, never from the command line.\n";

// "--name value" pairs and switches, keyed by the name without "--"; false on a flag without
// its value or a stray word.
bool parseFlags(const std::vector<std::string>& args, size_t from,
                std::map<std::string, std::string>& out) {
  for (size_t i = from; i < args.size(); i++) {
    const std::string& f = args[i];
    if (f.rfind("--", 0) != 0 || f.size() == 2) return false;
    std::string name = f.substr(2);
    if (service::IsSwitch(name)) {
      out[name] = "true";
      continue;
    }
    if (i + 1 >= args.size()) return false;
    out[name] = args[++i];
  }
  return true;
}

// Takes the flag out of f when present.
std::string take(std::map<std::string, std::string>& f, const std::string& name) {
  auto it = f.find(name);
  if (it == f.end()) return "";
  std::string v = it->second;
  f.erase(it);
  return v;
}

int usage() {
  fputs(kUsage, stderr);
  return 2;
}

int fail(const std::string& what) {
  fprintf(stderr, "corvane serve: %s\n", what.c_str());
  return 1;
}

// The settings of the config file and the remaining flags.
bool settings(std::map<std::string, std::string> f, service::Settings& s) {
  std::string config = take(f, "config");
  if (auto e = service::LoadSettings(config, f, s); !e.ok()) {
    fail(e.text());
    return false;
  }
  return true;
}

int tokenCreate(std::map<std::string, std::string> f) {
  std::string driveText = take(f, "drive"), out = take(f, "out");
  service::Settings s;
  if (!settings(f, s) || s.dataDir.empty()) return usage();
  uint64_t drive = 0;
  if (!driveText.empty() && !service::ParseUint(driveText, drive)) return usage();
  if (out.empty()) out = s.dataDir + "/token-" + std::to_string(time(nullptr));
  if (auto e = service::CreateToken(s.dataDir, static_cast<int64_t>(drive), out, s.db); !e.ok())
    return fail(e.text());
  printf("the new token is in %s\n", out.c_str());
  return 0;
}

int driveCreate(std::map<std::string, std::string> f) {
  std::string name = take(f, "name"), qb = take(f, "quota-bytes"), qf = take(f, "quota-files");
  service::Settings s;
  if (!settings(f, s) || s.dataDir.empty() || name.empty()) return usage();
  uint64_t bytes = 0, files = 0;
  if (!qb.empty() && !service::ParseUint(qb, bytes)) return usage();
  if (!qf.empty() && !service::ParseUint(qf, files)) return usage();
  auto id = service::CreateDrive(s.dataDir, name, bytes, files, s.db);
  if (!id.ok()) return fail(id.err.text());
  printf("drive %lld \"%s\" made; give it a token with: corvane serve token create --drive %lld\n",
         static_cast<long long>(id.value), name.c_str(), static_cast<long long>(id.value));
  return 0;
}

// The live and unreferenced objects of the drives, from their database and object store.
int driveStats(std::map<std::string, std::string> f) {
  std::string driveText = take(f, "drive");
  service::Settings s;
  if (!settings(f, s) || s.dataDir.empty()) return usage();
  uint64_t drive = 0;
  if (!driveText.empty() && !service::ParseUint(driveText, drive)) return usage();
  auto lines = service::DriveStatsReport(s, static_cast<int64_t>(drive));
  if (!lines.ok()) return fail(lines.err.text());
  for (const std::string& line : lines.value) printf("%s\n", line.c_str());
  return 0;
}

int migrate(const std::map<std::string, std::string>& f) {
  service::Settings s;
  if (!settings(f, s) || (s.db.empty() && s.dataDir.empty())) return usage();
  auto moved = service::MigrateSchema(service::MetadataDB(s.dataDir, s.db));
  if (!moved.ok()) return fail(moved.err.text());
  if (moved.value == 0)
    printf("the schema is up to date\n");
  else
    printf("the schema moved %d versions\n", moved.value);
  return 0;
}

// Copies drives of a data directory to the engines of another service's settings (its config
// file, with flags over it), checked row by row and object by object.
int copy(std::map<std::string, std::string> f) {
  std::string from = take(f, "from"), driveText = take(f, "drive"), to = take(f, "to");
  uint64_t drive = 0;
  if (from.empty() || (!driveText.empty() && !service::ParseUint(driveText, drive))) return usage();
  service::Settings s;
  if (auto e = service::LoadSettings(to, f, s); !e.ok()) return fail(e.text());
  if (s.db.empty() && s.objects.empty() && s.dataDir.empty()) return usage();
  auto done = service::CopyDrives(from, s, static_cast<int64_t>(drive));
  if (!done.ok()) return fail(done.err.text());
  for (const std::string& line : done.value) printf("%s\n", line.c_str());
  return 0;
}

// The data folder when none is given: the one systemd made for the unit (StateDirectory=).
void stateDirectoryDefault(service::Settings& s) {
  const char* sd = getenv("STATE_DIRECTORY");
  if (!s.dataDir.empty() || !sd || !*sd) return;
  std::string first = sd;
  first = first.substr(0, first.find(':'));  // several folders are separated by ":"
  s.dataDir = first;
}

// The C library gives threads up to eight heaps per core, and each heap keeps what its threads
// freed for their next requests; with hundreds of workers serving in turn, large answers (a
// listing of a big folder) leave every heap holding its own high-water mark, and the process
// keeps the sum. Four heaps per core hold the same load on half of them without slowing the
// calls (bench/README.md, soak_bench). MALLOC_ARENA_MAX or GLIBC_TUNABLES still decide
// when set.
void boundHeaps() {
  const char* tunables = getenv("GLIBC_TUNABLES");
  if (getenv("MALLOC_ARENA_MAX") || (tunables && strstr(tunables, "arena_max"))) return;
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  mallopt(M_ARENA_MAX, static_cast<int>(4 * std::max(cores, 1L)));
}

void applyLogLevel(const service::Settings& s) {
  if (!s.logLevel.empty()) util::SetLogLevel(*util::ParseLogLevel(s.logLevel));
}

int serve(std::map<std::string, std::string> f) {
  const std::string config = take(f, "config");
  service::Settings s;
  if (auto e = service::LoadSettings(config, f, s); !e.ok()) {
    fail(e.text());
    return usage();
  }
  stateDirectoryDefault(s);
  if (s.dataDir.empty()) return usage();
  applyLogLevel(s);
  boundHeaps();
  // Signals are taken by this thread alone, with sigwait, once every other thread has them
  // blocked: the server's threads inherit the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // Every held poll keeps a connection open.
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  auto made = service::Prepare(s.dataDir, s.db);
  if (!made.ok()) return fail(made.err.text());
  if (!made.value.empty()) printf("a new drive was made; its token is in %s\n", made.value.c_str());
  service::Server srv(s);
  if (auto e = srv.Start(); !e.ok()) return fail(e.text());
  printf("listening on %s\n", srv.URL().c_str());
  fflush(stdout);
  util::NotifyServiceManager("READY=1");
  for (;;) {
    int sig = 0;
    sigwait(&sigs, &sig);
    if (sig != SIGHUP) break;
    // SIGHUP: the settings file and flags are read again for what can change while serving,
    // the log level and the TLS certificate; connections made before go on.
    util::NotifyServiceManager("RELOADING=1");
    service::Settings again;
    if (auto e = service::LoadSettings(config, f, again); !e.ok()) {
      util::StdLogger().Logf(util::LogLevel::kError, "serve: the settings were not read again: %s",
                             e.text().c_str());
    } else {
      applyLogLevel(again);
      if (auto e = srv.ReloadCertificates(again.tlsCert, again.tlsKey); !e.ok())
        util::StdLogger().Logf(util::LogLevel::kError, "serve: %s", e.text().c_str());
      else
        util::StdLogger().Log(util::LogLevel::kInfo, "serve: the settings were read again");
    }
    util::NotifyServiceManager("READY=1");
  }
  util::NotifyServiceManager("STOPPING=1");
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
  if (args.size() >= 2 && args[0] == "drive" && args[1] == "stats")
    return parseFlags(args, 2, f) ? driveStats(f) : usage();
  if (!args.empty() && args[0] == "migrate") return parseFlags(args, 1, f) ? migrate(f) : usage();
  if (!args.empty() && args[0] == "copy") return parseFlags(args, 1, f) ? copy(f) : usage();
  return parseFlags(args, 0, f) ? serve(f) : usage();
}

}  // namespace cli
