/*
 * Parses HOST:PORT, binds an httplib server and runs it on a thread of its own. Binding happens in
 * Start itself, so a port in use is reported to the caller and Port() is known on return. Stop
 * ends the loop, joins the thread and only then frees the server.
 */
#include "util/metrics_http.h"

#include <httplib.h>

#include <chrono>

namespace util {

MetricsEndpoint::MetricsEndpoint() = default;
MetricsEndpoint::~MetricsEndpoint() { Stop(); }

// The registry is captured by reference and must outlive the serving. Call Stop before starting
// again.
Error MetricsEndpoint::Start(const std::string& address, const Metrics& m) {
  // Splitting at the last colon leaves IPv6 hosts whole: "[::1]:9090" gives "::1" and 9090.
  size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? "" : address.substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  int port = -1;
  if (colon != std::string::npos) {
    try {
      size_t used = 0;
      port = std::stoi(address.substr(colon + 1), &used);
      // stoi accepts trailing text, so "90x" would pass as 90; comparing the characters used
      // rejects it. An empty or overflowing port throws and also ends as -1.
      if (used != address.size() - colon - 1) port = -1;
    } catch (...) {
      port = -1;
    }
  }
  if (host.empty() || port < 0 || port > 65535)
    return Error::New("the metrics address \"" + address + "\" is not HOST:PORT");
  http_ = std::make_unique<httplib::Server>();
  http_->new_task_queue = [] { return new httplib::ThreadPool(2); };
  http_->Get("/metrics", [&m](const httplib::Request&, httplib::Response& res) {
    res.set_content(m.Text(), "text/plain; version=0.0.4");
  });
  http_->Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok\n", "text/plain");
  });
  port_ = port == 0 ? http_->bind_to_any_port(host) : (http_->bind_to_port(host, port) ? port : -1);
  if (port_ <= 0) {
    http_.reset();
    port_ = 0;
    return Error::New("cannot listen on " + address + " for metrics");
  }
  thread_ = std::thread([this] { http_->listen_after_bind(); });
  // Waits up to 5000 sleeps of 1 ms for the loop to run, so that a Stop right after Start meets a
  // running server.
  for (int i = 0; i < 5000 && !http_->is_running(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void MetricsEndpoint::Stop() {
  if (!http_) return;
  http_->stop();
  if (thread_.joinable()) thread_.join();
  http_.reset();
}

}  // namespace util
