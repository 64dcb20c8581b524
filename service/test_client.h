// A small client of the service for its own tests and benchmarks: raw HTTP requests and typed
// calls that encode a request record and decode the answer. Not for the drive core, which has
// its own HTTP layer. One TestClient per thread.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "proto/records.h"
#include "wire/wire.h"

namespace service {

// A Create of an empty file in the root, new to the mount.
inline proto::Op NewFile(std::string name, uint64_t ino) {
  proto::Op op;
  op.Kind = proto::kCreate;
  op.Dir = 1;
  op.Name = std::move(name);
  op.Ino = ino;
  op.Attr.Mode = proto::kReg | 0644;
  op.New = 1;
  return op;
}

class TestClient {
 public:
  TestClient(const std::string& url, std::string token) : token(std::move(token)), http(url) {
    http.set_keep_alive(true);
    http.set_tcp_nodelay(true);
    http.set_read_timeout(120, 0);
  }

  // One POST to /c/<method> with the bearer token and, once greeted, the client number.
  httplib::Result Post(const std::string& method, const std::string& body,
                       httplib::Headers extra = {}) {
    httplib::Headers h = {{"Authorization", "Bearer " + token}, {"X-Drive-Proto", "4"}};
    if (client != 0) h.emplace("X-Drive-Client", std::to_string(client));
    for (auto& kv : extra) h.erase(kv.first);
    h.insert(extra.begin(), extra.end());
    return http.Post(("/c/" + method).c_str(), h, body, "application/octet-stream");
  }

  // The bytes of the same POST for a raw connection, which can then be held open or closed at
  // will.
  std::string Request(const std::string& method, const std::string& body) const {
    return "POST /c/" + method + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
           "\r\nX-Drive-Proto: 4\r\n" +
           (client != 0 ? "X-Drive-Client: " + std::to_string(client) + "\r\n" : "") +
           "Content-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // A typed call; status is the HTTP status (0 when the request failed), text the body of a
  // refusal.
  template <class Resp, class Req>
  Resp Call(const std::string& method, const Req& req) {
    Resp out;
    auto r = Post(method, wire::Encode(req));
    status = r ? r->status : 0;
    text = r ? r->body : httplib::to_string(r.error());
    if (status == 200 && !wire::Decode(r->body, out).ok()) status = -1;
    return out;
  }

  uint32_t Hello(uint32_t ask = 0) {
    auto r = Call<proto::HelloResp>("Hello", proto::HelloReq{"test", ask});
    if (status == 200) client = r.Client;
    return r.Client;
  }
  proto::AllocResp Alloc() { return Call<proto::AllocResp>("Alloc", proto::Empty{}); }
  proto::DirSnap Watch(uint64_t dir, uint64_t have = 0) {
    auto r = Call<proto::WatchResp>("Watch", proto::WatchReq{{{dir, have}}});
    return r.Dirs.empty() ? proto::DirSnap{} : r.Dirs[0];
  }
  // Sends the ops as the next batch, naming every keyed block as an object of the size given
  // to Put.
  proto::CommitResp Commit(std::vector<proto::Op> ops, bool again = true, uint64_t nonce = 1) {
    proto::CommitReq req;
    req.Batch = ++batch;
    req.Nonce = nonce;
    req.LastWins = true;
    req.Again = again;
    for (auto& op : ops)
      for (auto& b : op.Blocks)
        if (!b.Key.empty() && sizes.count(b.Key)) {
          bool seen = false;
          for (auto& o : req.Objects) seen = seen || o.Key == b.Key;
          if (!seen) req.Objects.push_back({b.Key, sizes[b.Key]});
        }
    req.Ops = std::move(ops);
    return Call<proto::CommitResp>("Commit", req);
  }
  // Stores an object through the proxy; gives the HTTP status.
  int Put(const std::string& key, const std::string& data) {
    auto r = http.Put(("/o/" + key).c_str(), {{"Authorization", "Bearer " + token}}, data,
                      "application/octet-stream");
    if (r && r->status / 100 == 2) sizes[key] = static_cast<int64_t>(data.size());
    return r ? r->status : 0;
  }

  std::string token;
  uint32_t client = 0;
  uint64_t batch = 0;
  int status = 0;
  std::string text;
  std::map<std::string, int64_t> sizes;  // objects stored through Put
  httplib::Client http;
};

}  // namespace service
