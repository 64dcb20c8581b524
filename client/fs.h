// The drive core: one mounted drive (`FS`) and its configuration (`Config`).
//
// New builds an FS from a Config: it completes the configuration with its defaults, greets the
// service, takes over what a previous mount of the same cache left unsent, loads the root
// directory and starts the mount's background tasks. Close sends what is still pending, says
// goodbye to the service and ends every task; no thread of a mount outlives its FS. The C entry
// points own the FS from New to Close and never call an operation after Close.
//
// The FS is one type whose methods live in the sources of their area (fs.cc: start and close;
// rpc.cc: service calls; later areas add theirs). This header is the core's own: its
// capitalised members are what the entry points call, its lower-case members are internal to
// the core and its tests. Each area's fields sit in a section of their own below; an area adds
// its fields to its section and documents which lock guards each.
//
// Locks of the core, in the order in which they may be taken (an earlier lock before a later
// one; never the other way round):
//
//   hmu (mount-number change)  before  mu
//   a node's dmu (content)     before  mu, and before the node's ramu (read-ahead)
//   mu (node table)            before  imu (invalidations), amu (watch-ahead queue), the
//                                      journal's lock, the cache's lock
//   the range-piece lock       before  fmu (fetch flights)
//   the signing lock           before  the URL-cache lock of the object transfer
//
// The cache's lock and amu are leaves. tokMu (token file), inoMu (inode ranges) and dirMu
// (directory handles) are never held together with mu. taskMu (the task list) is a leaf. No lock is
// held across a service call. mu is held across disk I/O for the journal alone, so that the
// journal keeps the order of the log: an entry's record as it is appended or rewritten, the
// sender's progress record after a batch or the journal begun anew then (written and synced), and
// the upload queue's block-counter record with its sync. The instance pin `inst`, the client
// number `num`, a node's unsent byte count, the cache's counters and the proxy's client number are
// atomic values.
#pragma once

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/fetch.h"
#include "client/fuse.h"
#include "client/journal.h"
#include "client/node.h"
#include "client/pend.h"
#include "client/recover.h"
#include "client/status.h"
#include "client/upload.h"
#include "net/http.h"
#include "proto/records.h"
#include "util/clock.h"
#include "util/err.h"
#include "util/log.h"
#include "wire/wire.h"

namespace objstore {
class Store;
class Ranger;
}  // namespace objstore

namespace client {

class cache;
struct fuse_in_header;

// Files end at 2^56 bytes: the block map addresses 2^32 blocks of 16 MiB. A write, truncation
// or size change past it is refused with EFBIG, an offset that is negative as a signed file
// offset with EINVAL (outOfBounds); reads there find nothing.
inline constexpr uint64_t kMaxFileSize = uint64_t{1} << 56;

// Whether len bytes at off lie within a file: 0, EINVAL for an offset above 2^63-1, EFBIG for
// a range that ends past kMaxFileSize. Nothing wraps around: len is compared with what is left.
inline int outOfBounds(uint64_t off, uint64_t len) {
  if (off > uint64_t(INT64_MAX)) return EINVAL;
  if (off > kMaxFileSize || len > kMaxFileSize - off) return EFBIG;
  return 0;
}

// A mount's configuration, filled by the caller and completed with defaults by New.
struct Config {
  std::string Server;     // service base address without a trailing slash
  std::string Token;      // bearer token
  std::string TokenFile;  // when set, the token is re-read from this file for every request
  std::string CAFile;     // extra trusted authorities (PEM) of the service and the store
  // Consulted before every request to the service or the store; an error stops that request
  // and is its result.
  std::function<util::Error()> Gate;
  std::string Label;  // the mount's label, sent in Hello
  // The store of block and segment objects; when absent New builds the signed-URL store.
  std::shared_ptr<objstore::Store> Obj;
  util::Duration ObjDelay{0};  // artificial delay before each object transfer
  std::string CacheDir;        // cache, journal and conflict log; empty: no journal
  int64_t CacheMax = 0;        // object cache limit in bytes; 0 or less: derived from the disk
  util::Duration RPCDelay{0};  // artificial delay before each call made through rpc1
  util::Duration TTL{0};       // validity of names and attributes handed to the host
  bool DropPages = false;      // when false, regular files open with the keep-cache flag
  util::Duration Interval{0};  // how long changes gather before the sender sends a batch
  int Uploads = 0;             // concurrent block uploads; 16 when below 1
  int64_t UploadWindow = 0;    // bytes of upload in flight; 256 MiB when below 1
  int Downloads = 0;           // concurrent read-ahead fetches; 16 when below 1
  int ReadAhead = 0;           // read-ahead window in blocks; negative disables; 32 when 0
  int64_t MaxNodes = 0;        // table size above which idle directories are evicted; 0: never
  util::Duration NodeIdle{0};  // idle time before a directory may be evicted; 30 s when below 1
  // How long an operation waits for the service to confirm a listing the mount holds before it
  // goes on with that listing (the check goes on and its answer is taken when it comes);
  // 2 s when below 1.
  util::Duration CheckWait{0};
  // How long a close or fsync waits without progress for a file that is not yet durable on this
  // machine (a block held in memory only, or a journal that cannot be written) to reach the
  // store or the service before it fails; 30 s when below 1.
  util::Duration DurableStall{0};
  bool MapOwner = false;  // show files as the local user's, store new ones as the drive's
  uint32_t LocalUID = 0, LocalGID = 0;
  uint32_t DriveUID = 0, DriveGID = 0;
  uint32_t Umask = 0;  // permission bits taken from every mode handed to the host
  // Tells the host to drop a cached name (parent, name) or attributes (inode).
  std::function<void(uint64_t parent, std::string_view name, uint64_t ino)> Notify;

