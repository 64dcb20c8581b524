// The S3 side of the object store: presigned URLs against the published signing example, the
// reading of bucket listings and of key files, and (suite Gateway, on the test engines) what a
// real gateway makes of our signatures and conditional stores.
#include "service/s3.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "service/service.h"
#include "service/store.h"
#include "util/clock.h"
#include "util/testing.h"

namespace service {
namespace {

TEST(Presign, MatchesThePublishedSigningExample) {
  PresignReq r;
  r.method = "GET";
  r.host = "examplebucket.s3.amazonaws.com";
  r.path = "/test.txt";
  r.region = "us-east-1";
  r.keyId = "AKIAIOSFODNN7EXAMPLE";
  r.secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  r.now = 1369353600;  // 2013-05-24T00:00:00Z
  r.expires = 86400;
  EXPECT_EQ(PresignQuery(r),
            "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2F"
            "us-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&"
            "X-Amz-SignedHeaders=host&X-Amz-Signature="
            "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
  r.expires = 10 * 86400;
  EXPECT_NE(PresignQuery(r).find("X-Amz-Expires=604800&"), std::string::npos)
      << "no longer than a week";
}

TEST(ListPage, ReadsKeysTimesSizesAndContinuation) {
  ListPage p;
  ASSERT_TRUE(ParseListPage(
      "<?xml version=\"1.0\"?><ListBucketResult><Name>b</Name><IsTruncated>true</IsTruncated>"
      "<Contents><Key>1/blk/1/1</Key><LastModified>2026-12-31T16:49:08.256Z</LastModified>"
      "<Size>3</Size></Contents><Contents><Key>a&amp;b</Key>"
      "<LastModified>1970-01-01T00:00:01Z</LastModified></Contents>"
      "<NextContinuationToken>x&lt;y</NextContinuationToken></ListBucketResult>",
      p));
  ASSERT_EQ(p.entries.size(), 2u);
  EXPECT_EQ(p.entries[0].key, "1/blk/1/1");
  EXPECT_EQ(p.entries[0].modified, int64_t{1798735748} * 1'000'000'000 + 256'000'000);
  EXPECT_EQ(p.entries[1].key, "a&b");
  EXPECT_EQ(p.entries[1].modified, 1'000'000'000);
  EXPECT_EQ(p.entries[0].size, 3);
  EXPECT_EQ(p.entries[1].size, 0) << "a listing without sizes";
  EXPECT_TRUE(p.truncated);
  EXPECT_EQ(p.next, "x<y");
  for (const char* bad : {
           "<Error><Code>AccessDenied</Code></Error>",
           "<ListBucketResult><Contents><Key>k</Key></Contents></ListBucketResult>",
           "<ListBucketResult><Contents><Key>k</Key><LastModified>yesterday</LastModified>"
           "</Contents></ListBucketResult>",
           "<ListBucketResult><Contents><Key>&bogus;</Key><LastModified>2026-12-31T16:49:08Z"
           "</LastModified></Contents></ListBucketResult>",
           "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>",
           "<ListBucketResult><Contents><Key>k</Key><LastModified>2026-12-31T16:49:08Z"
           "</LastModified><Size>-1</Size></Contents></ListBucketResult>",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseListPage(bad, p));
  }
}

TEST(S3Settings, KeysFromAnOwnerOnlyFileOrTheEnvironment) {
  std::string dir = util::testFolder("s3keys");
  std::filesystem::create_directories(dir);
  std::string path = dir + "/keys";
  std::ofstream(path) << "AKID\nSECRET\n";
  chmod(path.c_str(), 0644);
  S3Config c;
  util::Error e = LoadS3Keys(path, c);
  EXPECT_NE(e.text().find("chmod 600"), std::string::npos) << e.text();
  chmod(path.c_str(), 0600);
  ASSERT_TRUE(LoadS3Keys(path, c).ok());
  EXPECT_EQ(c.keyId, "AKID");
  EXPECT_EQ(c.secret, "SECRET");
  std::ofstream(path) << "AKID\n";
  EXPECT_FALSE(LoadS3Keys(path, c).ok()) << "a secret is needed";

  unsetenv("AWS_ACCESS_KEY_ID");
  EXPECT_FALSE(LoadS3Keys("", c).ok());
  setenv("AWS_ACCESS_KEY_ID", "ENVID", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "ENVSECRET", 1);
  ASSERT_TRUE(LoadS3Keys("", c).ok());
  EXPECT_EQ(c.keyId, "ENVID");
  EXPECT_EQ(c.secret, "ENVSECRET");
  std::string b;
  EXPECT_TRUE(ParseS3URL("s3://drive-objects", b));
  EXPECT_EQ(b, "drive-objects");
  for (const char* bad : {"s3://", "s3://ab", "s3://Upper", "s3://a/b", "http://bucket"})
    EXPECT_FALSE(ParseS3URL(bad, b)) << bad;
  std::filesystem::remove_all(dir);
}

// A fresh bucket of the test engines' store, removed at the end.
class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TestEngine("CORVANE_TEST_S3_ENDPOINT").empty())
      GTEST_SKIP() << "no test engines (CORVANE_TEST_ENGINES)";
    c.bucket = "t" + RandomHex(8);
    c.endpoint = TestEngine("CORVANE_TEST_S3_ENDPOINT");
    c.region = TestEngine("CORVANE_TEST_S3_REGION");
    ASSERT_TRUE(LoadS3Keys(TestEngine("CORVANE_TEST_S3_KEYS"), c).ok());
    store = std::make_unique<S3Objects>(c, util::StdLogger());
    ASSERT_TRUE(store->CreateBucket().ok());
    ASSERT_TRUE(store->Init().ok());
    made = true;
  }
  void TearDown() override {
    if (made) {
      EXPECT_TRUE(store->DropBucket().ok());
    }
  }
  // A GET or PUT of a full URL of the store.
  int send(const std::string& method, const std::string& url, httplib::Headers h = {}) {
    size_t p = url.find('/', url.find("//") + 2);
    httplib::Client http(url.substr(0, p));
    auto r = method == "GET" ? http.Get(url.substr(p).c_str(), h)
                             : http.Put(url.substr(p).c_str(), h, "data", "text/plain");
    return r ? r->status : 0;
  }
  S3Config c;
  std::unique_ptr<S3Objects> store;
  bool made = false;
};

TEST_F(Gateway, SignaturesAreCheckedAndNothingIsWrittenOver) {
  EXPECT_TRUE(store->Conditional()) << "the gateway honours If-None-Match";
  bool existed = true;
  ASSERT_TRUE(store->Put(1, "blk/1/1", "hello", existed).ok());
  EXPECT_FALSE(existed);
  ASSERT_TRUE(store->Put(1, "blk/1/1", "other", existed).ok());
  EXPECT_TRUE(existed);
  std::string got;
  bool found = false;
  ASSERT_TRUE(store->Read(1, "blk/1/1", got, found).ok());
  EXPECT_EQ(got, "hello");

  S3Config wrong = c;
  wrong.secret[0] = wrong.secret[0] == 'a' ? 'b' : 'a';
  S3Objects bad(wrong, util::StdLogger());
  int64_t size = 0;
  util::Error e = bad.Size(1, "blk/1/1", size);
  EXPECT_FALSE(e.ok()) << "a wrong secret is refused";
  EXPECT_EQ(e.text().find(wrong.secret), std::string::npos) << "no secret in messages";
  EXPECT_EQ(e.text().find(c.secret), std::string::npos);
  util::Error start = bad.Init();
  EXPECT_NE(start.text().find("key pair"), std::string::npos) << start.text();

  int64_t now = util::RealClock().Now() / 1'000'000'000;
  std::string get = store->Presign("GET", 1, "blk/1/1", now, now + 600);
  std::string put = store->Presign("PUT", 1, "blk/1/2", now, now + 600);
  EXPECT_EQ(send("GET", get), 200);
  std::string tampered = get;
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  std::string otherKey = get;
  otherKey.replace(otherKey.find("blk/1/1"), 7, "blk/1/2");
  std::string longer = get;
  longer.replace(longer.find("X-Amz-Expires=600"), 17, "X-Amz-Expires=900");
  for (const std::string& u :
       {tampered, otherKey, longer, put, bad.Presign("GET", 1, "blk/1/1", now, now + 600),
        store->Presign("GET", 1, "blk/1/1", now - 1200, now - 600)})
    EXPECT_EQ(send("GET", u), 403) << u;
  EXPECT_EQ(send("PUT", put), 403) << "a put URL used without If-None-Match";
  EXPECT_EQ(send("PUT", put, {{"If-None-Match", "*"}}), 200);
  EXPECT_EQ(send("PUT", put, {{"If-None-Match", "*"}}), 412) << "stored once";
  EXPECT_EQ(
      send("PUT", store->Presign("PUT", 1, "blk/1/1", now, now + 600), {{"If-None-Match", "*"}}),
      412);
  ASSERT_TRUE(store->Read(1, "blk/1/1", got, found).ok());
  EXPECT_EQ(got, "hello");
}

TEST_F(Gateway, ListingsRangesAndRemoval) {
  bool existed = false;
  // More keys than one listing page holds is too slow for a test; continuation is read above.
  for (int i = 1; i <= 5; i++)
    ASSERT_TRUE(store->Put(7, "seg/2/" + std::to_string(i), std::string(i, 'x'), existed).ok());
  ASSERT_TRUE(store->Put(8, "blk/1/1", "other drive", existed).ok());
  std::vector<std::string> keys;
  int64_t now = util::RealClock().Now();
  ASSERT_TRUE(store
                  ->Each(7,
                         [&](const std::string& k, int64_t t, int64_t size) {
                           keys.push_back(k);
                           EXPECT_EQ(size, k.back() - '0') << k;
                           EXPECT_LT(std::llabs(t - now), int64_t{600} * 1'000'000'000);
                         })
                  .ok());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"seg/2/1", "seg/2/2", "seg/2/3", "seg/2/4", "seg/2/5"}));
  auto r = store->Open(8, "blk/1/1");
  ASSERT_TRUE(r.ok() && r.value);
  EXPECT_EQ(r.value->Size(), 11);
  std::string part;
  ASSERT_TRUE(r.value->ReadAt(6, 100, part).ok());
  EXPECT_EQ(part, "drive");
  EXPECT_TRUE(store->Remove(7, "seg/2/3"));
  int64_t size = 0;
  ASSERT_TRUE(store->Size(7, "seg/2/3", size).ok());
  EXPECT_EQ(size, -1);
  auto gone = store->Open(7, "seg/2/3");
  EXPECT_TRUE(gone.ok() && !gone.value);
}

}  // namespace
}  // namespace service
