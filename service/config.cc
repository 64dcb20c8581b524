/*
 * Turns a config file of "name = value" lines and a map of flags into Settings. LoadSettings reads
 * the file into a map of strings, lays the flags over it and hands the result to ApplySettings,
 * which checks each value and stores it. The parsers report failure by returning false and leave
 * their output as it was; ApplySettings turns that into an error naming the setting. Settings that
 * are not mentioned keep the value the caller's struct already had.
 */
#include "service/config.h"

#include <cerrno>
#include <cstdlib>

#include "service/files.h"
#include "service/s3.h"
#include "util/log.h"

namespace service {

namespace {

// A carriage return counts as blank, so files with Windows line ends read the same. For "  ab "
// the bounds are 2 and 3, which gives 3 - 2 + 1 = 2 characters.
std::string trimmed(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The comma operator sets out and then returns true. The words are matched exactly, so "True" is
// refused.
bool parseSwitch(const std::string& v, bool& out) {
  if (v == "true" || v == "1" || v == "yes") return out = true, true;
  if (v == "false" || v == "0" || v == "no") return out = false, true;
  return false;
}

// Both ends of the range are allowed. The end pointer must have moved and must stand at the
// terminator, so an empty value and "0.5x" are refused.
bool parseRate(const std::string& v, double& out) {
  char* end = nullptr;
  double x = strtod(v.c_str(), &end);
  if (end == v.c_str() || *end != '\0' || x < 0 || x > 1) return false;
  out = x;
  return true;
}

}  // namespace

// Has to name the same settings that ApplySettings reads with parseSwitch.
bool IsSwitch(const std::string& name) { return name == "insecure-listen" || name == "proxy-only"; }

// The first character must be a digit because strtoull would skip blanks and accept a sign,
// turning "-1" into a huge number. It reports overflow only through errno, which is therefore
// cleared first.
bool ParseUint(const std::string& s, uint64_t& v) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long x = strtoull(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  v = x;
  return true;
}

// The unit is required: "1.5s" gives 1.5 * 1e9 = 1500000000 ns, while "10" is refused. Zero passes
// here, and callers that need more check for it themselves.
bool ParseDuration(const std::string& s, util::Duration& d) {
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

// On an error, out keeps the entries read before the bad line.
util::Error ReadConfig(const std::string& path, std::map<std::string, std::string>& out) {
  std::string text;
  bool found = false;
  if (auto e = ReadFile(path, text, found); !e.ok()) return util::Error::Prefix(path, e);
  if (!found) return util::Error::New(path + ": no such config file");
  int n = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // A last line without a newline ends at the end of the text; at then moves past it and the
    // loop stops.
    if (nl == std::string::npos) nl = text.size();
    std::string line = trimmed(text.substr(at, nl - at));
    at = nl + 1;
    n++;
    // Skipped lines have already been counted, so the numbers in the errors match the file. A #
    // further along a line belongs to the value.
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first equals sign, so a value may contain more of them: "a = b=c" gives a the
    // value "b=c".
    size_t eq = line.find('=');
    if (eq == std::string::npos)
      return util::Error::New(path + ":" + std::to_string(n) + ": not a \"name = value\" line");
    std::string name = trimmed(line.substr(0, eq));
    if (name.empty())
      return util::Error::New(path + ":" + std::to_string(n) + ": a value without a name");
    // If a name is repeated, the last line wins.
    out[name] = trimmed(line.substr(eq + 1));
  }
  return {};
}

// Values are stored as the loop goes, so after an error s may be partly changed, even by the
// refused value itself.
util::Error ApplySettings(const std::map<std::string, std::string>& values, Settings& s) {
  for (auto& [k, v] : values) {
    // Scratch for the number branches: && stores n only after its range check, so threads = 0
    // never reaches the settings. The bucket is needed just for the call; what counts is whether
    // the URL parses.
    uint64_t n = 0;
    std::string bucket;
    bool ok = true;
    if (k == "data")
      s.dataDir = v;
    else if (k == "db")
      ok = v.empty() || v.rfind("postgres://", 0) == 0 || v.rfind("postgresql://", 0) == 0;
    else if (k == "objects")
      ok = (s.objects = v).empty() || ParseS3URL(v, bucket);
    else if (k == "s3-endpoint")
      s.s3Endpoint = v;
    else if (k == "s3-region")
      s.s3Region = v;
    else if (k == "s3-keys")
      s.s3Keys = v;
    else if (k == "listen")
      s.listen = v;
    else if (k == "tls-cert")
      s.tlsCert = v;
    else if (k == "tls-key")
      s.tlsKey = v;
    else if (k == "public-url")
      s.publicUrl = v;
    else if (k == "insecure-listen")
      ok = parseSwitch(v, s.insecureListen);
    else if (k == "proxy-only")
      ok = parseSwitch(v, s.proxyOnly);
    else if (k == "poll-hold")
      ok = ParseDuration(v, s.pollHold);
    else if (k == "grace")
      ok = ParseDuration(v, s.grace);
    else if (k == "client-idle")
      ok = ParseDuration(v, s.clientIdle);
    else if (k == "body-limit")
      ok = ParseUint(v, n) && (s.bodyLimit = n, true);
    else if (k == "threads")
      ok = ParseUint(v, n) && n > 0 && n < 1'000'000 && (s.conn.workers = int(n), true);
    else if (k == "header-timeout")
      ok = ParseDuration(v, s.conn.headers) && s.conn.headers.count() > 0;
    else if (k == "idle-timeout")
      ok = ParseDuration(v, s.conn.idle) && s.conn.idle.count() > 0;
    else if (k == "body-timeout")
      ok = ParseDuration(v, s.conn.body) && s.conn.body.count() > 0;
    else if (k == "min-rate")
      ok = ParseUint(v, n) && n > 0 && (s.conn.minRate = n, true);
    else if (k == "max-conns-per-address")
      ok = ParseUint(v, n) && n > 0 && n < 1'000'000 && (s.conn.perAddress = int(n), true);
    else if (k == "max-conns")
      ok = ParseUint(v, n) && n > 0 && n < 10'000'000 && (s.conn.total = int(n), true);
    else if (k == "instance")
      ok = ParseUint(v, n) && n > 0 && n <= UINT32_MAX && (s.instance = uint32_t(n), true);
    else if (k == "lease")
      ok = ParseDuration(v, s.lease) && s.lease.count() > 0;
    else if (k == "fault-delay")
      ok = ParseDuration(v, s.faults.delay);
    else if (k == "fault-fail-rate")
      ok = parseRate(v, s.faults.failRate);
    else if (k == "fault-redirect")
      ok = ParseUint(v, n) && n <= UINT32_MAX && (s.faults.redirectFirst = uint32_t(n), true);
    else if (k == "fault-stall")
      ok = ParseDuration(v, s.faults.stall);
    else if (k == "fault-lose")
      s.faults.losePrefix = v;
    else if (k == "log-level")
      ok = util::ParseLogLevel(v) && (s.logLevel = v, true);
    else if (k == "metrics")
      ok = !v.empty() && (s.metrics = v, true);
    else
      return util::Error::New("there is no setting " + k);
    // The message leaves out the value, which for db can hold a password.
    if (!ok) return util::Error::New("the value of " + k + " cannot be used");
    // The db branch only checks the prefix, so the value is stored here, once it has passed.
    if (k == "db") s.db = v;
  }
  return {};
}

// An empty path means no file. The flags are merged before anything is checked, so a bad value in
// the file does no harm when a flag replaces it.
util::Error LoadSettings(const std::string& configPath,
                         const std::map<std::string, std::string>& flags, Settings& s) {
  std::map<std::string, std::string> all;
  if (!configPath.empty()) {
    if (auto e = ReadConfig(configPath, all); !e.ok()) return e;
  }
  for (auto& [k, v] : flags) all[k] = v;  // flags win
  return ApplySettings(all, s);
}

}  // namespace service
