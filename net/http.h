// The HTTP client layer of the drive core, over libcurl.
//
// A Client owns a pool of connections per host and may be used from many threads at once;
// connections are reused across requests and closed after an idle time-out. Each request may
// carry its own deadline (covering the whole exchange, body included), a cancellation flag
// that another thread can raise, a hook told which connection (socket) the request got, and a
// progress callback that may abort the transfer. Proxies come from the environment
// (http_proxy, https_proxy, no_proxy) unless switched off. Nothing here throws; a transport
// failure is an error value and an HTTP status is never one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/clock.h"
#include "util/err.h"

namespace net {

struct Options {
  bool proxyFromEnv = true;
  util::Duration dialTimeout = std::chrono::seconds(5);
  util::Duration keepAlive = std::chrono::seconds(15);  // TCP keep-alive period
  int maxIdlePerHost = 16;
  util::Duration idleTimeout = std::chrono::seconds(90);
  util::Duration timeout{0};  // overall limit of every request; 0: none
  std::string caFile;         // extra trusted authorities (PEM); TLS is always verified
};

// Raised from any thread to stop the requests that carry it.
class Cancel {
 public:
  void Raise() { raised_.store(true); }
  bool Raised() const { return raised_.load(); }

 private:
  std::atomic<bool> raised_{false};
};

// What the progress callback sees; it returns false to abort the transfer.
struct Progress {
  int64_t sent = 0;      // body bytes sent so far
  int64_t received = 0;  // body bytes received so far
  int socket = -1;       // the connection's socket, -1 when not yet known
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A body the caller keeps alive until Do returns, sent in place of body when not empty, so
  // that a large object is not copied into the request first.
  std::string_view bodyRef;
  util::Duration deadline{0};  // 0: none (the client's overall time-out still applies)
  std::shared_ptr<Cancel> cancel;
  std::function<void(int socket)> onConnection;   // the connection this request got
  std::function<bool(const Progress&)> progress;  // called every so often during the transfer
  // When set ("aws:amz:REGION:SERVICE"), the request is signed with AWS Signature Version 4
  // under the key pair keyId/secret. Only headers are signed: the caller adds the payload's
  // hash header ("x-amz-content-sha256") itself.
  std::string sigV4;
  std::string keyId, secret;

  // The body that is sent: bodyRef when set, else body.
  std::string_view Body() const { return bodyRef.empty() ? std::string_view(body) : bodyRef; }
};

struct Response {
  int status = 0;
  std::string statusText;  // the status number, a space and the reason phrase: "404 Not Found"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (compared without regard to case), or empty.
  std::string Header(std::string_view name) const;
};

// Errors of the transport, recognised through wrapping.
extern const util::Error ErrCanceled;  // the Cancel was raised, or progress returned false
extern const util::Error ErrTimeout;   // the deadline or time-out passed

class Client {
 public:
  explicit Client(Options o = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  util::Result<Response> Do(const Request& r);

  // Connections opened since the client was made (for tests and benchmarks).
  int64_t Opened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The standard reason phrase of an HTTP status ("Not Found"), or "" when unknown.
std::string_view ReasonPhrase(int status);

}  // namespace net
