/*
 * Exercises Dir and File on a real temporary folder, mostly by acting through the handle and then
 * checking the outcome through std::filesystem, which is not confined to the root. The fixture
 * makes top/in the root and puts top/out beside it, so that an escape can show up as a new or
 * missing file outside the root. Each test gets a fresh folder, but within a test the steps build
 * on the files made before.
 */
#include "util/dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace util {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A temporary folder with a root "in" for the handle and a sibling "out" that nothing done
// through the handle may touch.
class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so it needs a buffer it can change, and top
    // is set only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "dir_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    top = tmpl;
    fs::create_directory(top / "in");
    fs::create_directory(top / "out");
    std::ofstream(top / "out" / "secret") << "keep";
    auto d = Dir::Open((top / "in").string());
    ASSERT_TRUE(d.ok()) << d.err.text();
    root = std::move(d.value);
  }
  void TearDown() override { fs::remove_all(top); }

  fs::path top;
  Dir root;
};

TEST(BeneathNameTest, Table) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"a", true},     {"a/b/c", true},        {"./a", true},        {"a..b", true},
      {"..a", true},   {"a/.tmp..", true},     {"", false},          {"..", false},
      {"../x", false}, {"/etc/passwd", false}, {"a/../../b", false}, {"a/..", false},
      {"a//b", false}, {"a/", false},          {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(BeneathName(c.name), c.ok) << c.name;
  // The length is given because a string_view made from the literal alone would stop at the NUL
  // and see just "a", a valid name.
  EXPECT_FALSE(BeneathName(std::string_view("a\0/../x", 7)));
}

TEST_F(DirTest, NamesThatLeaveTheRootAreRefusedByEveryOperation) {
  const char* bad[] = {"../x", "/etc/passwd", "a/../../b", "../out/secret", "", "a//b"};
  for (const char* n : bad) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Errno(root.Open(n, O_RDONLY).err), EINVAL);
    EXPECT_EQ(Errno(root.Create(n).err), EINVAL);
    EXPECT_EQ(Errno(root.ReadFile(n).err), EINVAL);
    EXPECT_EQ(Errno(root.WriteFile(n, "x")), EINVAL);
    EXPECT_EQ(Errno(root.Examine(n).err), EINVAL);
    EXPECT_EQ(Errno(root.Remove(n)), EINVAL);
    EXPECT_EQ(Errno(root.RemoveAll(n)), EINVAL);
    EXPECT_EQ(Errno(root.Rename(n, "y")), EINVAL);
    // "y" does not exist, yet the answer is EINVAL and not ENOENT: a one-element name resolves
    // without touching the disk, so the second name is refused before renameat runs.
    EXPECT_EQ(Errno(root.Rename("y", n)), EINVAL);
    EXPECT_EQ(Errno(root.SetTimes(n, 0, 0)), EINVAL);
    EXPECT_EQ(Errno(root.List(n).err), EINVAL);
    EXPECT_EQ(Errno(root.MakeDir(n)), EINVAL);
    EXPECT_EQ(Errno(root.MakeDirs(n)), EINVAL);
    EXPECT_EQ(Errno(root.SyncFile(n)), EINVAL);
    EXPECT_EQ(Errno(root.OpenDir(n).err), EINVAL);
  }
  // From top/in, "../x" would lead to top/x and "a/../../b" to top/b; neither may have been
  // created.
  EXPECT_TRUE(fs::exists(top / "out" / "secret"));
  EXPECT_FALSE(fs::exists(top / "x"));
  EXPECT_FALSE(fs::exists(top / "b"));
}

