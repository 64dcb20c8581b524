// Moving drives from the embedded storage to another service's engines (PostgreSQL and a
// bucket on the test engines, another data directory otherwise): the copy serves the same
// files with the same bytes and the same tokens, and a drive is never copied over one that is
// there.
#include <gtest/gtest.h>

#include <filesystem>

#include "service/service.h"
#include "service/test_client.h"
#include "util/testing.h"

namespace service {
namespace {

TEST(Copy, ADriveMovesWithItsRowsObjectsAndTokens) {
  std::string src = util::testFolder("copy-src");
  Settings s;
  s.dataDir = src;
  s.listen = "127.0.0.1:0";
  ASSERT_TRUE(Prepare(src).ok());
  auto id = CreateDrive(src, "Team", 0, 0);
  ASSERT_TRUE(id.ok()) << id.err.text();
  ASSERT_TRUE(CreateToken(src, id.value, src + "/team.token").ok());
  std::string token = util::FileText(src + "/team.token");
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + i / 4096);
  {
    Server srv(s);
    ASSERT_TRUE(srv.Start().ok());
    TestClient c(srv.URL(), token);
    ASSERT_NE(c.Hello(), 0u);
    uint64_t ino = c.Alloc().Start;
    ASSERT_EQ(c.Put("blk/1/1", big), 201);
    ASSERT_EQ(c.Put("blk/1/2", "tail"), 201);
    proto::Op op;
    op.Kind = proto::kCreate;
    op.Dir = 1;
    op.Name = std::string("na\xffme", 5);  // names are bytes, not text
    op.Ino = ino;
    op.Attr.Mode = proto::kReg | 0644;
    op.Attr.Size = static_cast<int64_t>(big.size()) + 4;
    op.Blocks = {{0, "blk/1/1", 0, static_cast<int32_t>(big.size())}, {1, "blk/1/2", 0, 4}};
    auto r = c.Commit({op});
    ASSERT_EQ(c.status, 200) << c.text;
    ASSERT_TRUE(r.Refused.empty()) << r.Refused[0].Why;
  }

  // The destination: a running service on the engines under test, with a drive of its own.
  TestService dst;
  auto done = CopyDrives(src, dst.settings(), id.value);
  ASSERT_TRUE(done.ok()) << done.err.text();
  ASSERT_EQ(done.value.size(), 1u);
  EXPECT_NE(done.value[0].find("2 objects"), std::string::npos) << done.value[0];

  TestClient c(dst.url(), token);
  ASSERT_NE(c.Hello(), 0u) << "the drive's token opens it at the destination";
  auto entries = c.Watch(1).Entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Name, std::string("na\xffme", 5));
  auto got = c.http.Get("/o/blk/1/1", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(got->body == big) << "the bytes arrived whole";

  auto again = CopyDrives(src, dst.settings(), id.value);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.err.text().find("exists at the destination"), std::string::npos)
      << again.err.text();
  EXPECT_EQ(c.Watch(1).Entries.size(), 1u) << "a refused copy changes nothing";
  std::filesystem::remove_all(src);
}

}  // namespace
}  // namespace service
