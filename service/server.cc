// HTTP routing of the service: the calls at "/c/<method>", the object proxy at "/o/<key>"
// (bearer token) and signed object URLs at "/s/<drive>/<key>?e=<expiry>&sig=<signature>".
//
// Every call is answered with "X-Drive-Instance". Refusals carry a short text: 400 for a
// request that cannot be read, 401 for a bad token or a client number this drive never gave
// out ("unknown client"), 403 for a wrong or expired signature, 404 for an unknown method or an
// absent object, 409 for a batch number used with another nonce, 412 for a store of an
// existing object (through the proxy: of one with other bytes), 413 (from the HTTP layer) for a
// body over the limit.
#include <httplib.h>

#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "service/acceptor.h"
#include "service/engine.h"
#include "service/listen.h"
#include "service/park.h"
#include "util/mem.h"
#include "util/metrics_http.h"

namespace service {

namespace {

constexpr size_t kChunk = 1 << 20;  // object bytes sent per write

bool parseU64(std::string_view s, uint64_t& v) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (x > (UINT64_MAX - d) / 10) return false;
    x = x * 10 + d;
  }
  v = x;
  return true;
}

// The body moves into the answer: a listing's answer can be tens of megabytes, and a copy of it
// would be one more peak of that size in the worker's heap.
void answer(httplib::Response& res, Reply r) {
  res.status = r.status;
  res.body = std::move(r.body);
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", r.text ? "text/plain; charset=utf-8" : "application/octet-stream");
}

void refuse(httplib::Response& res, int status, const std::string& text) {
  answer(res, Reply::Text(status, text));
}

// Decoding a body may make its lists' elements take this much memory per byte of body, plus
// a fixed allowance; a mount's bodies take a small part of it, while a body of empty records
// (one byte each on the wire, a few hundred bytes each as records) is refused before it is
// made.
constexpr size_t kMemoryPerByte = 64;
constexpr size_t kMemoryAllowance = 1 << 20;
// The most operations a Commit carries (as many as a mount's log holds) and the most
// directories a Watch names (mounts name one).
constexpr size_t kCommitOps = 524289;
constexpr size_t kWatchDirs = 1024;

// Why a decoded request asks for more than any call may, or "".
std::string overLimit(const proto::CommitReq& r) {
  return r.Ops.size() > kCommitOps
             ? "a Commit carries at most " + std::to_string(kCommitOps) + " operations"
             : "";
}
std::string overLimit(const proto::WatchReq& r) {
  return r.Dirs.size() > kWatchDirs
             ? "a Watch names at most " + std::to_string(kWatchDirs) + " directories"
             : "";
}
template <class Req>
std::string overLimit(const Req&) {
  return "";
}

template <class Req>
Reply decoded(const std::string& method, const std::string& body,
              const std::function<Reply(const Req&)>& fn) {
  Req r;
  wire::Bounds b;
  b.memory = body.size() * kMemoryPerByte + kMemoryAllowance;
  if (auto e = wire::Decode(body, r, &b); !e.ok()) {
    if (e.Is(wire::ErrTooBig()))
      return Reply::Text(413, "the " + method + " request would take more memory than " +
                                  std::to_string(kMemoryPerByte) + " times its size");
    return Reply::Text(400, "malformed " + method + " request: " + e.text());
  }
  if (std::string why = overLimit(r); !why.empty()) return Reply::Text(400, why);
  return fn(r);
}