  // Injected by tests; the defaults are the real ones.
  // The sizes of the cache's disk, and the journal's file sync.
  std::function<util::Result<util::DiskInfo>()> CacheDisk;
  util::SyncFn JournalSync;
  util::Clock* clock = &util::RealClock();
  util::Logger log;  // the core's log lines; default standard error
  // The pauses between service call attempts (rpc, and post1 between elsewhere answers).
  // Empty: the mount's pause on `clock`, cut short when its tasks are ended.
  std::function<void(util::Duration)> sleep;
};

// The configuration with the defaults of New applied (Uploads, UploadWindow, Downloads,
// ReadAhead; ReadAhead is capped later, by readAheadFor).
Config withDefaults(Config c);

// The read-ahead window that a cache of `cacheLimit` bytes allows: a positive window is capped
// at one block for every 32 MiB of cache, and becomes -1 (off) when the cache holds less.
int readAheadFor(int readAhead, int64_t cacheLimit);

// The service's refusal of a call: any HTTP status other than 200. Found in an error chain
// with Error::As<rpcError>(). Its text is msg: "method: status text: trimmed body".
struct rpcError : util::ErrNode {
  rpcError(int c, std::string m) : util::ErrNode(m), code(c), msg(std::move(m)) {}
  int code;
  std::string msg;
};

// The error of a call made after the mount's tasks were ended.
extern const util::Error ErrEnded;

// One entry of a whole directory listing (FS::Entries).
struct Entry {
  std::string Name;
  fuse_attr Attr;
};

class FS {
 public:
  // Steps 1 to 4 of New: the configuration with its defaults, the service client, the
  // queues, the maps. Makes no call; New does the rest.
  explicit FS(Config c);
  ~FS();  // ends the tasks if Close did not
  FS(const FS&) = delete;
  FS& operator=(const FS&) = delete;

  // Sends everything pending, says goodbye to the service and ends every task.
  void Close();
  std::string String() const { return "drive"; }
  // The drive's name, as the service gave it in Hello.
  std::string Drive() const { return drive; }

  // ---- FUSE operations ----------------------------------------------------------------------
  // The operations the namespace and content areas implement go here, with the records of
  // client/fuse.h.

  // Namespace (ops.cc, ops_names.cc). Each returns 0 or an errno; names come without a NUL.
  int GetAttr(const fuse_in_header& h, const fuse_getattr_in& in, fuse_attr_out& out);
  void Forget(uint64_t ino, uint64_t nlookup);
  int Lookup(const fuse_in_header& h, std::string_view name, fuse_entry_out& out);
  int Mknod(const fuse_in_header& h, const fuse_mknod_in& in, std::string_view name,
            fuse_entry_out& out);
  int Mkdir(const fuse_in_header& h, const fuse_mkdir_in& in, std::string_view name,
            fuse_entry_out& out);
  int Symlink(const fuse_in_header& h, std::string_view target, std::string_view name,
              fuse_entry_out& out);
  int Create(const fuse_in_header& h, const fuse_create_in& in, std::string_view name,
             fuse_create_out& out);
  int Link(const fuse_in_header& h, const fuse_link_in& in, std::string_view name,
           fuse_entry_out& out);
  int Unlink(const fuse_in_header& h, std::string_view name);
  int Rmdir(const fuse_in_header& h, std::string_view name);
  // h.nodeid is the old directory; in.newdir the new one.
  int Rename(const fuse_in_header& h, const fuse_rename2_in& in, std::string_view oldName,
             std::string_view newName);
  int SetAttr(const fuse_in_header& h, const fuse_setattr_in& in, fuse_attr_out& out);
  int Readlink(const fuse_in_header& h, std::string& out);
  int Access(const fuse_in_header& h, const fuse_access_in& in);
  int Open(const fuse_in_header& h, const fuse_open_in& in, fuse_open_out& out);
  void Release(const fuse_in_header& h, const fuse_release_in& in);
  int Flush(const fuse_in_header& h, const fuse_flush_in& in);
  int Fsync(const fuse_in_header& h, const fuse_fsync_in& in);
  int FsyncDir(const fuse_in_header& h, const fuse_fsync_in& in);
  int StatFs(const fuse_in_header& h, fuse_statfs_out& out);
  // Listings (list.cc).
  int OpenDir(const fuse_in_header& h, const fuse_open_in& in, fuse_open_out& out);
  int ReadDir(const fuse_in_header& h, const fuse_read_in& in, DirList& out);
  int ReadDirPlus(const fuse_in_header& h, const fuse_read_in& in, DirList& out);
  void ReleaseDir(const fuse_in_header& h, const fuse_release_in& in);
  // The directory's entries sorted by name (byte order), without "." and "..", no lookups
  // counted; empty on failure.
  int Entries(uint64_t ino, std::vector<Entry>& out);
  // Attaches the FUSE kernel server that serves this file system; invalidations go to it when
  // the configuration has no Notify. Call before the first operation; null detaches.
  void Init(KernelServer* s) { server.store(s); }

  // ---- FUSE operations this file system does not implement: each answers ENOSYS -------------
  int CopyFileRange(const fuse_in_header& in);
  int Fallocate(const fuse_in_header& in);
  int GetLk(const fuse_in_header& in);
  int SetLk(const fuse_in_header& in);
  int SetLkw(const fuse_in_header& in);
  int GetXAttr(const fuse_in_header& in);
  int SetXAttr(const fuse_in_header& in);
  int ListXAttr(const fuse_in_header& in);
  int RemoveXAttr(const fuse_in_header& in);
  int Lseek(const fuse_in_header& in);

  // ---- Mount configuration and lifecycle (fs.cc) ----------------------------------------------
  Config conf;           // with defaults applied; not changed after New
  std::string drive;     // the drive's name from Hello; set by New before any task starts
  int64_t driveID = 0;   // the drive's identifier from Hello; names the cache's drive directory
  bool closing = false;  // set by Close; guarded by mu
  // Step 18 of New: create the root node (inode 1) and load it from the service. The node
  // table fills it in; gives a status (0 or an errno).
  int loadRoot();
  // Step 19 of New: starts the change poll and the invalidation delivery.
  void startWatch();

