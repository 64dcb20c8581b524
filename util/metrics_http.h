// The HTTP endpoint of a process's metrics: GET /metrics answers the registry's text, GET
// /healthz "ok". Serves on a thread of its own from Start to Stop (or the destructor).
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "util/err.h"
#include "util/metrics.h"

namespace httplib {
class Server;
}

namespace util {

class MetricsEndpoint {
 public:
  MetricsEndpoint();
  ~MetricsEndpoint();
  // Listens on HOST:PORT (port 0 picks a free one); fails with a sentence naming the address.
  Error Start(const std::string& address, const Metrics& m);
  void Stop();
  int Port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace util
