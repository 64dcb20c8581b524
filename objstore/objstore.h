// The object store as the drive client sees it, and a client of the service's object proxy.
//
// Blocks and log segments are immutable objects named by keys ("blk/7/41", "seg/7/3"). Every
// store offers Get and Put; a store may offer more, and the client asks at run time with
// dynamic_cast: Ranger (byte ranges of an object, for small blocks inside segments), Presigner
// (signing ahead before read-ahead), ClientSetter (the mount's client number, at start and after
// a new greeting) and Rower (whether the service may answer a commit with objects to store
// again).
//
// HTTP stores and fetches objects with plain requests to a base address (the mount uses its
// service address + "/o") carrying the mount's bearer token. RangeHeader and ReadBody are shared
// with the signed-URL store of the drive core.
//
// Stores are used by many threads at once; every operation here is thread-safe. Bytes returned
// belong to the caller. Failures are error values: ErrNotFound and ErrExists are recognised
// through wrapping (err.Is(objstore::ErrNotFound)).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "util/clock.h"
#include "util/err.h"

namespace objstore {

// "object not found": the store holds no object under the key.
extern const util::Error ErrNotFound;
// "object exists with other content": a put met an object of that key (the proxy decides
// whether the content differs; the signed-URL store compares it).
extern const util::Error ErrExists;

class Store {
 public:
  virtual ~Store() = default;
  // The whole object.
  virtual util::Result<std::string> Get(const std::string& key) = 0;
  // Stores the object; storing the same bytes again is not an error.
  virtual util::Error Put(const std::string& key, std::string_view data) = 0;
};

// Bytes of a ranged fetch. whole: the store ignored the range and answered the whole object.
struct Ranged {
  std::string data;
  bool whole = false;
};

class Ranger {
 public:
  virtual ~Ranger() = default;
  // n bytes from offset off (n > 0).
  virtual util::Result<Ranged> GetRange(const std::string& key, int64_t off, int64_t n) = 0;
};

class Presigner {
 public:
  virtual ~Presigner() = default;
  // Prepares fetches of these keys ahead of time; best effort, failures are dropped.
  virtual void Presign(const std::vector<std::string>& keys) = 0;
};

class ClientSetter {
 public:
  virtual ~ClientSetter() = default;
  // The mount's client number, sent with later requests.
  virtual void SetClient(uint32_t client) = 0;
};

class Rower {
 public:
  virtual ~Rower() = default;
  // True when the mount can store again objects that a commit answer names as missing.
  virtual bool Rows() = 0;
};

// The value of a "Range" header for n bytes from offset off: "bytes=off-(off+n-1)".
std::string RangeHeader(int64_t off, int64_t n);

// A response's body, checked against the length it announced: a body shorter than an announced
// length of at most 64 MiB is an error even when the status is 2xx. The body is moved out.
util::Result<std::string> ReadBody(net::Response& r);

// Text with leading and trailing white space removed (for bodies quoted in error texts).
std::string_view Trim(std::string_view s);

// Client of the service's object proxy: an object's address is Base + "/" + key. Set the fields
// before the first request; afterwards only the client number changes (SetClient, atomic).
class HTTP : public Store, public Ranger, public ClientSetter {
 public:
  std::string Base;                        // base address, no trailing "/"
  std::string Token;                       // bearer token when TokenFunc is absent
  std::function<std::string()> TokenFunc;  // the current bearer token; optional
  std::function<util::Error()> Gate;       // asked before every request; an error stops it
  std::shared_ptr<net::Client> Client;     // absent: a default client without time-out
  util::Duration Delay{0};                 // artificial wait before every request

  util::Result<std::string> Get(const std::string& key) override;
  // whole is true for any answer other than 206 (a server that ignores ranges answers 200).
  util::Result<Ranged> GetRange(const std::string& key, int64_t off, int64_t n) override;
  // A 412 answer is ErrExists wrapped with the key; the content is not compared.
  util::Error Put(const std::string& key, std::string_view data) override;
  void SetClient(uint32_t client) override { client_.store(client); }

 private:
  struct answer {
    int status = 0;
    std::string body;
  };
  util::Result<answer> ask(const char* method, const std::string& key, std::string_view body,
                           const std::string& range);
  net::Client& httpClient();

  std::atomic<uint32_t> client_{0};  // the mount's client number; 0 until set
  std::once_flag ownOnce_;
  std::unique_ptr<net::Client> own_;  // the default client, made at first need
};

}  // namespace objstore
