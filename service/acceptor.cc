#include "service/acceptor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

namespace service {

namespace {

int64_t mono() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The address of either end of a connected socket.
void addressOf(int fd, bool remote, std::string& ip, int& port) {
  sockaddr_storage ss;
  socklen_t n = sizeof ss;
  ip.clear();
  port = 0;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  if ((remote ? getpeername(fd, sa, &n) : getsockname(fd, sa, &n)) != 0) return;
  char b[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, b, sizeof b);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, b, sizeof b);
    port = ntohs(a->sin6_port);
  }
  ip = b;
}

// The largest request kept whole, so that it can be served again if it parks: headers and a
// small body.
constexpr size_t kReplayMax = Acceptor::kHeaderMax + (64 << 10);

// Waits until fd is ready for ev or the monotonic deadline passes.
bool ready(int fd, short ev, int64_t deadline) {
  for (;;) {
    int64_t left = deadline - mono();
    if (left <= 0) return false;
    pollfd p{fd, ev, 0};
    int ms = static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, 1000));
    int n = poll(&p, 1, ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Why the length of the request whose headers are head cannot be told, or "".
std::string ambiguous(std::string_view head) {
  int lengths = 0;
  bool te = false, number = true;
  size_t at = head.find("\r\n");  // past the request line
  while (at != std::string_view::npos && at + 2 < head.size()) {
    size_t from = at + 2, end = head.find("\r\n", from);
    if (end == std::string_view::npos || end == from) break;
    std::string_view line = head.substr(from, end - from);
    at = end;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (iequal(name, "Content-Length")) {
      lengths++;
      number = number && !value.empty() && value.size() <= 19 &&
               std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    } else if (iequal(name, "Transfer-Encoding")) {
      te = true;
    }
  }
  if (lengths > 1) return "a request carries one Content-Length at most";
  if (lengths == 1 && te) return "a request carries Content-Length or Transfer-Encoding, not both";
  if (lengths == 1 && !number) return "Content-Length is not a number";
  return "";
}

}  // namespace

struct Acceptor::Conn {
  int fd = -1;
  SSL* ssl = nullptr;         // null: plain HTTP
  bool secured = false;       // the TLS handshake is done
  bool failed = false;        // TLS broke off, after which no close_notify may be sent
  uint32_t events = EPOLLIN;  // what the waiting room waits for on fd
  std::string addr;
  std::string buf;  // bytes read and not yet parsed start at off
  size_t off = 0;
  int64_t since = 0;     // monotonic: first byte of the request, or the start of the wait
  bool started = false;  // a byte of the next request (or of the handshake) has arrived
  bool whole = true;     // buf[0, off) holds all of the request being served, body included

  // A parked request (service/park.h), whose bytes stay at the front of buf.
  int64_t until = 0, first = 0;  // steady: the end of its wait and its first arrival; 0: none
  uint64_t id = 0, key = 0;      // its number in parked_; the key its Arm gave (0: none)
  Parking::Cancel cancel;
  std::function<void()> dropped;

  // Where the buffered headers end (past the blank line), or 0 while they have not.
  size_t headEnd() const {
    size_t at = buf.find("\r\n\r\n", off);
    return at == std::string::npos ? 0 : at + 4;
  }

  // Bytes TLS has taken from the socket and not given out yet: the socket no longer tells of
  // them. In the handshake they are only part of a record, which waits for the rest.
  bool held() const { return ssl && secured && SSL_has_pending(ssl); }