  // ---- Service calls (rpc.cc) -----------------------------------------------------------------
  // post: one exchange with an encoded body. elsewhere is set (and err empty) when the service
  // answered that another instance serves the drive.
  struct posted {
    std::string body;
    bool elsewhere = false;
    util::Error err;
  };
  posted post(std::string_view method, std::string_view body);
  // post repeated while another instance serves the drive (nine attempts in all); with delay,
  // waits conf.RPCDelay first.
  util::Result<std::string> post1(std::string_view method, std::string_view body, bool delay);
  // Decodes a response body into the caller's record; empty when the body is not wanted.
  using decoder = std::function<util::Error(std::string_view body)>;
  // One call: encode, post1 with the delay, decode into *resp (not decoded when resp is null).
  template <class Req, class Resp = proto::Empty>
  util::Error rpc1(std::string_view method, const Req& req, Resp* resp = nullptr) {
    return rpc1Encoded(method, wire::Encode(req), decoderFor(resp));
  }
  // rpc1 repeated until it succeeds or the service refuses for good.
  template <class Req, class Resp = proto::Empty>
  util::Error rpc(std::string_view method, const Req& req, Resp* resp = nullptr) {
    return rpcEncoded(method, wire::Encode(req), decoderFor(resp));
  }
  util::Error rpc1Encoded(std::string_view method, std::string_view body, const decoder& dec);
  util::Error rpcEncoded(std::string_view method, std::string_view body, const decoder& dec);
  template <class Resp>
  static decoder decoderFor(Resp* resp) {
    if (!resp) return nullptr;
    return [resp](std::string_view b) { return wire::Decode(b, *resp); };
  }
  // The bearer token for the next request (also the object proxy's token source).
  std::string token();
  // True for a 401 that a renewed token file may cure.
  bool tokenMayChange(int code, std::string_view msg) const;
  // The pause between two attempts: conf.sleep when set, else pause.
  bool callPause(util::Duration d);

  std::mutex tokMu;  // serialises reading conf.TokenFile; never held with mu
  std::string tok;   // the last token read from conf.TokenFile with content; guarded by tokMu
  std::unique_ptr<net::Client> hc;  // the service's HTTP client; built by the constructor
  std::atomic<uint32_t> num{0};     // client number from Hello; 0 before; written under mu
  // The instance pin: the service instance that last served this mount, 0 when unknown.
  // Replaced or cleared only by compare-and-swap from the value a request was sent with,
  // except that a 421 answer always installs the instance it names.
  std::atomic<uint32_t> inst{0};
  // How long the service has left calls unanswered: the calls in flight (the held Poll not
  // counted), and since when (mount clock) a call has waited or failed with no answer coming
  // since, 0 while the service answers. A refused connection or a timeout is no answer.
  // Atomic values, kept by post.
  std::atomic<int> asking{0};
  std::atomic<int64_t> silentSince{0};
  // Seconds the service has not answered a call in flight; 0 while it answers.
  double serviceSilent();
  // Raised when the tasks are ended: cancels the service requests in flight.
  std::shared_ptr<net::Cancel> stop = std::make_shared<net::Cancel>();

  // ---- Mount-number change (rehello.cc) -------------------------------------------------------
  std::mutex hmu;    // serialises the mount-number change; taken before mu
  uint32_t old = 0;  // the number before the latest change; set by New, then under hmu and mu
  // Sets aside a log that cannot be sent, with its blocks: setAside (recover.h) unless a test
  // replaces it. Set by the constructor; called with mu held.
  asideFunc aside;
  // Takes a new number after a clash under `number` was seen: sets aside what the log made
  // under it needs, greets the service for a new number and has the sender refuse the rest of
  // the old log. Returns at once when `number` is no longer current. Without mu.
  void rehello(uint32_t number);
  // Whether the file has uploads under way (live units). Under mu.
  bool liveUnits(node* n);
  std::atomic<int> rehellos{0};  // new numbers taken by rehello

  // ---- Node table -----------------------------------------------------------------------------
  // mu guards the node table (nodes, ghosts, aliases, dirty and the node fields of the
  // namespace, the directory watch, watch-ahead and the change log), the pending log and its
  // counters, `closing` and `conflicts`. It is held only while deciding and changing that state,
  // never across a service call; the only disk I/O under it is the journal's (see the lock notes
  // at the top).
  std::mutex mu;
  // Broadcast when a directory load ends, the log advances or a throttled writer may go on.
  std::condition_variable cond;
  // Nodes by number: every node under its ino and each number of its aka.
  inoMap nodes;
  std::unordered_map<uint64_t, ghost> ghosts;      // evicted nodes the host still refers to
  std::unordered_map<uint64_t, uint64_t> aliases;  // alias number -> the ghost it stood for
  // Nodes with written content or changes not yet handed to the upload queue.
  nodeSet dirty;

  // The rest of this section runs with mu held unless it says otherwise (ops.cc).
  node* nodeAt(uint64_t ino) const { return nodes.find(ino); }
  // The directory under ino, or null with v saying why (a status or a refresh).
  node* dir(uint64_t ino, verdict& v);
  // Whether an existing node may be used now.
  verdict gov(node* n);
  // As gov, for a read: a file whose folder this mount holds a listing of is judged by that
  // listing without checking it again, so that reading what the mount has never waits for the
  // service.
  verdict govHeld(node* n);
  // Whether a directory's listing must be fetched before use (not while its check has outlasted
  // CheckWait); notes the use.
  bool wants(node* n);
  // Runs fn under mu until it asks for no refresh (mu released for the refreshes); gives its
  // status. Called without mu.
  int do_(fnRef<verdict()> fn);
  // A node for ino, revived from its ghost when evicted; pinned when pin is set. Without mu.
  struct revived {
    nodeRef n;
    bool revived = false;
    int status = 0;
  };
  revived revive(uint64_t ino, bool pin);
  verdict lost(uint64_t ino);  // for an inode with no node
  void unpin(node* n);         // without mu
  void drop(node* n);          // marks the node gone and removes it (at its last release)
  void unfile(node* n);        // removes the node from nodes (where filed) and dirty
  void release(node* n);       // one open handle less; without mu
  void fillAttr(fuse_attr& a, const node* n) const;
  void fillEntry(fuse_entry_out& e, node* n);
  void attrReply(fuse_attr_out& out, const node* n) const;  // validity TTL, fillAttr
  int64_t mono() const { return conf.clock->Mono(); }       // for intervals
  int64_t now() const { return conf.clock->Now(); }         // for timestamps

