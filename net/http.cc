// The HTTP client over libcurl: the connection pool and the run of one request.
//
// Connections. A libcurl easy handle may be used by one thread at a time, and handing one
// connection cache to many threads through the share interface is not safe in the libcurl we
// build against. So a Client keeps a pool of slots: a slot is one easy handle on a multi handle
// of its own whose connection cache holds at most one connection, always to the same origin
// (scheme, host and port). Do takes the most recently used idle slot of the request's origin
// (its connection is the warmest) or makes a new one, runs the transfer on the calling thread
// and gives the slot back; a slot whose connection was closed is dropped instead. So any thread
// reuses any idle connection, at most maxIdlePerHost idle connections are kept per origin, and
// the janitor thread closes those idle for idleTimeout. DNS answers and TLS sessions are shared
// by all slots through a share handle, with a lock per kind of data.
//
// A request. The transfer runs in curl_multi_poll with a short wait (kPollWaitMs), so a raised
// Cancel is seen within that time even on a connection where nothing moves. libcurl's own
// time-outs enforce the dial time-out and the deadline (whole exchange, body included). Each
// slot opens its sockets itself, so it knows its connection's socket and hands it to
// onConnection (once the connection is made or taken from the cache) and to progress.
#include "net/http.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "util/pool.h"

namespace net {

const util::Error ErrCanceled = util::Error::New("canceled");
const util::Error ErrTimeout = util::Error::New("time limit passed");

namespace {

using Mono = std::chrono::steady_clock;
constexpr int kPollWaitMs = 20;  // how long a request waits before it looks at its Cancel again
constexpr size_t kLargeBody = size_t{1} << 20;  // bodies from this size on get kSendBuffer
constexpr long kSendBuffer = 2L << 20;          // libcurl's largest upload buffer

// libcurl's process-wide set-up, done once whichever thread makes the first Client.
CURLcode GlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

long Millis(util::Duration d) {  // rounded up, so that 1 ns does not become "no limit"
  return static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool SameText(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](unsigned char x, unsigned char y) { return tolower(x) == tolower(y); });
}

// "scheme://authority" of a URL, without user information, and where its path begins.
struct Origin {
  std::string_view scheme, authority;
  size_t pathAt;
};
Origin Split(std::string_view url) {
  size_t s = url.find("://");
  size_t h = s == std::string_view::npos ? 0 : s + 3;
  size_t p = std::min(url.find_first_of("/?#", h), url.size());
  std::string_view auth = url.substr(h, p - h);
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  return {url.substr(0, h), auth, p};
}

// The pool key of a URL: its origin in lower case.
std::string PoolKey(std::string_view url) {
  Origin o = Split(url);
  std::string k = std::string(o.scheme) + std::string(o.authority);
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
  return k;
}

// `Post "http://host/c/Hello"`: how errors name a request. The query and user information are
// left out: a signed URL carries its signature in the query.
std::string Describe(std::string_view method, std::string_view url) {
  std::string m(method);
  for (size_t i = 0; i < m.size(); i++) {
    auto c = static_cast<unsigned char>(m[i]);
    m[i] = static_cast<char>(i ? tolower(c) : toupper(c));
  }
  Origin o = Split(url);
  std::string_view path = url.substr(o.pathAt);
  path = path.substr(0, path.find_first_of("?#"));
  return m + " \"" + std::string(o.scheme) + std::string(o.authority) + std::string(path) + "\"";
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return f.good() || f.eof();
}

}  // namespace

// A pooled easy handle with its own one-connection cache. Used by one thread at a time: the
// request that holds it, or whoever destroys it.
struct Slot {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  std::vector<curl_socket_t> socks;      // sockets this slot opened and has not closed
  curl_socket_t sock = CURL_SOCKET_BAD;  // the socket of the current request's connection
  Mono::time_point idleSince;

