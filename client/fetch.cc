// Fetching stored content: fetchAt and the single, hedged flight per object (see fetch.h).

#include <algorithm>
#include <chrono>

#include "client/cache.h"
#include "client/checks.h"
#include "client/fs.h"
#include "objstore/objstore.h"
#include "util/pool.h"

namespace client {

namespace {

// How often a waiter looks at a clock other than the real one (tests move theirs by hand).
constexpr auto kClockLook = std::chrono::milliseconds(1);

const util::Error kNoStore = util::Error::New("the mount has no object store");
// An object that cannot be had for another reason than being missing (the service
// restarting, a connection cut) is asked for again for this long before the read fails, with
// pauses that double from the first to the longest.
constexpr util::Duration kFetchPatience = std::chrono::seconds(10);
constexpr util::Duration kFetchFirstPause = std::chrono::milliseconds(50);
constexpr util::Duration kFetchMaxPause = std::chrono::seconds(2);
// A prefetch flight given up before its request started: its waiters fetch on their own.
const util::Error kGivenUp = util::Error::New("prefetch given up");

// The hedge delay of a request that has not begun, given the smoothed fetch time.
util::Duration hedgeBase(util::Duration flyTime) {
  return flyTime.count() != 0 ? std::max<util::Duration>(2 * flyTime, hedgeMin)
                              : std::max<util::Duration>(hedgeFirst, hedgeMin);
}

}  // namespace

void flight::close() {
  {
    std::lock_guard<std::mutex> l(m);
    closed = true;
  }
  cv.notify_all();
}

bool flight::wait(util::Clock& clock, int64_t deadline) {
  std::unique_lock<std::mutex> l(m);
  if (deadline == 0) {
    cv.wait(l, [this] { return closed; });
    return true;
  }
  if (&clock == &util::RealClock()) {
    auto left = util::Duration(deadline - clock.Mono());
    return cv.wait_for(l, std::max(left, util::Duration(0)), [this] { return closed; });
  }
  while (!closed && clock.Mono() < deadline) cv.wait_for(l, kClockLook);
  return closed;
}

util::Result<slice> FS::fetchAt(const bref& r, int64_t at, int64_t want, char* into) {
  // A reference from the service that cannot name bytes of an object is refused before the
  // cache or the store sees it.
  if (!r.mem && !blockRef(r.key, r.off, r.n))
    return util::Error::New(util::Sprintf(
        "a block reference that cannot be read (%d bytes at %lld)", r.n, (long long)r.off));
  // Nothing of the block lies there.
  const int64_t m = std::min(int64_t(r.n) - at, want);
  if (m < 1) return slice{};
  // The block's memory copy.
  if (r.mem) {
    std::string_view b(*r.mem);
    if (at >= int64_t(b.size())) return slice{};
    return slice{r.mem, b.substr(size_t(at), size_t(m))};
  }
  // The object cache.
  if (cache && into) {
    if (cache->readInto(r.key, r.off + at, m, into)) {
      cache->hits++;
      traffic.cacheBytes += m;
      return slice{nullptr, std::string_view(into, size_t(m))};
    }
  } else if (cache) {
    if (std::optional<std::string> b = cache->read(r.key, r.off + at, m)) {
      cache->hits++;
      traffic.cacheBytes += m;
      auto h = std::make_shared<const std::string>(std::move(*b));
      return slice{h, *h};
    }
  }
  // A ranged piece.
  pieceResult p = piece(r);
  if (p.err) return p.err;
  if (cache) (p.held ? cache->hits : cache->misses)++;
  // The piece is the whole block.
  if (p.usable) {
    if (p.held) traffic.cacheBytes += m;  // a fetched piece counted as it came (flyPiece)
    return slice{p.bytes.hold, p.bytes.bytes.substr(size_t(at), size_t(m))};
  }
  // The whole object.
  auto o = object(r.key);
  const int64_t until = mono() + kFetchPatience.count();
  for (util::Duration back = kFetchFirstPause;
       !o.ok() && conf.Obj && !o.err.Is(objstore::ErrNotFound) && mono() + back.count() <= until &&
       pause(back);
       back = std::min(2 * back, kFetchMaxPause)) {
    traffic.storeRetries++;
    o = object(r.key);
  }
  if (!o.ok()) return o.err;
  const std::string& b = *o.value;
  if (int64_t(b.size()) < r.off + r.n)
    return util::Error::New(util::Sprintf("object %s is %zu bytes, block wants %d at %lld",
                                          r.key.c_str(), b.size(), r.n, (long long)r.off));
  return slice{o.value, std::string_view(b).substr(size_t(r.off + at), size_t(m))};
}

util::Result<std::shared_ptr<const std::string>> FS::object(const std::string& key) {
  for (;;) {
    // Join the key's flight, or make it and start its first request.
    auto [f, made] = flight(key);
    if (made) go([this, key, f = f] { fly(key, f); });
    // Wait for the answer; past the hedge delay, hedge and wait on without a limit.
    const int64_t from = mono();
    const util::Duration d = hedgeAfter(*f);
    if (d.count() <= 0 || !f->wait(*conf.clock, from + d.count())) {
      hedge(key, f);
      f->wait(*conf.clock, 0);
    }
    countWait(*f, from);
    if (f->err.Is(kGivenUp)) continue;  // a prefetch that never began: fetch anew
    if (f->err) return f->err;
    return f->data;
  }
}

std::pair<std::shared_ptr<flight>, bool> FS::flight(const std::string& key) {
  std::call_once(flightsOnEnd, [this] {
    onEnd([this] { endFlights(); });
    onEnd([this] {
      std::lock_guard<std::mutex> l(dlMu);
      dlCv.notify_all();
    });
    go([this] { keepBuffers(); });
  });
  std::lock_guard<std::mutex> l(fmu);
  if (auto it = flights.find(key); it != flights.end()) return {it->second, false};
  auto f = std::make_shared<client::flight>();
  if (ended()) {
    // No request would run: the flight is over before it began.
    f->settled = true;
    f->err = ErrEnded;
    f->close();
    return {f, false};
  }
  flights.emplace(key, f);
  return {f, true};
}

void FS::fly(const std::string& key, const std::shared_ptr<client::flight>& f) {
  // The flight's first request marks its start.
  const int64_t t = mono();
  {
    std::lock_guard<std::mutex> l(fmu);
    if (f->began == 0) f->began = t;
  }
  util::Result<std::string> got =
      conf.Obj ? conf.Obj->Get(key) : util::Result<std::string>(kNoStore);
  if (got.ok()) traffic.storeBytes += int64_t(got.value.size());
  settle(key, f, std::move(got.value), got.err, util::Duration(mono() - t));
}

void FS::settle(const std::string& key, const std::shared_ptr<client::flight>& f, std::string data,
                util::Error err, util::Duration took) {
  // The first success wins; a failure counts only when no other request is out.
  {
    std::lock_guard<std::mutex> l(fmu);
    f->left--;
    if (f->settled || (err && f->left > 0)) return;
    f->settled = true;
    if (!err) flyTime = flyTime.count() == 0 ? took : flyTime + (took - flyTime) / 8;
  }
  // The object is cached before anyone sees it.
  if (!err) {
    std::shared_ptr<const std::string> b = util::Share(std::move(data));
    if (cache) {
      f->cachedFrom = mono();
      cache->put(key, *b);
      f->cachedTo = mono();
    }
    f->data = std::move(b);
  }
  f->err = err;
  {
    std::lock_guard<std::mutex> l(fmu);
    if (auto it = flights.find(key); it != flights.end() && it->second == f) flights.erase(it);
  }
  f->close();
}

void FS::countWait(const client::flight& f, int64_t from) {
  const int64_t to = mono();
  traffic.flightWait += to - from;
  if (f.cachedTo > from) traffic.flightCacheWait += f.cachedTo - std::max(from, f.cachedFrom);
}

void FS::keepBuffers() {
  // Real time, whatever the mount's clock: the pace is the process's memory, not a drive rule.
  std::unique_lock<std::mutex> l(taskMu);
  while (!taskCond.wait_for(l, kBuffersQuiet, [this] { return ended(); })) {
    l.unlock();
    util::Blocks().EmptyIfQuiet();
    l.lock();
  }
  l.unlock();
  util::Blocks().Empty();
}

void FS::hedge(const std::string& key, const std::shared_ptr<client::flight>& f) {
  {
    std::lock_guard<std::mutex> l(fmu);
    if (f->hedged || f->settled) return;
    f->hedged = true;
    f->left++;
  }
  go([this, key, f] { fly(key, f); });
}

util::Duration FS::hedgeDelay() {
  std::lock_guard<std::mutex> l(fmu);
  return hedgeBase(flyTime);
}

util::Duration FS::hedgeAfter(client::flight& f) {
  std::lock_guard<std::mutex> l(fmu);
  const util::Duration d = hedgeBase(flyTime);
  if (f.began == 0) return d;
  return std::max(d - util::Duration(mono() - f.began), util::Duration(0));
}

void FS::endFlights() {
  std::vector<std::shared_ptr<client::flight>> over;
  {
    std::lock_guard<std::mutex> l(fmu);
    for (auto& [key, f] : flights) {
      if (f->settled) continue;  // its settle closes it
      f->settled = true;
      over.push_back(f);
    }
    flights.clear();
  }
  for (auto& f : over) {
    f->err = ErrEnded;
    f->close();
  }
}

// ---- Read-ahead
// ----------------------------------------------------------------------------------

void FS::readAhead(node* n, fileData& f, uint32_t first, uint32_t last) {
  if (conf.ReadAhead < 1) return;
  // The window.
  int64_t w = 0;
  uint64_t seen = 0;
  {
    std::lock_guard<std::mutex> l(f.ramu);
    if (f.raOn && last <= f.raIdx && f.raIdx - last <= 1) return;  // still in the same blocks
    if (f.raOn) {
      if (first <= uint64_t(f.raIdx) + 1 && last > f.raIdx) {
        w = std::min<int64_t>(std::max<int64_t>(2 * f.raWin, 2), conf.ReadAhead);
      } else {
        f.raJumps->fetch_add(1);
      }
      f.raWin = w;
      f.raIdx = last;
    } else {
      f.raIdx = last;
      f.raOn = true;
      w = f.raWin = first == 0 ? std::min(conf.ReadAhead, 2) : 0;
    }
    seen = f.raJumps->load();
  }
  if (w == 0) return;
  // The objects of the window's blocks that are stored and not held here.
  std::vector<std::string> keys;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!n->x) return;
    const auto& blocks = n->x->blocks;
    for (uint64_t i = uint64_t(last) + 1; i <= uint64_t(last) + uint64_t(w); i++) {
      if (i > UINT32_MAX) break;
      auto it = blocks.find(uint32_t(i));
      if (it == blocks.end() || !it->second) continue;
      const bref& r = *it->second;
      if (r.mem || r.key.empty() || r.n == 0 || f.unsent.count(uint32_t(i)) != 0) continue;
      if (std::find(keys.begin(), keys.end(), r.key) != keys.end()) continue;
      keys.push_back(r.key);
    }
  }
  // Of those, the ones neither cached nor in flight, each with its new flight.
  std::vector<std::string> kept;
  std::vector<std::shared_ptr<client::flight>> fl;
  for (std::string& k : keys) {
    if (cache && cache->has(k)) continue;
    auto [fi, made] = flight(k);
    if (!made) continue;
    kept.push_back(std::move(k));
    fl.push_back(std::move(fi));
  }
  if (kept.empty()) return;
  std::shared_ptr<std::atomic<uint64_t>> jumps = f.raJumps;
  const uint64_t turn = tickets(kept.size());
  if (!go([this, kept = std::move(kept), fl = std::move(fl), jumps, seen, turn]() mutable {
        prefetch(std::move(kept), std::move(fl), std::move(jumps), seen, turn);
      })) {
    passSlots(turn, turn + kept.size());
    for (size_t i = 0; i < kept.size(); i++) giveUp(kept[i], fl[i]);
  }
}