  // ---- Directory watch and remote changes ------------------------------------------------------
  // (watch.cc) pos and usage are guarded by mu; ivals and ikick by imu, which comes after mu.
  proto::Pos pos;      // the mount's position in the service's change feed
  proto::Usage usage;  // the drive's usage, from the latest poll or commit
  struct ival {        // one invalidation: a name (parent, name) or an inode (ino)
    uint64_t parent = 0;
    std::string name;
    uint64_t ino = 0;
  };
  std::mutex imu;
  std::vector<ival> ivals;        // invalidations not yet delivered, oldest first
  bool ikick = false;             // the wake-up of the delivery task (a queue of one)
  std::condition_variable icond;  // on imu: wakes the delivery task
  std::atomic<KernelServer*> server{nullptr};
  // Entries of listings that were left out or shown otherwise, by directory and name, so that
  // each is logged once (at most kSaidMax of them; guarded by mu).
  static constexpr size_t kSaidMax = 4096;
  std::set<std::pair<uint64_t, std::string>> said;

  int watch(uint64_t d);  // without mu
  // A known listing is checked by a task of its own (check), which asks the service and
  // applies the answer; the operation that started it, and those that come meanwhile, wait for
  // it until its `since` + CheckWait (waitCheck) and then serve the listing they have, so that
  // a slow or silent service never holds what the mount already has. The task owns a reference
  // to the node and is ended by Close; the node stays `watching` (so eviction keeps it) until
  // the task has applied the answer, which it does not for a node gone meanwhile.
  void check(nodeRef n, proto::WatchReq req, uint64_t f, uint64_t notices,
             std::shared_ptr<dirCheck> c);  // without mu
  // Whether the check finished in time; l holds mu.
  bool waitCheck(std::unique_lock<std::mutex>& l, dirCheck& c);
  util::Duration checkWait() const;
  // Logs once per directory and name that an entry of its listing is not as the service gave
  // it (under mu).
  void sayEntry(uint64_t dir, std::string_view name, const char* what);
  int took(node* d, const proto::DirSnap& s, uint64_t f, uint64_t notices);
  int merge(node* d, const proto::DirSnap& s, uint64_t f);
  bool held(const node* d, std::string_view name, uint64_t f) const;
  bool changedHere(const node* n, uint64_t f) const;                 // locally changed
  void poll();                                                       // the change poll task
  void inval(uint64_t parent, std::string_view name, uint64_t ino);  // callable under mu
  void invalidate();                                                 // the delivery task

  // ---- Watch-ahead (ahead.cc) ------------------------------------------------------------------
  // Directory trees are mostly walked, so a use of a loaded directory loads its unloaded
  // subdirectories ahead of use: one level down, or three while a walk is seen (kWalkDirs
  // directories used for the first time within kWalkWindow; a walk lasts kWalkFor after the
  // latest first use that found that many). Requests wait in `aheads` for the dispatcher
  // watchAhead, started by startAhead (step 19 of New), which sends them in batches of at most
  // kAheadBatch directories per Watch call, each batch on a task of its own, at most kAheadFlying
  // at once. A batch marks its directories `watching`, so that watch waits for it rather than
  // loading them again. Load-ahead reports nothing: a failed batch leaves its directories unknown,
  // a full queue drops what does not fit. Once the mount is closing a batch does nothing.
  //
  // walkN, walkFrom, walkUntil and the nodes' spread and wasUsed are guarded by mu; aheads,
  // aheadFlying and aheadHeld by amu, a leaf that spread takes under mu.
  static constexpr size_t kAheadsMax = 4096;  // requests waiting in the queue
  static constexpr size_t kSpreadMax = 128;   // requests queued by one spread call
  static constexpr size_t kAheadBatch = 32;   // directories per Watch call
  static constexpr int kAheadFlying = 4;      // batches in flight
  static constexpr int64_t kWalkDirs = 8;     // first uses that make a walk
  static constexpr util::Duration kWalkWindow = std::chrono::seconds(2);
  static constexpr util::Duration kWalkFor = std::chrono::seconds(10);
  struct aheadDir {  // one queued request
    uint64_t ino = 0;
    int64_t levels = 0;  // how many further levels to spread once it is loaded
  };
  struct asked {  // one directory of a batch in flight
    nodeRef n;
    int64_t levels = 0;
    uint64_t notices = 0;  // the node's notices when the batch was built
  };
  // Notes the use of known directory d (from wants, under mu) and spreads from it; never waits.
  void used(node* d);
  // Queues d's unloaded subdirectories down to depth k (0 spreads nothing), without waiting;
  // under mu. Takes amu.
  void spread(node* d, int64_t k);
  void spreadLocked(node* d, int64_t k);  // spread with amu held
  void startAhead();
  void watchAhead();                            // the dispatcher task; takes amu, never mu
  void watchMany(std::vector<aheadDir> batch);  // one Watch call for the batch; without mu
  bool aheadIdle();       // nothing queued, held or in flight (for tests); takes amu
  int64_t walkN = 0;      // first uses in the current window
  int64_t walkFrom = 0;   // monotonic ns: when the window began
  int64_t walkUntil = 0;  // monotonic ns: until when a walk is in progress
  std::mutex amu;
  std::condition_variable acond;  // on amu: a request was queued, or a batch ended
  std::deque<aheadDir> aheads;    // at most kAheadsMax
  int aheadFlying = 0;            // batches running
  bool aheadHeld = false;         // the dispatcher holds a batch, waiting for a slot

  // ---- Namespace operations: inode ranges, versions --------------------------------------------
  // (ops_names.cc) inoNext and inoEnd are guarded by inoMu, never held with mu; vers by mu.
  std::mutex inoMu;
  uint64_t inoNext = 0, inoEnd = 0;  // numbers reserved by Alloc and not yet used
  uint32_t vers = 0;                 // versions issued under the current mount number
  int newIno(uint64_t& ino);         // without mu
  uint64_t newVer();
  int make(const fuse_in_header& h, std::string_view name, uint32_t mode, uint32_t rdev,
           std::string_view target, bool open, nodeRef* existing, fuse_entry_out& out);
  int remove(const fuse_in_header& h, std::string_view name, bool isDir);
  void preload(uint64_t parent, std::string_view name);  // without mu
  // The node that d lists under name, or null.
  node* child(node* d, std::string_view name) const;