  Slot(CURLSH* share) {
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
  }
  ~Slot() {  // the easy handle first, then the multi handle, which closes the connection
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  static curl_socket_t Open(void* p, curlsocktype, curl_sockaddr* a) noexcept {
    int type = a->socktype;
#ifdef SOCK_CLOEXEC
    type |= SOCK_CLOEXEC;
#endif
    curl_socket_t fd = socket(a->family, type, a->protocol);
    if (fd != CURL_SOCKET_BAD) static_cast<Slot*>(p)->socks.push_back(fd);
    return fd;
  }
  static int Close(void* p, curl_socket_t fd) noexcept {
    auto* s = static_cast<Slot*>(p);
    std::erase(s->socks, fd);
    if (s->sock == fd) s->sock = CURL_SOCKET_BAD;
    return close(fd);
  }
  // The open socket whose local port is `port` (happy eyeballs may leave more than one).
  curl_socket_t ByLocalPort(int port) const {
    for (curl_socket_t fd : socks) {
      sockaddr_storage a{};
      socklen_t n = sizeof a;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) continue;
      int p = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
      if (p == port) return fd;
    }
    return socks.empty() ? CURL_SOCKET_BAD : socks.back();
  }
};

// One request in flight: what the callbacks of its transfer share.
struct Xfer {
  Xfer(Slot* s, const Request* r) : slot(s), req(r) {}
  Slot* slot;
  const Request* req;
  Response resp;
  std::string phrase;  // the reason phrase of the last status line
  char errbuf[CURL_ERROR_SIZE] = {};

  // A body whose length is announced gets its buffer in one piece (up to kReserveMax), a kept
  // block buffer when one fits: grown by doubling, a 16 MiB object would be copied and faulted
  // in about twice over.
  static constexpr size_t kReserveMax = size_t{64} << 20;
  void reserveFor(const std::pair<std::string, std::string>& h) noexcept {
    if (req->method == "HEAD" || !resp.body.empty() || !SameText(h.first, "Content-Length")) return;
    size_t n = 0;
    auto [end, ec] = std::from_chars(h.second.data(), h.second.data() + h.second.size(), n);
    if (ec != std::errc() || end != h.second.data() + h.second.size()) return;
    try {
      resp.body = util::Blocks().Take(std::min(n, kReserveMax));
    } catch (...) {  // no memory to spare: the body grows as it arrives
    }
  }
  static size_t Body(char* b, size_t size, size_t n, void* p) noexcept {
    static_cast<Xfer*>(p)->resp.body.append(b, size * n);
    return size * n;
  }
  static size_t Header(char* b, size_t size, size_t n, void* p) noexcept {
    auto* x = static_cast<Xfer*>(p);
    std::string_view line = Trim(std::string_view(b, size * n));
    auto& hs = x->resp.headers;
    if (line.starts_with("HTTP/")) {  // a new response (after 1xx): "HTTP/1.1 404 Not Found"
      hs.clear();
      size_t a = line.find(' ');
      size_t c = a == std::string_view::npos ? a : line.find(' ', a + 1);
      x->phrase = c == std::string_view::npos ? "" : Trim(line.substr(c + 1));
    } else if (!line.empty() && (b[0] == ' ' || b[0] == '\t') && !hs.empty()) {
      hs.back().second += " " + std::string(line);  // a folded continuation line
    } else if (size_t c = line.find(':'); c != std::string_view::npos) {
      hs.emplace_back(Trim(line.substr(0, c)), Trim(line.substr(c + 1)));
      x->reserveFor(hs.back());
    }
    return size * n;
  }
  static int Prereq(void* p, char*, char*, int, int localPort) noexcept {
    auto* x = static_cast<Xfer*>(p);
    x->slot->sock = x->slot->ByLocalPort(localPort);
    if (x->req->onConnection) x->req->onConnection(x->slot->sock);
    return CURL_PREREQFUNC_OK;
  }
  static int Info(void* p, curl_off_t, curl_off_t got, curl_off_t, curl_off_t sent) noexcept {
    auto* x = static_cast<Xfer*>(p);
    const Request& r = *x->req;
    if (r.cancel && r.cancel->Raised()) return 1;
    if (r.progress && !r.progress(Progress{sent, got, x->slot->sock})) return 1;
    return 0;
  }
};

