// Objects in an S3-compatible bucket.
//
// Requests go path-style to the endpoint ("ENDPOINT/BUCKET/DRIVE/blk/M/N") and are signed with
// AWS Signature Version 4 (headers by libcurl, the payload's SHA-256 added here). Mounts get
// presigned URLs (the query-string form of the same signature, made here with HMAC-SHA256) and
// move content straight to and from the bucket. A presigned PUT signs "If-None-Match: *", so
// the store refuses a PUT through it that does not send that header, and an existing object is
// never written over.
//
// Init probes the store: a probe key is stored twice with "If-None-Match: *". A store that
// does not refuse the second store does not keep the never-overwrite rule by itself; then
// Presigns() is false (mounts go through the service's proxy) and Put looks before it stores,
// one store at a time (putmu). Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "service/objects.h"
#include "util/log.h"

namespace service {

struct S3Config {
  std::string bucket;                // from "s3://BUCKET"
  std::string endpoint;              // "http://HOST:PORT" or "https://HOST"
  std::string region = "us-east-1";  // the region signatures name
  std::string keyId, secret;         // the key pair; never logged or shown
};

// The bucket of "s3://BUCKET" (3 to 63 lower-case letters, digits, dots and dashes); false for
// anything else.
bool ParseS3URL(std::string_view url, std::string& bucket);

// Reads the key pair from keysFile (the key ID on its first line, the secret on its second;
// the file must be readable by its owner only) or, when keysFile is empty, from the
// environment's AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY.
util::Error LoadS3Keys(const std::string& keysFile, S3Config& c);

// The query string (after "?") that makes a presigned URL of an S3 request.
struct PresignReq {
  std::string method;  // "GET" or "PUT"
  std::string host;    // as the Host header carries it: "HOST" or "HOST:PORT"
  std::string path;    // URI-encoded, from "/"
  std::string region, keyId, secret;
  int64_t now = 0;           // Unix seconds
  int64_t expires = 0;       // seconds from now, 1 to 604800
  bool ifNoneMatch = false;  // sign "If-None-Match: *"
};
std::string PresignQuery(const PresignReq& r);

// One page of a bucket listing (ListObjectsV2). false when the text is no listing.
struct ListPage {
  struct Entry {
    std::string key;
    int64_t modified = 0;  // Unix nanoseconds
    int64_t size = 0;      // bytes
  };
  std::vector<Entry> entries;
  bool truncated = false;
  std::string next;  // the continuation token of the next page
};
bool ParseListPage(std::string_view xml, ListPage& out);

class S3Objects : public Objects {
 public:
  S3Objects(S3Config c, const util::Logger& log);
  ~S3Objects() override;

  util::Error Init() override;
  util::Error Put(int64_t drive, std::string_view key, std::string_view data,
                  bool& existed) override;
  util::Result<std::unique_ptr<ObjectReader>> Open(int64_t drive,
                                                   std::string_view key) const override;
  util::Error Size(int64_t drive, std::string_view key, int64_t& size) const override;
  util::Error Read(int64_t drive, std::string_view key, std::string& out,
                   bool& found) const override;
  bool Remove(int64_t drive, std::string_view key) override;
  util::Error Each(int64_t drive, const EachFn& fn) const override;
  bool Presigns() const override { return conditional_; }
  std::string Presign(const char* method, int64_t drive, std::string_view key, int64_t nowSec,
                      int64_t expires) const override;

  // Whether the store refuses a second store of one key (known after Init).
  bool Conditional() const { return conditional_; }
  // Makes the bucket; removes every object in it and then the bucket (for tests and tools).
  util::Error CreateBucket();
  util::Error DropBucket();

  struct Answer {
    int status = 0;
    std::string body;
    int64_t length = -1;  // Content-Length of a HEAD
  };
  // One signed request for an object name ("" for the bucket itself) with an encoded query.
  util::Result<Answer> Request(const std::string& method, const std::string& name,
                               const std::string& query, std::string_view body,
                               std::vector<std::pair<std::string, std::string>> headers) const;

 private:
  util::Error store(const std::string& name, std::string_view data, bool& existed);
  util::Error list(const std::string& prefix,
                   const std::function<void(const ListPage::Entry&)>& fn) const;
  S3Config c_;
  const util::Logger& log_;
  std::string host_;  // the endpoint's host (and port), as signed
  mutable net::Client http_;
  bool conditional_ = true;
  std::mutex putmu;  // held around look-then-store when the store is not conditional
};

}  // namespace service
