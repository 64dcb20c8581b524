/*
 * Appends the mount's unsent log records to a checksummed file and rebuilds the pending state from
 * it at the next start. Records are framed by frameRecord and written by put, which drops them
 * unless begin has opened a file. Errors of writing or syncing meet in fail, which closes the file
 * and has aside move the outdated journal away; a later begin starts afresh. Reading runs the
 * other way: jframes cuts the bytes into sound frames, readRecords decodes them, and jreplay
 * applies them in order until one ends the reading.
 */
#include "client/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <utility>

#include "util/crc32c.h"

namespace client {

namespace {

constexpr const char* kJournal = "log/journal";
constexpr const char* kJournalNew = "log/journal.new";
constexpr int64_t kWarnEvery = 60'000'000'000;  // ns between two warnings of a failing journal
constexpr size_t kReadBuffer = 1 << 20;

void putLE32(char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<char>(v >> (8 * i));
}

// The cast to unsigned char matters where char is signed: a byte 0x80 would otherwise widen to
// 0xFFFFFF80 and set the bits of the bytes above it.
uint32_t getLE32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++)
    v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

}  // namespace

util::Result<std::string> frameRecord(const proto::jrec& r) {
  std::string payload = wire::Encode(r);
  // Checked before the length is narrowed to 32 bits, and against the same limit the reader uses,
  // so whatever is framed here can be read back.
  if (payload.size() > kJournalMaxRecord)
    return util::Error::New(util::Sprintf("a record of %zu bytes", payload.size()));
  std::string frame;
  frame.reserve(kJournalFrameHeader + payload.size());
  frame.resize(kJournalFrameHeader);
  putLE32(frame.data(), static_cast<uint32_t>(payload.size()));
  putLE32(frame.data() + 4, util::Crc32c(payload));
  frame += payload;
  return frame;
}

// ---- writing ----

journal::journal(std::string d, util::Clock& clock, const util::Logger& logger)
    : dir(std::move(d)), off(dir.empty()), clock_(clock), log_(logger) {}

// Builds the new file under its temporary name and renames it only when complete and synced, so a
// crash midway leaves the previous journal in place. A step that fails goes through fail, which
// marks the file on disk as outdated.
void journal::begin(proto::jrec header, const std::vector<proto::jrec>& records) {
  std::lock_guard<std::mutex> l(mu);
  if (off) return;
  if (f) {
    // Everything it holds is rewritten below; an error closing it changes nothing.
    f->Close().Ignore();
    f.reset();
  }
  // Counted before any step can fail, so that a sync running without mu sees that its file was
  // given up.
  files++;
  if (auto e = handle(true); !e.ok()) return fail(e);
  if (auto e = root_.MakeDirs("log"); !e.ok()) return fail(e);
  auto nf = root_.Create(kJournalNew);
  if (!nf.ok()) return fail(nf.err);
  f = std::move(nf.value);
  size = 0;
  // Must be cleared before the first put, which drops records while failed is set.
  failed = false;
  header.Kind = proto::kJHeader;
  put(header);
  for (const proto::jrec& r : records) put(r);
  if (failed) return;  // put has failed the journal; the new file stays out of place
  // The contents must be on disk before the rename, or a crash could leave the journal's name on
  // an incomplete file. The directory sync after it makes the rename itself durable.
  if (auto e = toDisk(*f); !e.ok()) return fail(e);
  if (auto e = root_.Rename(kJournalNew, kJournal); !e.ok()) return fail(e);
  if (auto e = root_.SyncDir("log"); !e.ok()) return fail(e);
  // The same file under its new name, so that messages and sync hooks name it rightly.
  auto named = root_.Open(kJournal, O_WRONLY | O_APPEND);
  if (!named.ok()) return fail(named.err);
  f->Close().Ignore();  // the other handle of this file is open; nothing is lost with this one
  f = std::move(named.value);
  stale = false;
  checkInvariants();
}

// Returns nothing: an append that fails shows only through broken() and why().
void journal::add(const proto::jrec& r) {
  std::lock_guard<std::mutex> l(mu);
  put(r);
  checkInvariants();
}

// Takes no lock itself; add does, and the mutex is not recursive, so the caller must not hold the
// journal's mu.
void journal::op(uint64_t seq, proto::jop entry) {
  entry.Op.Blocks.clear();
  proto::jrec r;
  r.Kind = proto::kJOp;
  r.Seq = seq;
  r.Op = std::move(entry);
  add(r);
}