struct Client::Impl {
  CURLcode init = GlobalInit();  // first: libcurl is set up before any handle is made
  Options o;
  CURLSH* share = curl_share_init();
  std::array<std::mutex, CURL_LOCK_DATA_LAST> smu;  // one per kind of shared libcurl data
  std::string ca;        // PEM of the default authorities and caFile's; empty: defaults
  util::Error setupErr;  // why no request can be made (libcurl or caFile failed)
  std::atomic<int64_t> opened{0};

  // mu guards the idle slots and stop. Lock order: mu and smu are never held together (smu is
  // taken only inside libcurl, which is never called under mu).
  std::mutex mu;
  std::condition_variable cond;  // wakes the janitor: a slot came back, or stop
  std::unordered_map<std::string, std::vector<std::unique_ptr<Slot>>> idle;  // mu; oldest first
  bool stop = false;                                                         // mu
  std::thread janitor;

  explicit Impl(Options opt) : o(std::move(opt)) {
    if (init != CURLE_OK || !share)
      setupErr = util::Error::New(std::string("libcurl: ") + curl_easy_strerror(init));
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (!o.caFile.empty()) LoadAuthorities();
    janitor = std::thread([this] { Sweep(); });
  }
  ~Impl() {
    {
      std::lock_guard l(mu);
      stop = true;
    }
    cond.notify_all();
    janitor.join();
    idle.clear();
    curl_share_cleanup(share);
  }