  // Moves what the socket takes or gives without waiting: the bytes moved, 0 at the end of the
  // stream (reads), or -1, with want set to what to wait for before trying again (POLLIN or
  // POLLOUT), or to 0 when the connection failed. Over TLS, the handshake must be done.
  ssize_t recvSome(char* p, size_t n, short& want) {
    if (ssl) {
      ERR_clear_error();
      return tls(SSL_read(ssl, p, static_cast<int>(std::min<size_t>(n, INT_MAX))), want);
    }
    for (;;) {
      ssize_t k = recv(fd, p, n, MSG_DONTWAIT);
      if (k >= 0) return k;
      if (errno == EINTR) continue;
      want = errno == EAGAIN || errno == EWOULDBLOCK ? POLLIN : 0;
      return -1;
    }
  }
  ssize_t sendSome(const char* p, size_t n, short& want) {
    if (n == 0) return 0;
    if (ssl) {
      ERR_clear_error();
      ssize_t k = tls(SSL_write(ssl, p, static_cast<int>(std::min<size_t>(n, INT_MAX))), want);
      return k == 0 ? -1 : k;
    }
    for (;;) {
      ssize_t k = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k >= 0) return k;
      if (errno == EINTR) continue;
      want = errno == EAGAIN || errno == EWOULDBLOCK ? POLLOUT : 0;
      return -1;
    }
  }

  // Takes the handshake as far as it goes without waiting: true once it is done; false with
  // want set as by recvSome.
  bool handshake(short& want) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl);
    if (r == 1) return secured = true;
    tls(r, want);
    return false;
  }

  // What reading the socket into buf without waiting came to: the end of the headers is
  // there, the socket has no more for now (want set as by recvSome), or the connection is to be
  // closed (its end, a failure, or headers too long, which were refused).
  enum class Fill { kHead, kWait, kClosed };
  Fill fill(short& want) {
    char tmp[16 << 10];
    for (;;) {
      ssize_t k = recvSome(tmp, sizeof tmp, want);
      if (k < 0 && want) return Fill::kWait;
      if (k <= 0) return Fill::kClosed;
      if (!started) {
        started = true;
        since = mono();
      }
      buf.append(tmp, static_cast<size_t>(k));
      if (headEnd() > 0) return Fill::kHead;
      if (buf.size() - off > Acceptor::kHeaderMax) {
        refuse(431, "Request Header Fields Too Large", "the request's headers are too long");
        return Fill::kClosed;
      }
    }
  }

  // A refusal written before the connection is closed, on a connection whose request is not
  // read: best effort, without waiting. Before a handshake it is only closed.
  void refuse(int status, const char* reason, const std::string& text) {
    if (ssl && !secured) return;
    std::string a = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                    std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
    short want = 0;
    (void)sendSome(a.data(), a.size(), want);
    if (!ssl) shutdown(fd, SHUT_WR);  // over TLS, the close_notify of end() follows
  }

  // Closes the connection: over TLS with a close_notify, best effort, not waiting for the
  // peer's.
  void end() {
    if (ssl) {
      if (secured && !failed) {
        ERR_clear_error();
        SSL_shutdown(ssl);
      }
      ERR_clear_error();
      SSL_free(ssl);
      ssl = nullptr;
    }
    ::close(fd);  // also leaves the epoll set
  }

 private:
  // The outcome of a TLS call that gave r, as recvSome gives it.
  ssize_t tls(int r, short& want) {
    if (r > 0) return r;
    switch (SSL_get_error(ssl, r)) {
      case SSL_ERROR_WANT_READ:
        want = POLLIN;
        return -1;
      case SSL_ERROR_WANT_WRITE:
        want = POLLOUT;
        return -1;
      case SSL_ERROR_ZERO_RETURN:  // the peer's close_notify
        return 0;
      default:
        failed = true;
        ERR_clear_error();
        want = 0;
        return -1;
    }
  }
};

namespace {

// The library's view of a connection for one request: buffered bytes first, then the socket,
// each direction within its deadline (see ConnLimits).
//
// What is read from the socket is kept in the buffer too, up to kReplayMax, so that a request
// that parks can be served again from its bytes; what is written for a parked request is
// dropped.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(Acceptor::Conn& c, const ConnLimits& l, const Parking& p)
      : c_(c), l_(l), park_(p), r0_(mono()) {}

  bool is_readable() const override {
    return c_.off < c_.buf.size() || c_.held() || ready(c_.fd, POLLIN, deadline(r0_, rn_));
  }
  bool is_writable() const override {
    return park_.parked() || ready(c_.fd, POLLOUT, deadline(w0_ ? w0_ : mono(), wn_));
  }