  // ---- Directory listing -----------------------------------------------------------------------
  // (list.cc) dirs and dirNext are guarded by dirMu, never held with mu.
  struct dirent {
    std::string name;
    uint64_t ino = 0;
    uint32_t typ = 0;
  };
  std::mutex dirMu;
  std::unordered_map<uint64_t, std::vector<dirent>> dirs;  // snapshots by handle
  uint64_t dirNext = 0;                                    // the last handle given
  verdict dirList(uint64_t d, std::vector<dirent>& out);   // under mu
  int readDir(uint64_t d, const fuse_read_in& in, DirList& out, bool plus);

  // ---- Content: block map, fetch, read-ahead, pieces, quota -------------------------------------
  // (data.cc, fetch.cc, ops_data.cc) The block map and the node fields it reads are guarded by
  // mu; a file's unsent content by its dmu (see fileData). fmu guards flights, flyTime and the
  // bookkeeping of every flight; it is a leaf here, and never held across a request or a cache
  // write.
  int Read(const fuse_in_header& h, const fuse_read_in& in, char* buf, size_t& n);
  int Write(const fuse_in_header& h, const fuse_write_in& in, const char* data,
            fuse_write_out& out);

  // The node's content state, made when first needed. Takes mu.
  fileData& content(node* n);
  uint64_t inoOf(node* n);  // the node's number, for messages. Takes mu.
  // Loads the block map from the service unless it is loaded. Without mu.
  util::Error loadBlocks(node* n);
  // Refreshes the block map after an object it names was not found. Without mu.
  util::Error relocate(node* n);
  // A copy of the reference filed under block idx, or none. Takes mu.
  std::optional<bref> stored(node* n, uint32_t idx);
  // The content operations; each gives a status. Without mu or dmu.
  int write(node* n, uint64_t off, std::string_view data, uint32_t uid);
  int read(node* n, uint64_t off, char* buf, size_t len, size_t& got);
  int truncate(node* n, uint64_t size);

  // Up to `want` bytes of the block at in-block offset `at`. Without locks. With `into` (room
  // for `want` bytes), bytes read from the cache are read there, and the slice views them.
  util::Result<slice> fetchAt(const bref& r, int64_t at, int64_t want, char* into = nullptr);
  // The whole object of key, through its flight.
  util::Result<std::shared_ptr<const std::string>> object(const std::string& key);
  // The key's flight, and whether this call made it.
  std::pair<std::shared_ptr<client::flight>, bool> flight(const std::string& key);
  // One request of the flight, then settle.
  void fly(const std::string& key, const std::shared_ptr<client::flight>& f);
  void settle(const std::string& key, const std::shared_ptr<client::flight>& f, std::string data,
              util::Error err, util::Duration took);
  // Starts the second request of the flight unless it has one or has settled.
  void hedge(const std::string& key, const std::shared_ptr<client::flight>& f);
  // How much longer a waiter of the flight waits before hedging. Takes fmu.
  util::Duration hedgeAfter(client::flight& f);
  // Counts a wait for the settled flight f that began at `from` (traffic.flightWait and
  // flightCacheWait). Without locks.
  void countWait(const client::flight& f, int64_t from);
  // Settles every flight with ErrEnded once the tasks are ended (registered with onEnd).
  void endFlights();
  // The task that empties the pool of block buffers (util/pool.h) once no fetch has taken or
  // given one for kBuffersQuiet, so that an idle mount holds none; started with the first
  // flight.
  void keepBuffers();
  static constexpr util::Duration kBuffersQuiet = std::chrono::seconds(1);

  std::mutex fmu;
  std::unordered_map<std::string, std::shared_ptr<client::flight>> flights;  // by object key
  util::Duration flyTime{0};    // smoothed duration of successful fetches; 0 before the first
  std::once_flag flightsOnEnd;  // endFlights is registered with the first flight

  // ---- Read-ahead (fetch.cc) -------------------------------------------------------------------
  // Tells read-ahead that a read of n (whose content state is f) covers blocks first to last;
  // starts a prefetch of the window's objects that are neither cached nor in flight. Called with
  // f's dmu held shared; takes f's ramu, then mu, never both.
  void readAhead(node* n, fileData& f, uint32_t first, uint32_t last);
  // Signs the keys in one request, then runs fly for each in order, each on its own task holding
  // a download slot. Gives up the flights it has not started once *jumps differs from seen.
  // Tickets first, first+1, ... are the keys' turns at the download slots.
  void prefetch(std::vector<std::string> keys, std::vector<std::shared_ptr<client::flight>> fl,
                std::shared_ptr<std::atomic<uint64_t>> jumps, uint64_t seen, uint64_t first);
  // Settles a flight whose request never started with the given-up error, on which its waiters
  // fetch on their own, and drops it from the table; false when a request of it has started or
  // it has settled.
  bool giveUp(const std::string& key, const std::shared_ptr<client::flight>& f);
  // The download slots (Downloads of them), taken by prefetch fetches in the order of the
  // reads that asked for them: readAhead gives each key a ticket (tickets) on the reading
  // thread, so that the objects a reader needs first are fetched first, whichever prefetch
  // task runs first. takeSlot waits until the ticket's turn has come and a slot is free, and
  // is false once the tasks are ended; giveSlot returns the slot; passSlots hands on the turns
  // of tickets that will never take a slot (a prefetch given up). dlMu guards dlUsed, dlNext,
  // dlHead and dlPassed; it is a leaf.
  uint64_t tickets(size_t n);
  bool takeSlot(uint64_t ticket);
  void giveSlot();
  void passSlots(uint64_t from, uint64_t to);
  std::mutex dlMu;
  std::condition_variable dlCv;
  int dlUsed = 0;                   // slots taken
  uint64_t dlNext = 0, dlHead = 0;  // tickets: the next to give, the next to be served
  std::set<uint64_t> dlPassed;      // tickets above dlHead whose turns are handed on