bool journal::cut(uint64_t batch, uint64_t nonce, int64_t n) {
  std::unique_lock<std::mutex> l(mu);
  if (off) return true;
  if (!failed && f) {
    proto::jrec r;
    r.Kind = proto::kJCut;
    r.Batch = batch;
    r.Nonce = nonce;
    r.N = n;
    put(r);
    // put may just have failed the journal, and syncReleased needs an open file.
    if (!failed) {
      synced s = syncReleased(l);
      checkInvariants();
      if (s == synced::yes) return true;
      // The file was replaced while it synced: the cut is journaled again on the next try.
      if (s == synced::replaced) return false;
    }
  }
  // Reached with no usable file. If the outdated journal is still in place, this tries again to
  // move it, and the answer depends on whether that worked.
  aside();
  checkInvariants();
  return !stale;
}

bool journal::sync() {
  std::unique_lock<std::mutex> l(mu);
  if (off || failed || !f) return false;
  synced s = syncReleased(l);
  checkInvariants();
  return s == synced::yes;
}

// The duplicate handle keeps the file open for the sync even if begin or fail closes f while mu is
// released.
journal::synced journal::syncReleased(std::unique_lock<std::mutex>& l) {
  auto dup = f->Dup();
  if (!dup.ok()) {
    fail(dup.err);
    return synced::failed;
  }
  const uint64_t was = files;
  l.unlock();
  // root_ no longer changes once a file was begun in it.
  util::Error e = toDisk(dup.value);
  dup.value.Close().Ignore();
  l.lock();
  if (e.ok()) return synced::yes;
  // An error on a file that is no longer the journal must not fail the one that took its place.
  if (files != was) return synced::replaced;
  fail(e);
  return synced::failed;
}

int64_t journal::length() {
  std::lock_guard<std::mutex> l(mu);
  return size;
}

bool journal::broken() {
  std::lock_guard<std::mutex> l(mu);
  return !off && failed;
}

util::Error journal::why() {
  std::lock_guard<std::mutex> l(mu);
  return !off && failed ? failure : util::Error();
}

// Needs mu held. A record too long to frame fails the journal just as a write error does, since
// skipping it would leave a gap in the file. size grows only after a write that succeeded.
void journal::put(const proto::jrec& r) {
  if (off || failed || !f) return;
  auto frame = frameRecord(r);
  if (!frame.ok()) return fail(frame.err);
  if (auto e = f->Write(frame.value); !e.ok()) return fail(e);
  size += static_cast<int64_t>(frame.value.size());
}

void journal::fail(const util::Error& e) {
  files++;
  failed = true;
  failure = e;
  stale = true;
  if (f) {
    // The journal has failed already; an error closing the file adds nothing to that.
    f->Close().Ignore();
    f.reset();
  }
  aside();
  int64_t now = clock_.Mono();
  // With a warning at 10 s, failures up to and including 70 s stay quiet and the next one after
  // that is logged. begin does not reset this time.
  if (warned && now - *warned <= kWarnEvery) return;
  warned = now;
  log_.Logf(
      "drive: the log on the disk (%s/%s) cannot be written: %s; what is not sent yet is in "
      "memory only",
      dir.c_str(), kJournal, e.text().c_str());
}

// Moves the stale journal out of the way of the next start: renamed to its broken name, or
// removed when even that fails. The directory is synced after, so that a crash cannot bring
// the outdated file back; stale stays set until "log/journal" is durably gone.
void journal::aside() {
  if (!stale) return;
  // Opens without creating: a missing cache directory already proves that no journal is there.
  if (auto e = handle(false); !e.ok()) {
    if (util::Errno(e) == ENOENT) stale = false;  // no cache directory, so no journal in it
    return;
  }
  std::string broken =
      util::Sprintf("%s.broken-%lld", kJournal, static_cast<long long>(clock_.Now()));
  util::Error e = root_.Rename(kJournal, broken);
  // ENOENT means the file is already gone, perhaps moved by an earlier call whose directory sync
  // failed, so the sync below must still run.
  if (!e.ok() && util::Errno(e) != ENOENT) {
    e = root_.Remove(kJournal);
    if (!e.ok() && util::Errno(e) != ENOENT) return;
  }
  e = root_.SyncDir("log");
  if (!e.ok() && util::Errno(e) != ENOENT) return;
  stale = false;
}

util::Error journal::toDisk(const util::File& file) { return root_.Sync(file); }

