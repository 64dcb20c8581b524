// `corvane inspect journal` on a journal set aside with its blocks: the records, then the blocks
// kept beside it, checked against what the journal names, and the blocks it needs that are not
// there.
#include "cli/inspect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/journal.h"
#include "client/recover.h"
#include "util/crc32c.h"

namespace cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One write op of a single block whose key, length and CRC-32C come from content: the three values
// InspectJournal holds against a kept block of that key.
proto::jop keyedWrite(uint64_t ino, const std::string& key, const std::string& content) {
  proto::jop o;
  o.Op.Kind = proto::kWrite;
  o.Op.Ino = ino;
  const auto n = static_cast<int32_t>(content.size());
  o.Blks.push_back(proto::jblock{0, key, n, {}, util::Crc32c(content)});
  o.Objs.push_back(proto::Object{key, n});
  return o;
}

// Appends the CRC-32C low byte first, the order in which the inspector reassembles it, so "staged"
// (6 bytes) gives a file of 10.
std::string cacheForm(const std::string& content) {
  std::string f = content;
  uint32_t c = util::Crc32c(content);
  for (int i = 0; i < 4; i++) f.push_back(static_cast<char>(c >> (8 * i)));
  return f;
}

// Lines that InspectJournal writes for path.
std::vector<std::string> inspect(const std::string& path) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  EXPECT_EQ(InspectJournal(path, out), 0);
  // The stream must be closed before buf and len are read: open_memstream brings them up to date
  // only on a flush or close. The buffer then belongs to the caller, hence the free below.
  fclose(out);
  std::istringstream in(std::string(buf, len));
  free(buf);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(InspectJournal, ASetAsideJournalListsTheBlocksKeptBesideIt) {
  const std::string dir = ::testing::TempDir() + "inspect-aside";
  std::filesystem::remove_all(dir);
  {
    client::journal j(dir);
    proto::jrec h;
    h.Client = 5;
    h.Drive = 9;
    j.begin(h, {});
    // Each op stands for one outcome: a staged block, one only in memory, one with no content
    // anywhere, and one whose staged content differs.
    j.op(1, keyedWrite(100, "blk/5/1", "staged"));
    j.op(2, keyedWrite(101, "blk/5/2", "in memory"));
    j.op(3, keyedWrite(102, "blk/5/3", "lost"));
    j.op(4, keyedWrite(103, "blk/5/4", "other"));
  }
  std::filesystem::create_directories(dir + "/objects/d9");
  std::ofstream(dir + "/objects/d9/blk_5_1") << cacheForm("staged");
  // The file carries a valid checksum of its own and has the 5 bytes the log names, so only
  // comparing its CRC-32C with the journal's sum tells "OTHER" from "other".
  std::ofstream(dir + "/objects/d9/blk_5_4") << cacheForm("OTHER");
  util::Logger quiet([](std::string_view) {});
  client::memBlocks mem{{"blk/5/2", std::make_shared<std::string>("in memory")}};
  // blk/5/3 is listed as staged but has no file under objects, which makes it the missing line at
  // the end.
  ASSERT_TRUE(
      client::setAside(dir, 9, "c5-1", {"blk/5/1", "blk/5/3", "blk/5/4"}, mem, "a test", quiet)
          .ok());
  const std::string path = dir + "/log/journal.unsent-c5-1";
  // A stray file a person left there, damaged.
  std::ofstream(path + ".blocks/blk_5_9") << "xx";

  std::vector<std::string> lines = inspect(path);
  // Stops the test here on short output, since lines[5] and begin() + 6 would otherwise reach past
  // the end.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_THAT(lines[5], HasSubstr("\"stop\":"));
  // Kept blocks come in file name order, then the missing keys. The 2-byte blk_5_9 is too short to
  // hold a checksum, so it counts 0 content bytes and reports that rather than being unnamed by
  // the log.
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 6, lines.end()),
              ElementsAre("{\"block\":\"blk_5_1\",\"key\":\"blk/5/1\",\"form\":\"cached\","
                          "\"bytes\":6,\"check\":\"ok\"}",
                          "{\"block\":\"blk_5_2.mem\",\"key\":\"blk/5/2\",\"form\":\"memory\","
                          "\"bytes\":9,\"check\":\"ok\"}",
                          "{\"block\":\"blk_5_4\",\"key\":\"blk/5/4\",\"form\":\"cached\","
                          "\"bytes\":5,\"check\":\"other content than the log names\"}",
                          "{\"block\":\"blk_5_9\",\"key\":\"blk/5/9\",\"form\":\"cached\","
                          "\"bytes\":0,\"check\":\"its checksum does not fit\"}",
                          "{\"missing\":\"blk/5/3\"}"));
  // A journal in use has no blocks beside it: only its records.
  client::journal k(dir + "/other");
  proto::jrec h6;
  h6.Client = 6;
  k.begin(h6, {});
  // begin alone wrote one record, of kind 1, and k is still open while its file is read.
  EXPECT_THAT(inspect(dir + "/other/log/journal"),
              ElementsAre(HasSubstr("\"kind\":1"), HasSubstr("\"stop\":")));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cli
