/*
 * Checks the change log by driving an FS directly: folding a change into the newest unsent entry,
 * recording, holding writers back, and waiting for the log to be flushed. A logBed supplies the
 * FS, nodes and ready-made entries, and a fake clock makes ages exact. Tests set log fields under
 * mu, call one method, then compare entries, counters and what readBack finds in the journal.
 * Calls that block run on a second thread, while the test plays the sender: it changes the state
 * under mu and then notifies cond itself.
 */
#include "client/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "client/log_testing.h"
#include "util/testing.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr int64_t MiB = int64_t{1} << 20;

// The config keeps a pointer, so the clock must outlive the FS built from it; the tests therefore
// declare the clock before the logBed.
Config fakeClocked(util::FakeClock& clock) {
  Config c;
  c.clock = &clock;
  return c;
}

// ---- Folding -------------------------------------------------------------------------------

// An entry as the test makes it: kind, inline blocks by index, truncation.
struct entrySpec {
  uint8_t kind;
  std::vector<uint32_t> blocks;
  bool trunc;
  // A block index, not a byte offset: fold drops the target's blocks at this index and above.
  uint32_t truncFrom;
};
entrySpec E(uint8_t kind, std::vector<uint32_t> blocks, bool trunc = false, uint32_t from = 0) {
  return entrySpec{kind, std::move(blocks), trunc, from};
}
// What keeps fold away from the target.
// bigInline: the target's blocks carry more than 1 KiB of inline content.
enum class blocker { none, taken, held, voided, otherIno, bigInline };
// The target after the fold: kind, contents of its blocks in order, truncation.
struct wantSpec {
  uint8_t kind;
  // Order counts, because fold moves a replaced block to the end.
  std::vector<std::string> blocks;
  bool trunc;
  uint32_t truncFrom;
};
wantSpec W(uint8_t kind, std::vector<std::string> blocks, bool trunc = false, uint32_t from = 0) {
  return wantSpec{kind, std::move(blocks), trunc, from};
}

// A file (inode 5) whose newest entry is the target (blocks "t<idx>"), and the change folded
// into it (blocks "p<idx>"; a kind 4 change sets mode 0600).
struct foldCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  entrySpec target;
  blocker stop;
  entrySpec change;
  std::optional<wantSpec> want;  // none: fold refuses
};

class folding : public ::testing::TestWithParam<foldCase> {};

