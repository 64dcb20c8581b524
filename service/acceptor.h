// The service's own connection handling for HTTP and HTTPS, around the HTTP library's parser
// and handlers.
//
// The library alone gives every open connection a worker thread and restarts its read time-out
// at every byte, so a client sending one byte a second holds a thread for good, and a thousand
// of them leave none for anyone else. An Acceptor keeps the library's request parsing, routing
// and answers (process_request) and does the rest itself:
//
//   accepted ──> waiting room ──(end of headers arrived)──> worker ──(answered)──> waiting room
//                 one thread, epoll, no worker             process_request        or closed
//                 (TLS: each handshake step on a worker, then back)
//
// - A connection waiting for a request (new or kept alive) costs a socket, not a thread: the
//   waiting room reads what arrives into the connection's buffer and gives it a worker once the
//   end of its headers is there (at most kHeaderMax bytes, else 431).
// - HTTPS: given a TLS context, every connection is TLS. The waiting room waits for the socket
//   of a connection in its handshake to be readable or writable, as the handshake asks, and then
//   hands the step to a worker, since its crypto takes milliseconds (a few hundred handshakes a
//   second would otherwise hold up every other connection's reads and deadlines). The worker
//   takes the handshake as far as it goes without waiting, then gives the connection back to
//   the waiting room, still under the deadline counted from its accept, or, once it is done,
//   reads the request as the waiting room would and serves it when its headers are there.
//   Afterwards decrypted bytes are read as plain ones are; a worker reads and writes through
//   the same TLS session. Bytes TLS holds decrypted are looked at whenever a connection comes
//   back to the waiting room, since its socket no longer tells of them.
// - Deadlines: the TLS handshake within `headers` of the connection; the headers within
//   `headers` of their first byte; the first request within `idle` of the connection (or of
//   its handshake), the next within `idle` of the last answer; body and answer each within `body`
//   at any pace, then at least `minRate` bytes a second on average. A connection that misses one is
//   closed.
// - Caps: `perAddress` open connections per client address (429 beyond), `total` in all; at the
//   total the longest-idle connection is closed to make room, and with none idle the new one
//   gets 503.
// - A request whose length is ambiguous (two Content-Length headers, or one with
//   Transfer-Encoding) gets 400 and the connection is closed, since where its body ends, and
//   so what the next request is, cannot be told.
// - Refusals (429, 503, 431, 400) go through TLS once the handshake is done; before it (the
//   caps are checked when a connection is accepted) the connection is only closed. Closing a
//   TLS connection sends its close_notify without waiting for the peer's.
// - Held polls park (service/park.h) instead of holding a worker: a request whose handler
//   would wait leaves its connection in the parked set, watched only for a hang-up, with its
//   bytes kept; the answer written for it then is dropped. A wake (from any thread), the end of
//   its wait or Shutdown puts it back on a worker, where the same request is served again and
//   answers at once with what it has. A client that hangs up while parked is closed and its
//   wake withdrawn.
//
//     worker ──(parks)──> parked ──(woken, or its wait ended)──> worker: served again
//                           │
//                           └──(hang-up)──> closed
//
// Bind and Run are called from one thread; Shutdown from any thread. Run returns once Shutdown
// was called, the parked requests were answered and every worker has ended.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/park.h"
#include "service/service.h"

namespace service {

class Acceptor : public httplib::Server {
 public:
  static constexpr size_t kHeaderMax = 64 << 10;

  // With tls, every connection is HTTPS on that context, which the Acceptor takes over.
  explicit Acceptor(ConnLimits l, SSL_CTX* tls = nullptr);
  ~Acceptor() override;

  // Binds host:port (0: any free port); gives the port, or -1.
  int Bind(const std::string& host, int port);
  // Serves until Shutdown; false when it could not start.
  bool Run();
  // Stops accepting, closes the connections that wait for a request and lets the requests in
  // progress finish; their connections close after the answer.
  void Shutdown();
  bool Running() const { return running_.load(); }

  // Counts for tests and the log: open connections, and those a worker serves now.
  int Open();
  int Serving() const { return serving_.load(); }

  struct Conn;

 private:
  void loop();
  void accept();
  void readable(Conn* c);
  std::unique_ptr<Conn> leave(Conn* c);  // takes c out of the room and the epoll set
  void watch(Conn* c, short want);
  // Hands c to a worker, which serves its request or, with secure, takes its handshake's step.
  using Step = void (Acceptor::*)(std::unique_ptr<Conn>);
  void dispatch(std::unique_ptr<Conn> c, Step step = &Acceptor::serve);
  void secure(std::unique_ptr<Conn> c);
  void serve(std::unique_ptr<Conn> c);
  void giveBack(std::unique_ptr<Conn> c);  // from a worker: back to the room, through back_
  void close(std::unique_ptr<Conn> c);
  void expire(int64_t now);
  void takeBack();
  // Parked requests: park keeps the connection until arm's wake, its wait's end or its hang-up,
  // and gives it back when it is to be served again at once (its wait was over, or Run is
  // ending); woken (from any thread) moves it to ready_, which takeReady serves.
  std::unique_ptr<Conn> park(std::unique_ptr<Conn> c, const Parking::Arm& arm);
  void woken(int fd, uint64_t id);
  void takeReady();
  void expireParked(int64_t now);
  void hangup(int fd);
  void unpark(Conn& c);  // cancels its registration and leaves the epoll set; under mu_
  void wake();
  bool shed();

  ConnLimits lim_;
  SSL_CTX* tls_ = nullptr;
  int ep_ = -1, ev_ = -1;  // epoll set; eventfd that wakes the loop
  std::atomic<bool> running_{false}, stopping_{false};
  std::atomic<int> serving_{0};
  std::unique_ptr<httplib::TaskQueue> pool_;

  // Owned by the loop thread alone: the connections in the waiting room, by socket.
  std::map<int, std::unique_ptr<Conn>> room_;

  // Guards the fields below; never held across I/O. Lock order: mu_ before the locks that a
  // parked request's Arm and Cancel take (the feed's).
  std::mutex mu_;
  std::map<std::string, int> perAddr_;
  int open_ = 0;
  std::deque<std::unique_ptr<Conn>> back_;  // answered connections waiting to re-enter the room
  std::map<int, std::unique_ptr<Conn>> parked_;  // parked requests' connections, by socket
  std::deque<std::unique_ptr<Conn>> ready_;      // woken parked requests, to be served again
  uint64_t parks_ = 0;                           // the last parked request's number
  bool draining_ = false;                        // Run is ending: requests no longer park
  std::atomic<int64_t> due_{INT64_MAX};  // no parked request's wait ends before; written under mu_
};

}  // namespace service
