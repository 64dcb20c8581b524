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
      return slice{nullptr, std::string_view(into, size_t(m))};
    }
  } else if (cache) {
    if (std::optional<std::string> b = cache->read(r.key, r.off + at, m)) {
      cache->hits++;
      auto h = std::make_shared<const std::string>(std::move(*b));
      return slice{h, *h};
    }
  }
  // A ranged piece.
  pieceResult p = piece(r);
  if (p.err) return p.err;
  if (cache) (p.held ? cache->hits : cache->misses)++;
  // The piece is the whole block.
  if (p.usable) return slice{p.bytes.hold, p.bytes.bytes.substr(size_t(at), size_t(m))};
  // The whole object.
  auto o = object(r.key);
  const int64_t until = mono() + kFetchPatience.count();
  for (util::Duration back = kFetchFirstPause;
       !o.ok() && conf.Obj && !o.err.Is(objstore::ErrNotFound) && mono() + back.count() <= until &&
       pause(back);
       back = std::min(2 * back, kFetchMaxPause))
    o = object(r.key);
  if (!o.ok()) return o.err;
  const std::string& b = *o.value;
  if (int64_t(b.size()) < r.off + r.n)
    return util::Error::New(util::Sprintf("object %s is %zu bytes, block wants %d at %lld",
                                          r.key.c_str(), b.size(), r.n, (long long)r.off));
  return slice{o.value, std::string_view(b).substr(size_t(r.off + at), size_t(m))};
}

util::Result<std::shared_ptr<const std::string>> FS::object(const std::string& key) {
  // Join the key's flight, or make it and start its first request.
  auto [f, made] = flight(key);
  if (made) go([this, key, f = f] { fly(key, f); });
  // Wait for the answer; past the hedge delay, hedge and wait on without a limit.
  const util::Duration d = hedgeAfter(*f);
  if (d.count() <= 0 || !f->wait(*conf.clock, mono() + d.count())) {
    hedge(key, f);
    f->wait(*conf.clock, 0);
  }
  if (f->err) return f->err;
  return f->data;
}

std::pair<std::shared_ptr<flight>, bool> FS::flight(const std::string& key) {
  std::call_once(flightsOnEnd, [this] {
    onEnd([this] { endFlights(); });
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
    if (cache) cache->put(key, *b);
    f->data = std::move(b);
  }
  f->err = err;
  {
    std::lock_guard<std::mutex> l(fmu);
    if (auto it = flights.find(key); it != flights.end() && it->second == f) flights.erase(it);
  }
  f->close();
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

util::Duration FS::hedgeAfter(client::flight& f) {
  std::lock_guard<std::mutex> l(fmu);
  util::Duration d = flyTime.count() != 0 ? std::max<util::Duration>(2 * flyTime, hedgeMin)
                                          : std::max<util::Duration>(hedgeFirst, hedgeMin);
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

// ---- Range pieces come later: until then the piece step always gives up, and every block is
// read from its whole object.
pieceResult FS::piece(const bref&) { return {}; }

}  // namespace client