  // ---- Range pieces (piece.cc) -----------------------------------------------------------------
  // A block of at most kPieceMax bytes inside an object is fetched as a byte range of it, once
  // per (object, offset) at a time, and kept in an in-memory LRU of kPiecesMax bytes; the
  // second, different block wanted of one object, a whole-object flight of it, a store without
  // ranges, a failed or slow range make the read fetch the whole object instead.
  //
  // pmu guards every field of this section. It comes before fmu (taken briefly inside it, to
  // look for a whole-object flight) and is never held across a request or a wait.
  static constexpr int64_t kPieceMax = int64_t{1} << 20;
  static constexpr int64_t kPiecesMax = int64_t{32} << 20;
  static constexpr size_t kAskedMax = 8191;
  struct pieceKey {
    std::string key;
    int64_t off = 0;
    bool operator==(const pieceKey&) const = default;
  };
  struct pieceHash {
    size_t operator()(const pieceKey& k) const noexcept {
      return std::hash<std::string>{}(k.key) ^ (std::hash<int64_t>{}(k.off) * 0x9e3779b97f4a7c15u);
    }
  };
  struct heldPiece {
    pieceKey at;
    std::shared_ptr<const std::string> data;
  };
  // The block's bytes: from memory, joined, or a new ranged request; see piece.cc.
  pieceResult piece(const bref& r);
  // The ranged request of a piece flight (its own task); fills the LRU and settles the flight.
  void flyPiece(objstore::Ranger* rg, const std::string& key, int64_t off, int64_t n,
                const std::shared_ptr<client::flight>& pf);
  // Files the bytes as the newest piece, then drops the oldest while over kPiecesMax. Under pmu.
  void putPiece(const pieceKey& at, std::shared_ptr<const std::string> data);
  // The hedge delay for a request that has not begun. Takes fmu.
  util::Duration hedgeDelay();

  std::mutex pmu;
  std::list<heldPiece> pieceUsed;  // most recently used first
  std::unordered_map<pieceKey, std::list<heldPiece>::iterator, pieceHash> pieceHave;
  int64_t pieceSize = 0;                                // bytes of piece data held
  std::unordered_map<std::string, int64_t> pieceAsked;  // object -> offset of its first piece
  std::unordered_map<pieceKey, std::shared_ptr<client::flight>, pieceHash> pieceFlying;

  // ---- Object cache, staging, eviction ---------------------------------------------------------
  // The object cache (cache.h); null when the mount has no cache folder.
  std::shared_ptr<client::cache> cache;

  // (evict.cc) Trimming the node table when conf.MaxNodes is above 0. startEvict starts the
  // task (step 19 of New), whose first turn comes one period after the mount's start; every
  // 5 s evictLoop runs evict under mu. A table that grows faster than a pass every 5 s can trim
  // wakes the task early: once it holds more than twice MaxNodes (or more than twice what the
  // last pass left, when that pass could not bring it under MaxNodes), grew, called under mu
  // wherever nodes are filed, signals evictCv, and the task runs a pass as soon as it gets mu.
  // grew never waits and never runs a pass itself; an early pass leaves the 5 s turns where
  // they were. evict drops the children of idle directories, least recently used first, until
  // the table holds no more than 90 % of MaxNodes; evictDir drops one directory's children (and
  // first those of its subdirectories) and forgets its listing, or keeps all of them when any
  // is in use, giving whether it did. Nodes the host still refers to leave ghosts. A pass does
  // no disk or network I/O.
  void startEvict();
  void evictLoop(int64_t first);
  // The task's wait, with mu held through l: until mono() reaches at or grew has signalled;
  // false once the tasks are ended.
  bool evictWait(std::unique_lock<std::mutex>& l, int64_t at);
  void grew();
  void evict(int64_t now);
  bool evictDir(node* d, int64_t cutoff, int depth);
  bool evictBusy(node* n, int64_t cutoff) const;
  // The table size past which grew wakes the task early: twice the larger of MaxNodes and what
  // the last pass left. Guarded by mu, as are evictKicked and the counters below.
  int64_t evictWakeAt = 0;
  bool evictKicked = false;         // grew has signalled and the task has not yet run its pass
  std::condition_variable evictCv;  // on mu: wakes the eviction task (grew, endTasks)
  int64_t evictPasses = 0;          // passes run by the task, early ones included
  int64_t evictEarly = 0;           // of those, the passes grew asked for
  int64_t dropped = 0;              // nodes dropped by eviction since the start; guarded by mu

  // ---- Change log, upload queue, commit sender -----------------------------------------------
  // The pending log (record.cc, log.cc), guarded by mu, like every field of this section. The
  // entry at position i has the sequence number flushed + i + 1.
  std::deque<pend> pending;
  uint64_t tail = 0;     // the newest sequence number given
  uint64_t flushed = 0;  // every number up to it has left the log
  int64_t sending = 0;   // entries at the head taken for the batch in flight
  int64_t pendBytes = 0, pendKeyed = 0, pendCreates = 0;  // totals over pending
  int64_t firstAt = 0;      // monotonic ns: since when the head of the log waits
  int64_t urgent = 0;       // callers inside waitFlushed
  int64_t throttled = 0;    // writers waiting in throttle for the log to drain
  int64_t throttledAt = 0;  // monotonic ns: since when they wait
  // The sender's wake-up: a signal that waits to be taken (a queue of one; a second is dropped)
  // and the condition variable on mu that the sender sleeps on.
  bool kicked = false;
  std::condition_variable kick;
  // The upload queue's bytes of keyed blocks not yet stored, and of those still in memory.
  int64_t upBytes = 0, upMem = 0;
  // Bytes of staged blocks whose memory is kept for their upload; upMem + upWarm stays within
  // upMemMax, the memory that blocks waiting to be stored may hold.
  int64_t upWarm = 0;
  uint64_t stores = 0;  // keyed blocks stored so far: the progress a durable wait looks for
  uint64_t blks = 0, blksMax = 0;  // the block counter, and the value reserved in the journal

