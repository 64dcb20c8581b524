/*
 * Turns the arguments and environment of the mount command into a checked MountSpec, and reads the
 * token file. ParseMount works in passes: it rewrites flags as option pieces in one ordered list,
 * checks each piece, lets ParseOptions reduce the keyed ones to a map where the last value wins,
 * and then fills the spec, with defaults where nothing was given. The first problem found ends the
 * parse with a message for the user. The environment is read only in Environment::System and
 * handed in, so ParseMount depends on its arguments alone.
 */
#include "fuse/options.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "util/log.h"

namespace fusehost {

// A new valued option has to be added here, in isKey and in the map of valued flags in ParseMount;
// missing from isKey, it would be refused as unknown even when given as a flag.
const char* kMountUsage =
    "usage: corvane drive mount MOUNTPOINT --server URL [--token-file FILE] [--id ID]\n"
    "           [--label LABEL] [--cache MIB] [--ca-file FILE] [--foreground]\n"
    "           [--read-only] [--uid UID] [--gid GID] [--umask OCTAL] [--keep-owners]\n"
    "           [--allow-other | --allow-root] [--log-level LEVEL] [--metrics HOST:PORT]\n"
    "           [--max-nodes N] [-o key=value,...]\n"
    "  The token comes from --token-file FILE (a file only you can read) or from the\n"
    "  environment variable CORVANE_TOKEN; it is never taken on the command line.\n"
    "  -o keys: server, token_file, id, label, cache, ca_file, uid, gid, umask, log_level,\n"
    "  metrics, max_nodes; switches: ro, rw, keep_owners, allow_other, allow_root, nosuid, nodev,\n"
    "  noexec (and suid, dev, exec). LEVEL is error, warn, info or debug.\n";

namespace {

// Empty pieces are dropped: "a,,b," gives a and b, and an empty string gives nothing. The pieces
// are views into s, so the string behind it must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (from <= s.size()) {
    size_t at = s.find(sep, from);
    if (at == std::string_view::npos) at = s.size();
    if (at > from) out.push_back(s.substr(from, at - from));
    from = at + 1;
  }
  return out;
}

// The keys of option strings, spelt with "-".
bool isKey(std::string_view k) {
  // A plain "token" is absent because ParseMount refuses it before asking here.
  static const char* const keys[] = {"server", "token-file", "id",      "label",
                                     "cache",  "ca-file",    "uid",     "gid",
                                     "umask",  "log-level",  "metrics", "max-nodes"};
  for (const char* key : keys)
    if (k == key) return true;
  return false;
}

// The kernel's mount flags passed on as they are.
bool isKernelFlag(std::string_view w) {
  static const char* const flags[] = {"nosuid", "suid", "nodev", "dev", "noexec", "exec"};
  for (const char* f : flags)
    if (w == f) return true;
  return false;
}

// A user or group id: decimal, below the kernel's "no id" (2^32 - 1).
std::optional<uint32_t> parseID(std::string_view v) {
  std::optional<int64_t> n = ParseInt(v);
  // ParseInt fails on an empty string, so v[0] is read only when there is a first character. A
  // leading "+" is refused although ParseInt takes it. The largest id accepted is 4294967294.
  if (!n || *n < 0 || *n >= int64_t{UINT32_MAX} || v[0] == '+') return std::nullopt;
  return static_cast<uint32_t>(*n);
}

std::optional<uint32_t> parseUmask(std::string_view v) {
  // At most four digits, which also keeps the sum from overflowing. "0022" gives 2 * 8 + 2 = 18,
  // that is 022, while "1777" has four digits but exceeds 0777 and is refused.
  if (v.empty() || v.size() > 4) return std::nullopt;
  uint32_t m = 0;
  for (char c : v) {
    if (c < '0' || c > '7') return std::nullopt;
    m = m * 8 + uint32_t(c - '0');
  }
  if (m > 0777) return std::nullopt;
  return m;
}

// An id names a folder beneath the mounts folder: never absolute, never climbing out.
util::Error checkID(std::string_view id) {
  if (id.empty()) return util::Error::New("the mount id is empty");
  if (id.front() == '/')
    return util::Error::New("the mount id \"" + std::string(id) +
                            "\" is absolute; it must name a folder beneath the mounts folder");
  // Whole elements are compared, so "a..b" is accepted and "a/../b" is not.
  for (std::string_view e : split(id, '/'))
    if (e == "..")
      return util::Error::New("the mount id \"" + std::string(id) +
                              "\" has a \"..\" element; it must stay beneath the mounts folder");
  return {};
}

