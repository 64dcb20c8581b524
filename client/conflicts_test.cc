/*
 * Checks the conflict log from both ends: describe and refused, which word and append the lines,
 * and Conflicts, which reads back the tail. It also covers the status snapshot and its JSON form.
 * Each test builds a logBed, fills the node table by hand under mu, and releases mu before calling
 * the FS, because describe and refused lock it themselves. Afterwards it compares the log file,
 * the FS's fields or both.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/log_testing.h"
#include "client/status.h"

namespace client {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

// A configuration whose log lines go nowhere.
Config quiet() {
  Config c;
  c.log = util::Logger([](std::string_view) {});
  return c;
}

// A file that cannot be opened gives no lines, so a missing log shows up as a failed comparison
// and not as an error here.
std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

// The tree of the descriptions: /a (5), /d (2) with /d/b (6), and /<inode 9>/report.txt (7)
// whose parent is not in the table.
struct describeCase {
  const char* name;
  proto::Op op;
  std::string want;
};

class describing : public ::testing::TestWithParam<describeCase> {};

TEST_P(describing, NamesTheOperationByItsPaths) {
  logBed b(quiet(), true);
  FS& fs = *b.fs;
  {
    std::lock_guard<std::mutex> l(fs.mu);
    b.put(5, 1, "a");
    b.put(2, 1, "d", proto::kDir);
    b.put(6, 2, "b");
    // Inode 9 is never put in the table, so the walk up from 7 stops there and names it by number.
    b.put(7, 9, "report.txt");
  }
  EXPECT_EQ(fs.describe(GetParam().op), GetParam().want);
}

// The kinds are given as plain numbers: 1 create, 2 remove, 3 rename, 4 attributes, while 5 and 9
// both come out as a write. A dir2 of 0 means no second directory, and refused then marks only Dir
// stale.
proto::Op op(uint8_t kind, uint64_t dir, std::string name, uint64_t ino, uint64_t dir2 = 0,
             std::string name2 = "") {
  proto::Op o;
  o.Kind = kind;
  o.Dir = dir;
  o.Name = std::move(name);
  o.Ino = ino;
  o.Dir2 = dir2;
  o.Name2 = std::move(name2);
  return o;
}

// Two cases worth tracing: inode 7 collects "report.txt", then "<inode 9>", and joins them in
// reverse to /<inode 9>/report.txt. Creating ".." in /d joins to "/d/..", where ".." takes away
// "d" and leaves "/".
INSTANTIATE_TEST_SUITE_P(
    conflicts, describing,
    ::testing::Values(
        describeCase{"create", op(1, 2, "new", 8), "create /d/new"},
        describeCase{"remove_in_root", op(2, 1, "a", 5), "remove /a"},
        describeCase{"rename_into_a_directory", op(3, 1, "a", 5, 2, "b"), "rename /a to /d/b"},
        describeCase{"change_attributes", op(4, 2, "", 6), "change attributes of /d/b"},
        describeCase{"attributes_of_the_root", op(4, 1, "", 1), "change attributes of /"},
        describeCase{"write", op(5, 2, "", 6), "write /d/b"},
        describeCase{"write_of_a_node_no_longer_held", op(5, 1, "", 42), "write /<inode 42>"},
        describeCase{"write_under_a_missing_parent", op(5, 9, "", 7),
                     "write /<inode 9>/report.txt"},
        describeCase{"unknown_kind_is_a_write", op(9, 1, "", 5), "write /a"},
        describeCase{"dot_elements_resolve", op(1, 2, "..", 8), "create /"}),
    [](const auto& i) { return std::string(i.param.name); });

// A refused write brings its file back to the service's view; a refused rename of another
// open, written file leaves that file's content alone: it still has to reach the service.
TEST(refused, WritesOneLinePerOperationWithOneTimeAndBringsTheFileBack) {
  logBed b(quiet());
  FS& fs = *b.fs;
  node *f, *d, *moved;
  {
    std::lock_guard<std::mutex> l(fs.mu);
    d = b.put(2, 1, "d", proto::kDir);
    f = b.put(6, 2, "b");
    moved = b.put(5, 1, "a");
    for (node* n : {f, moved}) {
      // Both files start open, loaded and dirty, so that each flag refused clears or sets on one
      // can be seen unchanged on the other.
      n->opens = 1;
      n->loaded = true;
      fs.dirty.insert(n);
    }
  }
  fileData& fd = fs.content(f);
  fileData& md = fs.content(moved);
  {
    std::lock_guard<std::mutex> l(fs.mu);
    for (fileData* x : {&fd, &md}) {
      x->unsent[0] = "written, not handed on";
      // The length of the text above; the two must agree, since the size is kept apart from the
      // map.
      x->unsentSize = 22;
      x->fresh = true;
    }
  }
  const uint64_t noticed = d->d->notices;
  // The write hits the open file 6, the rename touches only directories 1 and 2, and the create
  // names inode 8, which is not in the table: it still gets its line, its count and a stale
  // directory.
  fs.refused({op(5, 2, "", 6), op(3, 1, "a", 5, 2, "c"), op(1, 2, "x", 8)},
             {"first", "second", "third"});
  auto got = fileLines(b.dir + "/conflicts.log");
  ASSERT_THAT(got, SizeIs(3));
  // The time holds no spaces, so the first double space ends it. Expecting this same stamp on all
  // three lines checks that the clock is read once per report.
  const std::string at = got[0].substr(0, got[0].find("  "));
  EXPECT_THAT(got, ElementsAre(at + "  write /d/b  first", at + "  rename /a to /d/c  second",
                               at + "  create /d/x  third"));

  std::lock_guard<std::mutex> l(fs.mu);
  EXPECT_EQ(fs.conflicts, 3);
  EXPECT_TRUE(f->broken) << "open handles of a refused file fail from now on";
  EXPECT_TRUE(fd.unsent.empty()) << "its unsent content is dropped";
  EXPECT_EQ(fd.unsentSize.load(), 0);
  EXPECT_FALSE(fd.fresh);
  EXPECT_EQ(fs.dirty.count(f), 0u);
  // refused pins the node while it lets go of mu to take the content lock; the pin must be given
  // back.
  EXPECT_EQ(f->pins, 0);
  EXPECT_FALSE(f->loaded) << "its block map is read again from the service";
  EXPECT_FALSE(moved->broken) << "a refused rename breaks no handle";
  EXPECT_EQ(md.unsent.size(), 1u) << "and keeps what was written";
  EXPECT_EQ(md.unsentSize.load(), 22);
  EXPECT_TRUE(md.fresh);
  EXPECT_EQ(fs.dirty.count(moved), 1u);
  EXPECT_TRUE(d->stale);
  EXPECT_GT(d->d->notices, noticed);
  // The root is stale only through the rename, whose first directory it is.
  EXPECT_TRUE(fs.nodes.find(1)->stale);
  std::lock_guard<std::mutex> li(fs.imu);
  ASSERT_FALSE(fs.ivals.empty());
  EXPECT_EQ(fs.ivals[0].ino, 6u);
}

TEST(refused, WithoutACacheDirTheLogIsInTheWorkingDirectory) {
  logBed b(quiet(), true);
  std::filesystem::create_directories(b.dir);
  const auto was = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back right after the call,
  // before other tests run.
  std::filesystem::current_path(b.dir);
  b.fs->refused({op(2, 1, "gone", 5)}, {"why"});
  std::filesystem::current_path(was);
  EXPECT_THAT(fileLines(b.dir + "/conflicts.log"),
              ElementsAre(::testing::EndsWith("  remove /gone  why")));
}

TEST(refused, AnUnopenableLogOnlyCostsTheLine) {
  logBed b(quiet());
  // Opening a directory for writing fails, which leaves refused without a file: the change is
  // still logged and counted.
  std::filesystem::create_directories(b.dir + "/conflicts.log");  // a directory in its place
  std::vector<std::string> lines;
  // Drops the first 20 characters, which stand before the message; a shorter line would make
  // substr throw.
  b.fs->conf.log = util::Logger([&](std::string_view s) { lines.emplace_back(s.substr(20)); });
  b.fs->refused({op(2, 1, "gone", 5)}, {"why"});
  EXPECT_THAT(lines, ElementsAre("drive: conflict: remove /gone  why"));
  std::lock_guard<std::mutex> l(b.fs->mu);
  EXPECT_EQ(b.fs->conflicts, 1);
}

// The tail of the conflict log.
struct tailCase {
  const char* name;
  std::string file;  // "" with missing: no file
  bool missing;
  // How many bytes from the end to consider, not how many lines.
  int64_t n;
  std::string want;
};

class conflictTail : public ::testing::TestWithParam<tailCase> {};

TEST_P(conflictTail, GivesWholeLinesOrTheLastBytes) {
  const tailCase& k = GetParam();
  logBed b(quiet());
  if (!k.missing) {
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before Conflicts reads it.
    std::ofstream(b.dir + "/conflicts.log", std::ios::binary) << k.file;
  }
  EXPECT_EQ(b.fs->Conflicts(k.n), k.want);
}

// About 194 kB. The lines at the end are 39 bytes each, so a tail of 61440 bytes starts inside a
// line and keeps 1575 whole ones.
std::string manyLines() {
  std::string s;
  for (int i = 0; i < 5000; i++)
    s += "2026-12-31T05:00:00Z  write /f" + std::to_string(i) + "  no\n";
  return s;
}

// With n = 10 the last bytes of "first\nsecond\nthird\n" are "ond\nthird\n"; everything up to the
// first newline is cut, leaving "third\n". Without a newline there is nothing to cut at, so the
// raw bytes are returned.
INSTANTIATE_TEST_SUITE_P(
    conflicts, conflictTail,
    ::testing::Values(
        tailCase{"missing_file_reads_empty", "", true, 61440, ""},
        tailCase{"file_no_longer_than_n_is_whole", "a\nb\n", false, 4, "a\nb\n"},
        tailCase{"whole_lines_only", "first\nsecond\nthird\n", false, 10, "third\n"},
        tailCase{"one_long_line_gives_the_last_bytes", std::string(70000, 'x'), false, 61440,
                 std::string(61440, 'x')},
        tailCase{"many_short_lines", manyLines(), false, 61440,
                 manyLines().substr(manyLines().find('\n', manyLines().size() - 61440) + 1)}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(status, CountsAliasesOnceAndReportsAnEmptyLogAsNotWaiting) {
  util::FakeClock clock;
  Config c;
  c.clock = &clock;
  logBed b(c);
  FS& fs = *b.fs;
  {
    std::lock_guard<std::mutex> l(fs.mu);
    fs.drive = "home";
    fs.usage = proto::Usage{.Bytes = 100, .Files = 2, .Quota = 1000};
    node* f = b.put(5, 1, "f");
    f->extra().aka.push_back(50);
    // The node now sits in the table under two keys, 5 and 50, so counting keys would give 3 nodes
    // with the root.
    fs.nodes.put(50, f);  // filed under the number it had before a merge
    fs.upBytes = 7;
  }
  Status s = fs.Status();
  EXPECT_EQ(s.Nodes, 2) << "the root and the file, whatever its numbers";
  EXPECT_EQ(s.Unsent, 0);
  EXPECT_EQ(s.OldestUnsent, 0);
  // Bytes on their way up count even while no change waits in the log.
  EXPECT_EQ(s.UnsentBytes, 7);
  {
    std::lock_guard<std::mutex> l(fs.mu);
    b.record(fs.nodes.find(5), logBed::chmod(fs.nodes.find(5), 0600));
  }
  clock.Advance(std::chrono::milliseconds(250));
  s = fs.Status();
  EXPECT_EQ(s.Unsent, 1);
  // In seconds: the fake clock moved 250 ms after the change was recorded.
  EXPECT_EQ(s.OldestUnsent, 0.25);
  // The recorded change adds 128 to the 7 bytes of upBytes.
  EXPECT_EQ(s.UnsentBytes, 128 + 7);
  EXPECT_EQ(s.Drive, "home");
  EXPECT_EQ(s.Quota, 1000u);
}

TEST(status, JSONKeepsTheFieldOrderAndEscapesMarkup) {
  Status s;
  s.Drive = "a<b>&\"c\"";
  s.Bytes = 1;
  s.Files = 2;
  s.Quota = 3;
  s.Unsent = 4;
  s.UnsentBytes = 5;
  s.OldestUnsent = 12;
  s.Conflicts = 6;
  s.Nodes = 7;
  s.Cache = {8, 9, 10, 11, 12, ""};
  s.Disk = "full";
  // Compared as one string, so reordering or renaming a field fails here. Whole seconds print as
  // 12, without a decimal point.
  EXPECT_EQ(statusJSON(s),
            "{\"Drive\":\"a\\u003cb\\u003e\\u0026\\\"c\\\"\",\"Mountpoint\":\"\",\"Pid\":0,"
            "\"Bytes\":1,\"Files\":2,\"Quota\":3,\"Unsent\":4,\"UnsentBytes\":5,"
            "\"OldestUnsent\":12,\"Conflicts\":6,\"Nodes\":7,\"Cache\":{\"Bytes\":8,\"Max\":9,"
            "\"Staged\":10,\"Hits\":11,\"Misses\":12},\"Disk\":\"full\",\"ServiceSilent\":0,\"Throttled\":0,\"ThrottledFor\":0}");
  s.OldestUnsent = 0.1;
  EXPECT_NE(statusJSON(s).find("\"OldestUnsent\":0.1,"), std::string::npos);
  // A third needs 16 digits to read back as the same double, whereas 0.1 needs just one.
  s.OldestUnsent = 1.0 / 3;
  EXPECT_NE(statusJSON(s).find("\"OldestUnsent\":0.3333333333333333,"), std::string::npos);
}

}  // namespace
}  // namespace client
