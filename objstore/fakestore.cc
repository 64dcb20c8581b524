/*
 * Serves objects from an in-memory map over HTTP, on a thread of its own. GET and PUT under both
 * prefixes reach one handler, which records the request, offers it to the script and then turns to
 * the map. Handlers run on the server library's threads while the test calls the other methods, so
 * a single mutex guards what they share.
 */
#include "objstore/fakestore.h"

#include <cstdlib>

namespace objstore {

namespace {
// "bytes=a-b" with a <= b, else false.
bool parseRange(const std::string& h, uint64_t& a, uint64_t& b) {
  if (h.rfind("bytes=", 0) != 0) return false;
  // For "bytes=2-4" the dash is at index 7: the first number must end exactly there and the second
  // at the end of the string. Open forms such as "bytes=5-" and lists such as "bytes=0-1,4-5"
  // fail, and the handler then answers with the whole object.
  size_t dash = h.find('-', 6);
  if (dash == std::string::npos || dash == 6 || dash + 1 == h.size()) return false;
  char* end = nullptr;
  a = std::strtoull(h.c_str() + 6, &end, 10);
  if (end != h.c_str() + dash) return false;
  b = std::strtoull(h.c_str() + dash + 1, &end, 10);
  return *end == 0 && a <= b;
}
}  // namespace

FakeStore::FakeStore() {
  svr_.set_tcp_nodelay(true);
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  svr_.Get(R"(/[os]/(.*))", h);
  svr_.Put(R"(/[os]/(.*))", h);
  port_ = svr_.bind_to_any_port("127.0.0.1");
  th_ = std::thread([this] { svr_.listen_after_bind(); });
  while (!svr_.is_running()) std::this_thread::yield();
}

FakeStore::~FakeStore() {
  // Comes first because a handler still waiting in Hold would keep the server from finishing, and
  // the join with it, until its limit ran out.
  Release();
  svr_.stop();
  th_.join();
}

void FakeStore::Set(const std::string& key, std::string data) {
  std::lock_guard l(mu_);
  objects_[key] = std::move(data);
}

std::optional<std::string> FakeStore::Object(const std::string& key) {
  std::lock_guard l(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

void FakeStore::SetScript(Script s) {
  std::lock_guard l(mu_);
  script_ = std::move(s);
}

std::vector<FakeStore::Seen> FakeStore::Requests() {
  std::lock_guard l(mu_);
  return seen_;
}

int FakeStore::Count(const std::string& method) {
  std::lock_guard l(mu_);
  int n = 0;
  for (const Seen& s : seen_) n += s.method == method;
  return n;
}

void FakeStore::Hold(util::Duration limit) {
  std::unique_lock l(mu_);
  // Nothing sets released_ back to false, so after one Release every later Hold returns at once.
  cv_.wait_for(l, limit, [this] { return released_; });
}

void FakeStore::Release() {
  std::lock_guard l(mu_);
  released_ = true;
  cv_.notify_all();
}

void FakeStore::handle(const httplib::Request& req, httplib::Response& res) {
  // The store answers ranges itself (so that it can also ignore them); the server library
  // would otherwise cut the body a second time.
  const_cast<httplib::Request&>(req).ranges.clear();
  Seen s;
  s.method = req.method;
  s.path = req.path;
  size_t q = req.target.find('?');
  if (q != std::string::npos) s.query = req.target.substr(q + 1);
  s.key = req.matches[1];
  s.range = req.get_header_value("Range");
  s.auth = req.get_header_value("Authorization");
  s.client = req.get_header_value("X-Drive-Client");
  s.proto = req.get_header_value("X-Drive-Proto");
  s.ifNoneMatch = req.get_header_value("If-None-Match");
  s.body = req.body;
  Script script;
  {
    std::lock_guard l(mu_);
    seen_.push_back(s);
    // The script is copied under the lock but called without it: a script that calls Hold or Set
    // locks mu_ itself and would otherwise deadlock.
    script = script_;
  }
  if (script && script(s, res)) return;

  std::lock_guard l(mu_);
  auto it = objects_.find(s.key);
  if (s.method == "PUT") {
    // A PUT never replaces an object, not even with equal bytes; Set does.
    if (it != objects_.end()) {
      res.status = 412;
      res.set_content("exists\n", "text/plain");
      return;
    }
    objects_[s.key] = s.body;
    res.status = 200;
    return;
  }
  if (it == objects_.end()) {
    res.status = 404;
    res.set_content("no such object\n", "text/plain");
    return;
  }
  const std::string& obj = it->second;
  uint64_t a = 0, b = 0;
  if (s.range.empty() || ignoreRanges_.load() || !parseRange(s.range, a, b)) {
    res.status = 200;
    res.set_content(obj, "application/octet-stream");
    return;
  }
  // Must precede the clamp below: for an empty object size() - 1 would wrap around, but there
  // every a is already past the end. With 10 bytes, "bytes=8-20" is clamped to 8-9 and yields 2
  // bytes.
  if (a >= obj.size()) {
    res.status = 416;
    res.set_content("range past the end\n", "text/plain");
    return;
  }
  b = std::min<uint64_t>(b, obj.size() - 1);
  res.status = 206;
  res.set_header("Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                                      std::to_string(obj.size()));
  res.set_content(obj.substr(a, b - a + 1), "application/octet-stream");
}

}  // namespace objstore