// What a "Range" header asks of an object of the given size.
enum class ranged { whole, part, unsatisfiable };
ranged parseRange(const std::string& h, int64_t size, int64_t& from, int64_t& len) {
  if (h.rfind("bytes=", 0) != 0 || h.find(',') != std::string::npos) return ranged::whole;
  std::string spec = h.substr(6);
  size_t dash = spec.find('-');
  if (dash == std::string::npos) return ranged::whole;
  uint64_t a = 0, b = 0;
  bool hasA = parseU64(spec.substr(0, dash), a), hasB = parseU64(spec.substr(dash + 1), b);
  if (!hasA && dash != 0) return ranged::whole;
  if (!hasB && dash + 1 != spec.size()) return ranged::whole;
  uint64_t usize = static_cast<uint64_t>(size);
  if (!hasA) {  // the last b bytes
    if (!hasB || b == 0 || size == 0) return ranged::unsatisfiable;
    from = static_cast<int64_t>(b >= usize ? 0 : usize - b);
    len = size - from;
    return ranged::part;
  }
  if (hasB && b < a) return ranged::whole;
  if (a >= usize) return ranged::unsatisfiable;
  uint64_t last = hasB && b < usize ? b : usize - 1;
  from = static_cast<int64_t>(a);
  len = static_cast<int64_t>(last - a + 1);
  return ranged::part;
}

// A TLS context presenting the certificate (chain) and key of these PEM files, or null when
// they cannot be read or do not belong together.
SSL_CTX* tlsContext(const std::string& cert, const std::string& key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
      SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) == 1 &&
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
      SSL_CTX_check_private_key(ctx) == 1) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    return ctx;
  }
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return nullptr;
}

}  // namespace

struct Server::Impl {
  explicit Impl(Settings st) : s(std::move(st)) {}
  ~Impl() {
    if (certs) SSL_CTX_free(certs);
  }

  Settings s;
  Listen where;
  std::unique_ptr<Engine> eng;
  std::unique_ptr<Acceptor> http;
  std::thread listener, maint;
  int port = 0;
  std::atomic<int64_t> objectRequests{0};

  std::mutex fmu;  // guards faults, calls, lost and rng
  Faults faults;
  uint64_t calls = 0;     // service calls seen (for redirectFirst)
  uint32_t lost = 0;      // objects made to vanish (for loseCount)
  uint32_t resynced = 0;  // polls answered with Resync (for resyncPolls)
  std::mt19937_64 rng{42};

  // cmu guards certs: the certificate and key read again since the start (null: none), handed
  // to every new handshake in its client hello; a leaf. The TLS context the server started
  // with (the Acceptor's) is never changed, so connections made before go on as they were.
  std::mutex cmu;
  SSL_CTX* certs = nullptr;

  std::mutex smu;  // guards stopping; scond wakes the maintenance task and stalled bodies
  std::condition_variable scond;
  bool stopping = false;

  // Sleeps d unless the server stops first; gives false when it stopped.
  bool pause(util::Duration d) {
    std::unique_lock<std::mutex> l(smu);
    return !scond.wait_for(l, d, [&] { return stopping; });
  }

  struct fault {
    util::Duration delay{0};
    bool fail = false, redirect = false;
    uint32_t to = 0;
  };
  fault decide(bool call) {
    std::lock_guard<std::mutex> l(fmu);
    fault f;
    f.delay = faults.delay;
    if (faults.failRate > 0)
      f.fail = std::uniform_real_distribution<double>(0, 1)(rng) < faults.failRate;
    if (call && calls++ < faults.redirectFirst) {
      f.redirect = true;
      f.to = faults.redirectTo;
    }
    return f;
  }

  // Whether this poll is to be answered with Resync.
  bool resync() {
    std::lock_guard<std::mutex> l(fmu);
    if (resynced >= faults.resyncPolls) return false;
    resynced++;
    return true;
  }

  // Applies the faults of this request; true when it was answered by one.
  bool injected(httplib::Response& res, bool call) {
    fault f = decide(call);
    if (f.delay.count() > 0) pause(f.delay);
    if (f.redirect) {
      res.set_header("X-Drive-Instance", std::to_string(f.to));
      refuse(res, 421, "this drive is served by another instance");
      return true;
    }
    if (f.fail) {
      refuse(res, 503, "the service is unavailable for a moment (injected)");
      return true;
    }
    return false;
  }

