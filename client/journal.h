// The journal: an append-only file, "log/journal" beneath the cache directory, that holds
// everything the mount has not yet had accepted by the service, so that a mount started after a
// crash or a stop can send it.
//
// The file is a sequence of frames: payload length L (u32 little-endian, 1 <= L <= 64 MiB),
// CRC-32C of the payload (u32 little-endian), then L bytes holding one proto::jrec as a value
// stream made by a fresh writer, so that every payload carries its own type definitions and can
// be read alone. The first record of a file is always a header (kind 1); then log entries as
// appended or rewritten (2), keys already in the store (3), block counter reservations (4), the
// batch about to be sent (5) and the progress of the log (6).
//
// Who calls what. The change log calls `op` with the mount lock `mu` held, building the entry's
// journal form with jopOf from its own entry type (this unit does not know that type); the
// upload queue calls `add` (kinds 3 and 4) and `sync`; the commit sender calls `cut` without
// `mu`, and `begin`, `add`, `length` and `broken` with it. Every method takes the journal's own
// lock, which comes after `mu` in the lock order; the journal never takes `mu`. readJournal runs
// alone, before any task of the mount starts.
//
// A journal whose cache directory is empty is off: nothing is written, `cut` reports success
// and `sync` and `broken` report false.
//
// States, as seen between calls:
//
//   OFF           the cache directory is empty: every method does nothing, for good.
//   CLOSED        no begin yet: f none, records are dropped.
//   HEALTHY       f open, records are appended.
//   FAILED        f none, failed: nothing is written until the next begin; broken() is true.
//   FAILED+STALE  and "log/journal" lacks records the mount holds, but could not yet be moved
//                 aside; every cut and every later failure try again, and cut reports false
//                 until the move is durable, so that no batch is sent while a restart could
//                 trust the outdated file.
//
//             begin ok                   an error of create, write, sync or rename
//   CLOSED -----------> HEALTHY ------------------------------------> FAILED+STALE
//     |                  ^   ^                                          |     ^
//     |                  |   +---------------- begin ok ----------------+     |
//     |                  |                              aside: "log/journal"  | begin
//     |                  |                              durably gone          | fails
//     |                  |                                                v     |
//     |                  +-------------------- begin ok -------------- FAILED --+
//     |
//     +-- begin fails --> FAILED+STALE
//
// Invariants (checked by checkInvariants in debug builds):
//  1. off implies f none, size 0, neither failed nor stale.
//  2. failed implies f none: a failed journal writes nothing until the next begin.
//  3. stale implies failed.
//  4. f open implies size > 0: the header is the first record of the file, and size counts
//     the bytes of the whole frames written to it since begin.
//  5. A record reaches the file only as one whole frame, in one write; a failed write fails the
//     journal, so a torn frame can only be the last one of a file.
//  6. The open file was created as "log/journal.new" and begin renamed it "log/journal" before
//     any other method saw it. (A set-aside after a change of the mount number may move it
//     again; records then follow it until the next begin.)
//
// Reading back (readJournal) stops at the first frame that is short, has a length of 0 or above
// 64 MiB, a wrong checksum or a payload that does not decode, and at the first record out of the
// log's order; everything before that point counts. jframes and jreplay are its two halves,
// open to the inspection tool.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "proto/records.h"
#include "util/clock.h"
#include "util/dir.h"
#include "util/err.h"
#include "util/log.h"

namespace client {

// Largest payload of a journal record, 64 MiB.
inline constexpr uint32_t kJournalMaxRecord = 64u << 20;
// Bytes in front of every payload: its length and its checksum.
inline constexpr size_t kJournalFrameHeader = 8;

// The journal form of a log entry: the operation without its Blocks, its objects, its void flag
// and one jblock per block. Block is any record with idx, key, n, data and sum (the log's own
// block type); its ref stays behind. The change log calls
// `jrnl.op(seq, jopOf(p.op, p.blks, p.objs, p.voided))`.
template <class Block>
proto::jop jopOf(const proto::Op& op, const std::vector<Block>& blks,
                 const std::vector<proto::Object>& objs, bool isVoid) {
  proto::jop j;
  j.Op = op;
  j.Op.Blocks.clear();
  j.Blks.reserve(blks.size());
  for (const Block& b : blks) {
    proto::jblock& jb = j.Blks.emplace_back();
    jb.Idx = b.idx;
    jb.Key = b.key;
    jb.N = b.n;
    jb.Data.assign(b.data.data(), b.data.size());
    jb.Sum = b.sum;
  }
  j.Objs = objs;
  j.Void = isVoid;
  return j;
}

// Frames one record: length, checksum, value stream. Fails with "a record of %d bytes" when
// the payload is longer than kJournalMaxRecord.
util::Result<std::string> frameRecord(const proto::jrec& r);

class journal {
 public:
  // A journal in the cache directory dir; off when dir is empty. Nothing is touched on disk
  // until begin. The clock gives the names of moved-aside files and spaces the warnings.
  explicit journal(std::string dir, util::Clock& clock = util::RealClock(),
                   const util::Logger& logger = util::StdLogger());
  journal(const journal&) = delete;
  journal& operator=(const journal&) = delete;