void FS::prefetch(std::vector<std::string> keys, std::vector<std::shared_ptr<client::flight>> fl,
                  std::shared_ptr<std::atomic<uint64_t>> jumps, uint64_t seen, uint64_t first) {
  if (auto* p = dynamic_cast<objstore::Presigner*>(conf.Obj.get())) p->Presign(keys);
  size_t i = 0, turns = 0;  // keys started; tickets whose turn was waited for
  for (; i < keys.size(); i++) {
    if (jumps->load() != seen) break;
    turns++;
    if (!takeSlot(first + i)) break;
    // The reader may have moved away while this waited for the slot.
    if (jumps->load() != seen) {
      giveSlot();
      break;
    }
    if (!go([this, key = keys[i], f = fl[i]] {
          fly(key, f);
          giveSlot();
        })) {
      giveSlot();
      break;
    }
  }
  // What was not started: its turns go to the next tickets, and its waiters, if any, fetch on
  // their own.
  passSlots(first + turns, first + keys.size());
  for (; i < keys.size(); i++) giveUp(keys[i], fl[i]);
}

bool FS::giveUp(const std::string& key, const std::shared_ptr<client::flight>& f) {
  {
    std::lock_guard<std::mutex> l(fmu);
    if (f->settled || f->began != 0 || f->hedged) return false;
    f->settled = true;
    if (auto it = flights.find(key); it != flights.end() && it->second == f) flights.erase(it);
  }
  f->err = kGivenUp;
  f->close();
  return true;
}

uint64_t FS::tickets(size_t n) {
  std::lock_guard<std::mutex> l(dlMu);
  const uint64_t first = dlNext;
  dlNext += n;
  return first;
}

bool FS::takeSlot(uint64_t ticket) {
  std::unique_lock<std::mutex> l(dlMu);
  dlCv.wait(l, [&] { return ended() || (ticket == dlHead && dlUsed < conf.Downloads); });
  if (ended()) return false;
  dlUsed++;
  for (dlHead++; !dlPassed.empty() && *dlPassed.begin() == dlHead; dlHead++)
    dlPassed.erase(dlPassed.begin());
  dlCv.notify_all();
  return true;
}

void FS::giveSlot() {
  {
    std::lock_guard<std::mutex> l(dlMu);
    dlUsed--;
  }
  dlCv.notify_all();
}

void FS::passSlots(uint64_t from, uint64_t to) {
  if (from >= to) return;
  {
    std::lock_guard<std::mutex> l(dlMu);
    for (uint64_t t = from; t < to; t++) dlPassed.insert(t);
    for (; !dlPassed.empty() && *dlPassed.begin() == dlHead; dlHead++)
      dlPassed.erase(dlPassed.begin());
  }
  dlCv.notify_all();
}

}  // namespace client