TEST_P(folding, FoldsOnlyIntoTheNewestReadyUnsentEntry) {
  const foldCase& k = GetParam();
  util::FakeClock clock;
  logBed b(fakeClocked(clock));
  FS& fs = *b.fs;
  // Held for the whole test, as fold and the log's fields need mu and nothing called here takes it
  // again.
  std::lock_guard<std::mutex> l(fs.mu);
  node* f = b.put(5, 1, "f");
  node* g = b.put(6, 1, "g");

  pend t = logBed::write(f);
  t.op.Kind = k.target.kind;
  for (uint32_t i : k.target.blocks)
    t.blks.push_back(logBed::inlineBlock(
        i, "t" + std::to_string(i) + (k.stop == blocker::bigInline ? std::string(1024, '.') : "")));
  t.op.Trunc = k.target.trunc;
  t.op.TruncFrom = k.target.truncFrom;
  // Each blocker trips one check in foldable or fold and leaves the others satisfied, so a refusal
  // can be put down to that check.
  if (k.stop == blocker::held) t.hold = 1;
  if (k.stop == blocker::voided) {
    // A void entry may carry no blocks, an invariant that checkLog asserts in debug builds.
    t.blks.clear();
    t.voided = true;
  }
  if (k.stop == blocker::otherIno) t.op.Ino = g->ino;
  b.record(f, std::move(t));
  const uint64_t ver = f->ver;
  // The only entry is at position 0, so a sending of 1 puts it below the mark, in flight.
  if (k.stop == blocker::taken) fs.sending = 1;
  // Points f at sequence number 1, position 0, where the entry now names inode 6. The lookup then
  // gets as far as comparing inodes and fails there.
  if (k.stop == blocker::otherIno) f->lastOp = 1;

  pend p = k.change.kind == proto::kWrite ? logBed::write(f) : logBed::chmod(f, 0600);
  for (uint32_t i : k.change.blocks)
    p.blks.push_back(logBed::inlineBlock(i, "p" + std::to_string(i)));
  p.op.Trunc = k.change.trunc;
  p.op.TruncFrom = k.change.truncFrom;
  // A size no other step sets, so finding it in the target shows that the attributes came from the
  // change.
  p.op.Attr.Size = 4242;
  ASSERT_EQ(fs.fold(f, p), k.want.has_value());
  // Holds for a refusal too: fold never appends, it leaves that to its caller.
  EXPECT_EQ(fs.pending.size(), 1u);
  EXPECT_EQ(f->ver, ver) << "a fold makes no version";
  if (!k.want) return;

  const pend& e = fs.pending[0];
  EXPECT_EQ(e.op.Kind, k.want->kind);
  std::vector<std::string> got;
  for (const pblock& x : e.blks) got.push_back(x.data);
  EXPECT_THAT(got, ElementsAreArray(k.want->blocks));
  EXPECT_EQ(e.op.Trunc, k.want->trunc);
  if (k.want->trunc) {
    EXPECT_EQ(e.op.TruncFrom, k.want->truncFrom);
  }
  EXPECT_EQ(e.op.Attr.Size, 4242u) << "the attributes are the change's, whole";
  EXPECT_EQ(e.op.New, ver) << "the target keeps its versions";
  EXPECT_EQ(e.bytes, e.size());
  // With a single entry the total must equal its size, which fails if fold adds the new size
  // without first taking off the old one.
  EXPECT_EQ(fs.pendBytes, e.bytes);

  // The rewrite is journaled under the entry's number.
  auto r = b.readBack();
  ASSERT_TRUE(r);
  // The entry was journaled when recorded and again when folded; under one sequence number the
  // later form replaces the earlier, so one operation is read back.
  ASSERT_EQ(r->ops.size(), 1u);
  EXPECT_EQ(r->ops[0].Op.Kind, k.want->kind);
  EXPECT_EQ(r->ops[0].Blks.size(), k.want->blocks.size());
  EXPECT_EQ(r->ops[0].Op.Attr.Size, 4242u);
}

constexpr uint8_t kC = proto::kCreate, kA = proto::kSetAttr, kW = proto::kWrite;

// The big inline target holds "t0" and 1024 dots, 1026 bytes against a limit of 1024. That stops a
// bare chmod but not a write, as the limit applies only to changes without blocks, objects or
// truncation. When index 0 is written over blocks 0 and 1, t0 is erased and p0 appended, giving
// t1, p0. Truncations at 3 and 1 combine to 1 in either order. A setattr target turns into a write
// once it gains a block or a truncation, while a create keeps its kind and takes no truncation.
INSTANTIATE_TEST_SUITE_P(
    log, folding,
    ::testing::Values(
        foldCase{"taken_by_the_sender", E(kW, {0}), blocker::taken, E(kA, {}), {}},
        foldCase{"waiting_for_blocks", E(kW, {0}), blocker::held, E(kA, {}), {}},
        foldCase{"void", E(kW, {}), blocker::voided, E(kW, {1}), {}},
        foldCase{"another_inode", E(kW, {0}), blocker::otherIno, E(kA, {}), {}},
        foldCase{"chmod_after_write", E(kW, {0}), blocker::none, E(kA, {}), W(kW, {"t0"})},
        foldCase{"chmod_after_more_than_1KiB_of_inline_content",
                 E(kW, {0}),
                 blocker::bigInline,
                 E(kA, {}),
                 {}},
        foldCase{"write_after_more_than_1KiB_of_inline_content", E(kW, {0}), blocker::bigInline,
                 E(kW, {0}), W(kW, {"p0"})},
        foldCase{"write_after_chmod", E(kA, {}), blocker::none, E(kW, {1}), W(kW, {"p1"})},
        foldCase{"truncation_after_chmod", E(kA, {}), blocker::none, E(kW, {}, true, 2),
                 W(kW, {}, true, 2)},
        foldCase{"same_index_replaced_and_last", E(kW, {0, 1}), blocker::none, E(kW, {0}),
                 W(kW, {"t1", "p0"})},
        foldCase{"truncation_drops_blocks_from_its_index", E(kW, {0, 1, 2}), blocker::none,
                 E(kW, {}, true, 1), W(kW, {"t0"}, true, 1)},
        foldCase{"shorter_truncation_lowers", E(kW, {0}, true, 3), blocker::none,
                 E(kW, {}, true, 1), W(kW, {"t0"}, true, 1)},
        foldCase{"longer_truncation_keeps_the_lower", E(kW, {0}, true, 1), blocker::none,
                 E(kW, {}, true, 3), W(kW, {"t0"}, true, 1)},
        foldCase{"create_drops_blocks_but_never_truncates", E(kC, {0, 1, 2}), blocker::none,
                 E(kW, {}, true, 1), W(kC, {"t0"})},
        foldCase{"write_into_create", E(kC, {}), blocker::none, E(kW, {0}), W(kC, {"p0"})}),
    [](const auto& i) { return std::string(i.param.name); });