  // The drive of the request's bearer token, 0 after answering 401 (or 503 when the tokens
  // cannot be read: a refusal for good would make the caller drop its work).
  int64_t bearer(const httplib::Request& req, httplib::Response& res) {
    std::string h = req.get_header_value("Authorization");
    int64_t drive = h.rfind("Bearer ", 0) == 0 ? eng->tokens().DriveOf(h.substr(7)) : 0;
    if (drive == 0) refuse(res, 401, "bad token");
    if (drive < 0) refuse(res, 503, "the tokens cannot be read now; try again");
    return drive > 0 ? drive : 0;
  }

  // Reads "X-Drive-Client"; false after answering 400 or 401.
  bool client(const httplib::Request& req, httplib::Response& res, Caller& c) {
    if (!req.has_header("X-Drive-Client")) return true;
    uint64_t n = 0;
    if (!parseU64(req.get_header_value("X-Drive-Client"), n) || n > UINT32_MAX) {
      refuse(res, 400, "X-Drive-Client is not a client number");
      return false;
    }
    c.client = static_cast<uint32_t>(n);
    if (c.client == 0) return true;
    auto known = eng->KnownClient(c.drive, c.client);
    if (!known.ok()) {
      refuse(res, 503, "the client numbers cannot be read now; try again");
      return false;
    }
    if (!known.value) {
      refuse(res, 401, "unknown client " + std::to_string(n) + ": this drive never gave it out");
      return false;
    }
    return true;
  }

  std::string signBase(const httplib::Request& req) const {
    if (!s.publicUrl.empty()) return s.publicUrl;
    std::string host = req.get_header_value("Host");
    if (host.empty()) return where.url(port);
    return where.scheme() + "://" + host;
  }

  // Whether this request is a parked one served again (service/park.h): its faults were
  // applied when it first came.
  static bool replay() {
    Parking* p = Parking::Current();
    return p && p->replay();
  }

  void call(const httplib::Request& req, httplib::Response& res) {
    std::string method = req.matches[1];
    if (!replay() && injected(res, true)) return;
    res.set_header("X-Drive-Instance", std::to_string(s.instance));
    if (req.has_header("X-Drive-Proto") && req.get_header_value("X-Drive-Proto") != "4")
      return refuse(res, 400, "this service speaks protocol 4");
    Caller c;
    if ((c.drive = bearer(req, res)) == 0) return;
    // Each drive is served by one instance at a time; a call for another's is sent there.
    auto holder = eng->Holder(c.drive);
    if (!holder.ok()) {
      eng->log().Logf("serve: the lease of drive %lld: %s", static_cast<long long>(c.drive),
                      holder.err.text().c_str());
      return refuse(res, 503, "the service's database cannot be reached now; try again");
    }
    if (holder.value != s.instance) {
      res.headers.erase("X-Drive-Instance");
      res.set_header("X-Drive-Instance", std::to_string(holder.value));
      return refuse(res, 421, "this drive is served by another instance");
    }
    if (!client(req, res, c)) return;
    Engine& e = *eng;
    const std::string& b = req.body;
    Reply r;
    if (method == "Hello") {
      r = decoded<proto::HelloReq>(method, b, [&](auto& q) { return e.Hello(c, q); });
    } else if (method == "Bye") {
      r = decoded<proto::Empty>(method, b, [&](auto&) { return e.Bye(c); });
    } else if (method == "Watch") {
      r = decoded<proto::WatchReq>(method, b, [&](auto& q) { return e.Watch(c, q); });
    } else if (method == "Poll") {
      const bool again = !replay() && resync();
      r = decoded<proto::PollReq>(method, b, [&](auto& q) {
        if (!again) return e.Poll(c, q);
        proto::PollReq unknown = q;
        unknown.Pos = {};  // a position the feed cannot answer: Resync at once
        return e.Poll(c, unknown);
      });
    } else if (method == "Alloc") {
      r = decoded<proto::Empty>(method, b, [&](auto&) { return e.Alloc(c); });
    } else if (method == "Blocks") {
      r = decoded<proto::BlocksReq>(method, b, [&](auto& q) { return e.Blocks(c, q); });
    } else if (method == "Sign") {
      r = decoded<proto::SignReq>(method, b, [&](auto& q) { return e.Sign(c, q, signBase(req)); });
    } else if (method == "Commit") {
      r = decoded<proto::CommitReq>(method, b, [&](auto& q) { return e.Commit(c, q); });
    } else {
      r = Reply::Text(404, "no method " + method);
    }
    answer(res, std::move(r));
  }

