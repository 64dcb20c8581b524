#include "client/remote.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "client/fs.h"
#include "objstore/fakestore.h"
#include "service/service.h"
#include "util/testing.h"

namespace client {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(Following, NamesTheNextCounters) {
  struct {
    std::string key;
    size_t n;
    std::vector<std::string> want;
  } cases[] = {
      {"blk/7/41", 3, {"blk/7/41", "blk/7/42", "blk/7/43"}},
      {"seg/5/0", 2, {"seg/5/0", "seg/5/1"}},
      {"blk/7/9", 2, {"blk/7/9", "blk/7/10"}},
      {"blk/7/x1", 3, {"blk/7/x1"}},
      {"blk/7/", 3, {"blk/7/"}},
      {"noslash", 3, {"noslash"}},
      {"blk/7/-1", 3, {"blk/7/-1"}},
      {"blk/7/007", 3, {"blk/7/007"}},  // another spelling: the signed key must be the key asked
      {"blk/7/18446744073709551614",
       3,
       {"blk/7/18446744073709551614", "blk/7/18446744073709551615"}},
      {"blk/7/18446744073709551616", 3, {"blk/7/18446744073709551616"}},  // past 64 bits
  };
  for (const auto& c : cases) EXPECT_EQ(following(c.key, c.n), c.want) << c.key;
}

// A remote against a fake store whose URLs a scripted signer hands out: a URL for key k is
// <store>/s/k?sig=<signing number>, valid for `lifetime` seconds from the signing.
class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override { make(&fakeClock, objStall); }

  void make(util::Clock* clock, util::Duration stall) {
    clk = clock;
    remoteSetup s;
    s.server = fake.URL();
    s.token = "tok";
    s.gate = [this] { return gate; };
    s.sign = [this](const proto::SignReq& q, proto::SignResp& p) { return signer(q, p); };
    s.clock = clock;
    s.stall = stall;
    r = std::make_unique<remote>(s);
  }

  util::Error signer(const proto::SignReq& q, proto::SignResp& p) {
    if (signPause.count()) std::this_thread::sleep_for(signPause);
    std::lock_guard l(mu);
    signs.push_back(q);
    if (signErr) return signErr;
    if (proxy) {
      p.Proxy = true;
      return {};
    }
    int n = ++signings;
    auto make = [&](const std::string& k) {
      return badURL ? std::string("not a url")
                    : (urlBase.empty() ? fake.URL() : urlBase) + "/s/" + k +
                          "?sig=" + std::to_string(n);
    };
    for (const std::string& k : q.Put) p.Put.push_back(make(k));
    for (const std::string& k : q.Get) p.Get.push_back(make(k));
    if (short_ && !p.Get.empty()) p.Get.pop_back();
    if (short_ && !p.Put.empty()) p.Put.pop_back();
    p.Expires = clk->Now() / 1'000'000'000 + lifetime;
    return {};
  }

  size_t signCount() {
    std::lock_guard l(mu);
    return signs.size();
  }
  proto::SignReq lastSign() {
    std::lock_guard l(mu);
    return signs.back();
  }
  // Requests that reached the store through signed URLs / through the proxy.
  int direct(const std::string& method) {
    int n = 0;
    for (auto& s : fake.Requests()) n += s.method == method && s.path.starts_with("/s/");
    return n;
  }

  objstore::FakeStore fake;
  util::FakeClock fakeClock;
  util::Clock* clk = nullptr;
  std::unique_ptr<remote> r;
  util::Error gate;

  std::mutex mu;  // guards what the signer reads and writes
  std::vector<proto::SignReq> signs;
  int signings = 0;
  int64_t lifetime = 600;
  bool proxy = false;
  bool badURL = false;
  bool short_ = false;
  std::string urlBase;  // where signed URLs point; empty: the fake store
  util::Error signErr;
  std::chrono::milliseconds signPause{0};
};