TEST_F(DirTest, LinkPointingOutIsNeverFollowed) {
  fs::create_directory_symlink(top / "out", top / "in" / "link");
  fs::create_symlink(top / "out" / "secret", top / "in" / "flink");
  auto before = fs::last_write_time(top / "out" / "secret");

  // As the last element the link itself is examined; as an inner element, in "link/secret", it
  // stops the walk.
  auto info = root.Examine("link");
  ASSERT_TRUE(info.ok()) << info.err.text();
  EXPECT_TRUE(info.value.IsLink());
  EXPECT_FALSE(root.Examine("link/secret").ok());
  EXPECT_FALSE(root.Open("flink", O_RDONLY).ok());
  EXPECT_FALSE(root.Open("link/secret", O_RDONLY).ok());
  EXPECT_FALSE(root.Create("link/new").ok());
  EXPECT_FALSE(root.List("link").ok());
  EXPECT_FALSE(root.OpenDir("link").ok());
  EXPECT_FALSE(root.MakeDirs("link/x").ok());
  EXPECT_FALSE(root.Rename("link/secret", "stolen").ok());
  EXPECT_FALSE(root.Remove("link/secret").ok());
  // Succeeds because it changes the link's own times; the target must keep the time saved in
  // before.
  EXPECT_TRUE(root.SetTimes("flink", 0, 0).ok());
  EXPECT_EQ(fs::last_write_time(top / "out" / "secret"), before);

  // Removing a link removes the link, never what it points at.
  EXPECT_TRUE(root.RemoveAll("link").ok());
  EXPECT_TRUE(root.Remove("flink").ok());
  EXPECT_FALSE(fs::is_symlink(top / "in" / "link"));
  EXPECT_FALSE(fs::is_symlink(top / "in" / "flink"));
  EXPECT_TRUE(fs::exists(top / "out" / "secret"));
  EXPECT_FALSE(fs::exists(top / "out" / "x"));
  EXPECT_FALSE(fs::exists(top / "in" / "stolen"));
}

TEST_F(DirTest, RemoveAllOfATreeStopsAtLinks) {
  ASSERT_TRUE(root.MakeDirs("t/a/b").ok());
  ASSERT_TRUE(root.WriteFile("t/a/b/f", "x").ok());
  ASSERT_TRUE(root.WriteFile("t/g", "y").ok());
  // The removal meets this link two levels down and must unlink it, not list the folder behind it.
  fs::create_directory_symlink(top / "out", top / "in" / "t" / "a" / "link");
  EXPECT_TRUE(root.RemoveAll("t").ok());
  EXPECT_FALSE(fs::exists(top / "in" / "t"));
  EXPECT_TRUE(fs::exists(top / "out" / "secret"));
  EXPECT_TRUE(root.RemoveAll("t").ok()) << "an absent name is fine";
  // Here the parent is missing, so the ENOENT comes from Resolve and not from the removal itself.
  EXPECT_TRUE(root.RemoveAll("nothere/x").ok());
}