  // These run with mu held unless they say otherwise.
  // Appends p as the newest entry, holding the given nodes (absent ones are skipped), and
  // journals it.
  void record(std::initializer_list<node*> ns, pend p);
  // Folds p (a change of attributes or a write of n) into n's newest unsent entry; false when
  // the caller must record it.
  bool fold(node* n, pend& p);
  // Waits while the log or the upload queue is over its limits. Without mu.
  void throttle();
  bool overLimits();
  // Waits until every entry up to seq has been committed. Without mu.
  void waitFlushed(uint64_t seq);
  // What a close or fsync of n answers once the content it handed on is durable: 0 at once when
  // every keyed block is staged or stored and the journal is healthy; otherwise after the blocks
  // held in memory only are stored (and, with the journal broken, n's entries committed), or
  // ENOSPC (the disk is full) or EIO after DurableStall without progress. Without mu.
  int durable(node* n);
  uint64_t logTail();  // without mu
  void wakeSender();
  // The sender's wait for its wake-up, at most d (none: no limit).
  void waitKick(std::unique_lock<std::mutex>& l, std::optional<util::Duration> d);
  void journalEntry(uint64_t seq, const pend& p);  // the entry as it now stands
  // The journal records of the live log: every entry as it now stands, and the keys its entries
  // name that are in the store already (a key still staged or still in memory is not).
  std::vector<proto::jrec> liveRecords();
  int64_t compacted = 0;  // the journal's length when it was last begun with the live log
  void unhold(pend& p);   // gives back the node and name counts the entry holds
  // A known directory is to be checked with the service again; with relist, its listing may
  // hold what the service never had, so the check asks for the whole listing rather than
  // whether the service's marker moved.
  void markStale(uint64_t ino, bool relist = false);
  void checkLog() const;  // the log's invariants, in debug builds
  // The newest entry of n that a change of n may be folded into, or null.
  pend* foldable(node* n);

  // The commit sender (sender.cc). batch, redo and reset are guarded by mu.
  uint64_t batch = 0;  // the newest batch number under the current mount number
  // Set by recovery: the first batch is the journaled one, sent again with its nonce.
  struct redoBatch {
    uint64_t nonce = 0;
    int64_t n = 0;
  };
  std::optional<redoBatch> redo;
  bool reset = false;  // set by the mount-number change: the log is refused without a call
  void startSender();  // step 16 of New
  void sendLog();      // the sender task
  void sendPass();     // one pass: wait, or send one batch and settle it
  proto::jrec header() const;
  // Stores an object, retrying all but "exists with other content". Without mu.
  util::Error put(const std::string& key, std::string_view data);
  // One store request for an object, counted in traffic.uploading while it is out. No lock.
  util::Error putOnce(const std::string& key, std::string_view data);
  // Stores again the objects the answer asks for. Without mu.
  util::Error storeAgain(const proto::CommitReq& req, std::string_view seg,
                         const std::vector<std::string>& keys,
                         std::unordered_set<std::string>& tried);
  // Answers stale operations; at maps Ops indexes to log positions. Takes mu.
  void giveBase(proto::CommitReq& req, const std::vector<size_t>& at,
                const std::vector<int32_t>& stale);
  void ackBase(const pend& p, const std::string& seg);
  // Once nothing of a regular file is on its way: forgets its base, and when it is marked
  // `over` (another mount's content won, or a refused change was undone here) has its block
  // map and its folder's listing read again from the service. Under mu.
  void reread(node* n);
  void adopt(const std::vector<proto::Op>& ops, const std::vector<proto::Merge>& merged,
             size_t from);

  // ---- Quota reservations (quota.cc) ---------------------------------------------------------
  // Room reserved by an operation in progress, given back when the reservation ends (a grant
  // without reservation gives back nothing).
  struct reservation {
    FS* fs = nullptr;
    int64_t bytes = 0;
    int64_t files = 0;
    reservation() = default;
    reservation(reservation&& o) noexcept;
    reservation& operator=(reservation&&) = delete;
    ~reservation();
  };
  // Room for n more bytes, for a size of n's file of `size`, for one more file; none when the
  // drive's quota has no room for it (the caller answers ENOSPC). Without mu.
  std::optional<reservation> room(int64_t n);
  std::optional<reservation> roomFor(node* n, uint64_t size);
  std::optional<reservation> roomForFile();
  // The room left within the quotas after what this mount has not had counted yet (for statfs);
  // without mu.
  void roomLeft(uint64_t& bytes, uint64_t& files);
  // These run with mu held: room, and the bytes the service has not counted yet.
  std::optional<reservation> roomLocked(int64_t n);
  int64_t uncounted();
  int64_t heldBytes = 0;    // bytes reserved by operations in progress (mu)
  int64_t heldCreates = 0;  // creations reserved by operations in progress (mu)

  // ---- Upload queue (upload.cc) ----------------------------------------------------------------
  // Written content becomes write entries of the log (above: upBytes, upMem, blks, blksMax,
  // all guarded by mu, like every unit and block of upload.h). A block above 1 MiB is staged
  // on the disk and stored as an object of its own by an upload task, at most Uploads of them
  // transferring at once.
  slots ul{conf.Uploads};  // upload slots; the resend of a previous mount's blocks shares them
  // Hands n's content to the log: everything with whole, otherwise the full blocks below
  // `below`; then stages the blocks it made objects of (with whole before it returns, else in
  // a task of its own). With n's dmu held exclusive, not mu.
  void queue(node* n, bool whole, uint32_t below);
  // The hand-over (takes mu): the keyed blocks whose upload tasks it started.
  std::vector<std::shared_ptr<ublock>> enqueue(node* n, bool whole, uint32_t below);
  // Moves the blocks' content to the cache's staging area. Without mu.
  void stage(const std::vector<std::shared_ptr<ublock>>& bs);
  // Stores block b of unit u of file n: the upload task, one per keyed block. Without mu.
  void upload(nodeRef n, std::shared_ptr<upl> u, std::shared_ptr<ublock> b);
  // Under mu: takes n's finished units off the front of its list; abandons unit u, giving the
  // log position of the entry it made void or -1; abandons every upload of n.
  void drain(node* n);
  int64_t strip(upl& u);
  void kill(node* n);
  // Hands n's written content on (takes its dmu); every dirty file's. Without mu.
  void flushContent(node* n);
  void flushAllContent();
  // The content sender, started by startContent (step 19 of New) and ended with the tasks:
  // every second one contentTick, which flushes every dirty file, syncs the staged blocks and
  // then, when they are on the disk, the journal that names them.
  void startContent();
  void sendContent();
  void contentTick();