  ssize_t read(char* p, size_t n) override {
    if (c_.off < c_.buf.size()) {
      size_t k = std::min(n, c_.buf.size() - c_.off);
      memcpy(p, c_.buf.data() + c_.off, k);
      c_.off += k;
      rn_ += k;
      return static_cast<ssize_t>(k);
    }
    for (;;) {
      short want = 0;
      ssize_t k = c_.recvSome(p, n, want);
      if (k > 0) {
        rn_ += static_cast<size_t>(k);
        keep(p, static_cast<size_t>(k));
      }
      if (k >= 0) return k;
      if (!want || !ready(c_.fd, want, deadline(r0_, rn_))) return -1;
    }
  }

  ssize_t write(const char* p, size_t n) override {
    if (park_.parked()) return static_cast<ssize_t>(n);  // answered when served again
    if (!w0_) w0_ = mono();  // the answer's time starts when the handler is done
    for (;;) {
      short want = 0;
      ssize_t k = c_.sendSome(p, n, want);
      if (k > 0) wn_ += static_cast<size_t>(k);
      if (k >= 0) return k;
      if (!want || !ready(c_.fd, want, deadline(w0_, wn_))) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    addressOf(c_.fd, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    addressOf(c_.fd, false, ip, port);
  }
  socket_t socket() const override { return c_.fd; }

 private:
  // Keeps bytes read from the socket after the buffered ones, while the request is small.
  void keep(const char* p, size_t n) {
    if (!c_.whole || c_.buf.size() + n > kReplayMax) {
      c_.whole = false;
      return;
    }
    c_.buf.append(p, n);
    c_.off = c_.buf.size();
  }

  // The time by which n bytes must have passed: the fixed allowance, then minRate.
  int64_t deadline(int64_t t0, size_t n) const {
    double rate = static_cast<double>(std::max<size_t>(l_.minRate, 1));
    return t0 + l_.body.count() + static_cast<int64_t>(static_cast<double>(n) / rate * 1e9);
  }

  Acceptor::Conn& c_;
  const ConnLimits& l_;
  const Parking& park_;
  int64_t r0_, w0_ = 0;
  size_t rn_ = 0, wn_ = 0;
};

}  // namespace

int DefaultWorkers() {
  return std::max(64, 8 * static_cast<int>(std::thread::hardware_concurrency()));
}

Acceptor::Acceptor(ConnLimits l, SSL_CTX* tls) : lim_(l), tls_(tls) {}

Acceptor::~Acceptor() {
  Shutdown();
  for (int* fd : {&ep_, &ev_})
    if (*fd >= 0) ::close(*fd);
  if (tls_) SSL_CTX_free(tls_);
}

int Acceptor::Bind(const std::string& host, int port) {
  int got = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
  if (got <= 0) return -1;
  int fd = svr_sock_;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  ::listen(fd, 1024);  // the library's backlog of 5 drops connections when many mounts start
  // Every open connection is a descriptor.
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  return got;
}

bool Acceptor::Run() {
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  ev_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ep_ < 0 || ev_ < 0 || svr_sock_ == INVALID_SOCKET) return false;
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.fd = svr_sock_;
  epoll_ctl(ep_, EPOLL_CTL_ADD, svr_sock_, &e);
  e.data.fd = ev_;
  epoll_ctl(ep_, EPOLL_CTL_ADD, ev_, &e);
  pool_.reset(new httplib::ThreadPool(static_cast<size_t>(std::max(lim_.workers, 1))));
  running_ = true;
  loop();
  for (auto& [fd, c] : room_) close(std::move(c));
  room_.clear();
  // Parked requests are answered now, with what they have, before the workers end.
  std::vector<std::unique_ptr<Conn>> left;
  {
    std::lock_guard<std::mutex> l(mu_);
    draining_ = true;
    for (auto& [fd, c] : parked_) {
      unpark(*c);
      left.push_back(std::move(c));
    }
    parked_.clear();
    for (auto& c : ready_) left.push_back(std::move(c));
    ready_.clear();
  }
  for (auto& c : left) {
    c->until = std::min(c->until, mono());
    dispatch(std::move(c));
  }
  pool_->shutdown();  // the requests in progress finish; their connections close
  takeBack();
  int s = svr_sock_.exchange(INVALID_SOCKET);
  if (s != INVALID_SOCKET) ::close(s);
  running_ = false;
  return true;
}