// A mapped read gives exactly what a read gives, wherever the range lies against the pages,
// and a range past the end fails the same way instead of faulting.
TEST_F(DirTest, MappedReadsAgreeWithReads) {
  const long page = ::sysconf(_SC_PAGESIZE);
  std::string content(size_t(3 * page + 100), '\0');
  // The values repeat every 251 bytes, which does not divide a page size, so a copy shifted by a
  // whole page would not match.
  for (size_t i = 0; i < content.size(); i++) content[i] = char(i * 7 % 251);
  ASSERT_TRUE(root.WriteFile("f", content).ok());
  auto f = root.Open("f", O_RDONLY);
  ASSERT_TRUE(f.ok());
  const int64_t size = int64_t(content.size());
  // With 4096-byte pages the content is 12388 bytes. The unaligned case reads 4102 bytes from
  // 4093: three bytes of the first page, the whole second page and three bytes of the third,
  // through a mapping that starts at 0.
  struct {
    const char* name;
    int64_t off;
    int64_t n;
    bool ok;
  } cases[] = {
      {"the whole file", 0, size, true},
      {"inside the first page", 10, 20, true},
      {"across pages from an unaligned offset", page - 3, page + 6, true},
      {"from a page's start", 2 * page, 50, true},
      {"to the end", size - 7, 7, true},
      {"nothing", 5, 0, true},
      {"one byte past the end", size - 7, 8, false},
      {"from beyond the end", size + page, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Different fill bytes keep two buffers that were not written from comparing equal.
    std::string read(size_t(c.n), 'x'), mapped(size_t(c.n), 'y');
    util::Error r = f.value.ReadInto(c.off, read.data(), size_t(c.n));
    util::Error m = f.value.ReadMapped(c.off, mapped.data(), size_t(c.n));
    EXPECT_EQ(!r, c.ok);
    EXPECT_EQ(!m, c.ok);
    if (!c.ok) {
      EXPECT_EQ(Errno(m), EIO);
      continue;
    }
    EXPECT_EQ(mapped, content.substr(size_t(c.off), size_t(c.n)));
    EXPECT_EQ(mapped, read);
  }
}

TEST_F(DirTest, FilesAndDirectories) {
  ASSERT_TRUE(root.MakeDirs("a/b/c").ok());
  EXPECT_TRUE(root.MakeDirs("a/b").ok()) << "existing directories are fine";
  EXPECT_EQ(Errno(root.MakeDir("a")), EEXIST);
  EXPECT_EQ(fs::status(top / "in" / "a" / "b").permissions() & fs::perms::all,
            fs::perms::owner_all);

  ASSERT_TRUE(root.WriteFile("a/b/f", "hello world").ok());
  EXPECT_EQ(fs::status(top / "in" / "a" / "b" / "f").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // mkdirat answers EEXIST for the file f, and the check on the last element turns that into
  // ENOTDIR.
  EXPECT_EQ(Errno(root.MakeDirs("a/b/f")), ENOTDIR);
  auto all = root.ReadFile("a/b/f");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value, "hello world");
  auto part = root.ReadAt("a/b/f", 6, 5);
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(part.value, "world");
  // The file has 11 bytes and the range ends at 12, so four bytes are read before the end shows
  // up.
  EXPECT_EQ(Errno(root.ReadAt("a/b/f", 7, 5).err), EIO) << "a range past the end";

  auto f = root.Open("a/log", O_WRONLY | O_CREAT | O_APPEND);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f.value.Write("one ").ok());
  ASSERT_TRUE(f.value.Write("two").ok());
  // An empty second part, then an empty first one, which skips writev and goes straight to the
  // plain Write.
  ASSERT_TRUE(f.value.Write(" three", "").ok());
  ASSERT_TRUE(f.value.Write("", " four").ok());
  ASSERT_TRUE(f.value.Close().ok());
  EXPECT_EQ(root.ReadFile("a/log").value, "one two three four");
  // Two parts in one call, the first larger than a pipe or a page, the second its checksum.
  const std::string big(size_t{3} << 20, 'x');
  auto g = root.Open("a/two", O_WRONLY | O_CREAT);
  ASSERT_TRUE(g.ok());
  ASSERT_TRUE(g.value.Write(big, "sum!").ok());
  ASSERT_TRUE(g.value.Close().ok());
  EXPECT_EQ(root.ReadFile("a/two").value, big + "sum!") << "and read whole without growing";

  ASSERT_TRUE(root.Rename("a/b/f", "a/g").ok());
  EXPECT_EQ(Errno(root.Examine("a/b/f").err), ENOENT);
  auto info = root.Examine("a/g");
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info.value.IsReg());
  EXPECT_EQ(info.value.size, 11);

  // This is 1,600,000,000 s and 123,456,789 ns; it comes back equal only where the file system
  // stores whole nanoseconds.
  const int64_t t = 1'600'000'000'123'456'789;
  ASSERT_TRUE(root.SetTimes("a/g", t, t).ok());
  EXPECT_EQ(root.Examine("a/g").value.mtime, t);

  auto names = root.List("a");
  ASSERT_TRUE(names.ok());
  // Unordered, since a directory lists its entries in no fixed order; g is the file renamed from
  // a/b/f.
  EXPECT_THAT(names.value, UnorderedElementsAre("b", "g", "log", "two"));
  EXPECT_THAT(root.List().value, ElementsAre("a"));

  // The first unlinkat answers EISDIR or EPERM, and the second try, as a directory, gives the
  // ENOTEMPTY that is reported.
  EXPECT_EQ(Errno(root.Remove("a")), ENOTEMPTY);
  EXPECT_TRUE(root.Remove("a/b/c").ok()) << "an empty directory";
  EXPECT_TRUE(root.Remove("a/g").ok());
  EXPECT_TRUE(root.Remove("a/two").ok());
  EXPECT_EQ(Errno(root.Remove("a/g")), ENOENT);
  EXPECT_EQ(Errno(root.ReadFile("nothere").err), ENOENT);

  auto sub = root.OpenDir("a");
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(sub.value.path(), (top / "in").string() + "/a");
  EXPECT_EQ(sub.value.ReadFile("log").value, "one two three four");
}

