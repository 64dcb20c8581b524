/*
 * Sends all object operations through one request path. Get, GetRange and Put choose the method,
 * range and body; ask applies the gate and the delay, sends the request, checks the body's length
 * and maps the status to an answer or an error. The length is checked before the status, so a
 * truncated reply is reported as truncated whatever its status.
 */
#include "objstore/objstore.h"

#include "proto/segment.h"

namespace objstore {

const util::Error ErrNotFound = util::Error::New("object not found");
const util::Error ErrExists = util::Error::New("object exists with other content");

namespace {
constexpr int64_t kMaxSized = int64_t{64} << 20;  // announced lengths trusted up to this

// The announced Content-Length, or -1 when absent or not a number.
int64_t announced(const net::Response& r) {
  std::string v = r.Header("Content-Length");
  // Eighteen digits stay below 10^18, which int64_t holds, so the sum below cannot overflow.
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string statusLine(const net::Response& r) {
  if (!r.statusText.empty()) return r.statusText;
  return std::to_string(r.status) + " " + std::string(net::ReasonPhrase(r.status));
}
}  // namespace

std::string RangeHeader(int64_t off, int64_t n) {
  // Both ends are inclusive: offset 100 with n = 50 ends at 149. With n = 0 the end would fall
  // before the start, hence the need for n > 0.
  return "bytes=" + std::to_string(off) + "-" + std::to_string(off + n - 1);
}

util::Result<std::string> ReadBody(net::Response& r) {
  int64_t want = announced(r);
  if (want >= 0 && want <= kMaxSized && static_cast<int64_t>(r.body.size()) < want)
    return util::Error::New("unexpected end of data");
  return std::move(r.body);
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  // The last search cannot fail, since b has already found a character to keep.
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

net::Client& HTTP::httpClient() {
  if (Client) return *Client;
  // Several threads may make the first request at once; call_once lets one build the client while
  // the others wait for it.
  std::call_once(ownOnce_, [this] { own_ = std::make_unique<net::Client>(); });
  return *own_;
}

util::Result<HTTP::answer> HTTP::ask(const char* method, const std::string& key,
                                     std::string_view body, const std::string& range) {
  if (Gate)
    if (util::Error e = Gate()) return e;
  proto::Delay(Delay);
  net::Request req;
  req.method = method;
  req.url = Base + "/" + key;
  req.bodyRef = body;
  if (!range.empty()) req.headers.emplace_back("Range", range);
  // TokenFunc is called for each request, so a renewed token takes effect with the next one.
  req.headers.emplace_back("Authorization", "Bearer " + (TokenFunc ? TokenFunc() : Token));
  req.headers.emplace_back("X-Drive-Proto", "4");
  if (uint32_t c = client_.load()) req.headers.emplace_back("X-Drive-Client", std::to_string(c));
  util::Result<net::Response> r = httpClient().Do(req);
  if (!r.ok()) return r.err;
  util::Result<std::string> b = ReadBody(r.value);
  if (!b.ok()) return b.err;
  int st = r.value.status;
  // Applies to PUT as well as GET, and drops the body of the reply.
  if (st == 404) return ErrNotFound;
  // Only a PUT gives 412 this meaning; a GET answered 412 falls through to the general error at
  // the end.
  if (st == 412 && req.method == "PUT") return util::Error::Prefix(key, ErrExists);
  if (st >= 200 && st < 300) return answer{st, std::move(b.value)};
  return util::Error::New("object " + req.method + " " + key + ": " + statusLine(r.value) + ": " +
                          std::string(Trim(b.value)));
}

util::Result<std::string> HTTP::Get(const std::string& key) {
  util::Result<answer> a = ask("GET", key, {}, "");
  if (!a.ok()) return a.err;
  return std::move(a.value.body);
}

util::Result<Ranged> HTTP::GetRange(const std::string& key, int64_t off, int64_t n) {
  util::Result<answer> a = ask("GET", key, {}, RangeHeader(off, n));
  if (!a.ok()) return a.err;
  return Ranged{std::move(a.value.body), a.value.status != 206};
}

util::Error HTTP::Put(const std::string& key, std::string_view data) {
  return ask("PUT", key, data, "").err;
}

}  // namespace objstore
