// The node table's records: one `node` per inode of the drive that the mount holds in memory,
// the `ghost` that an evicted node leaves while the host still refers to it, and the table
// `inoMap` that files nodes under their inode numbers.
//
// Every field of a node that the namespace, the directory watch and the change log own is
// guarded by the mount lock `mu` of FS; so are the maps that hold nodes. A node is shared by
// reference counting (`nodeRef`): the table, the pending log entries that name it, the dirty set
// and operations that pinned it each hold a reference, so a node removed from the table stays
// valid for whoever still holds one. The counter itself is atomic, so references may be dropped
// without `mu`; nothing else of a node may be touched without it.
//
// A node is kept small because a mount holds one per name it has listed: what only directories
// need lives in `dirState`, what only some files need (other numbers, link target, block map)
// in `nodeExtra`, both allocated when first needed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "proto/records.h"

namespace client {

struct node;
struct upl;

// A counted reference to a node (null or one node). Copying and dropping one is thread-safe.
class nodeRef {
 public:
  nodeRef() = default;
  nodeRef(node* n);  // NOLINT: implicit, a raw node converts to a new reference
  nodeRef(const nodeRef& o) : nodeRef(o.p_) {}
  nodeRef(nodeRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  nodeRef& operator=(nodeRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~nodeRef();

  node* get() const { return p_; }
  node* operator->() const { return p_; }
  node& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool operator==(const nodeRef& o) const { return p_ == o.p_; }

 private:
  node* p_ = nullptr;
};

// Makes a node with no other reference than the one returned.
nodeRef newNode();

// A set of nodes that holds a reference to each (the dirty set). Found by raw pointer too.
struct nodeRefHash {
  using is_transparent = void;
  size_t operator()(const nodeRef& r) const noexcept { return (*this)(r.get()); }
  size_t operator()(const node* n) const noexcept { return std::hash<const node*>{}(n); }
};
struct nodeRefEq {
  using is_transparent = void;
  static const node* p(const nodeRef& r) { return r.get(); }
  static const node* p(const node* n) { return n; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return p(a) == p(b);
  }
};
using nodeSet = std::unordered_set<nodeRef, nodeRefHash, nodeRefEq>;

// Where one block of a file's content lives: an object key with the offset and length of the
// block's bytes inside it, or memory.
struct bref {
  std::string key;
  int64_t off = 0;
  int32_t n = 0;
  std::shared_ptr<std::string> mem;  // the content while held in memory
  bool own = false;                  // made by this mount's writes
};

// Hash of names, computed again when a map grows rather than stored in every entry.
struct nameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct nameEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
template <class V>
using nameMap = std::unordered_map<std::string, V, nameHash, nameEq>;

// The check of a known listing in flight (FS::check), shared by its task and the operations
// waiting for it; guarded by mu.
struct dirCheck {
  int64_t since = 0;  // monotonic ns: when it was asked
  bool done = false;  // the answer (or the failure) has been applied
  int status = 0;     // what the check gave (FS::took's status), once done
};

// A directory's listing, its watch state and its pending names.
struct dirState {
  nameMap<uint64_t> entries;   // the listing when the node is known: name -> inode
  uint64_t changed = 0;        // the service's change marker of the listing
  int64_t checkedAt = 0;       // monotonic ns: last confirmed by the service
  int64_t refreshAt = 0;       // monotonic ns: not reloaded before this
  uint64_t notices = 0;        // change notices received
  int64_t spread = 0;          // watch-ahead depth already spread from here
  nameMap<int64_t> pendNames;  // name -> pending log entries that touch it
  nameMap<uint64_t> nameSeq;   // name -> log position of the last local operation on it
  uint64_t namesSeq = 0;       // log position of the last local operation on any name
  // The check of the known listing in flight, while the node is watching.
  std::shared_ptr<dirCheck> check;
};

// ---- Content of a regular file (data.cc) ---------------------------------------------------
// What the content operations keep besides the block map (nodeExtra::blocks and base, and the
// node's gen and loaded). Made under mu the first time a content operation needs it (FS::
// content) and kept for the node's life, so that dmu can be taken without mu.
//
// dmu serialises the file's content operations: read takes it shared; write, truncate and the
// upload queue's hand-over take it exclusive. It comes before mu. `unsent` is changed only with
// dmu held exclusive and mu held, so either lock suffices to read it. unsentSize is atomic and
// read without locks. trunc, truncFrom, truncSize, sentSize and fresh are guarded by mu; wrNext
// by dmu.
struct fileData {
  std::shared_mutex dmu;
  // Written content not yet handed to the upload queue: block index -> the block's content
  // from offset 0, at most 16 MiB. Reads prefer it over the block map.
  std::map<uint32_t, std::string> unsent;
  std::atomic<int64_t> unsentSize{0};  // sum of the lengths of the unsent buffers
  // A truncation happened since the content was last handed on.
  bool trunc = false;
  // Written or truncated since the upload queue last took the content.
  bool fresh = false;
  uint32_t truncFrom = 0;  // lowest block index those truncations dropped
  uint64_t truncSize = 0;  // lowest size those truncations set
  uint64_t sentSize = 0;   // the size as last described to the service by this mount
  uint64_t wrNext = 0;     // end offset of the last write (sequential-write detection)
  // The upload queue's units of this file (upload.h), guarded by mu: the live ones, oldest
  // first; how many were ever added and removed; and the keys of staged blocks of abandoned
  // units, dropped from the disk at the last release of the file's open handles.
  std::deque<std::shared_ptr<upl>> up;
  uint64_t upIn = 0, upOut = 0;
  std::vector<std::string> unnamed;
  // Tasks staging this file's blocks that have not finished (mu): a flush waits for them, so
  // that what a closed file handed on is on the disk, not only in memory.
  int staging = 0;
  // Read-ahead (fetch.cc): ramu guards raOn, raIdx and raWin; it is taken with dmu held shared
  // and never together with mu. raOn: a read has been seen; raIdx: the last block of the latest
  // read that changed the state; raWin: the current window in blocks. raJumps counts the reads
  // that moved away from where the previous one ended; a prefetch of this file gives up the
  // fetches it has not started once the count moves (shared, as the prefetch may outlive the
  // node).
  std::mutex ramu;
  bool raOn = false;
  uint32_t raIdx = 0;
  int64_t raWin = 0;
  std::shared_ptr<std::atomic<uint64_t>> raJumps = std::make_shared<std::atomic<uint64_t>>(0);
};
// ---- End of the content of a regular file ----------------------------------------------------

// What only some nodes carry.
struct nodeExtra {
  std::vector<uint64_t> aka;  // other numbers the node is filed under (left by adoption)
  std::string target;         // a symbolic link's target
  std::map<uint32_t, std::shared_ptr<bref>> blocks;  // the file's block map
  std::optional<std::map<uint32_t, bref>> base;      // stored map a pending write builds on
  std::unique_ptr<fileData> file;  // a regular file's content state (data.cc); made under mu
};

struct node {
  uint64_t ino = 0;
  uint64_t parent = 0;  // the directory that holds the name (the root is its own parent)
  uint64_t ver = 0;     // version of attributes and content as last known
  uint64_t lastOp = 0;  // log position of the entry a later change may fold into; 0: none
  uint64_t seq = 0;     // log position of the newest entry that names this node
  uint64_t kref = 0;    // lookups the host holds
  int64_t usedAt = 0;   // monotonic ns: last use
  proto::Attr attr;
  std::string name;
  // Generation of the block map, raised at every reload; compared only for equality, so 32
  // bits (four thousand million reloads of one file) suffice.
  uint32_t gen = 0;
  int32_t pend = 0;   // pending log entries that name this node
  int32_t opens = 0;  // open handles
  int32_t pins = 0;   // operations in flight that need the node kept in the table
  std::atomic<int32_t> refs{0};
  uint16_t typ = 0;           // type bits of the mode (proto::kDir, kReg, kLink); they fit 16 bits
  bool gone : 1 = false;      // removed, here or by the service
  bool broken : 1 = false;    // the service refused a change of the content
  bool over : 1 = false;      // content to read again from the service (FS::reread)
  bool loaded : 1 = false;    // the block map is loaded
  bool known : 1 = false;     // a directory whose listing is loaded
  bool stale : 1 = false;     // a known directory to be checked before it is trusted again
  bool watching : 1 = false;  // a Watch call for the directory is in flight
  bool wasUsed : 1 = false;   // the directory was used since it was loaded
  std::unique_ptr<dirState> d;
  std::unique_ptr<nodeExtra> x;

  bool isDir() const { return typ == proto::kDir; }
  dirState& dir() {
    if (!d) d = std::make_unique<dirState>();
    return *d;
  }
  nodeExtra& extra() {
    if (!x) x = std::make_unique<nodeExtra>();
    return *x;
  }
  const std::string& target() const {
    static const std::string none;
    return x ? x->target : none;
  }
  // The inode a known directory lists under name, or 0.
  uint64_t entry(std::string_view name) const {
    if (!d) return 0;
    auto it = d->entries.find(name);
    return it == d->entries.end() ? 0 : it->second;
  }
};

// Take and give back one reference by hand (for containers that hold raw pointers).
inline void holdNode(node* n) { n->refs.fetch_add(1, std::memory_order_relaxed); }
inline void releaseNode(node* n) {
  if (n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete n;
}

inline nodeRef::nodeRef(node* n) : p_(n) {
  if (p_) holdNode(p_);
}
inline nodeRef::~nodeRef() {
  if (p_) releaseNode(p_);
}
inline nodeRef newNode() { return nodeRef(new node); }

// What an evicted node leaves while the host still refers to it.
struct ghost {
  uint64_t parent = 0;  // the directory that listed the node
  uint64_t kref = 0;    // the host's lookups still held
  uint64_t ver = 0;     // the node's version then
};

// What an operation body decides under `mu`: a status, or the directories to bring up to date
// before the body runs again (then status is unused).
struct verdict {
  int status = 0;
  std::vector<uint64_t> refresh;

  static verdict of(int st) { return verdict{st, {}}; }
  static verdict wait(uint64_t ino) { return verdict{0, {ino}}; }
  bool go() const { return status == 0 && refresh.empty(); }  // nothing stands in the way
};

// A borrowed callable, for operation bodies run while the caller waits (no allocation).
template <class Sig>
class fnRef;
template <class R, class... A>
class fnRef<R(A...)> {
 public:
  template <class F>
  fnRef(F&& f)  // NOLINT: implicit, like a function pointer
      : obj_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// Nodes by inode number: an open-addressing table of (number, node) pairs. A node may be filed
// under several numbers; each filing holds a reference. Not synchronised (guarded by `mu`).
class inoMap {
 public:
  inoMap() = default;
  inoMap(const inoMap&) = delete;
  inoMap& operator=(const inoMap&) = delete;
  ~inoMap() { clear(); }

  node* find(uint64_t ino) const;
  // Files n under ino, replacing what was there.
  void put(uint64_t ino, node* n);
  // Removes ino's filing; true when there was one.
  bool erase(uint64_t ino);
  size_t size() const { return size_; }
  void clear();
  // Calls f(ino, node*) for every filing, in no particular order. f must not change the map.
  template <class F>
  void each(F&& f) const {
    for (size_t i = 0; i < cap_; i++)
      if (slots_[i].n) f(slots_[i].ino, slots_[i].n);
  }

 private:
  struct slot {
    uint64_t ino = 0;
    node* n = nullptr;  // null: free
  };
  size_t home(uint64_t ino) const;
  void grow();

  std::unique_ptr<slot[]> slots_;
  size_t cap_ = 0;  // a power of 2, or 0
  size_t size_ = 0;
};

}  // namespace client