TEST_F(DirTest, MakeCreatesTheHostPathWithParents) {
  auto d = Dir::Make((top / "x" / "y" / "z").string());
  ASSERT_TRUE(d.ok()) << d.err.text();
  EXPECT_TRUE(fs::is_directory(top / "x" / "y" / "z"));
  EXPECT_TRUE(Dir::Make((top / "x" / "y").string()).ok());
  std::ofstream(top / "file") << "x";
  // The mkdir for top/file answers EEXIST and is passed over; the one for top/file/y then fails
  // because its parent is a plain file.
  EXPECT_EQ(Errno(Dir::Make((top / "file" / "y").string()).err), ENOTDIR);
}

TEST_F(DirTest, SyncsGoThroughTheHookInOrder) {
  std::vector<std::string> seen;
  bool fail = false;
  // Set before OpenDir so that sub gets a copy. The hook holds fail by reference, so the change
  // further down takes effect in both handles.
  root.SetSync([&](int fd, const std::string& name) -> Error {
    EXPECT_GE(fd, 0);
    seen.push_back(name);
    return fail ? SysError("sync", name, EIO) : Error();
  });
  ASSERT_TRUE(root.MakeDirs("d").ok());
  ASSERT_TRUE(root.WriteFile("d/f", "x").ok());
  auto sub = root.OpenDir("d");
  ASSERT_TRUE(sub.ok());

  EXPECT_TRUE(root.SyncFile("d/f").ok());
  EXPECT_TRUE(root.SyncDir("d").ok());
  EXPECT_TRUE(sub.value.SyncDir().ok());
  EXPECT_TRUE(root.SyncDir().ok());
  const std::string in = (top / "in").string();
  // Four entries and no more, as MakeDirs and WriteFile sync nothing. Syncing d through root or
  // through sub gives the hook the same full path.
  EXPECT_THAT(seen, ElementsAre(in + "/d/f", in + "/d", in + "/d", in));

  fail = true;
  EXPECT_EQ(Errno(sub.value.SyncFile("f")), EIO);
  EXPECT_EQ(Errno(root.SyncFile("d/absent")), ENOENT);
  // The absent file fails at opening, before the hook runs, so the last name seen is still the one
  // from sub's failed sync.
  EXPECT_EQ(seen.back(), in + "/d/f");
}

TEST_F(DirTest, PlatformSyncAndDisk) {
  ASSERT_TRUE(root.WriteFile("f", "x").ok());
  // No hook is set in this test, so these calls reach the platform's own sync.
  EXPECT_TRUE(root.SyncFile("f").ok());
  EXPECT_TRUE(root.SyncDir().ok());
  auto disk = root.Disk();
  ASSERT_TRUE(disk.ok()) << disk.err.text();
  EXPECT_GT(disk.value.total, 0);
  EXPECT_GE(disk.value.free, 0);
  EXPECT_LE(disk.value.free, disk.value.total);
}

}  // namespace
}  // namespace util