TEST_F(RemoteTest, GetFetchesThroughASignedURL) {
  fake.Set("blk/7/41", "forty-one");
  util::Result<std::string> got = r->Get("blk/7/41");
  ASSERT_TRUE(got.ok()) << got.err.text();
  EXPECT_EQ(got.value, "forty-one");
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/s/blk/7/41");
  EXPECT_EQ(seen[0].query, "sig=1");
  EXPECT_EQ(seen[0].auth, "");  // the signature is the credential; no token goes to the store
}

TEST_F(RemoteTest, SignsAheadFor32BlockKeys) {
  struct {
    std::string key;
    bool put;
    size_t keys;
    std::string last;
  } cases[] = {
      {"blk/7/41", false, 32, "blk/7/72"},
      {"seg/7/3", false, 1, "seg/7/3"},  // segments are read by range, not in sequence
      {"seg/7/3", true, 32, "seg/7/34"},
      {"blk/9/1", true, 32, "blk/9/32"},
  };
  for (const auto& c : cases) {
    if (c.put) {
      EXPECT_TRUE(r->Put(c.key, "x").ok());
    } else {
      fake.Set(c.key, "x");
      EXPECT_TRUE(r->Get(c.key).ok());
    }
    proto::SignReq q = lastSign();
    const std::vector<std::string>& keys = c.put ? q.Put : q.Get;
    EXPECT_TRUE((c.put ? q.Get : q.Put).empty()) << c.key;
    ASSERT_EQ(keys.size(), c.keys) << c.key;
    EXPECT_EQ(keys.front(), c.key);
    EXPECT_EQ(keys.back(), c.last);
  }

  // The followers' URLs serve later fetches without signing again; the 33rd key signs.
  size_t before = signCount();
  fake.Set("blk/7/72", "y");
  fake.Set("blk/7/73", "z");
  EXPECT_EQ(r->Get("blk/7/72").value, "y");
  EXPECT_EQ(signCount(), before);
  EXPECT_EQ(r->Get("blk/7/73").value, "z");
  EXPECT_EQ(signCount(), before + 1);
}

TEST_F(RemoteTest, URLsAreCachedUntilFiveMinutesBeforeExpiry) {
  fake.Set("blk/7/1", "a");
  ASSERT_TRUE(r->Get("blk/7/1").ok());
  ASSERT_EQ(signCount(), 1u);
  fakeClock.Advance(299s);  // 5 min 1 s left: still used
  ASSERT_TRUE(r->Get("blk/7/1").ok());
  EXPECT_EQ(signCount(), 1u);
  fakeClock.Advance(1s);  // exactly 5 min left: signed again
  ASSERT_TRUE(r->Get("blk/7/1").ok());
  EXPECT_EQ(signCount(), 2u);
  EXPECT_EQ(fake.Requests().back().query, "sig=2");
}

TEST_F(RemoteTest, PresignSignsOnlyWhatIsNotFresh) {
  fake.Set("seg/7/1", "a");
  ASSERT_TRUE(r->Get("seg/7/1").ok());
  r->Presign({"seg/7/1", "seg/7/2", "blk/7/5"});
  ASSERT_EQ(signCount(), 2u);
  EXPECT_THAT(lastSign().Get, ElementsAre("seg/7/2", "blk/7/5"));  // as asked: no signing ahead
  r->Presign({"seg/7/2", "blk/7/5"});
  EXPECT_EQ(signCount(), 2u);  // all fresh: no call

  // Failures are dropped, and a wrong count files nothing.
  short_ = true;
  r->Presign({"seg/7/8", "seg/7/9"});
  short_ = false;
  signErr = util::Error::New("service down");
  r->Presign({"seg/7/8"});
  signErr = {};
  EXPECT_EQ(signCount(), 4u);
  fake.Set("seg/7/8", "b");
  ASSERT_TRUE(r->Get("seg/7/8").ok());
  EXPECT_EQ(signCount(), 5u);
}

