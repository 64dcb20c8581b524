// A normal HTTPS client's latency while many slow TLS connections are open, beside the same
// client with none open. The slow connections come from many loopback addresses in three
// kinds, a third each: TCP open and no ClientHello, half a ClientHello, and a finished
// handshake followed by a request's headers at a byte a second. The service's deadlines are
// raised so that none of them is cut during the run.
//
//   tls_bench [--slow N] [--calls N] [--key ec|rsa:BITS]
//
// The client times Alloc calls on one kept-alive connection, and calls on a new connection
// each (TCP and TLS handshake included), alone, with the slow connections open, and alone again
// once they are closed; prints p50/p99 of each, the ratios to the first, the process's RSS and
// threads, the load average before and after, and what the service's side of one handshake
// with that key costs a worker's thread. The service runs in
// this process, so RSS and threads count the slow clients too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc.h"
#include "service/service.h"
#include "service/test_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using bench::loadavg;
using bench::rssKiB;
using bench::threads;

// The first bytes a TLS client sends.
std::string clientHello(SSL_CTX* ctx) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_connect(ssl);
  char* d = nullptr;
  long n = BIO_get_mem_data(SSL_get_wbio(ssl), &d);
  std::string hello(d, static_cast<size_t>(n));
  SSL_free(ssl);
  return hello;
}

struct Slow {
  int fd = -1;
  SSL* ssl = nullptr;  // the handshaken kind
  bool cut = false;    // the service closed it
};

// Opens n slow connections of the three kinds.
std::vector<Slow> openSlow(int port, int n, SSL_CTX* ctx) {
  const std::string hello = clientHello(ctx);
  const std::string head = "POST /c/Alloc HTTP/1.1\r\nHost: x\r\n";
  std::vector<Slow> s(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    Slow& c = s[static_cast<size_t>(i)];
    c.fd = bench::dial(port, i, 10);  // a handshake never answered ends, not hangs
    if (c.fd < 0) {
      c.cut = true;
      continue;
    }
    if (i % 3 == 1) {
      (void)!send(c.fd, hello.data(), hello.size() / 2, MSG_NOSIGNAL);
    } else if (i % 3 == 2) {
      c.ssl = SSL_new(ctx);
      SSL_set_fd(c.ssl, c.fd);
      c.cut = SSL_connect(c.ssl) != 1 || SSL_write(c.ssl, head.data(), 1) != 1;
    }
  }
  return s;
}

// A header byte a second to each handshaken slow connection, until stop.
void drip(std::vector<Slow>& s, const std::atomic<bool>& stop) {
  while (!stop) {
    for (auto& c : s)
      if (c.ssl && !c.cut) c.cut = SSL_write(c.ssl, "x", 1) != 1;
    for (int i = 0; i < 10 && !stop; i++) std::this_thread::sleep_for(100ms);
  }
}

