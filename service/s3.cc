// Objects in an S3-compatible bucket (see s3.h).
#include "service/s3.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "service/auth.h"
#include "service/files.h"
#include "service/service.h"
#include "service/store.h"

namespace service {

namespace {

constexpr int64_t kMaxPresign = 7 * 24 * 3600;  // the longest validity a presigned URL may have
constexpr size_t kReadChunk = 4 << 20;          // bytes of one ranged GET of the proxy

// Gives the raw 32 bytes, not hex, because PresignQuery uses each result as the key of the next
// call. The length is passed on explicitly, as the bytes may include zeros.
std::string hmac(std::string_view key, std::string_view msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// URI encoding of SigV4: every byte but A-Z a-z 0-9 - _ . ~ as %XX (and "/" too unless kept).
std::string uriEncode(std::string_view s, bool keepSlash) {
  static const char* d = "0123456789ABCDEF";
  std::string o;
  // The bytes must be unsigned: a char of 0xC3 could be negative and index before the digits. Here
  // it gives 12 and 3, so "%C3".
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
      o.push_back(static_cast<char>(c));
    } else {
      o.push_back('%');
      o.push_back(d[c >> 4]);
      o.push_back(d[c & 15]);
    }
  }
  return o;
}

// The code of an S3 error answer ("NoSuchBucket"), for messages; never more than a word.
std::string errorCode(const std::string& body) {
  size_t a = body.find("<Code>"), b = body.find("</Code>");
  // The 6 is the length of "<Code>". The test refuses a missing tag, a closing tag before the
  // opening one, and a code of more than 64 characters (70 less the 6).
  if (a == std::string::npos || b == std::string::npos || b < a + 6 || b - a > 70) return "";
  std::string code = body.substr(a + 6, b - a - 6);
  // One character that is no letter or digit drops the whole code, so that no other text of the
  // answer gets into a message.
  for (char c : code)
    if (!isalnum(static_cast<unsigned char>(c))) return "";
  return " (" + code + ")";
}

util::Error answered(const char* what, const S3Objects::Answer& a) {
  return util::Error::New(std::string(what) + ": the object store answered " +
                          std::to_string(a.status) + errorCode(a.body));
}

// Reads one object by ranged GETs, each call a request of its own. It keeps a reference to the
// S3Objects, which must outlive it, and the size found at opening, which bounds every read.
class s3Reader : public ObjectReader {
 public:
  s3Reader(const S3Objects& s, std::string name, int64_t size)
      : s_(s), name_(std::move(name)), size_(size) {}
  int64_t Size() const override { return size_; }
  util::Error ReadAt(int64_t off, size_t n, std::string& out) override {
    out.clear();
    if (off >= size_ || n == 0) return {};
    // The last byte of a range is inclusive, hence the -1. With size 10000000, off 8000000 and n
    // 5000000, n is first cut to 4194304, the end then to the size, and last is 9999999: 2000000
    // bytes come back. A caller must expect fewer than n bytes and go on from what it got.
    int64_t last =
        std::min<int64_t>(size_, off + static_cast<int64_t>(std::min(n, kReadChunk))) - 1;
    auto a = s_.Request("GET", name_, "", {},
                        {{"Range", "bytes=" + std::to_string(off) + "-" + std::to_string(last)}});
    if (!a.ok()) return a.err;
    if (a.value.status != 206 && a.value.status != 200) return answered("read an object", a.value);
    // A 200 means that the store ignored the Range header and sent the object from its start, so
    // the bytes before off are cut away here and those after last below.
    if (a.value.status == 200) a.value.body = a.value.body.substr(static_cast<size_t>(off));
    out = std::move(a.value.body);
    if (static_cast<int64_t>(out.size()) > last - off + 1)
      out.resize(static_cast<size_t>(last - off + 1));
    return {};
  }

 private:
  const S3Objects& s_;
  std::string name_;
  int64_t size_;
};

net::Options clientOptions() {
  net::Options o;
  o.proxyFromEnv = false;  // the store is reached directly, as the mounts reach it
  o.dialTimeout = std::chrono::seconds(10);
  o.timeout = std::chrono::minutes(5);  // no request to the store hangs the service for good
  o.maxIdlePerHost = 64;
  return o;
}

}  // namespace