void Acceptor::Shutdown() {
  stopping_ = true;
  wake();
}

int Acceptor::Open() {
  std::lock_guard<std::mutex> l(mu_);
  return open_;
}

void Acceptor::wake() {
  if (ev_ < 0) return;
  uint64_t one = 1;
  (void)!::write(ev_, &one, sizeof one);
}

void Acceptor::loop() {
  // Deadlines are checked a few times within the shortest of them.
  auto shortest = std::min(lim_.headers, lim_.idle);
  int64_t tick = std::clamp<int64_t>(shortest.count() / 4, 1'000'000, 250'000'000);
  int64_t checked = mono();
  epoll_event evs[256];
  while (!stopping_) {
    // Till the next check, or sooner when a parked request's wait ends before it (rounded up:
    // epoll counts milliseconds).
    int64_t wait = std::clamp<int64_t>(std::min(checked + tick, due_.load()) - mono(), 0, tick);
    int n = epoll_wait(ep_, evs, 256, static_cast<int>((wait + 999'999) / 1'000'000));
    for (int i = 0; i < n && !stopping_; i++) {
      int fd = evs[i].data.fd;
      if (fd == svr_sock_) {
        accept();
      } else if (fd == ev_) {
        uint64_t v;
        (void)!::read(ev_, &v, sizeof v);
        takeBack();
        takeReady();
      } else if (auto it = room_.find(fd); it != room_.end()) {
        readable(it->second.get());
      } else {
        hangup(fd);
      }
    }
    int64_t now = mono();
    if (now >= due_.load()) expireParked(now);
    if (now - checked >= tick) {
      expire(now);
      checked = now;
    }
  }
}

void Acceptor::accept() {
  for (;;) {
    int fd = accept4(svr_sock_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN, or out of descriptors: the rest wait in the backlog
    }
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    int port = 0;
    addressOf(fd, true, c->addr, port);
    c->since = mono();
    if (tls_) {
      // The handshake is held to the headers' deadline, from the connection on.
      c->ssl = SSL_new(tls_);
      if (!c->ssl || SSL_set_fd(c->ssl, fd) != 1) {
        ERR_clear_error();
        c->end();
        continue;
      }
      SSL_set_accept_state(c->ssl);
      // Partial writes let the answer's pace be seen record by record; an idle connection
      // gives its buffers back. TLS writes to the socket without MSG_NOSIGNAL: the HTTP
      // library's server, which this is, ignores SIGPIPE for the process.
      SSL_set_mode(c->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                               SSL_MODE_RELEASE_BUFFERS);
      c->started = true;
    }
    bool full = false, crowded = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      crowded = perAddr_[c->addr] >= lim_.perAddress;
      full = !crowded && open_ >= lim_.total;
    }
    if (full) full = !shed();
    if (crowded || full) {
      if (crowded)
        c->refuse(429, "Too Many Requests",
                  "too many connections from this address; close some and try again");
      else
        c->refuse(503, "Service Unavailable", "the service has too many connections");
      c->end();
      std::lock_guard<std::mutex> l(mu_);
      if (perAddr_[c->addr] == 0) perAddr_.erase(c->addr);
      continue;
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      perAddr_[c->addr]++;
      open_++;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // answers leave in two writes
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
    room_[fd] = std::move(c);
  }
}

void Acceptor::readable(Conn* c) {
  if (c->ssl && !c->secured) {
    // A handshake step's crypto takes milliseconds, which would hold up every other
    // connection: a worker takes it, and the connection is out of the room until it comes back.
    return dispatch(leave(c), &Acceptor::secure);
  }
  short want = 0;
  switch (c->fill(want)) {
    case Conn::Fill::kWait:
      return watch(c, want);
    case Conn::Fill::kHead:
      return dispatch(leave(c));
    case Conn::Fill::kClosed:
      return close(leave(c));
  }
}

std::unique_ptr<Acceptor::Conn> Acceptor::leave(Conn* c) {
  auto it = room_.find(c->fd);
  std::unique_ptr<Conn> own = std::move(it->second);
  room_.erase(it);
  epoll_ctl(ep_, EPOLL_CTL_DEL, own->fd, nullptr);
  return own;
}

void Acceptor::secure(std::unique_ptr<Conn> c) {
  short want = 0;
  if (c->handshake(want)) {
    c->started = false;  // the wait for the first request begins
    c->since = mono();
    switch (c->fill(want)) {
      case Conn::Fill::kWait:
        break;
      case Conn::Fill::kHead:
        return serve(std::move(c));
      case Conn::Fill::kClosed:
        return close(std::move(c));
    }
  }
  if (!want) return close(std::move(c));
  // Still within the deadline counted from its accept: the room waits for what it wants.
  c->events = want == POLLOUT ? EPOLLOUT : EPOLLIN;
  giveBack(std::move(c));
}

void Acceptor::watch(Conn* c, short want) {
  uint32_t ev = want == POLLOUT ? EPOLLOUT : EPOLLIN;
  if (c->events == ev) return;
  epoll_event e{};
  e.events = ev;
  e.data.fd = c->fd;
  epoll_ctl(ep_, EPOLL_CTL_MOD, c->fd, &e);
  c->events = ev;
}

void Acceptor::dispatch(std::unique_ptr<Conn> c, Step step) {
  Conn* raw = c.release();  // the task queue takes copyable functions
  pool_->enqueue([this, raw, step] { (this->*step)(std::unique_ptr<Conn>(raw)); });
}

void Acceptor::serve(std::unique_ptr<Conn> c) {
  serving_++;
  bool keep = true;
  while (keep && c->headEnd() > 0) {
    std::string why = ambiguous(std::string_view(c->buf).substr(c->off, c->headEnd() - c->off));
    if (!why.empty()) {
      c->refuse(400, "Bad Request", why);
      keep = false;
      break;
    }
    c->whole = true;
    Parking p(c->until, c->first ? c->first : mono(), c->whole);
    ConnStream s(*c, lim_, p);
    bool closed = false, ok = false;
    {
      Parking::Scope in(&p);
      ok = process_request(s, stopping_.load(), closed, [](httplib::Request&) {});
    }
    if (p.parked()) {
      c->off = 0;  // it is served again from its bytes
      c->until = p.until();
      c->first = p.first();
      c->cancel = std::move(p.cancel());
      c->dropped = std::move(p.dropped());
      if (!(c = park(std::move(c), p.arm()))) {
        serving_--;
        return;
      }
      continue;  // its wait is over already: served again at once
    }
    c->until = c->first = 0;
    c->cancel = nullptr;
    c->dropped = nullptr;
    keep = ok && !closed && !stopping_;
    c->buf.erase(0, c->off);
    c->off = 0;
  }
  serving_--;
  if (!keep) return close(std::move(c));
  c->started = !c->buf.empty();
  c->since = mono();
  c->events = EPOLLIN;
  giveBack(std::move(c));
}

void Acceptor::giveBack(std::unique_ptr<Conn> c) {
  {
    std::lock_guard<std::mutex> l(mu_);
    back_.push_back(std::move(c));
  }
  wake();
}

std::unique_ptr<Acceptor::Conn> Acceptor::park(std::unique_ptr<Conn> c, const Parking::Arm& arm) {
  int64_t until = c->until;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (draining_) {
      c->until = std::min(c->until, mono());  // answered at once, before the workers end
      return c;
    }
    const int fd = c->fd;
    const uint64_t id = c->id = ++parks_;
    c->key = arm([this, fd, id] { woken(fd, id); });
    if (c->key == 0) return c;
    // Only a hang-up is watched: what else arrives waits in the socket for the answer.
    epoll_event e{};
    e.events = EPOLLRDHUP;
    e.data.fd = fd;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
    parked_[fd] = std::move(c);
    if (until >= due_.load()) return nullptr;
    due_ = until;
  }
  wake();  // the loop's wait was set for a later end
  return nullptr;
}

void Acceptor::woken(int fd, uint64_t id) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = parked_.find(fd);
    if (it == parked_.end() || it->second->id != id) return;  // expired or gone meanwhile
    it->second->key = 0;                                      // the feed let go of it
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    ready_.push_back(std::move(it->second));
    parked_.erase(it);
  }
  wake();
}

