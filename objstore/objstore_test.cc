/*
 * Checks the header and body helpers on their own, then the proxy client against a fake store over
 * real HTTP. The fixture gives each test a fresh store and client. Tests look at both sides: the
 * result the client returns and the requests the store recorded. Scripts on the store produce the
 * answers it would not give by itself.
 */
#include "objstore/objstore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "objstore/fakestore.h"

namespace objstore {
namespace {

using ::testing::HasSubstr;

// The last case starts at 2^40, beyond 32 bits, so a narrowed offset would show: 1099511627776 +
// 1048576 - 1 = 1099512676351.
TEST(RangeHeader, InclusiveRange) {
  struct {
    int64_t off, n;
    const char* want;
  } cases[] = {
      {0, 1, "bytes=0-0"},
      {100, 50, "bytes=100-149"},
      {int64_t{1} << 40, 1 << 20, "bytes=1099511627776-1099512676351"},
  };
  for (const auto& c : cases) EXPECT_EQ(RangeHeader(c.off, c.n), c.want) << c.off << "+" << c.n;
}

// 67108865 is 64 MiB plus one, the first length that is no longer enforced, so three bytes pass
// under it. "ten" counts as no announced length at all.
TEST(ReadBody, ChecksAnnouncedLength) {
  struct {
    const char* name;
    const char* length;  // Content-Length header, nullptr for none
    std::string body;
    bool ok;
  } cases[] = {
      {"no length", nullptr, "abc", true},
      {"exact", "3", "abc", true},
      {"empty", "0", "", true},
      {"short", "10", "abc", false},
      {"short, no body", "5", "", false},
      {"above 64 MiB: read to the end", "67108865", "abc", true},
      {"not a number", "ten", "abc", true},
  };
  for (const auto& c : cases) {
    net::Response r;
    r.status = 200;
    if (c.length) r.headers.emplace_back("Content-Length", c.length);
    r.body = c.body;
    util::Result<std::string> got = ReadBody(r);
    EXPECT_EQ(got.ok(), c.ok) << c.name << ": " << got.err.text();
    if (c.ok) {
      EXPECT_EQ(got.value, c.body) << c.name;
    }
  }
}

// A proxy client against the fake store, with a token and a gate the test controls.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.Base = fake.URL() + "/o";
    h.Token = "tok";
    // Reads the member anew at each request, so a test closes the gate by assigning an error to
    // it; the default value lets requests through.
    h.Gate = [this] { return gate; };
  }
  FakeStore fake;
  HTTP h;
  util::Error gate;
};

TEST_F(ProxyTest, GetSendsTokenProtoAndClient) {
  fake.Set("blk/7/41", "hello");
  util::Result<std::string> got = h.Get("blk/7/41");
  ASSERT_TRUE(got.ok()) << got.err.text();
  EXPECT_EQ(got.value, "hello");

  // The client number and token source change between two requests of the same client, so the
  // second record must show the new values and the first the old ones.
  h.SetClient(7);
  h.TokenFunc = [] { return std::string("fresh"); };
  ASSERT_TRUE(h.Get("blk/7/41").ok());

  std::vector<FakeStore::Seen> seen = fake.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/o/blk/7/41");
  EXPECT_EQ(seen[0].auth, "Bearer tok");
  EXPECT_EQ(seen[0].proto, "4");
  EXPECT_EQ(seen[0].client, "");  // client number 0: no header
  EXPECT_EQ(seen[0].range, "");
  EXPECT_EQ(seen[1].auth, "Bearer fresh");  // the token source wins over Token
  EXPECT_EQ(seen[1].client, "7");
}

TEST_F(ProxyTest, GetRangeWholeFlag) {
  fake.Set("seg/7/3", "0123456789");
  util::Result<Ranged> r = h.GetRange("seg/7/3", 2, 3);
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(r.value.data, "234");
  EXPECT_FALSE(r.value.whole);
  // Three bytes from offset 2 are the bytes 2, 3 and 4, as the end is inclusive.
  EXPECT_EQ(fake.Requests().back().range, "bytes=2-4");

  fake.IgnoreRanges(true);  // a store without ranges answers 200 with everything
  r = h.GetRange("seg/7/3", 2, 3);
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(r.value.data, "0123456789");
  EXPECT_TRUE(r.value.whole);
}

// An object without bytes must stay distinct from a missing key: the result is ok and its value
// empty.
TEST_F(ProxyTest, EmptyObject) {
  fake.Set("blk/1/1", "");
  util::Result<std::string> got = h.Get("blk/1/1");
  ASSERT_TRUE(got.ok()) << got.err.text();
  EXPECT_EQ(got.value, "");
}