bool ParseS3URL(std::string_view url, std::string& bucket) {
  if (url.rfind("s3://", 0) != 0) return false;
  std::string_view b = url.substr(5);
  if (!b.empty() && b.back() == '/') b.remove_suffix(1);
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b)
    if (!(islower(static_cast<unsigned char>(c)) || isdigit(static_cast<unsigned char>(c)) ||
          c == '.' || c == '-'))
      return false;
  bucket = std::string(b);
  return true;
}

util::Error LoadS3Keys(const std::string& keysFile, S3Config& c) {
  if (keysFile.empty()) {
    // Both variables must be set and not empty; half a pair counts as none.
    const char* id = getenv("AWS_ACCESS_KEY_ID");
    const char* secret = getenv("AWS_SECRET_ACCESS_KEY");
    if (!id || !*id || !secret || !*secret)
      return util::Error::New(
          "no key pair for the object store: give a keys file or set AWS_ACCESS_KEY_ID and "
          "AWS_SECRET_ACCESS_KEY");
    c.keyId = id;
    c.secret = secret;
    return {};
  }
  struct stat st;
  if (stat(keysFile.c_str(), &st) != 0)
    return util::Error::New("the object store's keys file " + keysFile + " cannot be read");
  // The mask covers all rights of group and others: mode 0600 passes, 0640 leaves 040 and is
  // refused.
  if ((st.st_mode & 077) != 0)
    return util::Error::New("the object store's keys file " + keysFile +
                            " may be read by others: make it readable by its owner only "
                            "(chmod 600)");
  std::string text;
  bool found = false;
  if (auto e = ReadFile(keysFile, text, found); !e.ok() || !found)
    return util::Error::New("the object store's keys file " + keysFile + " cannot be read");
  // Gives the line at pos and moves pos behind its newline. Carriage returns and spaces at the end
  // are cut, as they would otherwise become part of the key and spoil each signature. At the end
  // of the text it gives an empty line, so a file of one line fails the check for an empty secret
  // below.
  auto line = [&](size_t& pos) {
    size_t nl = text.find('\n', pos);
    std::string l = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.pop_back();
    return l;
  };
  size_t pos = 0;
  c.keyId = line(pos);
  c.secret = line(pos);
  if (c.keyId.empty() || c.secret.empty())
    return util::Error::New("the object store's keys file " + keysFile +
                            " must hold the key ID on its first line and the secret on its "
                            "second");
  return {};
}

// Builds the query of a SigV4 presigned URL. r.path must come already encoded, exactly as it
// stands in the URL, since the store computes the signature again from the request it receives.
std::string PresignQuery(const PresignReq& r) {
  time_t t = static_cast<time_t>(r.now);
  struct tm g;
  gmtime_r(&t, &g);
  // Room for 8 and 16 characters and the closing zero, as in "20240102" and "20240102T030405Z".
  char date[9], stamp[17];
  strftime(date, sizeof date, "%Y%m%d", &g);
  strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &g);
  std::string scope = std::string(date) + "/" + r.region + "/s3/aws4_request";
  // A signed header must be sent with the signed value. A URL made with ifNoneMatch therefore
  // works only with "If-None-Match: *", and its holder cannot leave that out to overwrite an
  // object.
  std::string signedHeaders = r.ifNoneMatch ? "host;if-none-match" : "host";
  // Held between 1 and 604800 seconds, so an end that has already passed still gives 1.
  int64_t expires = std::max<int64_t>(1, std::min(r.expires, kMaxPresign));
  // The parameters stand in sorted order, as SigV4 signs them, so the same string serves in the
  // canonical request and in the URL. Keep the order when adding one.
  std::string query = "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" +
                      uriEncode(r.keyId + "/" + scope, false) + "&X-Amz-Date=" + stamp +
                      "&X-Amz-Expires=" + std::to_string(expires) +
                      "&X-Amz-SignedHeaders=" + uriEncode(signedHeaders, false);
  std::string headers = "host:" + r.host + "\n" + (r.ifNoneMatch ? "if-none-match:*\n" : "");
  // The header lines end in a newline of their own, and the one added here makes the empty line
  // that the format wants after them. The body is not known when the URL is made, so its hash is
  // replaced by UNSIGNED-PAYLOAD.
  std::string canonical = r.method + "\n" + r.path + "\n" + query + "\n" + headers + "\n" +
                          signedHeaders + "\nUNSIGNED-PAYLOAD";
  std::string toSign =
      "AWS4-HMAC-SHA256\n" + std::string(stamp) + "\n" + scope + "\n" + Hex(Sha256(canonical));
  // The signing key is derived step by step from date, region and service; these must be the same
  // as in scope, or the store computes another signature.
  std::string key = hmac("AWS4" + r.secret, date);
  key = hmac(key, r.region);
  key = hmac(key, "s3");
  key = hmac(key, "aws4_request");
  return query + "&X-Amz-Signature=" + Hex(hmac(key, toSign));
}