TEST_F(RemoteTest, AFullURLMapIsEmptiedBeforeFiling) {
  std::vector<std::string> keys;
  for (int i = 0; i <= 4096; i++) keys.push_back("blk/1/" + std::to_string(i));
  r->Presign(keys);  // 4097 entries: over the bound, emptied at the next filing
  ASSERT_EQ(signCount(), 1u);
  EXPECT_TRUE(r->Get("blk/1/5").err.Is(objstore::ErrNotFound));
  EXPECT_EQ(signCount(), 1u);
  EXPECT_TRUE(r->Get("seg/9/9").err.Is(objstore::ErrNotFound));
  EXPECT_EQ(signCount(), 2u);
  EXPECT_TRUE(r->Get("blk/1/5").err.Is(objstore::ErrNotFound));
  EXPECT_EQ(signCount(), 3u);
}

TEST_F(RemoteTest, ForbiddenReSignsOnce) {
  fake.Set("blk/7/1", "data");
  struct {
    int forbidden;  // how many GETs the store refuses
    bool ok;
  } cases[] = {{1, true}, {2, false}};
  for (const auto& c : cases) {
    make(&fakeClock, objStall);  // a fresh remote: nothing cached
    auto refused = std::make_shared<std::atomic<int>>(c.forbidden);
    fake.SetScript([refused](const objstore::FakeStore::Seen&, httplib::Response& res) {
      if (refused->fetch_sub(1) <= 0) return false;
      res.status = 403;
      res.set_content("  expired\n", "text/plain");
      return true;
    });
    size_t signs0 = signCount();
    int gets0 = direct("GET");
    util::Result<std::string> got = r->Get("blk/7/1");
    EXPECT_EQ(got.ok(), c.ok) << c.forbidden << ": " << got.err.text();
    if (!c.ok) {
      EXPECT_EQ(got.err.text(), "fetch blk/7/1: 403: expired");
    }
    EXPECT_EQ(direct("GET") - gets0, 2) << c.forbidden;
    EXPECT_EQ(signCount() - signs0, 2u) << c.forbidden;
  }
}

TEST_F(RemoteTest, OtherGetAnswers) {
  // 404: not found, and the URL stays; any other status: the fetch error, and the URL goes.
  EXPECT_TRUE(r->Get("blk/7/1").err.Is(objstore::ErrNotFound));
  EXPECT_TRUE(r->Get("blk/7/1").err.Is(objstore::ErrNotFound));
  EXPECT_EQ(signCount(), 1u);

  fake.SetScript([](const objstore::FakeStore::Seen&, httplib::Response& res) {
    res.status = 500;
    res.set_content("oops\n", "text/plain");
    return true;
  });
  EXPECT_EQ(r->Get("blk/7/1").err.text(), "fetch blk/7/1: 500: oops");
  EXPECT_EQ(direct("GET"), 3);  // no retry
  fake.SetScript(nullptr);
  EXPECT_TRUE(r->Get("blk/7/1").err.Is(objstore::ErrNotFound));
  EXPECT_EQ(signCount(), 2u);
}

TEST_F(RemoteTest, GetRangeWholeFlag) {
  fake.Set("seg/7/3", "0123456789");
  util::Result<objstore::Ranged> got = r->GetRange("seg/7/3", 2, 3);
  ASSERT_TRUE(got.ok()) << got.err.text();
  EXPECT_EQ(got.value.data, "234");
  EXPECT_FALSE(got.value.whole);
  EXPECT_EQ(fake.Requests().back().range, "bytes=2-4");

  fake.IgnoreRanges(true);
  got = r->GetRange("seg/7/3", 2, 3);
  ASSERT_TRUE(got.ok()) << got.err.text();
  EXPECT_EQ(got.value.data, "0123456789");
  EXPECT_TRUE(got.value.whole);
}