// A chmod that cannot fold while its write waits for an upload becomes an entry of its own,
// based on the version the write made.
TEST(foldingThroughSetAttr, HeldWriteGetsAChmodOfItsOwnOnItsVersion) {
  util::FakeClock clock;
  logBed b(fakeClocked(clock));
  FS& fs = *b.fs;
  uint64_t writeVer;
  {
    std::lock_guard<std::mutex> l(fs.mu);
    node* f = b.put(5, 1, "f");
    pend w = logBed::write(f, {logBed::keyedBlock(0, "blk/7/1", 2 * MiB)});
    // One block is still to be uploaded; a hold other than 0 makes foldable refuse the entry.
    w.hold = 1;
    b.record(f, std::move(w));
    writeVer = f->ver;
  }
  fuse_in_header h;
  h.nodeid = 5;
  fuse_setattr_in in;
  in.valid = FATTR_MODE;
  in.mode = 0600;
  fuse_attr_out out;
  ASSERT_EQ(fs.SetAttr(h, in, out), 0);

  std::lock_guard<std::mutex> l(fs.mu);
  ASSERT_EQ(fs.pending.size(), 2u);
  EXPECT_EQ(fs.pending[1].op.Kind, proto::kSetAttr);
  // The chmod builds on the version the held write made, so the two stay in sequence although
  // neither has been sent.
  EXPECT_EQ(fs.pending[1].op.Base, writeVer);
  EXPECT_EQ(fs.pending[1].op.Attr.Mode, proto::kReg | 0600);
  EXPECT_EQ(fs.pending[0].op.Attr.Mode, proto::kReg | 0644) << "the held write is untouched";

  // Once the write holds nothing, the next chmod folds into the chmod, the newest entry.
  fs.pending[0].hold = 0;
  in.mode = 0640;
  // SetAttr needs mu free, but the guard above still counts itself as the owner. The mutex must be
  // locked again before the test returns, which is why the next check is an EXPECT: an ASSERT
  // would return early, and the guard would unlock a mutex that is not held.
  fs.mu.unlock();
  EXPECT_EQ(fs.SetAttr(h, in, out), 0);
  fs.mu.lock();
  ASSERT_EQ(fs.pending.size(), 2u);
  EXPECT_EQ(fs.pending[1].op.Attr.Mode, proto::kReg | 0640);
}

// ---- Recording -----------------------------------------------------------------------------

