// The Linux host: a drive mounted through the kernel's FUSE device with libfuse3's low-level
// API.
//
// Host::Mount builds the drive core (`client::New`), attaches it to a FUSE session and mounts
// that on the mount point; Serve answers the kernel's requests on several threads, each mapped
// onto the matching operation of `client::FS`, until the file system is unmounted (by
// `fusermount3 -u`, by Unmount, or on SIGINT, SIGTERM or SIGHUP when asked to watch signals);
// Close then sends every change still pending and ends the core. The kernel checks permissions
// itself (default_permissions, always): the core grants every access. allow_other opens the
// mount to other users of the machine only when asked for.
//
// With spec.metrics, an HTTP endpoint at that address serves the mount's metrics (requests by
// operation with their durations, bytes read and written by programs, and the core's unsent
// changes, conflicts, cache counters and store traffic) from Mount to Close.
//
// On the mount's root, the extended attributes "sh.corvane.drive.status" and
// "sh.corvane.drive.conflicts" read the mount's status record (JSON, with the mount point and
// the serving process filled in) and the end of its conflict log.
//
// A Host is used from one thread (Mount, Serve, Close); Unmount, StatusJSON and Conflicts may
// be called from any thread while Serve runs. The Host owns the FS and the session; it ends
// both in Close or its destructor.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "client/fs.h"
#include "fuse/options.h"
#include "util/err.h"

struct fuse_session;

namespace util {
class MetricsEndpoint;
}

namespace fusehost {

inline constexpr char kStatusAttr[] = "sh.corvane.drive.status";
inline constexpr char kConflictsAttr[] = "sh.corvane.drive.conflicts";
// The file of the mount folder that holds the text of the last failed mount.
inline constexpr char kMountErrorFile[] = "mount-error";
// The most that a read or write request carries, where the kernel allows it.
inline constexpr uint32_t kMaxIO = 1 << 20;
// The conflict log's tail that the control attribute gives.
inline constexpr int64_t kConflictsTail = 61440;

// Why a mount failed; each kind has its own sentence for the user.
enum class Failure {
  kNoFuse,        // no /dev/fuse
  kMountpoint,    // the mount point is missing, not a folder, or busy
  kUnreachable,   // the service did not answer
  kTokenRefused,  // the service refused the token
  kRefused,       // the service refused the mount for another reason
  kOther,         // the cache folder, the kernel's mount, and the rest
};

// The detail of a failed mount, found with Error::As<MountFailure>().
struct MountFailure : util::ErrNode {
  MountFailure(Failure k, std::string text) : util::ErrNode(std::move(text)), kind(k) {}
  Failure kind;
};

// The core's configuration for a mount description: the service, the token (or its file), the
// label, the cache folder and size, the local user as the owner shown, names and attributes
// valid for 1 s, changes gathered for 200 ms.
client::Config CoreConfig(const MountSpec& spec);

// Leaves the text of a failed mount in DIR/"mount-error", replacing it atomically; a failure to
// write it is ignored.
void WriteMountError(const std::string& dir, std::string_view text);

// Creates the mount folder and its missing parents (mode 0700); a failure is left for the core
// to report.
void PrepareMountFolder(const std::string& dir);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and every thread it starts later, so
// that Serve alone receives them. Call before anything starts a thread.
void BlockStopSignals();

// Asks the kernel to unmount the file system at mp: at once, failing while a program uses it,
// or lazily (it goes when the last user lets go). Fails with a sentence for the user.
util::Error KernelUnmount(const std::string& mp, bool lazy);

class Host {
 public:
  // Checks the FUSE device and the mount point, builds the core with New and mounts it. A
  // failure is a MountFailure whose text is one sentence for the user; it is also left in the
  // mount folder's "mount-error". `core` is the configuration from CoreConfig, which tests may
  // adjust.
  static util::Result<std::unique_ptr<Host>> Mount(const MountSpec& spec, client::Config core);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Answers the kernel's requests until the file system is unmounted, or, with `signals`,
  // until SIGINT, SIGTERM or SIGHUP arrives. Gives 0, or the error number that stopped it.
  int Serve(bool signals);
  // Unmounts the file system (lazily: programs that still hold it lose it when they let go);
  // Serve returns. Does nothing once unmounted.
  void Unmount();
  // Unmounts when still mounted, then sends every pending change and ends the core. While it
  // waits, `progress` (when set) is called every 200 ms with the status record as JSON.
  void Close(const std::function<void(const std::string& statusJSON)>& progress = nullptr);

  // The status record as JSON, with "Mountpoint" and "Pid" filled in.
  std::string StatusJSON();
  // The end of the conflict log (at most kConflictsTail bytes, whole lines).
  std::string Conflicts();
  client::FS& fs() { return *fs_; }
  const std::string& mountpoint() const { return mountpoint_; }

  struct Ops;      // the low-level operations (ops.cc)
  struct Metrics;  // the counters of spec.metrics (ops.cc); null without it
  Metrics* metrics() const { return metrics_.get(); }
  // The port the metrics endpoint listens on; 0 without one.
  int MetricsPort() const;

 private:
  Host() = default;

  // The core's invalidations, handed to the kernel through the session.
  struct kernel : client::KernelServer {
    Host* h = nullptr;
    int EntryNotify(uint64_t parent, std::string_view name) override;
    int InodeNotify(uint64_t ino, int64_t off, int64_t len) override;
  };

  std::unique_ptr<client::FS> fs_;
  std::unique_ptr<Metrics> metrics_;
  std::unique_ptr<util::MetricsEndpoint> endpoint_;
  std::string mountpoint_;  // absolute
  kernel kernel_;
  fuse_session* se_ = nullptr;  // set by Mount, ended by Close
  // smu guards live_: whether invalidations may still be written to the session, whose
  // device Close shuts. Held across a notification, which the kernel answers at once. A leaf.
  std::mutex smu;
  bool live_ = false;
  bool closed_ = false;
};

}  // namespace fusehost
