// The service at the HTTP level: hand-built bodies, statuses and headers, the object endpoint
// and the proxy, signed URLs, injected faults, and the sweep of unreferenced objects.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "service/service.h"
#include "service/test_cert.h"
#include "service/test_client.h"

namespace service {
namespace {

using namespace std::chrono_literals;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// HelloReq {Label "abc", Client 7} as another writer of the encoding would send it.
const std::string kHello =
    bytes({0x2B, 0xFF, 0x81, 0x03, 0x01, 0x01, 0x08, 0x48, 0x65, 0x6C, 0x6C, 0x6F, 0x52, 0x65,
           0x71, 0x01, 0xFF, 0x82, 0x00, 0x01, 0x02, 0x01, 0x05, 0x4C, 0x61, 0x62, 0x65, 0x6C,
           0x01, 0x0C, 0x00, 0x01, 0x06, 0x43, 0x6C, 0x69, 0x65, 0x6E, 0x74, 0x01, 0x06, 0x00,
           0x00, 0x00, 0x0A, 0xFF, 0x82, 0x01, 0x03, 0x61, 0x62, 0x63, 0x01, 0x07, 0x00});
// The empty record (body of Alloc and Bye).
const std::string kEmpty = bytes(
    {0x0A, 0xFF, 0x83, 0x03, 0x01, 0x02, 0xFF, 0x84, 0x00, 0x00, 0x00, 0x03, 0xFF, 0x84, 0x00});

TEST(HTTP, HandBuiltBodiesAreAnswered) {
  TestService svc;
  TestClient c(svc.url(), svc.token());
  auto r = c.Post("Hello", kHello);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("X-Drive-Instance"), "1");
  proto::HelloResp hello;
  ASSERT_TRUE(wire::Decode(r->body, hello).ok());
  EXPECT_NE(hello.Client, 7u) << "7 was never given out";
  EXPECT_NE(hello.Client, 0u);
  EXPECT_EQ(hello.Drive, "Drive");
  c.client = hello.Client;
  r = c.Post("Alloc", kEmpty);
  ASSERT_EQ(r->status, 200);
  proto::AllocResp alloc;
  ASSERT_TRUE(wire::Decode(r->body, alloc).ok());
  EXPECT_GE(alloc.N, 1024u);
}

TEST(HTTP, PathologicalBodiesAreRefusedWithAText) {
  TestService svc;
  TestClient c(svc.url(), svc.token());
  c.Hello();
  proto::CommitReq empties;  // a byte each on the wire, a few hundred bytes each as records
  empties.Batch = 1;
  empties.Ops.resize(100'000);
  proto::WatchReq many;
  many.Dirs.assign(1025, proto::WatchDir{1, 0});
  struct {
    const char* method;
    std::string body;
    int status;
    const char* text;
  } cases[] = {
      {"Commit", wire::Encode(empties), 413, "more memory than 64 times its size"},
      {"Watch", wire::Encode(many), 400, "a Watch names at most 1024 directories"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.method);
    auto r = c.Post(k.method, k.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << r->body;
    EXPECT_NE(r->body.find(k.text), std::string::npos) << r->body;
  }
  many.Dirs.resize(1024);
  EXPECT_EQ(c.Post("Watch", wire::Encode(many))->status, 200);
}

TEST(HTTP, RefusalsHaveTheirStatusAndAText) {
  Settings s;
  s.bodyLimit = 4096;
  TestService svc(s);
  TestClient c(svc.url(), svc.token());
  uint32_t num = c.Hello();
  proto::CommitReq big;
  big.Seg = std::string(8000, 's');
  struct {
    const char* what;
    std::string method, body;
    httplib::Headers headers;
    int status;
    const char* text;
  } cases[] = {
      {"garbage", "Hello", "\x05garbage", {}, 400, "malformed Hello"},
      {"an empty body", "Watch", "", {}, 400, "malformed Watch"},
      {"a stream cut short", "Hello", kHello.substr(0, 50), {}, 400, "malformed"},
      {"an unknown method", "Frob", kEmpty, {}, 404, "no method Frob"},
      {"a body over the limit", "Commit", wire::Encode(big), {}, 413, ""},
      {"a bad token", "Alloc", kEmpty, {{"Authorization", "Bearer nope"}}, 401, "bad token"},
      {"no token", "Alloc", kEmpty, {{"Authorization", ""}}, 401, "bad token"},
      {"a client number never given out",
       "Alloc",
       kEmpty,
       {{"X-Drive-Client", std::to_string(num + 100)}},
       401,
       "unknown client"},
      {"a client number that is no number", "Alloc", kEmpty, {{"X-Drive-Client", "x"}}, 400, ""},
      {"another protocol", "Alloc", kEmpty, {{"X-Drive-Proto", "3"}}, 400, "protocol 4"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = c.Post(k.method, k.body, k.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << r->body;
    EXPECT_NE(r->body.find(k.text), std::string::npos) << r->body;
  }
  // Nothing malformed reached the database: the next new client is the second one.
  TestClient d(svc.url(), svc.token());
  EXPECT_EQ(d.Hello(), num + 1);
}

TEST(HTTP, InjectedRedirectsAndFailures) {
  TestService svc;
  TestClient c(svc.url(), svc.token());
  Faults f;
  f.redirectFirst = 2;
  f.redirectTo = 3;
  svc.server().SetFaults(f);
  for (int i = 0; i < 2; i++) {
    auto r = c.Post("Alloc", kEmpty);
    EXPECT_EQ(r->status, 421);
    EXPECT_EQ(r->get_header_value("X-Drive-Instance"), "3");
  }
  auto r = c.Post("Alloc", kEmpty);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("X-Drive-Instance"), "1");

  f = Faults{};
  f.failRate = 1;
  svc.server().SetFaults(f);
  EXPECT_EQ(c.Post("Alloc", kEmpty)->status, 503);
  EXPECT_EQ(c.Put("blk/1/1", "x"), 503);
  svc.server().SetFaults(Faults{});
  EXPECT_EQ(c.Post("Alloc", kEmpty)->status, 200);
}

class Objects : public ::testing::Test {
 protected:
  httplib::Result get(const std::string& key, httplib::Headers h = {}) {
    h.emplace("Authorization", "Bearer " + svc.token());
    return c.http.Get(("/o/" + key).c_str(), h);
  }
  TestService svc;
  TestClient c{svc.url(), svc.token()};
};

TEST_F(Objects, GetWholeOrRangedAndPutOnlyOnce) {
  ASSERT_EQ(c.Put("blk/1/1", "hello"), 201);
  EXPECT_EQ(c.Put("blk/1/1", "other"), 412);
  EXPECT_EQ(c.Put("blk/1/1", "hello"), 201) << "the same bytes again, as after a restart";
  EXPECT_EQ(get("blk/1/1")->body, "hello") << "an object is never written over";
  struct {
    const char* range;
    int status;
    const char* body;
    const char* contentRange;
  } cases[] = {
      {"", 200, "hello", ""},
      {"bytes=1-3", 206, "ell", "bytes 1-3/5"},
      {"bytes=3-", 206, "lo", "bytes 3-4/5"},
      {"bytes=3-99", 206, "lo", "bytes 3-4/5"},
      {"bytes=-2", 206, "lo", "bytes 3-4/5"},
      {"bytes=5-", 416, "", "bytes */5"},
      {"bytes=0-0,2-3", 200, "hello", ""},  // several ranges: the whole object
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.range);
    httplib::Headers h;
    if (*k.range) h.emplace("Range", k.range);
    auto r = get("blk/1/1", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    if (k.status != 416) {
      EXPECT_EQ(r->body, k.body);
    }
    EXPECT_EQ(r->get_header_value("Content-Range"), k.contentRange);
  }
  EXPECT_EQ(get("blk/1/2")->status, 404);
  auto anon = c.http.Get("/o/blk/1/1");
  EXPECT_EQ(anon->status, 401);
}

TEST_F(Objects, KeysOtherThanBlockAndSegmentKeysNeverReachTheFiles) {
  for (const char* key : {"blk/07/1", "seg/1", "blk/1/2/3", "x/1/1", "blk/1/..%2F..%2F..%2Fx",
                          "..%2F..%2Fsecret", "blk/-1/1"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(c.Put(key, "data"), 400);
    EXPECT_EQ(get(key)->status, 400);
  }
  for (auto& e : std::filesystem::recursive_directory_iterator(svc.dir()))
    EXPECT_NE(e.path().filename(), "x") << e.path();
  struct stat st;
  ASSERT_EQ(stat((svc.dir() + "/secret").c_str(), &st), 0);
}

// The scheme and host of a URL, and its path and query.
std::string baseOf(const std::string& url) {
  return url.substr(0, url.find('/', url.find("//") + 2));
}
std::string pathOf(const std::string& url) { return url.substr(baseOf(url).size()); }

// A service whose clock the test moves, and a greeted client.
class Clocked : public ::testing::Test {
 protected:
  static Settings on(util::Clock& clock) {
    Settings s;
    s.clock = &clock;
    return s;
  }
  void SetUp() override { c.Hello(); }
  util::FakeClock clock{util::RealClock().Now()};
  TestService svc{on(clock)};
  TestClient c{svc.url(), svc.token()};
};
using Signed = Clocked;
using Sweep = Clocked;

TEST_F(Signed, URLsAreBoundToMethodKeyAndExpiry) {
  auto r = c.Call<proto::SignResp>("Sign", proto::SignReq{{"blk/1/5", "blk/1/6"}, {"blk/1/5"}});
  ASSERT_EQ(c.status, 200);
  ASSERT_EQ(r.Put.size(), 2u);
  ASSERT_EQ(r.Get.size(), 1u);
  EXPECT_FALSE(r.Proxy);
  // With objects in a bucket the URLs lead straight to the store, which checks them itself.
  std::string base = svc.onS3() ? svc.settings().s3Endpoint : svc.url();
  EXPECT_EQ(r.Put[0].rfind(base + "/", 0), 0u) << r.Put[0];
  EXPECT_GT(r.Expires, clock.Now() / 1'000'000'000 + 300);

  httplib::Client h(base);
  httplib::Headers once = {{"If-None-Match", "*"}};
  EXPECT_EQ(
      h.Put(pathOf(r.Put[0]).c_str(), once, "hello", "application/octet-stream")->status / 100, 2);
  EXPECT_EQ(h.Put(pathOf(r.Put[0]).c_str(), once, "other", "application/octet-stream")->status,
            412);
  auto got = h.Get(pathOf(r.Get[0]).c_str(), {{"Range", "bytes=1-2"}});
  EXPECT_EQ(got->status, 206);
  EXPECT_EQ(got->body, "el");

  std::string wrongKey = pathOf(r.Get[0]);
  wrongKey.replace(wrongKey.find("blk/1/5"), 7, "blk/1/6");
  std::string tampered = pathOf(r.Get[0]);
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  for (const std::string& bad : {pathOf(r.Put[1]), wrongKey, tampered})
    EXPECT_EQ(h.Get(bad.c_str())->status, 403) << bad;
  if (!svc.onS3()) {  // a store judges expiry by its own clock (s3_test checks that)
    clock.Advance(2h);
    EXPECT_EQ(h.Get(pathOf(r.Get[0]).c_str())->status, 403) << "expired";
  }

  c.Call<proto::SignResp>("Sign", proto::SignReq{{"../x"}, {}});
  EXPECT_EQ(c.status, 400);
}

TEST(SignedSettings, ProxyOnlyAndPublicURL) {
  Settings s;
  s.proxyOnly = true;
  TestService a(s);
  TestClient c(a.url(), a.token());
  EXPECT_TRUE(c.Call<proto::SignResp>("Sign", proto::SignReq{{"blk/1/1"}, {}}).Proxy);

  s.proxyOnly = false;
  s.publicUrl = "https://drive.example.org";
  TestService b(s);
  TestClient d(b.url(), b.token());
  auto r = d.Call<proto::SignResp>("Sign", proto::SignReq{{}, {"seg/1/1"}});
  ASSERT_EQ(r.Get.size(), 1u);
  EXPECT_EQ(
      r.Get[0].rfind(b.onS3() ? b.settings().s3Endpoint + "/" : "https://drive.example.org/s/", 0),
      0u)
      << r.Get[0];
}

TEST_F(Sweep, ObjectsGoOnceUnreferencedAndUnreadForTheGracePeriod) {
  uint64_t ino = c.Alloc().Start;
  ASSERT_EQ(c.Put("blk/1/1", "kept"), 201);
  ASSERT_EQ(c.Put("blk/1/2", "dropped"), 201);
  ASSERT_EQ(c.Put("blk/1/3", "being read"), 201);
  proto::Op op;
  op.Kind = proto::kCreate;
  op.Dir = 1;
  op.Name = "f";
  op.Ino = ino;
  op.Attr.Mode = proto::kReg | 0644;
  op.Attr.Size = 4;
  op.Blocks = {{0, "blk/1/1", 0, 4}};
  ASSERT_TRUE(c.Commit({op}).Refused.empty());
  auto get = [&](const char* key) {
    return c.http.Get((std::string("/o/") + key).c_str(), {{"Authorization", "Bearer " + c.token}})
        ->status;
  };

  EXPECT_EQ(svc.server().Sweep(), 0) << "young objects stay";
  clock.Advance(2h + 1min);
  EXPECT_EQ(svc.server().Sweep(), 0) << "seen unreferenced only now";
  clock.Advance(1h);
  EXPECT_EQ(get("blk/1/3"), 200) << "a mount with an older block map reads it";
  clock.Advance(1h + 1min);
  EXPECT_EQ(svc.server().Sweep(), 1) << "only the unread one goes";
  EXPECT_EQ(get("blk/1/2"), 404);
  clock.Advance(1h);
  EXPECT_EQ(svc.server().Sweep(), 1) << "the read one goes a grace period after its read";
  EXPECT_EQ(get("blk/1/3"), 404);
  clock.Advance(24h);
  EXPECT_EQ(svc.server().Sweep(), 0) << "a named object never goes";
  EXPECT_EQ(get("blk/1/1"), 200);

  // A commit that names the removed object asks for it again.
  op.Name = "g";
  op.Ino = ino + 1;
  op.Blocks = {{0, "blk/1/2", 0, 7}};
  c.sizes["blk/1/2"] = 7;
  EXPECT_EQ(c.Commit({op}).Again, std::vector<std::string>{"blk/1/2"});
}

TEST(Faults, LostObjectsAndStalledBodies) {
  TestService svc;
  TestClient c(svc.url(), svc.token());
  Faults f;
  f.losePrefix = "blk/1/";
  f.loseCount = 1;
  f.stall = 50ms;
  f.stallAfter = 2;
  svc.server().SetFaults(f);
  EXPECT_EQ(c.Put("blk/1/1", "lost"), 201);
  EXPECT_EQ(c.Put("blk/1/2", "stays"), 201);
  httplib::Headers auth = {{"Authorization", "Bearer " + c.token}};
  EXPECT_EQ(c.http.Get("/o/blk/1/1", auth)->status, 404);
  auto r = c.http.Get("/o/blk/1/2", auth);
  EXPECT_EQ(r->body, "stays") << "a stalled body still arrives whole";
  EXPECT_TRUE(svc.server().RemoveObject(svc.drive(), "blk/1/2"));
  EXPECT_EQ(c.http.Get("/o/blk/1/2", auth)->status, 404);
}

TEST(Listen, HTTPSWithACertificateAndKey) {
  std::string dir = ::testing::TempDir() + "/tls-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  Settings s;
  SelfSigned(dir, s.tlsCert, s.tlsKey);
  TestService svc(s);
  ASSERT_EQ(svc.url().rfind("https://127.0.0.1:", 0), 0u) << svc.url();
  TestClient c(svc.url(), svc.token());
  c.http.set_ca_cert_path(s.tlsCert.c_str());
  c.http.enable_server_certificate_verification(true);
  EXPECT_NE(c.Hello(), 0u) << c.text;
  EXPECT_EQ(c.Put("blk/1/1", "secret"), 201);
  std::filesystem::remove_all(dir);
}

// A certificate read again (SIGHUP) is presented to every new handshake; a connection made
// before goes on, and a pair that cannot be used is refused with the one in use kept.
TEST(Listen, CertificatesAreReloadedWithoutDroppingConnections) {
  std::string dir = ::testing::TempDir() + "/tls-reload-" + std::to_string(getpid());
  std::filesystem::create_directories(dir + "/a");
  std::filesystem::create_directories(dir + "/b");
  Settings s;
  std::string certB, keyB;
  SelfSigned(dir + "/a", s.tlsCert, s.tlsKey);
  SelfSigned(dir + "/b", certB, keyB);
  TestService svc(s);
  auto trusting = [&](const std::string& ca) {
    auto c = std::make_unique<TestClient>(svc.url(), svc.token());
    c->http.set_ca_cert_path(ca.c_str());
    c->http.enable_server_certificate_verification(true);
    return c;
  };
  std::unique_ptr<TestClient> before = trusting(s.tlsCert);
  ASSERT_NE(before->Hello(), 0u) << before->text;
  ASSERT_TRUE(svc.server().ReloadCertificates(certB, keyB).ok());
  EXPECT_NE(before->Hello(), 0u) << "a connection made before goes on: " << before->text;
  EXPECT_EQ(trusting(s.tlsCert)->Hello(), 0u) << "a new handshake still shows the old certificate";
  EXPECT_NE(trusting(certB)->Hello(), 0u) << "the new certificate is not shown";

  { std::ofstream(dir + "/broken.pem") << "-----BEGIN PRIVATE KEY-----\nAAAA\n"; }
  EXPECT_FALSE(svc.server().ReloadCertificates(certB, dir + "/broken.pem").ok());
  EXPECT_FALSE(svc.server().ReloadCertificates(certB, s.tlsKey).ok()) << "a key of another pair";
  EXPECT_FALSE(svc.server().ReloadCertificates(dir + "/missing.pem", keyB).ok());
  EXPECT_NE(trusting(certB)->Hello(), 0u) << "the pair in use was not kept";
  std::filesystem::remove_all(dir);
}

TEST(Listen, PlainHTTPBeyondTheLoopbackNeedsConsent) {
  std::string dir = ::testing::TempDir() + "/listen-" + std::to_string(getpid());
  std::vector<std::string> lines;
  util::Logger log([&](std::string_view l) { lines.emplace_back(l); });
  Settings s;
  s.dataDir = dir;
  s.listen = "0.0.0.0:0";
  s.log = &log;
  {
    Server refused(s);
    util::Error e = refused.Start();
    EXPECT_FALSE(e.ok());
    EXPECT_NE(e.text().find("in the clear"), std::string::npos) << e.text();
  }
  s.insecureListen = true;
  {
    Server allowed(s);
    ASSERT_TRUE(allowed.Start().ok());
    EXPECT_EQ(allowed.URL(), "http://127.0.0.1:" + std::to_string(allowed.Port()));
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("warning"), std::string::npos) << lines[0];
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace service