// Opens the handle rooted at the cache directory unless it is open; with create, the cache
// directory is made first when missing.
util::Error journal::handle(bool create) {
  if (root_.valid()) return {};
  auto d = create ? util::Dir::Make(dir) : util::Dir::Open(dir);
  if (!d.ok()) return d.err;
  root_ = std::move(d.value);
  // The sync hook is handed over only when the directory is opened, hence fsync has to be set
  // before the first begin.
  root_.SetSync(fsync);
  return {};
}

void journal::checkInvariants() const {
#ifndef NDEBUG
  if (off) assert(!f && size == 0 && !failed && !stale);
  if (failed) assert(!f);
  if (stale) assert(failed);
  assert(size >= 0);
  if (f) assert(size > 0);
#endif
}

// ---- reading ----

jframes::jframes(Source src) : src_(std::move(src)), buf_(kReadBuffer, '\0') {}

// The descriptor is borrowed, not owned: it must stay open while the source is in use. A read
// interrupted by a signal is retried.
jframes::Source jframes::fromFd(int fd, std::string name) {
  return [fd, name = std::move(name)](char* b, size_t n) -> util::Result<size_t> {
    for (;;) {
      ssize_t k = ::read(fd, b, n);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno != EINTR) return util::SysError("read", name, errno);
    }
  };
}

// Moves the unread bytes to the front, then reads as much as the buffer takes, not just want. want
// must not exceed the buffer's size. Moving the bytes overwrites what an earlier payload() pointed
// to.
bool jframes::fill(size_t want) {
  if (len_ - pos_ >= want) return true;
  if (pos_ > 0) {
    memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }
  while (len_ < want && !eof_) {
    auto r = src_(buf_.data() + len_, buf_.size() - len_);
    if (!r.ok()) {
      readErr_ = r.err;
      eof_ = true;
    } else if (r.value == 0) {
      eof_ = true;
    }
    len_ += r.ok() ? r.value : 0;
  }
  return len_ - pos_ >= want;
}

bool jframes::stop(std::string why) {
  // A read error looks like an early end to the callers, so it takes precedence over their reason.
  why_ = readErr_.ok() ? std::move(why) : readErr_.text();
  ended_ = true;
  payload_ = {};
  return false;
}

// The payload is a view into buf_ or big_ and holds only until the next call. off_ is set first,
// so that offset() names the failing frame too.
bool jframes::next() {
  if (ended_) return false;
  off_ = next_;
  if (!fill(kJournalFrameHeader))
    return stop(len_ == pos_ ? "the end of the file" : "a frame header cut short");
  uint32_t n = getLE32(buf_.data() + pos_);
  uint32_t sum = getLE32(buf_.data() + pos_ + 4);
  // The CRC-32C of no bytes is 0, so without this test eight zero bytes would pass as a sound
  // frame, and a tail of zeros as a run of empty records.
  if (n == 0) return stop("a record of no bytes");
  if (n > kJournalMaxRecord) return stop(util::Sprintf("a record longer than 64 MiB (%u)", n));
  pos_ += kJournalFrameHeader;
  if (n <= buf_.size()) {
    if (!fill(n)) return stop("a record cut short");
    payload_ = std::string_view(buf_.data() + pos_, n);
    pos_ += n;
  } else {
    // Longer than the buffer: take what is buffered, then read the rest straight into big_,
    // growing it only by what arrives.
    big_.assign(buf_.data() + pos_, len_ - pos_);
    // Everything buffered belongs to this payload, as n exceeds the whole buffer, so no byte of
    // the next frame is lost. The reads below ask for at most the n - have bytes still due.
    pos_ = len_ = 0;
    while (big_.size() < n && !eof_) {
      size_t have = big_.size();
      size_t want = std::min<size_t>(n - have, kReadBuffer);
      big_.resize(have + want);
      auto r = src_(big_.data() + have, want);
      size_t got = r.ok() ? r.value : 0;
      if (!r.ok()) readErr_ = r.err;
      if (got == 0) eof_ = true;
      big_.resize(have + got);
    }
    if (big_.size() < n) return stop("a record cut short");
    payload_ = big_;
  }
  if (util::Crc32c(payload_) != sum) return stop("a record whose checksum does not match");
  // Advances only past a sound frame: a first payload of 100 bytes puts the next frame at 108.
  next_ = off_ + static_cast<int64_t>(kJournalFrameHeader) + n;
  return true;
}

bool jreplay::end(std::string why) {
  why_ = std::move(why);
  ended_ = true;
  return false;
}