// An empty objects setting chooses files under the data directory, any other must name a bucket.
// Init runs before the store is handed out, so a bucket that cannot be used is reported here and
// not at the first request.
util::Result<std::unique_ptr<Objects>> OpenObjects(const Settings& s, const util::Logger& log) {
  std::unique_ptr<Objects> o;
  if (s.objects.empty()) {
    o = std::make_unique<FileObjects>(s.dataDir + "/objects");
  } else {
    S3Config c;
    if (!ParseS3URL(s.objects, c.bucket))
      return util::Error::New(
          "the objects setting must be s3://BUCKET (3 to 63 lower-case "
          "letters, digits, dots or dashes)");
    if (s.s3Endpoint.rfind("http://", 0) != 0 && s.s3Endpoint.rfind("https://", 0) != 0)
      return util::Error::New("objects in a bucket need the store's endpoint, http(s)://HOST");
    c.endpoint = s.s3Endpoint;
    if (!s.s3Region.empty()) c.region = s.s3Region;
    if (auto e = LoadS3Keys(s.s3Keys, c); !e.ok()) return e;
    o = std::make_unique<S3Objects>(std::move(c), log);
  }
  if (auto e = o->Init(); !e.ok()) return util::Error::Prefix("the object store", e);
  return o;
}

S3Objects::S3Objects(S3Config c, const util::Logger& log)
    : c_(std::move(c)), log_(log), http_(clientOptions()) {
  while (!c_.endpoint.empty() && c_.endpoint.back() == '/') c_.endpoint.pop_back();
  size_t at = c_.endpoint.find("://");
  host_ = at == std::string::npos ? c_.endpoint : c_.endpoint.substr(at + 3);
  host_ = host_.substr(0, host_.find('/'));
  // Default ports are left out of the Host header, and so of what is signed.
  if (c_.endpoint.rfind("http://", 0) == 0 && host_.size() > 3 &&
      host_.compare(host_.size() - 3, 3, ":80") == 0)
    host_.resize(host_.size() - 3);
  if (c_.endpoint.rfind("https://", 0) == 0 && host_.size() > 4 &&
      host_.compare(host_.size() - 4, 4, ":443") == 0)
    host_.resize(host_.size() - 4);
}

S3Objects::~S3Objects() = default;

// Sends one signed request; an empty name means the bucket itself. An error means that no answer
// came: every HTTP status, 404 and 500 too, is a result that the caller must check.
util::Result<S3Objects::Answer> S3Objects::Request(
    const std::string& method, const std::string& name, const std::string& query,
    std::string_view body, std::vector<std::pair<std::string, std::string>> headers) const {
  net::Request r;
  r.method = method;
  r.url = c_.endpoint + "/" + c_.bucket + (name.empty() ? "" : "/" + uriEncode(name, true)) +
          (query.empty() ? "" : "?" + query);
  r.body = std::string(body);
  r.headers = std::move(headers);
  // Only a PUT has its body hashed and so covered by the signature.
  r.headers.emplace_back("x-amz-content-sha256",
                         method == "PUT" ? Hex(Sha256(body)) : "UNSIGNED-PAYLOAD");
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  r.sigV4 = "aws:amz:" + c_.region + ":s3";
  r.keyId = c_.keyId;
  r.secret = c_.secret;
  auto res = http_.Do(r);
  if (!res.ok()) return util::Error::Prefix("the object store cannot be reached", res.err);
  Answer a;
  a.status = res.value.status;
  a.body = std::move(res.value.body);
  std::string len = res.value.Header("Content-Length");
  if (!len.empty()) a.length = strtoll(len.c_str(), nullptr, 10);
  return a;
}