TEST(recording, JournalsAtOnceAndWakesTheSenderOnTheFirstEntryAndAt4MiB) {
  util::FakeClock clock;
  logBed b(fakeClocked(clock));
  FS& fs = *b.fs;
  std::lock_guard<std::mutex> l(fs.mu);
  node* f = b.put(5, 1, "f");
  b.record(f, logBed::create(f));
  EXPECT_TRUE(fs.kicked);
  // The sender's lateness is measured from firstAt, which starts when an entry enters an empty
  // log.
  EXPECT_EQ(fs.firstAt, clock.Mono());
  EXPECT_EQ(f->lastOp, 1u);

  // kicked stays set until a sender's waitKick clears it, and none has here, so it is reset by
  // hand to make the next wake-up visible.
  fs.kicked = false;
  clock.Advance(1s);
  // Inline data that brings the pending bytes to 4 MiB exactly.
  const int64_t room = wakeBytes - fs.pendBytes - kPendOverhead;
  // An entry counts as kPendOverhead plus its inline data, so room - 1 bytes bring the total to 4
  // MiB less one.
  b.record(f, logBed::write(f, {logBed::inlineBlock(0, std::string(room - 1, 'x'))}));
  EXPECT_FALSE(fs.kicked) << "one byte short of 4 MiB";
  EXPECT_NE(fs.firstAt, clock.Mono()) << "the log was not empty";
  // Adds one byte of data and one more overhead: 4 MiB - 1 + kPendOverhead + 1, which passes the
  // mark.
  b.record(f, logBed::write(f, {logBed::inlineBlock(1, std::string(1, 'y'))}));
  EXPECT_EQ(fs.pendBytes, wakeBytes + kPendOverhead);
  EXPECT_TRUE(fs.kicked);

  auto r = b.readBack();
  ASSERT_TRUE(r);
  // Both writes have entries of their own: recording does not fold, that is a separate call.
  ASSERT_EQ(r->ops.size(), 3u);
  EXPECT_EQ(r->ops[0].Op.Kind, proto::kCreate);
  EXPECT_EQ(r->ops[2].Blks.at(0).Data, wire::Bytes("y"));
}

TEST(recording, RenameWithNothingReplacedSkipsTheAbsentNodeAndFoldsNothingLater) {
  util::FakeClock clock;
  logBed b(fakeClocked(clock));
  FS& fs = *b.fs;
  std::lock_guard<std::mutex> l(fs.mu);
  node* d = b.put(2, 1, "d", proto::kDir);
  node* f = b.put(5, 1, "a");
  b.record(f, logBed::create(f));
  ASSERT_EQ(f->lastOp, 1u);
  // The second node would be the one the rename replaces; null stands for none and must not be
  // kept in the entry's nodes.
  fs.record({f, nullptr}, logBed::rename(f, d->ino, "b"));
  // With lastOp at 0 foldable gives up at once, so a later change cannot be merged into the rename
  // or slip ahead of it.
  EXPECT_EQ(f->lastOp, 0u);
  EXPECT_EQ(f->pend, 2);
  EXPECT_EQ(fs.pending[1].nodes.size(), 1u);
  EXPECT_EQ(d->d->pendNames.at("b"), 1);
  // The create and the rename each count "a" in the root, while only the rename counts "b" in d.
  // unhold takes these counts back one entry at a time.
  EXPECT_EQ(fs.nodes.find(1)->d->pendNames.at("a"), 2);
  pend c = logBed::chmod(f, 0600);
  EXPECT_FALSE(fs.fold(f, c));
}

// ---- Throttling ----------------------------------------------------------------------------

// Each condition that holds writers back, and what releases them.
struct throttleCase {
  const char* name;
  // Both functions run with mu held by the test, so they must not call anything that locks it.
  std::function<void(logBed&, util::FakeClock&)> over;     // under mu
  std::function<void(logBed&, util::FakeClock&)> release;  // under mu
};

class throttling : public ::testing::TestWithParam<throttleCase> {};