TEST_F(RemoteTest, PutIsConditionalAndAURLServesOnce) {
  ASSERT_TRUE(r->Put("blk/7/1", "abc").ok());
  EXPECT_EQ(fake.Object("blk/7/1"), "abc");
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].ifNoneMatch, "*");
  EXPECT_EQ(seen[0].body, "abc");

  // The same key again: a fresh put URL (the first served once), then 412, fetch, compare.
  ASSERT_TRUE(r->Put("blk/7/1", "abc").ok());
  EXPECT_EQ(signCount(), 3u);  // put, put again, the get of the comparison
  EXPECT_EQ(direct("GET"), 1);

  util::Error e = r->Put("blk/7/1", "xyz");
  EXPECT_TRUE(e.Is(objstore::ErrExists)) << e.text();
  EXPECT_EQ(e.text(), "blk/7/1: object exists with other content");
  EXPECT_EQ(fake.Object("blk/7/1"), "abc");

  fake.SetScript([](const objstore::FakeStore::Seen&, httplib::Response& res) {
    res.status = 507;
    res.set_content(" full ", "text/plain");
    return true;
  });
  EXPECT_EQ(r->Put("blk/7/2", "abc").text(), "store blk/7/2: 507: full");
}

TEST_F(RemoteTest, AURLWhoseHostIsGoneIsSignedAgain) {
  // URLs signed by an instance that has since gone: nothing listens at their address.
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(sock);
  urlBase = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  fake.Set("blk/7/1", "one");
  EXPECT_FALSE(r->Put("blk/7/2", "two").ok());
  EXPECT_FALSE(r->Get("blk/7/1").ok());
  urlBase.clear();  // the instance serving the drive now signs for itself
  EXPECT_TRUE(r->Put("blk/7/2", "two").ok());
  EXPECT_EQ(fake.Object("blk/7/2"), "two");
  util::Result<std::string> got = r->Get("blk/7/1");
  ASSERT_TRUE(got.ok()) << got.err.text();
  EXPECT_EQ(got.value, "one");
  EXPECT_EQ(signCount(), 4u);
}

TEST_F(RemoteTest, ProxyAnswerSwitchesForGood) {
  fake.Set("blk/7/1", "one");
  fake.Set("seg/7/1", "0123");
  proxy = true;
  util::Result<std::string> got = r->Get("blk/7/1");
  ASSERT_TRUE(got.ok()) << got.err.text();
  EXPECT_EQ(got.value, "one");
  proxy = false;  // the service changing its mind does not bring the mount back

  EXPECT_TRUE(r->Put("blk/7/2", "two").ok());
  EXPECT_EQ(fake.Object("blk/7/2"), "two");
  util::Result<objstore::Ranged> piece = r->GetRange("seg/7/1", 1, 2);
  ASSERT_TRUE(piece.ok()) << piece.err.text();
  EXPECT_EQ(piece.value.data, "12");
  EXPECT_TRUE(r->Put("blk/7/2", "other").Is(objstore::ErrExists));
  r->Presign({"blk/7/9"});
  r->SetClient(7);
  EXPECT_TRUE(r->Get("blk/7/1").ok());

  EXPECT_EQ(signCount(), 1u);
  for (auto& s : fake.Requests()) {
    EXPECT_THAT(s.path, StartsWith("/o/"));
    EXPECT_EQ(s.auth, "Bearer tok");
  }
  EXPECT_EQ(fake.Requests().back().client, "7");
}