TEST_F(ProxyTest, NotFoundIsRecognised) {
  util::Result<std::string> got = h.Get("blk/1/2");
  EXPECT_TRUE(got.err.Is(ErrNotFound)) << got.err.text();
  // The text has no key in front, because ask returns ErrNotFound unwrapped, whereas ErrExists
  // gets the key as a prefix.
  EXPECT_EQ(got.err.text(), "object not found");
  EXPECT_TRUE(h.GetRange("blk/1/2", 0, 1).err.Is(ErrNotFound));
}

TEST_F(ProxyTest, PutStoresAndExistingKeyIsErrExists) {
  ASSERT_TRUE(h.Put("blk/7/1", "abc").ok());
  EXPECT_EQ(fake.Object("blk/7/1"), "abc");
  EXPECT_EQ(fake.Requests().back().ifNoneMatch, "");

  // The proxy decides on 412; the client does not compare, even for the same bytes.
  for (std::string data : {"abc", "xyz"}) {
    util::Error e = h.Put("blk/7/1", data);
    EXPECT_TRUE(e.Is(ErrExists)) << e.text();
    EXPECT_EQ(e.text(), "blk/7/1: object exists with other content");
  }
  // The refused puts, the one with other bytes included, must leave the first content in place.
  EXPECT_EQ(fake.Object("blk/7/1"), "abc");
}

TEST_F(ProxyTest, GateStopsTheRequest) {
  gate = util::Error::New("closed for the test");
  util::Result<std::string> got = h.Get("blk/1/1");
  EXPECT_TRUE(got.err.Is(gate));
  EXPECT_TRUE(h.Put("blk/1/1", "x").Is(gate));
  EXPECT_TRUE(h.GetRange("blk/1/1", 0, 1).err.Is(gate));
  // An empty record shows that the gate is asked before anything is sent, not merely that its
  // error wins over the answer.
  EXPECT_TRUE(fake.Requests().empty());
}

// The scripted body is wrapped in white space that must not reach the error text. The 404 case
// expects the plain not-found error, without status line or body.
TEST_F(ProxyTest, OtherStatusesCarryStatusLineAndTrimmedBody) {
  fake.Set("seg/1/1", "abc");
  struct {
    const char* method;
    int status;
    const char* want;
  } cases[] = {
      {"GET", 503, "object GET seg/1/1: 503 Service Unavailable: down for a while"},
      {"PUT", 500, "object PUT seg/1/1: 500 Internal Server Error: down for a while"},
      {"GET", 403, "object GET seg/1/1: 403 Forbidden: down for a while"},
      {"PUT", 404, "object not found"},
  };
  for (const auto& c : cases) {
    int status = c.status;
    // The script stays in the store after this pass of the loop ends, so it holds the status by
    // value.
    fake.SetScript([status](const FakeStore::Seen&, httplib::Response& res) {
      res.status = status;
      res.set_content("\n  down for a while \r\n", "text/plain");
      return true;
    });
    util::Error e = std::string(c.method) == "GET" ? h.Get("seg/1/1").err : h.Put("seg/1/1", "a");
    EXPECT_EQ(e.text(), c.want);
  }
  // With an empty script the handler goes on to its map, where the object has 3 bytes and offset
  // 10 is therefore past the end.
  fake.SetScript(nullptr);

  // A range past the end is the store's 416, reported like any other status.
  util::Result<Ranged> r = h.GetRange("seg/1/1", 10, 5);
  EXPECT_EQ(r.err.text(), "object GET seg/1/1: 416 Range Not Satisfiable: range past the end");
}

// Expects no particular error text, since either the HTTP client or ReadBody may be the first to
// notice the seven missing bytes.
TEST_F(ProxyTest, BodyShorterThanAnnouncedIsAnError) {
  fake.SetScript([](const FakeStore::Seen&, httplib::Response& res) {
    res.status = 200;
    res.set_content_provider(10, "application/octet-stream",
                             [](size_t, size_t, httplib::DataSink& sink) {
                               sink.write("abc", 3);
                               return false;  // the connection ends after 3 of 10 bytes
                             });
    return true;
  });
  util::Result<std::string> got = h.Get("blk/1/1");
  EXPECT_FALSE(got.ok());
}

TEST(Proxy, TransportErrorIsReturned) {
  std::string url;
  {
    // Lives only for this block: its destructor stops the server, which leaves a URL whose port no
    // longer answers.
    FakeStore gone;
    url = gone.URL();
  }
  HTTP h;
  h.Base = url + "/o";
  util::Result<std::string> got = h.Get("blk/1/1");
  EXPECT_FALSE(got.ok());
  EXPECT_FALSE(got.err.Is(ErrNotFound));
  // Token is empty here, but ask still sends "Bearer ", so this word would appear if the error
  // text quoted the request's headers.
  EXPECT_THAT(got.err.text(), ::testing::Not(HasSubstr("Bearer")));
}

}  // namespace
}  // namespace objstore