  static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* p) noexcept {
    static_cast<Impl*>(p)->smu[d].lock();
  }
  static void Unlock(CURL*, curl_lock_data d, void* p) noexcept {
    static_cast<Impl*>(p)->smu[d].unlock();
  }

  // Setting a CA file in libcurl replaces the default authorities; caFile must add to them.
  void LoadAuthorities() {
    std::string extra;
    if (!ReadFile(o.caFile, extra) || extra.empty()) {
      setupErr = util::Error::New("the trusted authorities in " + o.caFile + " cannot be read");
      return;
    }
    CURL* e = curl_easy_init();
    char* def = nullptr;
    if (e && curl_easy_getinfo(e, CURLINFO_CAINFO, &def) == CURLE_OK && def)
      if (!ReadFile(def, ca)) ca.clear();
    curl_easy_cleanup(e);
    ca += "\n" + extra;
  }

  bool Expired(const Slot& s, Mono::time_point now) const {
    return o.idleTimeout > util::Duration(0) && now - s.idleSince >= o.idleTimeout;
  }

  // The most recently used idle slot for key, or a new one.
  std::unique_ptr<Slot> Take(const std::string& key) {
    std::vector<std::unique_ptr<Slot>> old;  // closed after mu is released
    {
      std::lock_guard l(mu);
      auto it = idle.find(key);
      if (it != idle.end() && !it->second.empty()) {
        auto& list = it->second;
        if (!Expired(*list.back(), Mono::now())) {
          std::unique_ptr<Slot> s = std::move(list.back());
          list.pop_back();
          if (list.empty()) idle.erase(it);
          return s;
        }
        old = std::move(list);  // the newest has expired, so have all older ones
        idle.erase(it);
      }
    }
    return std::make_unique<Slot>(share);
  }

  // Keeps a slot with a live connection for reuse, unless its origin has enough idle ones.
  void Give(const std::string& key, std::unique_ptr<Slot> s) {
    if (s->socks.empty() || o.maxIdlePerHost <= 0) return;
    {
      std::lock_guard l(mu);
      auto& list = idle[key];
      if (static_cast<int>(list.size()) < o.maxIdlePerHost) {
        s->idleSince = Mono::now();
        list.push_back(std::move(s));
      }
    }
    if (!s) cond.notify_all();  // else s is closed on return, without mu
  }

  // The janitor: closes connections idle for idleTimeout, sleeping until the next one is due.
  void Sweep() {
    std::unique_lock l(mu);
    while (!stop) {
      std::vector<std::unique_ptr<Slot>> old;
      auto next = Mono::time_point::max();
      auto now = Mono::now();
      for (auto it = idle.begin(); it != idle.end();) {
        auto& list = it->second;
        auto keep =
            std::find_if(list.begin(), list.end(), [&](auto& s) { return !Expired(*s, now); });
        std::move(list.begin(), keep, std::back_inserter(old));
        list.erase(list.begin(), keep);
        if (!list.empty() && o.idleTimeout > util::Duration(0))
          next = std::min(next, list.front()->idleSince +
                                    std::chrono::duration_cast<Mono::duration>(o.idleTimeout));
        it = list.empty() ? idle.erase(it) : std::next(it);
      }
      if (!old.empty()) {
        l.unlock();
        old.clear();
        l.lock();
        continue;
      }
      if (next == Mono::time_point::max())
        cond.wait(l);
      else
        cond.wait_until(l, next);
    }
  }

  void Configure(Xfer& x, curl_slist*& hs) {
    const Request& r = *x.req;
    CURL* e = x.slot->easy;
    curl_easy_reset(e);
    x.slot->sock = CURL_SOCKET_BAD;  // known again once the connection is made or reused
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x.errbuf);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    if (r.method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    if (const std::string_view body = r.Body();
        !body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      // A large body goes out in fewer, larger sends (libcurl's default buffer is 64 KiB).
      if (body.size() >= kLargeBody) curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kSendBuffer);
    }
    bool expect = false, type = false;
    for (auto& [k, v] : r.headers) {
      expect = expect || SameText(k, "Expect");
      type = type || SameText(k, "Content-Type");
      hs = curl_slist_append(hs, (v.empty() ? k + ";" : k + ": " + v).c_str());  // ";": empty value
    }
    // Headers removed this way would still be signed by libcurl's SigV4 (and so the signature
    // would not match what is sent); a signed request brings its own Content-Type.
    bool signs = !r.sigV4.empty();
    if (!expect && !signs) hs = curl_slist_append(hs, "Expect:");      // no 100-continue round trip
    if (!type && !signs) hs = curl_slist_append(hs, "Content-Type:");  // no made-up form type
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, hs);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Xfer::Body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Xfer::Header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Slot::Open);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, x.slot);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Slot::Close);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, x.slot);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Xfer::Prereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &x);
    if (r.progress || r.cancel) {
      curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Xfer::Info);
      curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
    }
    if (o.dialTimeout > util::Duration(0))
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Millis(o.dialTimeout));
    if (o.keepAlive > util::Duration(0)) {
      long secs = std::max(
          1L, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(o.keepAlive).count()));
      curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
    }
    // The pool closes idle connections; libcurl must not refuse to reuse them earlier.
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 1L << 30);
    util::Duration limit = r.deadline;
    if (o.timeout > util::Duration(0) && (limit <= util::Duration(0) || o.timeout < limit))
      limit = o.timeout;
    if (limit > util::Duration(0)) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, Millis(limit));
    if (!o.proxyFromEnv) curl_easy_setopt(e, CURLOPT_PROXY, "");
    if (!r.sigV4.empty()) {
      curl_easy_setopt(e, CURLOPT_AWS_SIGV4, r.sigV4.c_str());
      curl_easy_setopt(e, CURLOPT_USERNAME, r.keyId.c_str());
      curl_easy_setopt(e, CURLOPT_PASSWORD, r.secret.c_str());
    }
    if (!ca.empty()) {
      curl_blob b{ca.data(), ca.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &b);
    }
  }

  // Runs the configured transfer until it ends or the request's Cancel is raised.
  CURLcode Run(Xfer& x) {
    Slot& s = *x.slot;
    const Cancel* cancel = x.req->cancel.get();
    if (curl_multi_add_handle(s.multi, s.easy) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode rc = CURLE_FAILED_INIT;
    for (;;) {
      int running = 0, queued = 0;
      if (curl_multi_perform(s.multi, &running) != CURLM_OK) break;
      if (CURLMsg* m = curl_multi_info_read(s.multi, &queued); m && m->msg == CURLMSG_DONE) {
        rc = m->data.result;
        break;
      }
      if (cancel && cancel->Raised()) {
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      if (curl_multi_poll(s.multi, nullptr, 0, kPollWaitMs, nullptr) != CURLM_OK) break;
    }
    curl_multi_remove_handle(s.multi, s.easy);  // closes the connection of an unfinished one
    return rc;
  }

  util::Error Fail(const std::string& what, CURLcode rc, const Xfer& x) {
    if (rc == CURLE_OPERATION_TIMEDOUT) return util::Error::Prefix(what, ErrTimeout);
    if (rc == CURLE_ABORTED_BY_CALLBACK) return util::Error::Prefix(what, ErrCanceled);
    long oserr = 0;
    curl_easy_getinfo(x.slot->easy, CURLINFO_OS_ERRNO, &oserr);
    std::string why;
    if (oserr != 0 &&
        (rc == CURLE_COULDNT_CONNECT || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR))
      why = std::generic_category().message(static_cast<int>(oserr));
    else
      why = x.errbuf[0] ? x.errbuf : curl_easy_strerror(rc);
    if (!why.empty()) why[0] = static_cast<char>(tolower(static_cast<unsigned char>(why[0])));
    return util::Error::New(what + ": " + why);
  }
};

Client::Client(Options o) : impl_(std::make_unique<Impl>(std::move(o))) {}
Client::~Client() = default;

int64_t Client::Opened() const { return impl_->opened.load(); }

util::Result<Response> Client::Do(const Request& r) {
  const std::string what = Describe(r.method, r.url);
  if (impl_->setupErr) return util::Error::Prefix(what, impl_->setupErr);
  if (r.cancel && r.cancel->Raised()) return util::Error::Prefix(what, ErrCanceled);
  for (auto& [k, v] : r.headers)  // a line break would let a value smuggle in headers
    if (HasLineBreak(k) || HasLineBreak(v) || k.empty() || k.find(':') != std::string::npos)
      return util::Error::New(what + ": the request has a malformed header");

  const std::string key = PoolKey(r.url);
  std::unique_ptr<Slot> slot = impl_->Take(key);
  if (!slot->multi || !slot->easy) return util::Error::New(what + ": out of memory");
  Xfer x(slot.get(), &r);
  curl_slist* hs = nullptr;
  impl_->Configure(x, hs);
  CURLcode rc = impl_->Run(x);
  curl_slist_free_all(hs);

  long conns = 0, status = 0;
  curl_easy_getinfo(slot->easy, CURLINFO_NUM_CONNECTS, &conns);
  curl_easy_getinfo(slot->easy, CURLINFO_RESPONSE_CODE, &status);
  impl_->opened += conns;
  util::Error err = rc == CURLE_OK ? util::Error() : impl_->Fail(what, rc, x);
  impl_->Give(key, std::move(slot));
  if (err) return err;

  Response resp = std::move(x.resp);
  resp.status = static_cast<int>(status);
  std::string_view phrase = x.phrase.empty() ? ReasonPhrase(resp.status) : x.phrase;
  resp.statusText = std::to_string(resp.status);
  if (!phrase.empty()) resp.statusText += " " + std::string(phrase);
  return resp;
}

std::string Response::Header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (SameText(k, name)) return v;
  return "";
}

}  // namespace net