  void get(int64_t drive, const std::string& key, const httplib::Request& req,
           httplib::Response& res) {
    auto opened = eng->objects().Open(drive, key);
    if (!opened.ok()) {
      eng->log().Logf("serve: read %s: %s", key.c_str(), opened.err.text().c_str());
      return refuse(res, 503, "the object cannot be read now; try again");
    }
    if (!opened.value) return refuse(res, 404, "no such object");
    eng->garbage().Read(drive, key, eng->clock().Now());
    std::shared_ptr<ObjectReader> file = std::move(opened.value);
    int64_t size = file->Size();
    int64_t from = 0, len = size;
    switch (parseRange(req.get_header_value("Range"), size, from, len)) {
      case ranged::unsatisfiable:
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return refuse(res, 416, "the range lies beyond the object");
      case ranged::part:
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                            std::to_string(from + len - 1) + "/" +
                                            std::to_string(size));
        break;
      case ranged::whole:
        res.status = 200;
        break;
    }
    if (len == 0) return res.set_content("", "application/octet-stream");
    Faults f;
    {
      std::lock_guard<std::mutex> l(fmu);
      f = faults;
    }
    auto stalled = std::make_shared<bool>(false);
    res.set_content_provider(
        static_cast<size_t>(len), "application/octet-stream",
        [this, file, from, f, stalled](size_t off, size_t n, httplib::DataSink& sink) {
          if (f.stall.count() > 0 && !*stalled && static_cast<int64_t>(off) >= f.stallAfter) {
            *stalled = true;
            if (!pause(f.stall)) return false;
          }
          size_t want = std::min(n, kChunk);
          if (f.stall.count() > 0 && !*stalled && static_cast<int64_t>(off) < f.stallAfter)
            want = std::min(want, static_cast<size_t>(f.stallAfter - static_cast<int64_t>(off)));
          std::string buf;
          if (!file->ReadAt(from + static_cast<int64_t>(off), want, buf).ok() || buf.empty())
            return false;
          return sink.write(buf.data(), buf.size());
        });
  }

  // With same (the proxy), storing an existing object with the same bytes succeeds, as a
  // restarted mount stores its blocks and segments again; a signed PUT of an existing object is
  // answered 412, and the mount compares for itself.
  void put(int64_t drive, const std::string& key, const httplib::Request& req,
           httplib::Response& res, bool same) {
    bool existed = false;
    if (auto e = eng->objects().Put(drive, key, req.body, existed); !e.ok()) {
      eng->log().Logf("serve: store %s: %s", key.c_str(), e.text().c_str());
      return refuse(res, 500, "the object could not be stored; try again");
    }
    if (existed && same) {
      std::string had;
      bool found = false;
      if (eng->objects().Read(drive, key, had, found).ok() && found && had == req.body)
        return refuse(res, 201, "stored");
    }
    if (existed) return refuse(res, 412, "the object exists");
    bool lose = false;
    {
      std::lock_guard<std::mutex> l(fmu);
      lose = !faults.losePrefix.empty() && key.rfind(faults.losePrefix, 0) == 0 &&
             (faults.loseCount == 0 || lost < faults.loseCount);
      if (lose) lost++;
    }
    if (lose) eng->objects().Remove(drive, key);
    refuse(res, 201, "stored");
  }

  void object(int64_t drive, const httplib::Request& req, httplib::Response& res,
              const std::string& key, bool same) {
    objectRequests++;
    if (req.method == "GET") return get(drive, key, req, res);
    put(drive, key, req, res, same);
  }

  void proxy(const httplib::Request& req, httplib::Response& res) {
    if (injected(res, false)) return;
    std::string key = req.matches[1];
    if (!Objects::ValidKey(key)) return refuse(res, 400, "not an object key");
    Caller c;
    if ((c.drive = bearer(req, res)) == 0 || !client(req, res, c)) return;
    object(c.drive, req, res, key, true);
  }

  void signedURL(const httplib::Request& req, httplib::Response& res) {
    if (injected(res, false)) return;
    std::string key = req.matches[2];
    if (!Objects::ValidKey(key)) return refuse(res, 400, "not an object key");
    uint64_t drive = 0, expires = 0;
    if (!parseU64(std::string(req.matches[1]), drive) || drive > INT64_MAX ||
        !parseU64(req.get_param_value("e"), expires) || expires > INT64_MAX ||
        !eng->signer().Verify(req.method, static_cast<int64_t>(drive), key,
                              static_cast<int64_t>(expires), req.get_param_value("sig"),
                              eng->clock().Now() / 1'000'000'000))
      return refuse(res, 403, "the signature is wrong or has expired");
    object(static_cast<int64_t>(drive), req, res, key, false);
  }

  // Every handler: ranges are the handlers' own business (the HTTP layer would cut any body
  // by them, error texts included).
  // Each request is counted by method (a call's name, "object" or "signed") and status, with
  // its duration.
  httplib::Server::Handler wrap(void (Impl::*fn)(const httplib::Request&, httplib::Response&),
                                const char* kind) {
    return [this, fn, kind](const httplib::Request& req, httplib::Response& res) {
      // The request object is the HTTP layer's own non-const one; only its parsed ranges are
      // dropped.
      const_cast<httplib::Request&>(req).ranges.clear();
      const std::string method = kind ? kind : callName(req.matches[1]);
      const bool poll = method == "Poll";
      // A parked request is counted once: from its first arrival to its answer.
      Parking* park = Parking::Current();
      const bool again = park && park->replay();
      if (poll && !again) heldPolls++;
      const auto start =
          again ? std::chrono::steady_clock::time_point(std::chrono::nanoseconds(park->first()))
                : std::chrono::steady_clock::now();
      (this->*fn)(req, res);
      const auto took = std::chrono::steady_clock::now() - start;
      if (park && park->parked()) {
        if (poll) park->OnDrop([this] { heldPolls--; });
        return;  // answered when it is served again
      }
      if (poll) heldPolls--;
      const int status = res.status < 0 ? 200 : res.status;
      const std::string m = "method=\"" + method + "\"";
      metrics.Counter("corvane_service_requests_total", "Requests by method and status.",
                      m + ",status=\"" + std::to_string(status) + "\"")++;
      metrics.Durations("corvane_service_request_seconds", "How long requests took, by method.", m)
          .Observe(took);
      if (method == "Commit" && status == 200) commits++;
      if (req.method == "PUT" && (status == 200 || status == 201)) stored++;
    };
  }

  // The name of a call as a label: one of the service's own, else "other", so that callers
  // cannot grow the number of series.
  static std::string callName(const std::string& m) {
    static const char* const known[] = {"Hello", "Bye",    "Watch", "Poll",
                                        "Alloc", "Blocks", "Sign",  "Commit"};
    for (const char* k : known)
      if (m == k) return m;
    return "other";
  }

  util::Metrics metrics;
  std::atomic<uint64_t>& commits =
      metrics.Counter("corvane_service_commits_total", "Batches of changes accepted.");
  std::atomic<uint64_t>& stored =
      metrics.Counter("corvane_service_objects_stored_total", "Objects stored.");
  std::atomic<uint64_t>& swept = metrics.Counter("corvane_service_objects_swept_total",
                                                 "Objects deleted as nothing referred to them.");
  std::atomic<int64_t> heldPolls{0};
  util::MetricsEndpoint endpoint;

  void routes() {
    http->Post(R"(/c/([A-Za-z0-9]+))", wrap(&Impl::call, nullptr));
    http->Get(R"(/o/(.+))", wrap(&Impl::proxy, "object"));
    http->Put(R"(/o/(.+))", wrap(&Impl::proxy, "object"));
    http->Get(R"(/s/([0-9]+)/(.+))", wrap(&Impl::signedURL, "signed"));
    http->Put(R"(/s/([0-9]+)/(.+))", wrap(&Impl::signedURL, "signed"));
    http->Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok\n", "text/plain");
    });
  }

  // The maintenance task: a sweep every sweepEvery and the objects report every statsEvery.
  void maintain() {
    using steady = std::chrono::steady_clock;
    steady::time_point sweepAt = steady::now() + s.sweepEvery;
    steady::time_point reportAt = steady::now() + s.statsEvery;
    const bool reports = s.statsEvery.count() > 0;
    for (;;) {
      steady::time_point wake = reports ? std::min(sweepAt, reportAt) : sweepAt;
      if (!pause(std::max(util::Duration(0), wake - steady::now()))) return;
      if (steady::now() >= sweepAt) {
        swept += uint64_t(std::max(0, eng->Sweep()));
        sweepAt = steady::now() + s.sweepEvery;
      }
      if (reports && steady::now() >= reportAt) {
        report(eng->clock().Now() +
               std::chrono::duration_cast<util::Duration>(sweepAt - steady::now()).count());
        reportAt = steady::now() + s.statsEvery;
      }
    }
  }

  // Logs the objects of every drive, a line each; nextSweep is when the next sweep runs.
  void report(int64_t nextSweep) {
    auto all = eng->Stats(0, {nextSweep, s.sweepEvery.count()});
    if (!all.ok()) return eng->log().Logf("serve: the objects report: %s", all.err.text().c_str());
    for (const DriveStats& d : all.value) {
      std::vector<std::string> parts = StatsLines(d);
      std::string line = "serve: " + parts[0];
      for (size_t i = 1; i < parts.size(); i++) line += "; " + parts[i];
      eng->log().Log(util::LogLevel::kInfo, line);
    }
  }
};