void Acceptor::unpark(Conn& c) {
  if (c.key != 0 && c.cancel) c.cancel(c.key);
  c.key = 0;
  epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
}

void Acceptor::takeReady() {
  std::deque<std::unique_ptr<Conn>> ready;
  {
    std::lock_guard<std::mutex> l(mu_);
    ready.swap(ready_);
  }
  for (auto& c : ready) dispatch(std::move(c));
}

void Acceptor::expireParked(int64_t now) {
  std::vector<std::unique_ptr<Conn>> over;
  {
    std::lock_guard<std::mutex> l(mu_);
    int64_t next = INT64_MAX;
    for (auto it = parked_.begin(); it != parked_.end();) {
      if (it->second->until > now) {
        next = std::min(next, it->second->until);
        ++it;
        continue;
      }
      unpark(*it->second);
      over.push_back(std::move(it->second));
      it = parked_.erase(it);
    }
    due_ = next;
  }
  for (auto& c : over) dispatch(std::move(c));
}

void Acceptor::hangup(int fd) {
  std::unique_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = parked_.find(fd);
    if (it == parked_.end()) return;
    // An event of an earlier connection with the same number is passed over.
    pollfd p{fd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
    unpark(*it->second);
    c = std::move(it->second);
    parked_.erase(it);
  }
  if (c->dropped) c->dropped();
  close(std::move(c));
}

