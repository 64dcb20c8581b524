// The mount's default object store: objects are stored and fetched directly in the object
// store through URLs that the drive service signs on request (its Sign call), with the
// service's object proxy as the fallback.
//
// `remote` caches signed URLs until 5 min before they expire and signs ahead: one signing
// covers a put key and the 31 keys that follow it, or a "blk/" get key and its 31 followers, so
// a sequential reader or writer asks the service once per 32 blocks. Once the service answers a
// signing with Proxy, every later transfer of the mount goes through the proxy, for good.
//
// Every direct request is watched for stalls (sent.cc): when no byte has moved for the stall
// limit (30 s), counting the request and response bodies and the TCP connection's own counters,
// the request is given up, long before its 300 s limit. The watch needs no thread: it looks
// from the HTTP client's progress callback on the transferring thread.
//
// `remote` does not know the mount: the mount hands it its Sign call (through rpc1), its gate,
// its delay and its clock. It is shared by every fetch and upload task; all operations are
// thread-safe. Bytes returned belong to the caller.
//
// Locks: signMu (serialises signings made by url) is taken before mu (the URL maps and the proxy
// switch); mu is held only for map and flag access, never across a request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "objstore/objstore.h"
#include "proto/records.h"
#include "util/clock.h"
#include "util/err.h"

namespace client {

using namespace std::chrono_literals;

inline constexpr util::Duration objStall = 30s;    // no byte moved this long: give up
inline constexpr util::Duration objLimit = 300s;   // whole-request limit
inline constexpr util::Duration urlMargin = 5min;  // a URL is used while more than this remains
inline constexpr size_t signAhead = 32;            // keys per signing (puts, "blk/" gets)
inline constexpr size_t urlCacheMax = 4096;        // a map above this is emptied before filing

// The service's Sign call: fills resp for req, or fails.
using signFunc = std::function<util::Error(const proto::SignReq& req, proto::SignResp& resp)>;

// What a remote needs of its mount.
struct remoteSetup {
  std::string server;                      // service base address; the proxy is server + "/o"
  std::string token;                       // the proxy's bearer token when tokenFunc is absent
  std::function<std::string()> tokenFunc;  // the mount's token source
  std::function<util::Error()> gate;       // asked before every request; an error stops it
  util::Duration objDelay{0};              // artificial delay before each direct request
  int downloads = 16, uploads = 16;        // the idle pool keeps downloads + uploads + 16
  signFunc sign;
  std::shared_ptr<net::Cancel> cancel;      // raised when the mount ends its tasks; optional
  std::string caFile;                       // extra trusted authorities (PEM); always verified
  util::Clock* clock = &util::RealClock();  // URL expiry (wall time) and stalls (monotonic)
  util::Duration stall = objStall;          // the stall limit; the watch looks every tenth of it
};

class remote : public objstore::Store,
               public objstore::Ranger,
               public objstore::Presigner,
               public objstore::ClientSetter,
               public objstore::Rower {
 public:
  explicit remote(remoteSetup s);

  util::Result<std::string> Get(const std::string& key) override;
  // whole is set when the store answered with the whole object (any 2xx but 206).
  util::Result<objstore::Ranged> GetRange(const std::string& key, int64_t off, int64_t n) override;
  // An existing object of that key is fetched and compared: the same bytes are success, other
  // bytes are objstore::ErrExists wrapped with the key.
  util::Error Put(const std::string& key, std::string_view data) override;
  // Signs get URLs, in one call, for those keys that have no fresh one. Best effort.
  void Presign(const std::vector<std::string>& keys) override;
  void SetClient(uint32_t client) override { proxy->SetClient(client); }
  bool Rows() override { return true; }

 private:
  struct signedURL {
    std::string url;
    int64_t exp = 0;  // expiry, ns since 1970-01-01 UTC
  };
  using urlMap = std::map<std::string, signedURL>;
  struct answer {
    int status = 0;
    std::string body;
  };

  // The URL for a transfer of key, signing when none is cached; nullopt: use the proxy.
  util::Result<std::optional<std::string>> url(const std::string& key, bool forPut);
  // The cached URL (or nullopt) that url may use, and whether to use the proxy. Needs mu.
  bool cached(const std::string& key, bool forPut, std::optional<std::string>& out);
  bool fresh(const urlMap& m, const std::string& key) const;  // needs mu
  void file(urlMap& m, const std::vector<std::string>& keys, const std::vector<std::string>& urls,
            int64_t expires);  // needs mu
  void forget(const std::string& key, bool forPut);
  // One direct request, watched for stalls.
  util::Result<answer> doRequest(const std::string& method, const std::string& url,
                                 std::string_view body, const std::string& range);
  // A fetch of n bytes from off (n 0: the whole object), through a URL or the proxy.
  util::Result<objstore::Ranged> get1(const std::string& key, int64_t off, int64_t n);

  signFunc sign;
  std::function<util::Error()> gate;
  util::Duration objDelay;
  util::Clock& clock;
  util::Duration stall;
  std::shared_ptr<net::Cancel> cancel;
  std::unique_ptr<net::Client> hc;        // direct requests
  std::shared_ptr<objstore::HTTP> proxy;  // the service's object proxy

  std::mutex signMu;      // serialises the signings of url; taken before mu
  std::mutex mu;          // guards useProxy, put, get
  bool useProxy = false;  // the service proxies; set once, never cleared
  urlMap put;             // URLs for storing; each serves one answered put
  urlMap get;             // URLs for fetching
};

// The keys that follow key: when its last element (after the last "/") is a decimal number
// m, the n keys with m, m+1, ... m+n-1 in its place (fewer where the numbers would pass the
// largest 64-bit one); else the key alone. "blk/7/41", 3 gives blk/7/41, blk/7/42, blk/7/43.
std::vector<std::string> following(const std::string& key, size_t n);

// The progress counters of a TCP connection: bytes the connection holds for sending (not yet
// sent, or sent and not yet acknowledged) and all bytes received on it. A change in the first
// shows an upload draining after the application handed over its last byte; a change in the
// second shows a download arriving while the reader is not reading. nullopt when the socket
// cannot tell (not TCP, or no such query on this system).
struct delivery {
  uint64_t held = 0;
  uint64_t received = 0;
  bool operator==(const delivery&) const = default;
};
std::optional<delivery> sockDelivered(int socket);

// The stall watch of one direct request. Its progress method is the request's progress
// callback: it notes moving body bytes at every call and, every `limit`/10, asks the
// connection's counters; once nothing has moved for more than `limit` it marks the request
// stalled and returns false, which gives the request up. Used by one thread (the transfer's).
class stallWatch {
 public:
  stallWatch(util::Clock& clock, util::Duration limit);
  void connected(int socket) { sock = socket; }
  bool progress(const net::Progress& p);
  bool stalled() const { return isStalled; }

 private:
  util::Clock& clock;
  util::Duration limit;
  util::Duration period;
  int64_t last;                    // when something last moved (monotonic ns)
  int64_t lastLook;                // when the counters were last asked
  int64_t sent = 0, received = 0;  // body bytes at the previous call
  int sock = -1;                   // the request's connection, -1 while unknown
  int seenSock = -1;               // the connection whose counters `seen` holds
  delivery seen;
  bool isStalled = false;
};

// "no byte moved for <limit>: the request is given up".
util::Error stallError(util::Duration limit);

}  // namespace client
