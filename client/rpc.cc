// Service calls: every exchange with the drive service is one POST to Server + "/c/" + method
// with a value stream body. Four levels, each on the one below: post (one exchange), post1
// (follows the service to the instance that serves the drive), rpc1 (encode, post1, decode)
// and rpc (retries until success or a refusal for good).
//
// Called from many threads at once; holds no lock of the file system (callers release mu).
// The instance pin is changed only atomically, so that a late answer never overwrites a pin
// that a newer answer set.

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "client/fs.h"
#include "proto/segment.h"

namespace client {

namespace {

constexpr util::Duration kCallDeadline = std::chrono::seconds(120);
constexpr int kElsewhereAttempts = 9;
constexpr util::Duration kElsewhereStep = std::chrono::milliseconds(100);
constexpr util::Duration kFirstPause = std::chrono::milliseconds(50);
constexpr util::Duration kMaxPause = std::chrono::seconds(5);
constexpr int kLogEvery = 10;

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal unsigned 32-bit number; 0 when absent or not such a number.
uint32_t parseInstance(std::string_view s) {
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return n;
}

// How rpc treats a failed attempt.
enum class failure { transient, refused };

}  // namespace

FS::posted FS::post(std::string_view method, std::string_view body) {
  posted out;
  net::Request req;
  req.method = "POST";
  req.url = conf.Server + "/c/" + std::string(method);
  req.bodyRef = body;
  req.deadline = kCallDeadline;
  req.cancel = stop;
  if (conf.Gate) {
    if (util::Error e = conf.Gate()) {
      out.err = e;
      return out;
    }
  }
  req.headers.emplace_back("Authorization", "Bearer " + token());
  req.headers.emplace_back("X-Drive-Proto", "4");
  if (uint32_t n = num.load(); n != 0)
    req.headers.emplace_back("X-Drive-Client", std::to_string(n));
  uint32_t p = inst.load();
  if (p != 0) req.headers.emplace_back("X-Drive-Instance", std::to_string(p));

  // A held poll waits by design, so its time in flight does not count towards the service's
  // silence; any answer, its included, ends the silence. A failed call leaves it going.
  const bool counted = method != "Poll";
  int64_t none = 0;
  if (counted) {
    asking.fetch_add(1);
    silentSince.compare_exchange_strong(none, mono());
  }
  util::Result<net::Response> r = hc->Do(req);
  const bool others = counted ? asking.fetch_sub(1) > 1 : asking.load() > 0;
  if (r.ok()) silentSince.store(others ? mono() : 0);
  if (!r.ok()) {
    // The instance may be gone: forget it, unless a newer answer already replaced it.
    uint32_t want = p;
    inst.compare_exchange_strong(want, 0);
    out.err = r.err;
    return out;
  }
  const net::Response& resp = r.value;
  uint32_t n = parseInstance(resp.Header("X-Drive-Instance"));
  if (resp.status == 421 && n != 0) {
    inst.store(n);
    out.elsewhere = true;
    return out;
  }
  if (resp.status == 200) {
    if (n != 0) {
      uint32_t want = p;
      inst.compare_exchange_strong(want, n);
    }
    out.body = std::move(r.value.body);
    return out;
  }
  if (resp.status >= 500) {
    uint32_t want = p;
    inst.compare_exchange_strong(want, 0);
  }
  std::string msg =
      std::string(method) + ": " + resp.statusText + ": " + std::string(trimSpace(resp.body));
  out.err = util::Error(std::make_shared<rpcError>(resp.status, std::move(msg)));
  return out;
}

util::Result<std::string> FS::post1(std::string_view method, std::string_view body, bool delay) {
  if (delay) proto::Delay(conf.RPCDelay, *conf.clock);
  for (int i = 0; i < kElsewhereAttempts; i++) {
    posted r = post(method, body);
    if (!r.elsewhere) {
      if (r.err) return r.err;
      return std::move(r.body);
    }
    if (i == kElsewhereAttempts - 1) break;
    if (i >= 1 && !callPause(i * kElsewhereStep)) return ErrEnded;
  }
  return util::Error::New(std::string(method) + ": the service has no instance for this drive yet");
}

util::Error FS::rpc1Encoded(std::string_view method, std::string_view body, const decoder& dec) {
  util::Result<std::string> r = post1(method, body, true);
  if (!r.ok() || !dec) return r.err;
  return dec(r.value);
}

util::Error FS::rpcEncoded(std::string_view method, std::string_view body, const decoder& dec) {
  auto classify = [this](const util::Error& e) {
    const rpcError* re = e.As<rpcError>();
    if (re && re->code < 500 && !tokenMayChange(re->code, re->msg)) return failure::refused;
    return failure::transient;
  };
  util::Duration p = kFirstPause;
  for (int64_t c = 0;; c++) {
    util::Error e = rpc1Encoded(method, body, dec);
    if (e.ok()) return e;
    if (classify(e) == failure::refused) return e;
    if (c % kLogEvery == 0)
      conf.log.Logf("drive: %.*s: %s; retrying", static_cast<int>(method.size()), method.data(),
                    e.text().c_str());
    if (!callPause(p)) return e;
    p = std::min(2 * p, kMaxPause);
  }
}

double FS::serviceSilent() {
  const int64_t since = silentSince.load();
  return since ? double(mono() - since) / 1e9 : 0;
}

bool FS::callPause(util::Duration d) {
  if (!conf.sleep) return pause(d);
  conf.sleep(d);
  return !ended();
}

std::string FS::token() {
  if (conf.TokenFile.empty()) return conf.Token;
  std::lock_guard<std::mutex> l(tokMu);
  std::ifstream f(conf.TokenFile, std::ios::binary);
  if (f) {
    std::ostringstream s;
    s << f.rdbuf();
    if (!f.bad()) {
      std::string_view t = trimSpace(s.view());
      if (!t.empty()) tok = std::string(t);
    }
  }
  if (tok.empty()) tok = conf.Token;
  return tok;
}

bool FS::tokenMayChange(int code, std::string_view msg) const {
  return code == 401 && !conf.TokenFile.empty() && msg.find("unknown client") == msg.npos;
}

}  // namespace client