  // ---- Conflict log and status
  // -------------------------------------------------------------------
  int64_t conflicts = 0;  // changes the service refused; guarded by mu
  // The status report (status.cc); takes mu.
  client::Status Status();
  // Counters of the traffic with the object store, for the host's metrics; relaxed atomics,
  // no lock.
  struct traffic {
    std::atomic<int64_t> cacheBytes{0};    // bytes read from the object or piece cache for reads
    std::atomic<int64_t> storeBytes{0};    // bytes of objects (or pieces) fetched from the store
    std::atomic<int64_t> uploading{0};     // store requests for objects out now (putOnce)
    std::atomic<int64_t> storeRetries{0};  // store requests asked again after a failure
    // Nanoseconds reads waited for whole-object flights, and the part of those waits that went
    // on writing the objects to the cache (the waiters are released after that write).
    std::atomic<int64_t> flightWait{0};
    std::atomic<int64_t> flightCacheWait{0};
  } traffic;
  // (conflicts.cc) Reports refused changes: one line each in the conflict log, a log line, the
  // count, and the files brought back to the service's view. Without mu and any dmu.
  void refused(const std::vector<proto::Op>& ops, const std::vector<std::string>& whys);
  // The lines and the count alone, for changes the service took in part. Without mu.
  void conflictLines(const std::vector<proto::Op>& ops, const std::vector<std::string>& whys);
  std::string describe(const proto::Op& op);  // takes mu
  std::string path(uint64_t ino);             // under mu
  // The last n bytes of the conflict log, whole lines where they hold a newline. No lock.
  std::string Conflicts(int64_t n);
  std::string conflictLog() const;  // CacheDir joined with "conflicts.log"

  // ---- Journal and recovery
  // ------------------------------------------------------------------------
  // The journal, made with the FS for CacheDir (off when it is empty). Its lock comes after mu.
  std::unique_ptr<journal> j;
  // (recover.cc) Taking over what the mount before this one left unsent.
  // Rebuilds the log from the previous journal and begins the journal anew; before any task.
  void recover(recovered r);
  // Uploads again the staged blocks the rebuilt log waits for, then waits until the log as it
  // stood is committed. In New, with the sender running; without mu.
  void resend();
  // One staged block of the entry numbered seq, under mount number `number`. Without mu.
  void resendBlock(uint32_t number, uint64_t seq, const std::string& key, uint64_t ino);
  // The object as the store has it, and whether it has length n and checksum sum; nothing and
  // false when the store does not have it. Asks again without end while the store fails.
  std::pair<std::string, bool> storedBefore(const std::string& key, int32_t n, uint32_t sum);
  // Voids the entry at pos and the later attribute and write entries of its file. Under mu.
  void voidFrom(size_t pos);
  // Cancels the entry at position i in place (no blocks, objects or hold; the totals follow)
  // and journals it; also kill's. Under mu.
  void voidEntry(size_t i);

  // ---- Background tasks (fs.cc) ----------------------------------------------------------------
  // Every task of the mount runs on a thread owned by the FS. go hands the task to a thread
  // that waits for one, or starts a new thread when none waits: a read that starts a prefetch,
  // and a prefetch that starts its fetches, do not pay for making a thread (which, beside the
  // 16 MiB buffers of a busy reader, took milliseconds each). A thread that finished its task
  // waits kWorkerIdle for the next, then ends; ended threads are joined as new ones start.
  // endTasks (Close, the destructor) raises `ending`, cancels the service requests in flight,
  // wakes pause and every wait on cond, runs every waker registered with onEnd (each wakes a
  // wait that a task may sit in), then joins every thread once the tasks handed out before have
  // run. Loops check ended() at each turn and return once it is true. go does nothing once the
  // tasks are ended, and then returns false. endTasks must not be called from a task.
  bool go(std::function<void()> fn);
  void onEnd(std::function<void()> wake);
  bool ended() const { return ending.load(); }
  // Waits d on conf.clock, cut short by endTasks; false once the tasks are ended.
  bool pause(util::Duration d);
  // Waits until mono() reaches at (monotonic ns), cut short by endTasks; false once the tasks
  // are ended. A test's clock is watched rather than slept on, so it moves only when the test
  // moves it.
  bool tickAt(int64_t at);
  void endTasks();

  // What a thread of the tasks shares with go; fields under taskMu.
  struct worker {
    std::function<void()> next;    // a task handed to the thread while it waited
    std::condition_variable wake;  // on taskMu: next is set, or the tasks are ended
    // The thread runs no task: it waits for one, or has ended.
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    bool over = false;  // the thread has ended: join it
  };
  // Runs fn, then each task handed to w, until none comes for kWorkerIdle or the tasks are
  // ended with none handed to it.
  void work(std::shared_ptr<worker> w, std::function<void()> fn);
  // Real time, whatever the mount's clock: the pace is the process's threads, not a drive rule.
  static constexpr util::Duration kWorkerIdle = std::chrono::seconds(5);

  std::atomic<bool> ending{false};
  std::mutex taskMu;                 // guards tasks, waiting, wakers; a leaf
  std::condition_variable taskCond;  // on taskMu: wakes pause at endTasks
  struct task {
    std::thread t;
    std::shared_ptr<worker> w;
    std::shared_ptr<std::atomic<bool>> done;  // w's
  };
  std::vector<task> tasks;                       // every thread not yet joined
  std::vector<std::shared_ptr<worker>> waiting;  // the threads that wait for a task
  std::vector<std::function<void()>> wakers;
};

// Builds and starts a mount: the FS or the error that stopped it. A failed New leaves no task
// running.
util::Result<std::unique_ptr<FS>> New(Config c);

}  // namespace client
