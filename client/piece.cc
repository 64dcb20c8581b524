// Range pieces: small blocks read as byte ranges of the objects that hold them (see fs.h).

#include <algorithm>

#include "client/cache.h"
#include "client/fs.h"
#include "objstore/objstore.h"
#include "util/pool.h"

namespace client {

pieceResult FS::piece(const bref& r) {
  // Giving up (an empty result) makes fetchAt fetch the whole object.
  auto* rg = dynamic_cast<objstore::Ranger*>(conf.Obj.get());
  const int64_t n = r.n;
  if (!rg || n < 1 || n > kPieceMax) return {};
  pieceKey at{r.key, r.off};
  std::shared_ptr<client::flight> pf;
  {
    std::lock_guard<std::mutex> l(pmu);
    if (auto h = pieceHave.find(at); h != pieceHave.end()) {
      pieceUsed.splice(pieceUsed.begin(), pieceUsed, h->second);
      std::shared_ptr<const std::string> d = h->second->data;
      if (int64_t(d->size()) != n) return {};
      return pieceResult{slice{d, *d}, true, true, {}};
    }
    if (auto fl = pieceFlying.find(at); fl != pieceFlying.end()) {
      pf = fl->second;
    } else {
      // A second block of this object is wanted: the whole object is worth having.
      if (auto a = pieceAsked.find(r.key); a != pieceAsked.end() && a->second != r.off) return {};
      // A whole-object fetch is out already: the read joins it.
      {
        std::lock_guard<std::mutex> f(fmu);
        if (flights.count(r.key) != 0) return {};
      }
      if (pieceAsked.size() > kAskedMax) pieceAsked.clear();
      pieceAsked[r.key] = r.off;
      pf = std::make_shared<client::flight>();
      pieceFlying.emplace(at, pf);
      if (!go([this, rg, key = r.key, off = r.off, n, pf] { flyPiece(rg, key, off, n, pf); })) {
        pieceFlying.erase(at);
        return {};
      }
    }
  }
  // Wait, but no longer than a whole-object request would before it is hedged; a slow piece
  // runs on and still fills the LRU.
  if (!pf->wait(*conf.clock, mono() + hedgeDelay().count())) return {};
  if (pf->err.Is(objstore::ErrNotFound)) return pieceResult{{}, false, false, pf->err};
  if (pf->err) return {};
  return pieceResult{slice{pf->data, *pf->data}, true, false, {}};
}

void FS::flyPiece(objstore::Ranger* rg, const std::string& key, int64_t off, int64_t n,
                  const std::shared_ptr<client::flight>& pf) {
  util::Result<objstore::Ranged> got = rg->GetRange(key, off, n);
  if (got.ok()) traffic.storeBytes += int64_t(got.value.data.size());
  std::shared_ptr<const std::string> data;
  util::Error err = got.err;
  const bool whole = got.ok() && got.value.whole;
  if (got.ok() && whole) {
    // The store ignored the range: the whole object goes to the disk cache, the block is cut
    // from it.
    const std::string& o = got.value.data;
    if (cache) cache->put(key, o);
    if (int64_t(o.size()) < off + n)
      err = util::Error::New(util::Sprintf("object %s is %zu bytes, block wants %lld at %lld",
                                           key.c_str(), o.size(), (long long)n, (long long)off));
    else
      data = std::make_shared<const std::string>(o, size_t(off), size_t(n));
  } else if (got.ok()) {
    if (int64_t(got.value.data.size()) != n)
      err =
          util::Error::New(util::Sprintf("%zu bytes for %lld at %lld of %s", got.value.data.size(),
                                         (long long)n, (long long)off, key.c_str()));
    else
      data = util::Share(std::move(got.value.data));
  }
  {
    std::lock_guard<std::mutex> l(pmu);
    if (!err && !whole) putPiece(pieceKey{key, off}, data);
    pieceFlying.erase(pieceKey{key, off});
  }
  pf->data = std::move(data);
  pf->err = err;
  pf->close();
}

void FS::putPiece(const pieceKey& at, std::shared_ptr<const std::string> data) {
  if (pieceHave.count(at) != 0 || int64_t(data->size()) > kPiecesMax) return;
  pieceSize += int64_t(data->size());
  pieceUsed.push_front(heldPiece{at, std::move(data)});
  pieceHave.emplace(at, pieceUsed.begin());
  while (pieceSize > kPiecesMax) {
    heldPiece& old = pieceUsed.back();
    pieceSize -= int64_t(old.data->size());
    pieceHave.erase(old.at);
    pieceUsed.pop_back();
  }
}

}  // namespace client