TEST_P(throttling, HoldsWritersUntilReleased) {
  const throttleCase& k = GetParam();
  util::FakeClock clock;
  logBed b(fakeClocked(clock), true);
  FS& fs = *b.fs;
  {
    std::lock_guard<std::mutex> l(fs.mu);
    k.over(b, clock);
  }
  auto done = std::async(std::launch::async, [&] { fs.throttle(); });
  // This wait runs on real time; the fake clock stands still, so time alone cannot release the
  // writer.
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  {
    std::lock_guard<std::mutex> l(fs.mu);
    k.release(b, clock);
  }
  // A waiting writer looks at the limits again only when cond is notified, and fields changed by
  // hand notify nobody.
  fs.cond.notify_all();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

void oneReadyEntry(logBed& b, util::FakeClock&) {
  node* f = b.put(5, 1, "f");
  b.record(f, logBed::create(f));
}

// Each size case goes one above its limit and is released exactly at it, since overLimits compares
// with a strict greater-than.
INSTANTIATE_TEST_SUITE_P(
    log, throttling,
    ::testing::Values(
        // The counters stand for entries and uploads here; only their sizes matter.
        throttleCase{"pending_bytes_above_64MiB",
                     [](logBed& b, util::FakeClock&) { b.fs->pendBytes = throttleBytes + 1; },
                     [](logBed& b, util::FakeClock&) { b.fs->pendBytes = throttleBytes; }},
        throttleCase{
            "uploads_beyond_the_window",
            [](logBed& b, util::FakeClock&) { b.fs->upBytes = b.fs->conf.UploadWindow + 1; },
            [](logBed& b, util::FakeClock&) { b.fs->upBytes = b.fs->conf.UploadWindow; }},
        throttleCase{"upload_memory_above_256MiB",
                     [](logBed& b, util::FakeClock&) { b.fs->upMem = upMemMax + 1; },
                     [](logBed& b, util::FakeClock&) { b.fs->upMem = upMemMax; }},
        throttleCase{"sender_behind_a_ready_head",
                     [](logBed& b, util::FakeClock& c) {
                       oneReadyEntry(b, c);
                       // One nanosecond past five seconds is the least age that counts as behind.
                       c.Advance(senderBehind + 1ns);
                     },
                     // The sender took a batch: the head waits from now.
                     [](logBed& b, util::FakeClock& c) { b.fs->firstAt = c.Mono(); }}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(throttle, LetsWritersGoAtTheLimitsAnOldEmptyLogOrAHeldHead) {
  util::FakeClock clock;
  logBed b(fakeClocked(clock), true);
  FS& fs = *b.fs;
  {
    std::lock_guard<std::mutex> l(fs.mu);
    // All three totals sit exactly at their limits, which still lets writers pass.
    fs.pendBytes = throttleBytes;
    fs.upBytes = fs.conf.UploadWindow;
    fs.upMem = upMemMax;
    fs.firstAt = clock.Mono();
  }
  clock.Advance(1h);
  fs.throttle();  // an empty log, however old its firstAt
  {
    std::lock_guard<std::mutex> l(fs.mu);
    // Needed before recording: an entry on top of a total already at 64 MiB would exceed the
    // limit, and the next throttle call would block the test.
    fs.pendBytes = 0;  // what the counters stood for is gone
    node* f = b.put(5, 1, "f");
    pend w = logBed::write(f, {logBed::keyedBlock(0, "blk/7/1", 2 * MiB)});
    w.hold = 1;
    b.record(f, std::move(w));
  }
  // Exactly five seconds after the record. The held head is let through whatever its age; once its
  // hold is 0, the strict comparison lets it through as well.
  clock.Advance(senderBehind);
  fs.throttle();  // the head waits for its upload, not for the sender
  {
    std::lock_guard<std::mutex> l(fs.mu);
    fs.pending.front().hold = 0;
  }
  fs.throttle();  // exactly 5 s is not behind
}

// Writers held back are counted in the status with the time they have waited, and the wait is
// logged once, however many writers it holds, with its end; a wait while the service is silent
// says so.
TEST(throttle, StatusAndOneLogLineTellOfTheWait) {
  util::FakeClock clock;
  std::mutex lmu;
  // The lines arrive on the throttled threads. The vector and its mutex are declared before the
  // logBed, so they outlive the FS that logs into them.
  std::vector<std::string> lines;  // guarded by lmu
  Config c = fakeClocked(clock);
  c.log = util::Logger([&](std::string_view line) {
    std::lock_guard<std::mutex> l(lmu);
    // Cuts the 20 characters of date and time, leaving text that can be compared.
    lines.emplace_back(line.substr(std::string_view("YYYY/MM/DD HH:MM:SS ").size()));
  });
  auto logged = [&] {
    std::lock_guard<std::mutex> l(lmu);
    return lines;
  };
  logBed b(std::move(c), true);
  FS& fs = *b.fs;
  auto setOver = [&](bool over) {
    {
      std::lock_guard<std::mutex> l(fs.mu);
      fs.pendBytes = over ? throttleBytes + 1 : throttleBytes;
    }
    fs.cond.notify_all();
  };
  setOver(true);
  auto w1 = std::async(std::launch::async, [&] { fs.throttle(); });
  auto w2 = std::async(std::launch::async, [&] { fs.throttle(); });
  // Both writers must be waiting before the clock moves, or the seven seconds might not count in
  // full from the first one's start.
  ASSERT_TRUE(util::Eventually([&] { return fs.Status().Throttled == 2; }));
  clock.Advance(7s);
  Status st = fs.Status();
  EXPECT_EQ(st.ThrottledFor, 7.0);
  EXPECT_EQ(st.ServiceSilent, 0);
  setOver(false);
  ASSERT_TRUE(util::Ready(w1, 10s));
  ASSERT_TRUE(util::Ready(w2, 10s));
  // The pending bytes were set without any entry, hence 0 changes beside 64 MiB + 1, which is
  // 67108865.
  EXPECT_THAT(logged(), ElementsAre("drive: writes wait: 0 changes (67108865 bytes) are not yet "
                                    "accepted by the service",
                                    "drive: writes go on after 7.0 s"));
  st = fs.Status();
  EXPECT_EQ(st.Throttled, 0);
  EXPECT_EQ(st.ThrottledFor, 0);

  // A call out for 3 s without an answer.
  fs.silentSince.store(clock.Mono());
  // The clock moves before the writer starts to wait, because the log line is worded at that
  // moment and mentions silence only if it is above zero.
  clock.Advance(3s);
  setOver(true);
  auto w3 = std::async(std::launch::async, [&] { fs.throttle(); });
  ASSERT_TRUE(util::Eventually([&] { return fs.Status().Throttled == 1; }));
  EXPECT_EQ(fs.Status().ServiceSilent, 3.0);
  setOver(false);
  ASSERT_TRUE(util::Ready(w3, 10s));
  EXPECT_EQ(logged().at(2),
            "drive: writes wait: 0 changes (67108865 bytes) are not yet accepted by the service, "
            "which is not answering");
  // Two waits give two lines each, a start and an end, although the first wait held two writers.
  EXPECT_EQ(logged().size(), 4u);
}

// ---- Waiting for the log -------------------------------------------------------------------

TEST(waitFlushed, WakesTheSenderAndReturnsOnFlushed) {
  util::FakeClock clock;
  logBed b(fakeClocked(clock), true);
  FS& fs = *b.fs;
  {
    std::lock_guard<std::mutex> l(fs.mu);
    for (uint64_t i = 0; i < 3; i++) {
      node* f = b.put(10 + i, 1, "f" + std::to_string(i));
      b.record(f, logBed::create(f));
    }
    // Recording has already woken the sender; clearing this makes the flag seen below the work of
    // waitFlushed.
    fs.kicked = false;
  }
  const uint64_t t = fs.logTail();
  EXPECT_EQ(t, 3u);
  auto done = std::async(std::launch::async, [&] { fs.waitFlushed(t); });
  auto urgentSeen = [&] {
    // Seeing urgent at 1 also proves that the caller is inside the wait before flushed is changed.
    std::lock_guard<std::mutex> l(fs.mu);
    return fs.urgent == 1 && fs.kicked;
  };
  EXPECT_TRUE(util::Eventually(urgentSeen));
  {
    std::lock_guard<std::mutex> l(fs.mu);
    // Two of the three entries are not enough: the waiter wakes, finds 2 below 3 and sleeps again.
    fs.flushed = 2;  // as a sender would, batch by batch
  }
  fs.cond.notify_all();
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  {
    std::lock_guard<std::mutex> l(fs.mu);
    fs.flushed = 3;
  }
  fs.cond.notify_all();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  std::lock_guard<std::mutex> l(fs.mu);
  EXPECT_EQ(fs.urgent, 0);
  // Keep the invariants for the destructor's checks.
  fs.pending.clear();
  // flushed was raised by hand while the three entries stayed in the log, which made flushed plus
  // the log's length 6 against a tail of 3. Emptying the log and zeroing its sums restores the
  // balance.
  fs.pendBytes = fs.pendCreates = 0;
  fs.flushed = fs.tail;
}

}  // namespace
}  // namespace client