// Stores an object unless its name is taken. Where the store honours If-None-Match, the PUT alone
// decides, and 412 means that the object is there. Otherwise a HEAD looks first, and putmu is held
// until the PUT is done, so that two calls on this object cannot both find the name free.
util::Error S3Objects::store(const std::string& name, std::string_view data, bool& existed) {
  existed = false;
  std::unique_lock<std::mutex> l(putmu, std::defer_lock);
  if (!conditional_) {
    l.lock();
    auto h = Request("HEAD", name, "", {}, {});
    if (!h.ok()) return h.err;
    if (h.value.status == 200) {
      existed = true;
      return {};
    }
    // Only a 404 shows that the name is free; after any other answer a PUT might overwrite an
    // object.
    if (h.value.status != 404) return answered("look at an object", h.value);
  }
  auto a = Request("PUT", name, "", data, {{"If-None-Match", "*"}});
  if (!a.ok()) return a.err;
  if (a.value.status == 412) {
    existed = true;
    return {};
  }
  if (a.value.status / 100 != 2) return answered("store an object", a.value);
  return {};
}

util::Error S3Objects::Init() {
  auto b = Request("HEAD", "", "", {}, {});
  if (!b.ok()) return b.err;
  if (b.value.status != 200)
    return util::Error::New("the bucket " + c_.bucket + " cannot be used: the object store " +
                            "answered " + std::to_string(b.value.status) +
                            (b.value.status == 403 ? " (is the key pair right?)" : ""));
  // A probe outside every drive's names: stored twice, the second store must be refused.
  std::string probe = "probe/" + RandomHex(8);
  bool existed = false;
  // store clears existed at its start, so the value left is that of the second call. The probe
  // proves something only while conditional_ is true: otherwise store's own HEAD would find the
  // first copy.
  if (auto e = store(probe, "probe", existed); !e.ok()) return e;
  if (auto e = store(probe, "probe", existed); !e.ok()) return e;
  Request("DELETE", probe, "", {}, {}).err.Ignore();  // a left probe harms nothing
  conditional_ = existed;
  if (!conditional_)
    log_.Logf(
        "serve: the object store at %s does not refuse to store a key twice "
        "(If-None-Match); mounts send content through this service, which looks "
        "before it stores",
        c_.endpoint.c_str());
  return {};
}

util::Error S3Objects::Put(int64_t drive, std::string_view key, std::string_view data,
                           bool& existed) {
  existed = false;
  std::string name;
  if (!Name(drive, key, name)) return util::Error::New("not an object key");
  return store(name, data, existed);
}

// A null reader without an error means that there is no such object or that the key is not valid;
// an error means that the store could not tell.
util::Result<std::unique_ptr<ObjectReader>> S3Objects::Open(int64_t drive,
                                                            std::string_view key) const {
  std::string name;
  if (!Name(drive, key, name)) return std::unique_ptr<ObjectReader>();
  int64_t size = -1;
  if (auto e = Size(drive, key, size); !e.ok()) return e;
  if (size < 0) return std::unique_ptr<ObjectReader>();
  return std::unique_ptr<ObjectReader>(std::make_unique<s3Reader>(*this, name, size));
}

util::Error S3Objects::Size(int64_t drive, std::string_view key, int64_t& size) const {
  size = -1;
  std::string name;
  if (!Name(drive, key, name)) return {};
  auto a = Request("HEAD", name, "", {}, {});
  if (!a.ok()) return a.err;
  if (a.value.status == 404) return {};
  // A negative size stands for a missing object, so an answer of 200 with a negative length has to
  // be an error.
  if (a.value.status != 200 || a.value.length < 0) return answered("look at an object", a.value);
  size = a.value.length;
  return {};
}

util::Error S3Objects::Read(int64_t drive, std::string_view key, std::string& out,
                            bool& found) const {
  found = false;
  std::string name;
  if (!Name(drive, key, name)) return {};
  auto a = Request("GET", name, "", {}, {});
  if (!a.ok()) return a.err;
  if (a.value.status == 404) return {};
  if (a.value.status != 200) return answered("read an object", a.value);
  out = std::move(a.value.body);
  found = true;
  return {};
}

