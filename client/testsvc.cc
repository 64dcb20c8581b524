#include "client/testsvc.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>

#include "util/testing.h"

namespace client {

struct testService::impl {
  httplib::Server svr;
  std::thread th;
  std::mutex mu;  // guards the fields below
  std::deque<answer> queued;
  handler h;
  std::vector<call> got;
};

testService::testService() : impl_(std::make_unique<impl>()) {
  impl_->svr.Post(R"(/c/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
    call c;
    c.method = req.matches[1];
    for (const auto& [k, v] : req.headers) {
      std::string name = k;
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      c.headers[name] = v;
    }
    c.body = req.body;
    answer a;
    handler h;
    {
      std::lock_guard<std::mutex> l(impl_->mu);
      impl_->got.push_back(c);
      if (!impl_->queued.empty()) {
        a = std::move(impl_->queued.front());
        impl_->queued.pop_front();
      } else {
        h = impl_->h;
      }
    }
    if (h) a = h(c);
    res.status = a.status;
    for (auto& [k, v] : a.headers) res.set_header(k, v);
    res.set_content(a.body, "application/octet-stream");
  });
  impl_->svr.set_tcp_nodelay(true);  // answers leave at once, not after a delayed ack
  int port = impl_->svr.bind_to_any_port("127.0.0.1");
  url_ = "http://127.0.0.1:" + std::to_string(port);
  impl_->th = std::thread([this] { impl_->svr.listen_after_bind(); });
  // The socket already listens; wait for the accept loop so that stop cannot come before it.
  // Bounded, so that a server that cannot start fails the test instead of hanging it.
  (void)util::Eventually([&] { return impl_->svr.is_running(); });
}

testService::~testService() { stop(); }

void testService::stop() {
  if (!impl_->th.joinable()) return;
  impl_->svr.stop();
  impl_->th.join();  // the HTTP layer's workers have answered every call when it returns
}

void testService::handle(handler h) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->h = std::move(h);
}

void testService::push(answer a) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->queued.push_back(std::move(a));
}

std::vector<testService::call> testService::calls() {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->got;
}

std::vector<testService::call> testService::calls(std::string_view method) {
  std::vector<call> out;
  for (call& c : calls())
    if (c.method == method) out.push_back(std::move(c));
  return out;
}

testService::answer testService::status(int code, std::string body, uint32_t instance) {
  answer a;
  a.status = code;
  a.body = std::move(body);
  if (instance) a.headers.emplace_back("X-Drive-Instance", std::to_string(instance));
  return a;
}

void recorder::attach(Config& c) {
  c.sleep = [this](util::Duration d) {
    std::lock_guard<std::mutex> l(mu);
    sleeps.push_back(d);
  };
  c.log = util::Logger([this](std::string_view line) {
    std::lock_guard<std::mutex> l(mu);
    lines.emplace_back(line.substr(std::string_view("YYYY/MM/DD HH:MM:SS ").size()));
  });
}

deadAddress::deadAddress() {
  // A bound socket that never listens: connections to its port are refused, and no other
  // program can take the port meanwhile.
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t n = sizeof a;
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

deadAddress::~deadAddress() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace client