  // Writes a new journal holding header (its Kind forced to 1) and records, and makes it the
  // journal. On success the journal is healthy whatever it was before.
  void begin(proto::jrec header, const std::vector<proto::jrec>& records);
  // Frames and appends one record (no sync of its own).
  void add(const proto::jrec& r);
  // Appends log entry number seq as it now stands (kind 2). entry.Op.Blocks is not journaled.
  void op(uint64_t seq, proto::jop entry);
  // Journals batch `batch` with `nonce`, covering the n entries after the last flushed one, and
  // syncs. True when the sender may send: the cut is on stable storage, or no outdated journal
  // is left on the disk that a restart could trust.
  bool cut(uint64_t batch, uint64_t nonce, int64_t n);
  // Syncs the open file; true when it was synced. Neither this nor cut holds the lock while
  // the disk syncs: records added meanwhile land in the file and may or may not be covered.
  bool sync();
  // Bytes written to the current file since begin.
  int64_t length();
  // True when a write or sync failed since the last begin; false when off.
  bool broken();
  // The error that broke the journal while broken() holds; none otherwise.
  util::Error why();

  // The record's fields. All but dir, off and fsync are guarded by mu; dir and off never
  // change; fsync is set before the first begin and not changed while other threads use the
  // journal. Lock order: the mount lock `mu` before this mu.
  const std::string dir;  // the cache directory
  std::mutex mu;
  std::optional<util::File> f;    // the open journal file, or none
  int64_t size = 0;               // bytes written to the current file since begin
  const bool off;                 // no journal: the cache directory is empty
  bool failed = false;            // a write or sync failed; nothing more is written until begin
  bool stale = false;             // the file on disk lacks records the mount holds: move it aside
  util::Error failure;            // what made it fail
  std::optional<int64_t> warned;  // monotonic time of the last warning
  util::SyncFn fsync;             // replaces the platform's file sync when set
  // Counts the begins and failures, each of which leaves f another file or none: a sync that
  // ran with mu released learns from it whether its file is still the journal.
  uint64_t files = 0;

 private:
  // These run with mu held.
  enum class synced { yes, failed, replaced };
  // Syncs the open file through a handle of its own with mu released for the sync, so that
  // records added meanwhile (by callers holding the mount lock) do not wait for the disk.
  // Returns with mu held again: yes; failed, the journal failed; or replaced, when a begin or a
  // failure replaced the file while its sync failed (the journal is left as that made it).
  synced syncReleased(std::unique_lock<std::mutex>& l);
  void put(const proto::jrec& r);
  void fail(const util::Error& e);
  void aside();
  util::Error toDisk(const util::File& file);
  util::Error handle(bool create);
  void checkInvariants() const;

  util::Clock& clock_;
  const util::Logger& log_;
  util::Dir root_;  // rooted at dir once begin or aside opened it; guarded by mu
};

// What a journal left behind: its header with the log's progress applied, the unflushed entries
// from flushed + 1 in order, the keys known to be in the store and the cut to send again.
struct recovered {
  uint32_t client = 0;
  int64_t drive = 0;
  uint32_t vers = 0;
  uint64_t blks = 0;
  uint64_t batch = 0;
  uint64_t flushed = 0;
  std::vector<proto::jop> ops;
  std::unordered_set<std::string> stored;
  bool redo = false;
  uint64_t nonce = 0;
  int64_t n = 0;
  bool operator==(const recovered&) const = default;
};

// Reads the frames of a journal from a byte source in order, through a buffer of 1 MiB.
// A frame longer than the buffer is assembled as its bytes arrive, so a length field that
// promises more than the file holds allocates no more than the file has.
class jframes {
 public:
  // Reads up to n bytes into buf; 0 at the end of the file.
  using Source = std::function<util::Result<size_t>(char* buf, size_t n)>;
  explicit jframes(Source src);
  // Reads the open file fd from its current position; name is for messages.
  static Source fromFd(int fd, std::string name);

  // The next frame whose length and checksum are sound. False when reading ends; why() says
  // why and offset() is where the frame that ended it begins.
  bool next();
  int64_t offset() const { return off_; }  // of the current frame
  std::string_view payload() const { return payload_; }
  const std::string& why() const { return why_; }

 private:
  bool fill(size_t want);  // at least want bytes buffered, or the source ended
  bool stop(std::string why);

  Source src_;
  std::string buf_;
  size_t pos_ = 0, len_ = 0;  // unread bytes are buf_[pos_, len_)
  bool eof_ = false, ended_ = false;
  util::Error readErr_;
  int64_t off_ = 0, next_ = 0;
  std::string big_;  // a payload longer than the buffer
  std::string_view payload_;
  std::string why_;
};

// Applies journal records in order to what a restart recovers, by the rules of the log.
class jreplay {
 public:
  // Takes the next record. False when it ends the reading (why() says why); it then takes no
  // more.
  bool feed(proto::jrec r);
  // The result of the records taken; none without a header of a numbered mount.
  std::optional<recovered> done();
  const std::string& why() const { return why_; }

 private:
  bool end(std::string why);

  bool started_ = false, ended_ = false, header_ = false;
  recovered r_;
  uint64_t end_ = 0;            // highest known sequence number
  std::deque<proto::jop> ops_;  // entries flushed + 1 .. end_
  std::string why_;
};

// Where and why the reading of a journal ended: the offset of the frame that ended it (the
// file's length at its end).
struct jend {
  int64_t off = 0;
  std::string why;
};

// Sees a record that reading took, with the offset and payload of its frame.
using RecordFn = std::function<void(int64_t off, std::string_view payload, const proto::jrec& r)>;

// Decodes the frames into records and feeds them to the replay until one ends the reading;
// each, when set, sees every decoded record before the replay takes it.
jend readRecords(jframes& fr, jreplay& rp, const RecordFn& each);

// Reads "log/journal" beneath the cache directory dir; none when it cannot be opened or does
// not begin with the header of a numbered mount.
std::optional<recovered> readJournal(const std::string& dir);

}  // namespace client