void Acceptor::takeBack() {
  std::deque<std::unique_ptr<Conn>> back;
  {
    std::lock_guard<std::mutex> l(mu_);
    back.swap(back_);
  }
  for (auto& c : back) {
    if (stopping_) {
      close(std::move(c));
      continue;
    }
    epoll_event e{};
    e.events = c->events;
    e.data.fd = c->fd;
    epoll_ctl(ep_, EPOLL_CTL_ADD, c->fd, &e);
    Conn* raw = c.get();
    room_[raw->fd] = std::move(c);
    // What TLS read ahead of the last request is there already, and the socket will not say so.
    if (raw->held()) readable(raw);
  }
}

void Acceptor::expire(int64_t now) {
  for (auto it = room_.begin(); it != room_.end();) {
    Conn& c = *it->second;
    auto limit = c.started ? lim_.headers : lim_.idle;
    if (now - c.since <= limit.count()) {
      ++it;
      continue;
    }
    std::unique_ptr<Conn> own = std::move(it->second);
    it = room_.erase(it);
    close(std::move(own));
  }
}

bool Acceptor::shed() {
  takeBack();
  // A connection whose request has arrived but is not read yet is not idle.
  auto idle = [](const Conn& c) {
    int pending = 0;
    return !c.started && !c.held() && ioctl(c.fd, FIONREAD, &pending) == 0 && pending == 0;
  };
  auto oldest = room_.end();
  for (auto it = room_.begin(); it != room_.end(); ++it)
    if ((oldest == room_.end() || it->second->since < oldest->second->since) && idle(*it->second))
      oldest = it;
  if (oldest == room_.end()) return false;
  std::unique_ptr<Conn> own = std::move(oldest->second);
  room_.erase(oldest);
  close(std::move(own));
  return true;
}

void Acceptor::close(std::unique_ptr<Conn> c) {
  c->end();
  std::lock_guard<std::mutex> l(mu_);
  if (--perAddr_[c->addr] <= 0) perAddr_.erase(c->addr);
  open_--;
}

}  // namespace service