Server::Server(Settings s) : impl_(std::make_unique<Impl>(std::move(s))) {}

Server::~Server() { Stop(); }

util::Error Server::Start() {
  Impl& m = *impl_;
  if (m.http) return util::Error::New("the server is already started");
  util::MapLargeAllocations();  // objects of up to 16 MiB pass through its threads
  auto where = ParseListen(m.s.listen);
  if (!where.ok()) return where.err;
  m.where = where.value;
  m.where.tls = !m.s.tlsCert.empty() || !m.s.tlsKey.empty();
  const util::Logger& log = m.s.log ? *m.s.log : util::StdLogger();
  if (!m.where.tls && !m.where.loopback()) {
    if (!m.s.insecureListen)
      return util::Error::New("listening on " + m.s.listen +
                              " without TLS would send tokens in the clear: give a TLS "
                              "certificate and key, or allow it explicitly");
    log.Logf("serve: warning: listening on %s without TLS; tokens cross the network in the clear",
             m.s.listen.c_str());
  }
  if (auto p = Prepare(m.s.dataDir, m.s.db); !p.ok()) return p.err;
  m.faults = m.s.faults;
  m.eng = std::make_unique<Engine>(m.s);
  if (auto e = m.eng->Open(); !e.ok()) return e;
  SSL_CTX* tls = nullptr;
  if (m.where.tls) {
    if (m.s.tlsCert.empty() || m.s.tlsKey.empty())
      return util::Error::New("HTTPS needs both a certificate and a key");
    if (!(tls = tlsContext(m.s.tlsCert, m.s.tlsKey)))
      return util::Error::New("the TLS certificate or key cannot be used");
    SSL_CTX_set_client_hello_cb(
        tls,
        [](SSL* ssl, int*, void* arg) {
          Impl& m = *static_cast<Impl*>(arg);
          std::lock_guard<std::mutex> l(m.cmu);
          if (m.certs) SSL_set_SSL_CTX(ssl, m.certs);  // takes the newest pair's certificate
          return SSL_CLIENT_HELLO_SUCCESS;
        },
        &m);
  }
  m.http = std::make_unique<Acceptor>(m.s.conn, tls);
  m.http->set_payload_max_length(m.s.bodyLimit);
  m.routes();
  m.port = m.http->Bind(m.where.host, m.where.port);
  if (m.port <= 0) {
    m.http.reset();
    return util::Error::New("cannot listen on " + m.s.listen);
  }
  m.listener = std::thread([&m] { m.http->Run(); });
  for (int i = 0; i < 10000 && !m.http->Running(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  m.maint = std::thread([&m] { m.maintain(); });
  m.metrics.Gauge("corvane_service_held_polls", "Polls held open now.",
                  [&m] { return double(m.heldPolls.load()); });
  m.metrics.Gauge(
      "corvane_service_database_seconds_total", "Time spent in database calls.",
      [&m] { return m.eng->store().Spent(); }, true);
  if (!m.s.metrics.empty()) {
    if (auto e = m.endpoint.Start(m.s.metrics, m.metrics); !e.ok()) {
      Stop();
      return e;
    }
  }
  return {};
}

void Server::Stop() {
  Impl& m = *impl_;
  m.endpoint.Stop();
  if (!m.http) return;
  {
    std::lock_guard<std::mutex> l(m.smu);
    m.stopping = true;
  }
  m.scond.notify_all();
  m.eng->Stop();
  m.http->Shutdown();  // calls in progress finish (parked polls are answered)
  if (m.listener.joinable()) m.listener.join();
  if (m.maint.joinable()) m.maint.join();
  m.http.reset();
  m.eng->DropLeases();
  m.eng.reset();
  std::lock_guard<std::mutex> l(m.smu);
  m.stopping = false;
}

util::Error Server::ReloadCertificates(const std::string& cert, const std::string& key) {
  Impl& m = *impl_;
  if (!m.where.tls) {
    if (cert.empty() && key.empty()) return {};
    return util::Error::New("the service was started without TLS; a certificate needs a restart");
  }
  if (cert.empty() || key.empty())
    return util::Error::New("HTTPS needs both a certificate and a key; the ones in use are kept");
  SSL_CTX* ctx = tlsContext(cert, key);
  if (!ctx)
    return util::Error::New("the TLS certificate or key cannot be used; the ones in use are kept");
  std::lock_guard<std::mutex> l(m.cmu);
  if (m.certs) SSL_CTX_free(m.certs);  // handshakes that took it hold a reference of their own
  m.certs = ctx;
  return {};
}

int Server::Port() const { return impl_->port; }

std::string Server::URL() const { return impl_->where.url(impl_->port); }

void Server::SetFaults(const Faults& f) {
  std::lock_guard<std::mutex> l(impl_->fmu);
  impl_->faults = f;
  impl_->calls = 0;
  impl_->lost = 0;
  impl_->resynced = 0;
}

int Server::Sweep() {
  int n = impl_->eng ? impl_->eng->Sweep() : 0;
  impl_->swept += uint64_t(std::max(0, n));
  return n;
}

int Server::MetricsPort() const { return impl_->endpoint.Port(); }

bool Server::RemoveObject(int64_t drive, const std::string& key) {
  return impl_->eng && impl_->eng->objects().Remove(drive, key);
}

int64_t Server::ObjectRequests() const { return impl_->objectRequests.load(); }

size_t Server::ClientsHeld() const { return impl_->eng ? impl_->eng->ClientsHeld() : 0; }

}  // namespace service
