// The mount description of the Linux host: what `corvane drive mount` is asked to mount, from
// its flags and its "-o key=value,..." option strings.
//
// Option strings follow the drive's mount-option rules: "-o" itself is skipped, every other
// string is split at "," into pieces, each piece at its first "=" into a key and a value; a
// piece without a non-empty key and a non-empty value carries nothing, and a later key replaces
// an earlier one. Flags and option strings are taken in the order given, so the last one wins.
// Keys may be spelt with "_" or "-" (token_file as fstab lines have it, token-file as the
// flag). Every piece must be one of the drive's keys, a switch of this host, a flag for the
// kernel, or one of the words that mount(8), fstab and systemd hand every mount helper (those
// are accepted and change nothing); anything else is refused, never dropped.
//
// A token is never taken from the command line, where every user of the machine can read it:
// it comes from a private file (--token-file, re-read for every request) or from the
// environment variable CORVANE_TOKEN. Everything here is a pure function of its arguments
// except ReadTokenFile and Environment::System; all may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/err.h"

namespace fusehost {

// The cache size in MiB when none or no valid one is given.
constexpr int64_t kDefaultCacheMiB = 2048;

// The node-table limit when none is given: 128 nodes per MiB of cache, from 100,000 to
// 1,000,000 (262,144 with the default cache).
int64_t DefaultMaxNodes(int64_t cacheMiB);

// The key=value pairs of option strings, by the rules above.
std::map<std::string, std::string> ParseOptions(const std::vector<std::string>& strings);

// A decimal integer with an optional leading "+" or "-" and nothing else, within 64 bits.
std::optional<int64_t> ParseInt(std::string_view s);

// What the mount description takes from the process's surroundings.
struct Environment {
  std::optional<std::string> token;  // CORVANE_TOKEN
  std::string xdgCacheHome;          // XDG_CACHE_HOME
  std::string home;                  // HOME, else the user's home folder
  std::string hostname;

  static Environment System();
};

struct MountSpec {
  std::string mountpoint;  // as given
  std::string server;      // service base address, every trailing "/" removed
  std::string tokenFile;   // the token's file; empty when the token came from the environment
  std::string token;       // the token from the environment; never shown or logged
  std::string id = "default";
  std::string label;  // default: the host name
  int64_t cacheMiB = kDefaultCacheMiB;
  int64_t maxNodes = DefaultMaxNodes(kDefaultCacheMiB);  // 0: the node table is never trimmed
  std::string caFile;    // extra trusted authorities for the service's certificate
  std::string cacheDir;  // $XDG_CACHE_HOME/corvane/mounts/ID, else ~/.cache/corvane/mounts/ID
  bool foreground = false;
  bool allowOther = false;
  bool allowRoot = false;            // other users' requests refused, root's let through
  bool readOnly = false;             // every change refused with EROFS; the kernel mounts it "ro"
  bool keepOwners = false;           // the owners stored are shown and chown changes them
  std::optional<uint32_t> uid, gid;  // the owner shown in place of the mounting user's
  uint32_t umask = 0;                // permission bits taken from every mode shown
  // Flags for the kernel's mount, each "nosuid", "nodev", "noexec" or its opposite, in order.
  std::vector<std::string> kernelFlags;
  std::string logLevel;  // error, warn, info or debug; empty: the default
  std::string metrics;   // HOST:PORT of the metrics endpoint; empty: none
};

// The description of `corvane drive mount` from its arguments (the mount point and flags, in
// any order). Fails with a sentence fit to show the user.
util::Result<MountSpec> ParseMount(const std::vector<std::string>& args, const Environment& env);

// The words of an option string that mount(8), fstab and systemd pass to every helper, which
// change nothing here: "defaults", "_netdev", "nofail", "x-systemd.automount", ...
bool IgnoredOption(std::string_view piece);

// Reads a token file, refusing one that other users may read. The token is the file's content
// without trailing white space.
util::Result<std::string> ReadTokenFile(const std::string& path);

// The usage text of `corvane drive mount`.
extern const char* kMountUsage;

}  // namespace fusehost
