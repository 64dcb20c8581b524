#include "client/remote.h"

#include <limits>

#include "proto/segment.h"
#include "util/log.h"

namespace client {

namespace {

// A URL the HTTP client can be given: "http://" or "https://", a host, and no blank or control
// character anywhere.
bool isURL(std::string_view u) {
  for (char c : u)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  size_t s = u.find("://");
  if (s == std::string_view::npos) return false;
  std::string scheme(u.substr(0, s));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = u.substr(s + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  return !host.empty() && host[0] != ':';
}

// Expires (seconds since the epoch) as nanoseconds, clamped at the largest time.
int64_t expiryNanos(int64_t secs) {
  constexpr int64_t max = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (secs > max) return std::numeric_limits<int64_t>::max();
  if (secs < -max) return std::numeric_limits<int64_t>::min();
  return secs * 1'000'000'000;
}

}  // namespace

std::vector<std::string> following(const std::string& key, size_t n) {
  size_t slash = key.rfind('/');
  if (slash == std::string::npos) return {key};
  std::string_view digits = std::string_view(key).substr(slash + 1);
  // Only the plain form (no sign, no leading zero) names a counter: another spelling of the
  // number would make the first key signed differ from the key asked for.
  if (digits.empty() || digits.size() > 20 || (digits.size() > 1 && digits[0] == '0')) return {key};
  uint64_t m = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {key};
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (m > (std::numeric_limits<uint64_t>::max() - d) / 10) return {key};
    m = m * 10 + d;
  }
  std::string prefix = key.substr(0, slash + 1);
  std::vector<std::string> out;
  out.reserve(n);
  for (uint64_t i = 0; i < n; i++) {
    out.push_back(prefix + std::to_string(m + i));
    if (m + i == std::numeric_limits<uint64_t>::max()) break;
  }
  if (out.empty()) out.push_back(key);
  return out;
}

remote::remote(remoteSetup s)
    : sign(std::move(s.sign)),
      gate(s.gate),
      objDelay(s.objDelay),
      clock(*s.clock),
      stall(s.stall),
      cancel(std::move(s.cancel)) {
  net::Options o;
  o.proxyFromEnv = true;
  o.maxIdlePerHost = s.downloads + s.uploads + 16;
  o.idleTimeout = 90s;
  o.timeout = objLimit;
  o.caFile = s.caFile;
  hc = std::make_unique<net::Client>(o);

  net::Options po;
  po.timeout = objLimit;
  po.caFile = s.caFile;
  proxy = std::make_shared<objstore::HTTP>();
  proxy->Base = s.server + "/o";
  proxy->Token = std::move(s.token);
  proxy->TokenFunc = std::move(s.tokenFunc);
  proxy->Gate = std::move(s.gate);
  proxy->Client = std::make_shared<net::Client>(po);
}

bool remote::fresh(const urlMap& m, const std::string& key) const {
  auto it = m.find(key);
  return it != m.end() && it->second.exp - clock.Now() > urlMargin.count();
}

bool remote::cached(const std::string& key, bool forPut, std::optional<std::string>& out) {
  if (useProxy) {
    out.reset();
    return true;
  }
  urlMap& m = forPut ? put : get;
  if (!fresh(m, key)) return false;
  out = m[key].url;
  return true;
}

void remote::file(urlMap& m, const std::vector<std::string>& keys,
                  const std::vector<std::string>& urls, int64_t expires) {
  if (m.size() > urlCacheMax) m.clear();
  int64_t exp = expiryNanos(expires);
  for (size_t i = 0; i < keys.size(); i++) m[keys[i]] = signedURL{urls[i], exp};
}

util::Result<std::optional<std::string>> remote::url(const std::string& key, bool forPut) {
  std::optional<std::string> u;
  {
    std::lock_guard l(mu);
    if (cached(key, forPut, u)) return u;
  }
  std::lock_guard s(signMu);
  {
    std::lock_guard l(mu);  // another caller may have signed while this one waited
    if (cached(key, forPut, u)) return u;
  }
  proto::SignReq req;
  std::vector<std::string>& keys = forPut ? req.Put : req.Get;
  if (forPut || (key.size() > 3 && key.starts_with("blk/")))
    keys = following(key, signAhead);
  else
    keys = {key};
  proto::SignResp resp;
  if (util::Error e = sign(req, resp)) return e;

  std::lock_guard l(mu);
  if (resp.Proxy) {
    useProxy = true;
    return std::optional<std::string>();
  }
  const std::vector<std::string>& urls = forPut ? resp.Put : resp.Get;
  if (urls.size() != keys.size())
    return util::Error::New(util::Sprintf("Sign: %zu URLs for %zu keys", urls.size(), keys.size()));
  file(forPut ? put : get, keys, urls, resp.Expires);
  return std::optional<std::string>(urls[0]);
}

void remote::Presign(const std::vector<std::string>& keys) {
  proto::SignReq req;
  {
    std::lock_guard l(mu);
    if (useProxy) return;
    for (const std::string& k : keys)
      if (!fresh(get, k)) req.Get.push_back(k);
  }
  if (req.Get.empty()) return;
  proto::SignResp resp;
  if (util::Error e = sign(req, resp)) {
    e.Ignore();  // signing ahead is best effort: the fetch signs for itself
    return;
  }
  std::lock_guard l(mu);
  if (resp.Proxy) {
    useProxy = true;
    return;
  }
  if (resp.Get.size() != req.Get.size()) return;
  file(get, req.Get, resp.Get, resp.Expires);
}

void remote::forget(const std::string& key, bool forPut) {
  std::lock_guard l(mu);
  (forPut ? put : get).erase(key);
}

util::Result<remote::answer> remote::doRequest(const std::string& method, const std::string& url,
                                               std::string_view body, const std::string& range) {
  if (gate)
    if (util::Error e = gate()) return e;
  proto::Delay(objDelay);
  if (!isURL(url)) return util::Error::New("a signed URL that is no URL");
  net::Request req;
  req.method = method;
  req.url = url;
  req.bodyRef = body;
  req.deadline = objLimit;
  req.cancel = cancel;
  stallWatch w(clock, stall);
  req.onConnection = [&w](int sock) { w.connected(sock); };
  req.progress = [&w](const net::Progress& p) { return w.progress(p); };
  if (method == "PUT") req.headers.emplace_back("If-None-Match", "*");  // only if absent
  if (!range.empty()) req.headers.emplace_back("Range", range);

  util::Result<net::Response> r = hc->Do(req);
  if (!r.ok()) return w.stalled() ? stallError(stall) : r.err;
  util::Result<std::string> b = objstore::ReadBody(r.value);
  if (!b.ok()) return w.stalled() ? stallError(stall) : b.err;
  return answer{r.value.status, std::move(b.value)};
}

util::Result<objstore::Ranged> remote::get1(const std::string& key, int64_t off, int64_t n) {
  std::string range = n > 0 ? objstore::RangeHeader(off, n) : "";
  for (int attempt = 0;; attempt++) {
    util::Result<std::optional<std::string>> u = url(key, false);
    if (!u.ok()) return u.err;
    if (!u.value) {
      if (n > 0) return proxy->GetRange(key, off, n);
      util::Result<std::string> whole = proxy->Get(key);
      if (!whole.ok()) return whole.err;
      return objstore::Ranged{std::move(whole.value), true};
    }
    util::Result<answer> a = doRequest("GET", *u.value, {}, range);
    if (!a.ok()) {
      forget(key, false);  // the URL may name an instance that is gone: the next try signs again
      return a.err;
    }
    int st = a.value.status;
    if (st >= 200 && st < 300) return objstore::Ranged{std::move(a.value.body), st != 206};
    if (st == 404) return objstore::ErrNotFound;
    forget(key, false);
    if (st == 403 && attempt == 0) continue;  // expired or refused: once more, freshly signed
    return util::Error::New("fetch " + key + ": " + std::to_string(st) + ": " +
                            std::string(objstore::Trim(a.value.body)));
  }
}

util::Result<std::string> remote::Get(const std::string& key) {
  util::Result<objstore::Ranged> r = get1(key, 0, 0);
  if (!r.ok()) return r.err;
  return std::move(r.value.data);
}

util::Result<objstore::Ranged> remote::GetRange(const std::string& key, int64_t off, int64_t n) {
  return get1(key, off, n);
}

util::Error remote::Put(const std::string& key, std::string_view data) {
  util::Result<std::optional<std::string>> u = url(key, true);
  if (!u.ok()) return u.err;
  if (!u.value) return proxy->Put(key, data);
  util::Result<answer> a = doRequest("PUT", *u.value, data, "");
  if (!a.ok()) {
    // Unanswered: the URL may name an instance of the service that is gone, and the next try
    // signs again, through whichever instance serves the drive now. Should this put have got
    // through, the next one meets 412 and compares.
    forget(key, true);
    return a.err;
  }
  int st = a.value.status;
  forget(key, true);  // a put URL serves one answered put
  if (st >= 200 && st < 300) return {};
  if (st == 412) {
    // The key exists. Our keys are never stored twice with different content, so the same
    // bytes mean an earlier attempt of ours got through; other bytes mean another mount holds
    // our number.
    util::Result<objstore::Ranged> have = get1(key, 0, 0);
    if (!have.ok()) return have.err;
    if (have.value.data == data) return {};
    return util::Error::Prefix(key, objstore::ErrExists);
  }
  return util::Error::New("store " + key + ": " + std::to_string(st) + ": " +
                          std::string(objstore::Trim(a.value.body)));
}

}  // namespace client