// Whether the service has closed a slow connection that was not handshaken (reads 0).
bool closedByService(const Slow& c) {
  if (c.cut || c.fd < 0) return true;
  if (c.ssl) return false;
  char b;
  ssize_t k = recv(c.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return k == 0 || (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

struct Latency {
  std::vector<double> kept, fresh;  // ms per call
  int errors = 0;
};

Latency measure(const service::TestService& svc, int calls) {
  Latency l;
  auto timeOne = [&](service::TestClient& c, std::vector<double>& into) {
    auto t = Clock::now();
    c.Alloc();
    into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    l.errors += c.status != 200;
  };
  // A call the service does not answer within 10 s counts as an error.
  auto client = [&] {
    auto c = std::make_unique<service::TestClient>(svc.url(), svc.token());
    c->http.enable_server_certificate_verification(false);
    c->http.set_connection_timeout(10, 0);
    c->http.set_read_timeout(10, 0);
    return c;
  };
  auto keptOne = client();
  service::TestClient& kept = *keptOne;
  kept.Hello();
  for (int i = 0; i < calls; i++) timeOne(kept, l.kept);
  for (int i = 0; i < calls / 4; i++) {
    auto c = client();
    c->http.set_keep_alive(false);
    timeOne(*c, l.fresh);
  }
  return l;
}

double pct(std::vector<double> v, int p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<size_t>(p) / 100)];
}

// A self-signed certificate with a key of the kind asked ("ec": P-256, or "rsa:BITS").
bool makeCert(const std::string& dir, const std::string& kind, std::string& cert,
              std::string& key) {
  cert = dir + "/cert.pem";
  key = dir + "/key.pem";
  std::string newkey = kind == "ec" ? "ec -pkeyopt ec_paramgen_curve:P-256" : kind;
  std::string cmd = "openssl req -x509 -newkey " + newkey +
                    " -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
                    "-keyout " +
                    key + " -out " + cert + " 2>/dev/null";
  return system(cmd.c_str()) == 0;
}

// The service's side of one TLS handshake with this certificate, in ms of one thread (all of
// it runs on workers, a step at a time): n handshakes over memory, the server's steps timed alone.
double serverHandshakeMs(const std::string& cert, const std::string& key, int n) {
  SSL_CTX* sc = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(sc, cert.c_str());
  SSL_CTX_use_PrivateKey_file(sc, key.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX* cc = SSL_CTX_new(TLS_client_method());
  double spent = 0;
  for (int i = 0; i < n; i++) {
    SSL* srv = SSL_new(sc);
    SSL* cli = SSL_new(cc);
    BIO *a = nullptr, *b = nullptr;
    BIO_new_bio_pair(&a, 0, &b, 0);
    SSL_set_bio(cli, a, a);
    SSL_set_bio(srv, b, b);
    SSL_set_connect_state(cli);
    SSL_set_accept_state(srv);
    bool sd = false, cd = false;
    for (int step = 0; step < 20 && !(sd && cd); step++) {
      if (!cd) cd = SSL_do_handshake(cli) == 1;
      auto t = Clock::now();
      if (!sd) sd = SSL_do_handshake(srv) == 1;
      spent += std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    }
    SSL_free(cli);
    SSL_free(srv);
  }
  SSL_CTX_free(cc);
  SSL_CTX_free(sc);
  return spent / n;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int slow = 1000, calls = 2000;
  std::string kind = "ec";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = atoi(argv[i + 1]);
    if (k == "--slow") slow = v;
    if (k == "--calls") calls = v;
    if (k == "--key") kind = argv[i + 1];
  }
  std::string dir =
      std::filesystem::temp_directory_path() / ("tls_bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  service::Settings s;
  if (!makeCert(dir, kind, s.tlsCert, s.tlsKey)) {
    fprintf(stderr, "tls_bench: the openssl program could not make a certificate\n");
    return 1;
  }
  s.conn.headers = 600s;
  s.conn.idle = 600s;
  int rc = 0;
  {
    service::TestService svc(s);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    printf("tls_bench: %d slow TLS connections, %d calls kept alive and %d on new connections\n",
           slow, calls, calls / 4);
    printf("load average before: %s\n", loadavg().c_str());
    const long rss0 = rssKiB();
    const int threads0 = threads();
    (void)measure(svc, calls / 10);  // warms the service and the client up
    Latency alone = measure(svc, calls);

    auto t = Clock::now();
    std::vector<Slow> conns = openSlow(svc.server().Port(), slow, ctx);
    double opened = std::chrono::duration<double>(Clock::now() - t).count();
    std::atomic<bool> stop{false};
    std::thread dripper(drip, std::ref(conns), std::cref(stop));
    std::this_thread::sleep_for(2s);  // a few header bytes each before the measurement
    const long rss1 = rssKiB();
    const int threads1 = threads();
    Latency loaded = measure(svc, calls);
    stop = true;
    dripper.join();
    int closed = 0;
    for (auto& c : conns) closed += closedByService(c);
    for (auto& c : conns) {
      if (c.ssl) SSL_free(c.ssl);
      if (c.fd >= 0) close(c.fd);
    }
    std::this_thread::sleep_for(1s);
    Latency after = measure(svc, calls);

    printf("slow connections opened in %.1f s; %d of %d closed by the service during the run\n",
           opened, closed, slow);
    printf("RSS %ld -> %ld MiB, threads %d -> %d (process, slow clients included)\n", rss0 / 1024,
           rss1 / 1024, threads0, threads1);
    printf("  %-22s %10s %10s %10s %10s\n", "", "p50 ms", "p99 ms", "p50 ratio", "p99 ratio");
    auto row = [](const char* what, const std::vector<double>& v, const std::vector<double>& ref) {
      double p50 = pct(v, 50), p99 = pct(v, 99);
      printf("  %-22s %10.2f %10.2f %10.2f %10.2f\n", what, p50, p99, p50 / pct(ref, 50),
             p99 / pct(ref, 99));
    };
    row("kept alive, alone", alone.kept, alone.kept);
    row("kept alive, slow open", loaded.kept, alone.kept);
    row("kept alive, alone again", after.kept, alone.kept);
    row("new conn, alone", alone.fresh, alone.fresh);
    row("new conn, slow open", loaded.fresh, alone.fresh);
    row("new conn, alone again", after.fresh, alone.fresh);
    printf("errors: %d alone, %d with slow connections, %d alone again\n", alone.errors,
           loaded.errors, after.errors);
    printf("the service's side of one handshake (%s key): %.2f ms of a worker's thread\n",
           kind.c_str(), serverHandshakeMs(s.tlsCert, s.tlsKey, 200));
    printf("load average after: %s\n", loadavg().c_str());
    rc = alone.errors + loaded.errors + after.errors > 0 ? 1 : 0;
    SSL_CTX_free(ctx);
  }
  std::filesystem::remove_all(dir);
  return rc;
}
