// Servers for the HTTP client's tests, all on 127.0.0.1 and a port the system chooses: an
// in-process cpp-httplib server, a raw one that answers every request with fixed bytes (for
// status lines no library would write, and as a fake proxy), a gate that stalls handlers until
// released, and a self-signed certificate for 127.0.0.1. Test-only; each object stops its own
// threads when destroyed.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/testing.h"

namespace net::testing {

using namespace std::chrono_literals;

// Holds handlers until Open, or until a time-out, so a test can stall a server on purpose.
class Gate {
 public:
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cond_.notify_all();
  }
  void Wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(mu_);
    cond_.wait_for(l, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cond_;
  bool open_ = false;  // mu_
};

// A cpp-httplib server (plain or TLS) that counts the connections its requests came on.
class TestServer {
 public:
  explicit TestServer(std::unique_ptr<httplib::Server> s = std::make_unique<httplib::Server>())
      : s_(std::move(s)) {
    s_->set_keep_alive_max_count(1'000'000);
    s_->set_tcp_nodelay(true);
  }
  ~TestServer() {
    gate.Open();
    s_->stop();
    if (t_.joinable()) t_.join();
  }
  httplib::Server& operator*() { return *s_; }
  httplib::Server* operator->() { return s_.get(); }

  void Start() {
    port_ = s_->bind_to_any_port("127.0.0.1");
    t_ = std::thread([this] { s_->listen_after_bind(); });
    // Bounded, so that a server that cannot start fails the test instead of hanging it.
    (void)util::Eventually([&] { return s_->is_running(); });
  }
  std::string Url(const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Called by handlers: notes the client port the request came from.
  void Saw(const httplib::Request& r) {
    std::lock_guard l(mu_);
    ports_.insert(r.remote_port);
  }
  size_t Connections() {
    std::lock_guard l(mu_);
    return ports_.size();
  }

  Gate gate;  // opened before the server stops, so stalled handlers end

 private:
  std::unique_ptr<httplib::Server> s_;
  std::thread t_;
  int port_ = 0;
  std::mutex mu_;
  std::set<int> ports_;  // mu_
};

// Answers every request head it reads with the bytes `respond` makes of it (a fixed reply, or
// one per request), keeping the connection open, a thread per connection; records the heads,
// the connections accepted and those the client closed.
class RawServer {
 public:
  using Responder = std::function<std::string(const std::string& head)>;
  explicit RawServer(std::string reply)
      : RawServer([reply = std::move(reply)](const std::string&) { return reply; }) {}
  explicit RawServer(Responder respond) : respond_(std::move(respond)) {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(lfd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(lfd_, 16) != 0 ||
        getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { Accept(); });
  }
  ~RawServer() {
    stop_ = true;
    if (accept_.joinable()) accept_.join();
    for (auto& t : conns_) t.join();
    close(lfd_);
  }
  int port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> Heads() {
    std::lock_guard l(mu_);
    return heads_;
  }
  int Accepted() const { return accepted_.load(); }
  int Closed() const { return closed_.load(); }

 private:
  bool Readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10) > 0) return true;
    }
    return false;
  }
  void Accept() {
    while (Readable(lfd_)) {
      int fd = accept(lfd_, nullptr, nullptr);
      if (fd < 0) continue;
      accepted_++;
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    std::string buf;
    while (Readable(fd)) {
      char b[4096];
      ssize_t n = recv(fd, b, sizeof b, 0);
      if (n <= 0) {
        if (n == 0) closed_++;
        break;
      }
      buf.append(b, n);
      for (size_t e; (e = buf.find("\r\n\r\n")) != std::string::npos; buf.erase(0, e + 4)) {
        std::string head = buf.substr(0, e);
        {
          std::lock_guard l(mu_);
          heads_.push_back(head);
        }
        std::string reply = respond_(head);
        if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
      }
    }
    close(fd);
  }

  Responder respond_;
  int lfd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, closed_{0};
  std::thread accept_;
  std::vector<std::thread> conns_;  // touched by the accept thread, then by the destructor
  std::mutex mu_;
  std::vector<std::string> heads_;  // mu_
};

// A self-signed certificate (its own authority) for the address 127.0.0.1, and its key.
struct Cert {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();

  Cert() {
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("net test"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x, e, -1);
      X509_EXTENSION_free(e);
    }
    X509_sign(x, key, EVP_sha256());
  }
  ~Cert() {
    X509_free(x);
    EVP_PKEY_free(key);
  }
  std::string Pem() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* d = nullptr;
    long n = BIO_get_mem_data(b, &d);
    std::string s(d, n);
    BIO_free(b);
    return s;
  }
};

}  // namespace net::testing