// Takes off every trailing slash, so "/" becomes empty. Callers can then append "/..." without
// doubling the slash.
std::string stripSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The text is fixed and never repeats the argument, so the token does not end up in an error
// message or a log.
const util::Error& errTokenArgument() {
  static const util::Error e = util::Error::New(
      "a token is not taken on the command line, where other users can read it: put it in a "
      "file only you can read and pass --token-file FILE, or set CORVANE_TOKEN");
  return e;
}

}  // namespace

bool IgnoredOption(std::string_view w) {
  // Words that belong to mount and fstab rather than to this program. They are accepted without
  // effect so that an fstab line can be passed on whole.
  static const char* const words[] = {
      "defaults",   "_netdev",  "nofail",     "noauto",      "auto",          "user",
      "users",      "nouser",   "owner",      "group",       "async",         "atime",
      "noatime",    "relatime", "norelatime", "strictatime", "nostrictatime", "lazytime",
      "nolazytime", "diratime", "nodiratime"};
  for (const char* word : words)
    if (w == word) return true;
  // x-systemd.automount, x-systemd.requires=..., x-mount.mkdir, comment=...
  return w.starts_with("x-") || w.starts_with("comment=");
}

std::map<std::string, std::string> ParseOptions(const std::vector<std::string>& strings) {
  std::map<std::string, std::string> out;
  for (const std::string& s : strings) {
    if (s == "-o") continue;
    for (std::string_view piece : split(s, ',')) {
      size_t eq = piece.find('=');
      // Pieces without "=", without a key or without a value are skipped silently; ParseMount
      // reports the bad ones before it calls this.
      if (eq == std::string_view::npos || eq == 0 || eq + 1 == piece.size()) continue;
      // Later pieces replace earlier ones: "id=a,label=x" followed by "id=b" gives id b and label
      // x. The split is at the first "=", so a value may contain more of them.
      out[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    }
  }
  return out;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the most negative value fits.
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Checks before multiplying, since signed overflow is undefined. With v at
    // -922337203685477580, a digit of 8 gives exactly INT64_MIN and is accepted; with 9 the limit
    // becomes -922337203685477579, v lies below it and the number is refused.
    if (v < (INT64_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // 9223372036854775808 without a minus sign has no positive int64_t, and negating it would
    // overflow.
    if (v == INT64_MIN) return std::nullopt;
    v = -v;
  }
  return v;
}

Environment Environment::System() {
  Environment e;
  if (const char* t = getenv("CORVANE_TOKEN")) e.token = t;
  if (const char* x = getenv("XDG_CACHE_HOME")) e.xdgCacheHome = x;
  if (const char* h = getenv("HOME")) e.home = h;
  // An empty HOME counts as unset, and the user database is asked instead. getpwuid_r also returns
  // 0 when the user has no entry, which is why res is tested as well.
  if (e.home.empty()) {
    char buf[4096];
    struct passwd pw, *res = nullptr;
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir)
      e.home = res->pw_dir;
  }
  char host[256] = {};
  // One byte less than the buffer, so the last byte stays 0 even if a long name is cut without a
  // terminator.
  if (gethostname(host, sizeof host - 1) == 0) e.hostname = host;
  return e;
}

int64_t DefaultMaxNodes(int64_t cacheMiB) {
  constexpr int64_t kPerMiB = 128, kLeast = 100'000, kMost = 1'000'000;
  if (cacheMiB <= 0) return kLeast;
  // Dividing the limit instead of multiplying the input keeps a huge cache size from overflowing.
  // 500 MiB would give 64,000 and is raised to 100,000; 1024 MiB gives 131,072; from 7812 MiB on
  // the result is 1,000,000.
  return cacheMiB >= kMost / kPerMiB ? kMost : std::max(kLeast, cacheMiB * kPerMiB);
}

util::Result<MountSpec> ParseMount(const std::vector<std::string>& args, const Environment& env) {
  MountSpec m;
  // Flags become option pieces in the order given, so that flags and -o strings override one
  // another by position alone.
  std::vector<std::string> strings;
  bool haveMountpoint = false;
  static const std::map<std::string, std::string> valued = {
      {"--server", "server"},   {"--token-file", "token-file"},
      {"--id", "id"},           {"--label", "label"},
      {"--cache", "cache"},     {"--ca-file", "ca-file"},
      {"--uid", "uid"},         {"--gid", "gid"},
      {"--umask", "umask"},     {"--log-level", "log-level"},
      {"--metrics", "metrics"}, {"--max-nodes", "max-nodes"},
  };
  static const std::map<std::string, std::string> switches = {
      {"--allow-other", "allow_other"},
      {"--allow-root", "allow_root"},
      {"--read-only", "ro"},
      {"--keep-owners", "keep_owners"},
  };
  for (size_t i = 0; i < args.size(); i++) {
    std::string a = args[i];
    if (a == "--foreground" || a == "-f") {
      m.foreground = true;
      continue;
    }
    if (auto it = switches.find(a); it != switches.end()) {
      strings.push_back(it->second);
      continue;
    }
    // Checked ahead of the unknown-flag error, which would print the argument and the token with
    // it. "--token-file" does not match either test.
    if (a == "--token" || a.starts_with("--token=")) return errTokenArgument();
    // Accepts both "-o ro" and the joined "-oro". In the first form the next argument is taken as
    // it is, even if it begins with "-".
    if (a == "-o" || (a.starts_with("-o") && a.size() > 2)) {
      std::string s = a.size() > 2 ? a.substr(2) : "";
      if (a == "-o") {
        if (i + 1 == args.size()) return util::Error::New("-o needs an option string");
        s = args[++i];
      }
      strings.push_back(s);
      continue;
    }
    std::string flag = a, value;
    bool inline_ = false;
    // Splits at the first "=", so "--label=a=b" has the value "a=b".
    if (size_t eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      flag = a.substr(0, eq);
      value = a.substr(eq + 1);
      inline_ = true;
    }
    if (auto it = valued.find(flag); it != valued.end()) {
      if (!inline_) {
        if (i + 1 == args.size()) return util::Error::New(flag + " needs a value");
        value = args[++i];
      }
      if (flag == "--cache" && !ParseInt(value))
        return util::Error::New("--cache takes a whole number of MiB, not \"" + value + "\"");
      // Runs ahead of the general test for an empty value, so an empty --id gets the message about
      // mount ids.
      if (flag == "--id") {
        if (util::Error e = checkID(value)) return e;
      }
      if (value.empty()) return util::Error::New(flag + " needs a value");
      // A value holding "," would be split as an option string; keep it whole.
      if (value.find(',') != std::string::npos)
        return util::Error::New(flag + " must not contain \",\"");
      strings.push_back(it->second + "=" + value);
      continue;
    }
    // Every known flag has continued the loop by now, so anything left that begins with "-" is a
    // mistake and the rest is the mount point.
    if (a.starts_with("-")) return util::Error::New("unknown flag " + a);
    if (haveMountpoint) return util::Error::New("more than one mount point: " + a);
    m.mountpoint = a;
    haveMountpoint = true;
  }

  // Every piece is checked and its key spelt with "-"; switches take effect in order.
  std::vector<std::string> keyed;
  for (const std::string& s : strings) {
    if (s == "-o") continue;
    for (std::string_view piece : split(s, ',')) {
      size_t eq = piece.find('=');
      std::string key(piece.substr(0, eq));
      // Only the key is changed: "token_file=/a_b" becomes "token-file=/a_b". For a piece without
      // "=", eq is npos and the key is the whole piece.
      std::replace(key.begin(), key.end(), '_', '-');
      if (key == "token") return errTokenArgument();
      // Tests the piece as written and not the key, in which "_netdev" has already become
      // "-netdev".
      if (IgnoredOption(piece)) continue;
      if (eq != std::string_view::npos && isKey(key)) {
        keyed.push_back(key + std::string(piece.substr(eq)));
        continue;
      }
      if (eq == std::string_view::npos) {
        if (key == "allow-other" || key == "allow-root") {
          (key == "allow-other" ? m.allowOther : m.allowRoot) = true;
          continue;
        }
        if (key == "ro" || key == "rw") {
          // The last one wins, so "ro,rw" mounts writable. The allow and keep-owners switches can
          // only be turned on.
          m.readOnly = key == "ro";
          continue;
        }
        if (key == "keep-owners") {
          m.keepOwners = true;
          continue;
        }
        if (isKernelFlag(piece)) {
          m.kernelFlags.emplace_back(piece);
          continue;
        }
      }
      std::string p(piece);
      return util::Error::New(p == s ? "unknown mount option \"" + p + "\""
                                     : "unknown mount option \"" + p + "\" (in \"" + s + "\")");
    }
  }
  // Tested after all pieces, because the two may come from different flags and strings.
  if (m.allowOther && m.allowRoot)
    return util::Error::New(
        "allow_other and allow_root cannot be used together: allow_other lets every user in, "
        "allow_root only root");

  // A piece with an empty value, such as "id=", passes the check above but is dropped here, so an
  // earlier id or the default stays in force.
  std::map<std::string, std::string> o = ParseOptions(keyed);
  if (!haveMountpoint) return util::Error::New("no mount point given");
  m.server = stripSlashes(o.count("server") ? o["server"] : "");
  if (m.server.empty()) return util::Error::New("no service address: give --server URL");
  // A token file takes precedence over the environment. Only its path is stored here;
  // ReadTokenFile does the reading.
  if (o.count("token-file")) {
    m.tokenFile = o["token-file"];
  } else if (env.token && !env.token->empty()) {
    m.token = *env.token;
  } else {
    return util::Error::New("no token: give --token-file FILE or set CORVANE_TOKEN");
  }
  if (o.count("id")) m.id = o["id"];
  // Covers ids from -o strings and the default as well, which the check at the flag does not see.
  // The id becomes part of cacheDir below.
  if (util::Error e = checkID(m.id)) return e;
  m.label = o.count("label") ? o["label"] : env.hostname;
  if (m.label.empty()) m.label = "linux";
  // The --cache flag was checked above; text from an -o string that is not a number falls back to
  // the default size.
  if (o.count("cache")) m.cacheMiB = ParseInt(o["cache"]).value_or(kDefaultCacheMiB);
  // Set after the cache size is final, since it is derived from it, and before max-nodes, which
  // replaces it.
  m.maxNodes = DefaultMaxNodes(m.cacheMiB);
  if (o.count("max-nodes")) {
    std::optional<int64_t> n = ParseInt(o["max-nodes"]);
    if (!n || *n < 0)
      return util::Error::New("max_nodes takes a whole number of nodes (0: no limit), not \"" +
                              o["max-nodes"] + "\"");
    m.maxNodes = *n;
  }
  if (o.count("ca-file")) m.caFile = o["ca-file"];
  for (const char* k : {"uid", "gid"}) {
    if (!o.count(k)) continue;
    std::optional<uint32_t> id = parseID(o[k]);
    if (!id)
      return util::Error::New(std::string(k) + " takes a number of " +
                              (k[0] == 'u' ? "a user" : "a group") + ", not \"" + o[k] + "\"");
    (k[0] == 'u' ? m.uid : m.gid) = id;
  }
  if (o.count("umask")) {
    std::optional<uint32_t> u = parseUmask(o["umask"]);
    if (!u)
      return util::Error::New("umask takes octal permission bits up to 777, not \"" + o["umask"] +
                              "\"");
    m.umask = *u;
  }
  if (o.count("log-level")) {
    // Parsed only to validate it; the spec keeps the word itself.
    if (!util::ParseLogLevel(o["log-level"]))
      return util::Error::New("the log level is error, warn, info or debug, not \"" +
                              o["log-level"] + "\"");
    m.logLevel = o["log-level"];
  }
  if (o.count("metrics")) m.metrics = o["metrics"];

  // The cache folder follows the user's cache base; a relative XDG_CACHE_HOME is not one.
  std::string base;
  if (!env.xdgCacheHome.empty() && env.xdgCacheHome[0] == '/') {
    base = stripSlashes(env.xdgCacheHome);
  } else if (!env.home.empty()) {
    base = stripSlashes(env.home) + "/.cache";
  } else {
    return util::Error::New("no cache folder: neither XDG_CACHE_HOME nor HOME is set");
  }
  // With HOME=/home/u/, no XDG_CACHE_HOME and the id "work" this gives
  // /home/u/.cache/corvane/mounts/work.
  m.cacheDir = base + "/corvane/mounts/" + m.id;
  return m;
}

util::Result<std::string> ReadTokenFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return util::Error::New(
        util::Sprintf("the token file %s cannot be read: %s", path.c_str(), strerror(errno)));
  struct stat st;
  // Asks about the open descriptor and not the path, so the file that is checked is the one that
  // is read, even if the path is replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return util::Error::New("the token file " + path + " is not a regular file");
  }
  // Any permission bit for group or others is refused, not only reading: 0600 and 0400 pass, 0640
  // and 0601 do not.
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    close(fd);
    return util::Error::New("the token file " + path +
                            " can be read by other users; make it private with chmod 600 " + path);
  }
  std::string tok;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      close(fd);
      return util::Error::New(
          util::Sprintf("the token file %s cannot be read: %s", path.c_str(), strerror(e)));
    }
    if (n == 0) break;
    tok.append(buf, size_t(n));
    // Tested after every chunk, so an endless file stops the loop soon after 65,536 bytes.
    if (tok.size() > (1 << 16)) {
      close(fd);
      return util::Error::New("the token file " + path + " is too large to hold a token");
    }
  }
  close(fd);
  while (!tok.empty() && isspace(static_cast<unsigned char>(tok.back()))) tok.pop_back();
  // Trailing white space is gone by now, so the newline an editor adds is not part of the token,
  // and a file of blanks counts as empty.
  if (tok.empty()) return util::Error::New("the token file " + path + " is empty");
  return tok;
}

}  // namespace fusehost