bool jreplay::feed(proto::jrec r) {
  if (ended_) return false;
  if (!started_) {
    started_ = true;
    if (r.Kind != proto::kJHeader) return end("the first record is not a header");
    if (r.Client == 0) return end("a header without a mount number");
    header_ = true;
    r_.client = r.Client;
    r_.drive = r.Drive;
    r_.vers = r.Vers;
    r_.blks = r.Blks;
    r_.batch = r.Batch;
    r_.flushed = r.Flushed;
    // No entries are known yet: with 10 flushed, the first log entry must be number 11.
    end_ = r.Flushed;
    return true;
  }
  switch (r.Kind) {
    case proto::kJOp: {
      // An entry may rewrite a known one or extend the log by one, never leave a gap. With 10
      // flushed and end_ at 12, number 11 replaces index 0, 13 is appended at index 2, and 14 ends
      // the reading.
      if (!r.Op || r.Seq <= r_.flushed || r.Seq > end_ + 1)
        return end(util::Sprintf("a log entry numbered %llu after entries %llu to %llu",
                                 static_cast<unsigned long long>(r.Seq),
                                 static_cast<unsigned long long>(r_.flushed + 1),
                                 static_cast<unsigned long long>(end_)));
      size_t at = static_cast<size_t>(r.Seq - r_.flushed - 1);
      uint64_t v = r.Op->Op.New;
      // The upper 32 bits of New are compared with the mount number, the lower 32 are its version.
      // For mount 5 at version 7, 0x0000000500000009 raises vers to 9.
      if (v >> 32 == r_.client && static_cast<uint32_t>(v) > r_.vers)
        r_.vers = static_cast<uint32_t>(v);
      if (at < ops_.size())
        ops_[at] = std::move(*r.Op);
      else
        ops_.push_back(std::move(*r.Op));
      end_ = std::max(end_, r.Seq);
      return true;
    }
    case proto::kJStored:
      r_.stored.insert(r.Key);
      return true;
    case proto::kJBlks:
      r_.blks = std::max(r_.blks, r.Blks);
      return true;
    case proto::kJCut:
      if (r.N <= 0) return end("a cut of no entries");
      r_.batch = r.Batch;
      r_.nonce = r.Nonce;
      r_.n = r.N;
      r_.redo = true;
      return true;
    case proto::kJFlushed:
      if (r.Flushed < r_.flushed || r.Flushed > end_)
        return end(util::Sprintf("entries flushed up to %llu outside entries %llu to %llu",
                                 static_cast<unsigned long long>(r.Flushed),
                                 static_cast<unsigned long long>(r_.flushed + 1),
                                 static_cast<unsigned long long>(end_)));
      // Keeps ops_ aligned with flushed + 1: going from 10 to 12 with end_ at 13 drops two entries
      // and leaves number 13 in front. The cut is then settled, so redo is cleared below.
      ops_.erase(ops_.begin(), ops_.begin() + static_cast<ptrdiff_t>(r.Flushed - r_.flushed));
      r_.flushed = r.Flushed;
      r_.redo = false;
      return true;
    default:  // a second header or a kind this mount does not know
      return true;
  }
}

// Moves the collected state out, so it is meant to be called once, after the last feed.
std::optional<recovered> jreplay::done() {
  if (!header_) return std::nullopt;
  recovered r = std::move(r_);
  r.ops.assign(std::make_move_iterator(ops_.begin()), std::make_move_iterator(ops_.end()));
  ops_.clear();
  // A cut of 5 entries with only 3 recovered is reduced to 3, so n stays within ops.
  if (r.redo && r.n > static_cast<int64_t>(r.ops.size())) r.n = static_cast<int64_t>(r.ops.size());
  return r;
}

jend readRecords(jframes& fr, jreplay& rp, const RecordFn& each) {
  while (fr.next()) {
    proto::jrec r;
    if (auto e = wire::Decode(fr.payload(), r); !e.ok())
      return {fr.offset(), "a record that does not decode: " + e.text()};
    // Must come before feed, which takes the record by move.
    if (each) each(fr.offset(), fr.payload(), r);
    if (!rp.feed(std::move(r))) return {fr.offset(), rp.why()};
  }
  return {fr.offset(), fr.why()};
}

std::optional<recovered> readJournal(const std::string& dir) {
  auto d = util::Dir::Open(dir);
  if (!d.ok()) return std::nullopt;
  auto f = d.value.Open(kJournal, O_RDONLY);
  if (!f.ok()) return std::nullopt;
  jframes fr(jframes::fromFd(f.value.fd(), f.value.name()));
  jreplay rp;
  // Where and why reading ended is dropped here: a damaged tail is no error, and the records
  // before it are kept.
  readRecords(fr, rp, nullptr);
  return rp.done();
}

}  // namespace client