// S3 also answers a DELETE of a missing object with success, so removing twice gives true.
// Failures are logged here, and the caller learns only false.
bool S3Objects::Remove(int64_t drive, std::string_view key) {
  std::string name;
  if (!Name(drive, key, name)) return false;
  auto a = Request("DELETE", name, "", {}, {});
  if (!a.ok() || a.value.status / 100 != 2) {
    log_.Logf("serve: remove %s: %s", name.c_str(),
              a.ok() ? answered("remove", a.value).text().c_str() : a.err.text().c_str());
    return false;
  }
  return true;
}

// Follows the pages until one is not truncated, passing on each page's entries before asking for
// the next. When a later page fails, fn has already seen the earlier ones.
util::Error S3Objects::list(const std::string& prefix,
                            const std::function<void(const ListPage::Entry&)>& fn) const {
  std::string token;
  for (;;) {
    // The query's names in the order SigV4 signs them.
    std::string q = (token.empty() ? "" : "continuation-token=" + uriEncode(token, false) + "&") +
                    "list-type=2&prefix=" + uriEncode(prefix, false);
    auto a = Request("GET", "", q, {}, {});
    if (!a.ok()) return a.err;
    if (a.value.status != 200) return answered("list the bucket", a.value);
    ListPage page;
    if (!ParseListPage(a.value.body, page))
      return util::Error::New("list the bucket: the object store's answer cannot be read");
    for (const ListPage::Entry& e : page.entries) fn(e);
    if (!page.truncated) return {};
    token = page.next;
  }
}

util::Error S3Objects::Each(int64_t drive, const EachFn& fn) const {
  // The slash keeps drives apart: without it, drive 7 would also list the objects of drive 70.
  std::string prefix = std::to_string(drive) + "/";
  return list(prefix, [&](const ListPage::Entry& e) {
    if (e.key.rfind(prefix, 0) != 0) return;
    std::string key = e.key.substr(prefix.size()), name;
    // Only names this store makes: anything else in the bucket is none of the drive's.
    if (Name(drive, key, name) && name == e.key) fn(key, e.modified, e.size);
  });
}

// Here expires is a point in time in Unix seconds, while PresignReq takes a duration: nowSec 1000
// and expires 1900 give 900. An invalid key gives an empty string. A PUT URL is signed for storing
// a new object only.
std::string S3Objects::Presign(const char* method, int64_t drive, std::string_view key,
                               int64_t nowSec, int64_t expires) const {
  std::string name;
  if (!Name(drive, key, name)) return "";
  PresignReq r;
  r.method = method;
  r.host = host_;
  r.path = "/" + c_.bucket + "/" + uriEncode(name, true);
  r.region = c_.region;
  r.keyId = c_.keyId;
  r.secret = c_.secret;
  r.now = nowSec;
  r.expires = expires - nowSec;
  r.ifNoneMatch = std::string_view(method) == "PUT";
  return c_.endpoint + r.path + "?" + PresignQuery(r);
}

util::Error S3Objects::CreateBucket() {
  auto a = Request("PUT", "", "", {}, {});
  if (!a.ok()) return a.err;
  if (a.value.status / 100 != 2) return answered("make the bucket", a.value);
  return {};
}

// The objects go first, as S3 does not remove a bucket that still holds some. Their names are
// collected before the first DELETE, so the listing does not change between its pages.
util::Error S3Objects::DropBucket() {
  std::vector<std::string> names;
  if (auto e = list("", [&](const ListPage::Entry& en) { names.push_back(en.key); }); !e.ok())
    return e;
  for (const std::string& n : names) {
    // The status is not looked at here: an object that stays makes the removal of the bucket fail
    // below.
    auto a = Request("DELETE", n, "", {}, {});
    if (!a.ok()) return a.err;
  }
  auto a = Request("DELETE", "", "", {}, {});
  if (!a.ok()) return a.err;
  if (a.value.status / 100 != 2) return answered("remove the bucket", a.value);
  return {};
}

}  // namespace service