TEST_F(RemoteTest, FailuresBeforeSending) {
  struct {
    const char* name;
    std::function<void()> set;
    std::string want;
  } cases[] = {
      {"sign fails", [this] { signErr = util::Error::New("Sign: 503 Service Unavailable"); },
       "Sign: 503 Service Unavailable"},
      {"wrong URL count", [this] { short_ = true; }, "Sign: 31 URLs for 32 keys"},
      {"no URL", [this] { badURL = true; }, "a signed URL that is no URL"},
      {"gate", [this] { gate = util::Error::New("gate closed"); }, "gate closed"},
  };
  for (const auto& c : cases) {
    signErr = {};
    short_ = badURL = false;
    gate = {};
    make(&fakeClock, objStall);
    c.set();
    EXPECT_EQ(r->Get("blk/7/1").err.text(), c.want) << c.name;
    EXPECT_EQ(r->Put("blk/7/1", "x").text(), c.want) << c.name;
  }
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(RemoteTest, ConcurrentMissesSignOnce) {
  signPause = std::chrono::milliseconds(50);
  fake.Set("blk/7/1", "a");
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; i++) ts.emplace_back([&] { ok += r->Get("blk/7/1").ok(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(signCount(), 1u);
}

// Stalls, on the real clock with a short limit.
class StallTest : public RemoteTest {
 protected:
  void SetUp() override { make(&util::RealClock(), kLimit); }
  static constexpr util::Duration kLimit = 300ms;
};

TEST_F(StallTest, SilentServerIsGivenUp) {
  fake.Set("blk/7/1", std::string(4096, 'x'));
  struct {
    const char* name;
    objstore::FakeStore::Script script;
  } cases[] = {
      {"silent before the answer",
       [this](const objstore::FakeStore::Seen&, httplib::Response&) {
         fake.Hold(20s);
         return false;
       }},
      {"silent in the body",
       [this](const objstore::FakeStore::Seen&, httplib::Response& res) {
         res.status = 200;
         res.set_content_provider(4096, "application/octet-stream",
                                  [this](size_t off, size_t, httplib::DataSink& sink) {
                                    if (off > 0) fake.Hold(20s);
                                    sink.write(std::string(1000, 'x').data(), 1000);
                                    return off == 0;
                                  });
         return true;
       }},
  };
  for (const auto& c : cases) {
    fake.SetScript(c.script);
    auto t0 = std::chrono::steady_clock::now();
    util::Result<std::string> got = r->Get("blk/7/1");
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(got.err.text(), "no byte moved for 300ms: the request is given up") << c.name;
    EXPECT_GE(took, kLimit) << c.name;
    EXPECT_LT(took, 5s) << c.name;
  }
}

TEST_F(StallTest, SlowButMovingIsNotCut) {
  const int n = 24;  // one byte every 50 ms: four times the stall limit in all
  fake.SetScript([](const objstore::FakeStore::Seen&, httplib::Response& res) {
    res.status = 200;
    res.set_content_provider(n, "application/octet-stream",
                             [](size_t, size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(50ms);
                               sink.write("x", 1);
                               return true;
                             });
    return true;
  });
  util::Result<std::string> got = r->Get("blk/7/1");
  ASSERT_TRUE(got.ok()) << got.err.text();
  EXPECT_EQ(got.value, std::string(n, 'x'));
}

TEST_F(StallTest, UploadIntoAPeerThatTakesNothingIsGivenUp) {
  // A listener that never accepts: the kernel takes the connection and fills its buffers, then
  // nothing moves, neither in the body nor in the connection's counters.
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(listen(l, 4), 0);
  ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
  urlBase = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto t0 = std::chrono::steady_clock::now();
  util::Error e = r->Put("blk/7/1", std::string(64 << 20, 'x'));
  auto took = std::chrono::steady_clock::now() - t0;
  close(l);
  EXPECT_EQ(e.text(), "no byte moved for 300ms: the request is given up");
  EXPECT_LT(took, 5s);
}

// A connected TCP pair on the loopback interface.
struct tcpPair {
  int client = -1, server = -1;
  tcpPair() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(l, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "listen: " << strerror(errno);
    client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      ADD_FAILURE() << "connect: " << strerror(errno);
    server = accept(l, nullptr, nullptr);
    close(l);
  }
  ~tcpPair() {
    close(client);
    close(server);
  }
};

// Waits up to 5 s for pred.
bool eventually(const std::function<bool()>& pred) { return util::Eventually(pred); }

TEST(SockDelivered, CountsWhatTheKernelMoves) {
  tcpPair p;
  std::optional<delivery> d0 = sockDelivered(p.client);
  ASSERT_TRUE(d0.has_value());
  EXPECT_EQ(d0->received, 0u);
  EXPECT_EQ(d0->held, 0u);

  // Received bytes count although nobody reads them.
  ASSERT_EQ(write(p.server, "0123456789", 10), 10);
  EXPECT_TRUE(eventually([&] { return sockDelivered(p.client)->received == 10; }));

  // A send buffer filled against a peer that does not read holds bytes; they drain as the
  // peer reads, with nothing more written.
  fcntl(p.client, F_SETFL, O_NONBLOCK);
  std::string chunk(64 << 10, 'x');
  int64_t wrote = 0;
  for (ssize_t w; (w = write(p.client, chunk.data(), chunk.size())) > 0;) wrote += w;
  ASSERT_GT(wrote, 0);
  std::optional<delivery> full = sockDelivered(p.client);
  ASSERT_TRUE(full.has_value());
  EXPECT_GT(full->held, 0u);
  fcntl(p.server, F_SETFL, O_NONBLOCK);
  int64_t got = 0;
  EXPECT_TRUE(eventually([&] {
    for (ssize_t n; (n = read(p.server, chunk.data(), chunk.size())) > 0;) got += n;
    return sockDelivered(p.client)->held == 0;
  }));
  EXPECT_EQ(got, wrote);

  // What is not a TCP socket cannot tell.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_FALSE(sockDelivered(sv[0]).has_value());
  close(sv[0]);
  close(sv[1]);
  EXPECT_FALSE(sockDelivered(-1).has_value());
}

// The watch on a fake clock, called once a second as the HTTP client would.
TEST(StallWatch, GivesUpWithinOnePeriodAfterTheLimit) {
  struct {
    const char* name;
    bool untellingSocket;  // a connection whose counters cannot be read
    int bodyEvery;         // seconds between body bytes; 0: none
    int bodyUntil;         // the body stops moving after this second; 0: never
    bool stops;
  } cases[] = {
      {"nothing moves", false, 0, 0, true},
      {"body moves every 10 s", false, 10, 0, false},
      {"body stops after 20 s", false, 1, 20, true},
      {"connection cannot tell", true, 0, 0, false},
  };
  for (const auto& c : cases) {
    util::FakeClock clock;
    stallWatch w(clock, objStall);
    int sv[2] = {-1, -1};
    if (c.untellingSocket) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
      w.connected(sv[0]);
    }
    net::Progress p;
    int lastMove = 0, stoppedAt = 0;
    for (int t = 1; t <= 100 && !stoppedAt; t++) {
      clock.Advance(1s);
      if (c.bodyEvery && t % c.bodyEvery == 0 && (!c.bodyUntil || t <= c.bodyUntil)) {
        p.received++;
        lastMove = t;
      }
      if (!w.progress(p)) stoppedAt = t;
    }
    if (c.stops) {
      EXPECT_GT(stoppedAt, lastMove + 30) << c.name;
      EXPECT_LE(stoppedAt, lastMove + 33) << c.name;
    } else {
      EXPECT_EQ(stoppedAt, 0) << c.name;
    }
    EXPECT_EQ(w.stalled(), stoppedAt != 0) << c.name;
    if (sv[0] >= 0) {
      close(sv[0]);
      close(sv[1]);
    }
  }
}

TEST(StallWatch, ArrivingBytesKeepADownloadAlive) {
  // The reader takes nothing (the body counters stand still) while the peer keeps sending.
  tcpPair p;
  util::FakeClock clock;
  stallWatch w(clock, objStall);
  w.connected(p.client);
  net::Progress none;
  for (int t = 1; t <= 90; t++) {
    clock.Advance(1s);
    if (t % 10 == 0) {
      uint64_t before = sockDelivered(p.client)->received;
      ASSERT_EQ(write(p.server, "x", 1), 1);
      ASSERT_TRUE(eventually([&] { return sockDelivered(p.client)->received > before; }));
    }
    ASSERT_TRUE(w.progress(none)) << "given up at " << t << " s";
  }
  // Then the peer goes quiet too.
  int t = 0;
  while (w.progress(none) && t < 100) {
    clock.Advance(1s);
    t++;
  }
  EXPECT_TRUE(w.stalled());
  EXPECT_LE(t, 33);
}

// The store of a mount against the reference service and its object store, signing through
// the mount's own rpc1 as New wires it.
class ReferenceTest : public ::testing::Test {
 protected:
  std::unique_ptr<remote> mount(service::TestService& svc, util::Clock* clock,
                                util::Duration stall = objStall) {
    Config c;
    c.Server = svc.url();
    c.Token = svc.token();
    FS* f = mounts.emplace_back(std::make_unique<FS>(c)).get();
    remoteSetup s;
    s.server = c.Server;
    s.tokenFunc = [f] { return f->token(); };
    s.sign = [this, f](const proto::SignReq& q, proto::SignResp& p) {
      signs++;
      return f->rpc1("Sign", q, &p);
    };
    s.clock = clock;
    s.stall = stall;
    return std::make_unique<remote>(s);
  }
  std::vector<std::unique_ptr<FS>> mounts;  // outlive the remotes made on them
  std::atomic<int> signs{0};
};

TEST_F(ReferenceTest, SignedURLsAgainstTheReferenceService) {
  util::FakeClock svcClock, ours;
  service::Settings set;
  set.clock = &svcClock;
  service::TestService svc(set);
  std::unique_ptr<remote> r = mount(svc, &ours);

  ASSERT_TRUE(r->Put("blk/7/1", "abc").ok());
  ASSERT_TRUE(r->Put("seg/7/1", "0123456789").ok());
  EXPECT_TRUE(r->Put("blk/7/1", "abc").ok());  // exists with the same bytes
  util::Error e = r->Put("blk/7/1", "xyz");
  EXPECT_TRUE(e.Is(objstore::ErrExists)) << e.text();

  util::Result<std::string> got = r->Get("blk/7/1");
  ASSERT_TRUE(got.ok()) << got.err.text();
  EXPECT_EQ(got.value, "abc");
  util::Result<objstore::Ranged> piece = r->GetRange("seg/7/1", 2, 3);
  ASSERT_TRUE(piece.ok()) << piece.err.text();
  EXPECT_EQ(piece.value.data, "234");
  EXPECT_FALSE(piece.value.whole);
  int before = signs.load();
  EXPECT_TRUE(r->Get("blk/7/32").err.Is(objstore::ErrNotFound));  // signed with blk/7/1
  EXPECT_EQ(signs.load(), before);

  // The service's clock runs past the URLs' expiry while ours still finds them fresh: the store
  // answers 403 and the fetch signs once more.
  svcClock.Advance(2h);
  got = r->Get("blk/7/1");
  ASSERT_TRUE(got.ok()) << got.err.text();
  EXPECT_EQ(got.value, "abc");
  EXPECT_EQ(signs.load(), before + 1);

  // A service that proxies: everything goes through "/o" with the mount's token, for good.
  service::Settings po;
  po.proxyOnly = true;
  service::TestService psvc(po);
  std::unique_ptr<remote> pr = mount(psvc, &ours);
  ASSERT_TRUE(pr->Put("blk/7/1", "abc").ok());
  EXPECT_TRUE(pr->Put("blk/7/1", "xyz").Is(objstore::ErrExists));
  got = pr->Get("blk/7/1");
  ASSERT_TRUE(got.ok()) << got.err.text();
  EXPECT_EQ(got.value, "abc");
}

TEST_F(ReferenceTest, AStoreThatGoesSilentIsGivenUp) {
  service::TestService svc;
  // The object is stored under the normal limit: the service syncs it to disk before it
  // answers, and on a slow disk that silence alone can outlast a short limit.
  util::Error put = mount(svc, &util::RealClock())->Put("blk/7/1", std::string(1 << 20, 'x'));
  ASSERT_TRUE(put.ok()) << put.text();
  std::unique_ptr<remote> r = mount(svc, &util::RealClock(), 300ms);
  service::Faults f;
  f.stall = 20s;
  f.stallAfter = 4096;
  svc.server().SetFaults(f);
  auto t0 = std::chrono::steady_clock::now();
  util::Result<std::string> got = r->Get("blk/7/1");
  EXPECT_EQ(got.err.text(), "no byte moved for 300ms: the request is given up");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // well before the 20 s stall ends
}

}  // namespace
}  // namespace client
