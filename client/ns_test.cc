// The namespace operations and the node table, against a scripted drive.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "client/ns_testing.h"

namespace client {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using namespaceOps = nsFixture;

// Every operation's refusals, each from a table the same shape: set up, then one call.
struct refusalCase {
  const char* name;
  int want;
  std::function<int(nsFixture&)> call;
};

class refusals : public nsFixture, public ::testing::WithParamInterface<refusalCase> {
 protected:
  void SetUp() override {
    // The root lists a file "f", a directory "d" holding "x", and an empty directory "e".
    drive.put(1, "f", 10, proto::kReg | 0644);
    drive.put(1, "d", 11, proto::kDir | 0755);
    drive.put(11, "x", 12, proto::kReg | 0644);
    drive.put(1, "e", 13, proto::kDir | 0755);
    mount(config());
  }
};

TEST_P(refusals, Status) {
  EXPECT_EQ(GetParam().call(*this), GetParam().want);
  // A refused operation records nothing.
  std::lock_guard<std::mutex> l(fs->mu);
  EXPECT_TRUE(fs->pending.empty());
}

const std::string kLong(256, 'n');

INSTANTIATE_TEST_SUITE_P(
    ops, refusals,
    ::testing::Values(
        refusalCase{"lookup_long_name", ENAMETOOLONG,
                    [](nsFixture& t) { return t.lookup(1, kLong); }},
        refusalCase{"lookup_missing", ENOENT, [](nsFixture& t) { return t.lookup(1, "nope"); }},
        refusalCase{"lookup_in_file", ENOTDIR, [](nsFixture& t) { return t.lookup(10, "a"); }},
        refusalCase{"lookup_unknown_inode", ESTALE,
                    [](nsFixture& t) { return t.lookup(999, "a"); }},
        refusalCase{"mkdir_long_name", ENAMETOOLONG,
                    [](nsFixture& t) { return t.mkdir(1, kLong); }},
        refusalCase{"mkdir_existing", EEXIST, [](nsFixture& t) { return t.mkdir(1, "f"); }},
        refusalCase{"create_exclusive_existing", EEXIST,
                    [](nsFixture& t) { return t.create(1, "f", O_EXCL); }},
        refusalCase{"create_over_directory", EISDIR, [](nsFixture& t) { return t.create(1, "d"); }},
        refusalCase{"unlink_missing", ENOENT,
                    [](nsFixture& t) { return t.fs->Unlink(t.at(1), "nope"); }},
        refusalCase{"unlink_directory", EISDIR,
                    [](nsFixture& t) { return t.fs->Unlink(t.at(1), "d"); }},
        refusalCase{"rmdir_file", ENOTDIR, [](nsFixture& t) { return t.fs->Rmdir(t.at(1), "f"); }},
        refusalCase{"rmdir_not_empty", ENOTEMPTY,
                    [](nsFixture& t) { return t.fs->Rmdir(t.at(1), "d"); }},
        refusalCase{"rename_bad_flags", EINVAL,
                    [](nsFixture& t) { return t.rename(1, "f", 1, "g", 2); }},
        refusalCase{"rename_long_name", ENAMETOOLONG,
                    [](nsFixture& t) { return t.rename(1, "f", 1, kLong); }},
        refusalCase{"rename_missing", ENOENT,
                    [](nsFixture& t) { return t.rename(1, "no", 1, "g"); }},
        refusalCase{"rename_noreplace", EEXIST,
                    [](nsFixture& t) { return t.rename(1, "f", 1, "d", kRenameNoReplace); }},
        refusalCase{"rename_dir_over_file", ENOTDIR,
                    [](nsFixture& t) { return t.rename(1, "e", 1, "f"); }},
        refusalCase{"rename_file_over_dir", EISDIR,
                    [](nsFixture& t) { return t.rename(1, "f", 1, "e"); }},
        refusalCase{"rename_over_full_dir", ENOTEMPTY,
                    [](nsFixture& t) { return t.rename(1, "e", 1, "d"); }},
        refusalCase{"rename_dir_beneath_itself", EINVAL,
                    [](nsFixture& t) { return t.rename(1, "d", 11, "inside"); }},
        refusalCase{"link", EPERM,
                    [](nsFixture& t) {
                      fuse_entry_out e;
                      fuse_link_in in;
                      in.oldnodeid = 10;
                      return t.fs->Link(t.at(1), in, "hard", e);
                    }},
        refusalCase{"getattr_unknown", ESTALE, [](nsFixture& t) { return t.getattr(999); }},
        refusalCase{"setattr_size_of_directory", EINVAL,
                    [](nsFixture& t) {
                      fuse_setattr_in in;
                      in.valid = FATTR_SIZE;
                      fuse_attr_out o;
                      return t.fs->SetAttr(t.at(11), in, o);
                    }},
        refusalCase{"opendir_of_file", ENOTDIR,
                    [](nsFixture& t) {
                      fuse_open_out o;
                      return t.fs->OpenDir(t.at(10), fuse_open_in{}, o);
                    }},
        refusalCase{"not_implemented", ENOSYS,
                    [](nsFixture& t) { return t.fs->GetXAttr(t.at(10)); }}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(namespaceOps, AttributesAsTheHostSeesThem) {
  drive.put(1, "d", 11, proto::kDir | 0755);
  for (auto [name, ino, size] : {std::tuple{"one", 20, 1}, {"half", 21, 512}, {"more", 22, 513}}) {
    drive.put(1, name, ino, proto::kReg | 0644);
    std::lock_guard<std::mutex> l(drive.mu);
    drive.dirs[1].Entries.back().Attr.Size = size;
    drive.dirs[1].Entries.back().Attr.Mtime = -1'500'000'000;  // before 1970
  }
  Config c = config();
  c.MapOwner = true;
  c.LocalUID = 501;
  c.LocalGID = 20;
  mount(c);

  fuse_entry_out e;
  ASSERT_EQ(lookup(1, "d", &e), 0);
  EXPECT_EQ(e.attr.size, 4096u);  // whatever the service says of a directory
  EXPECT_EQ(e.attr.blocks, 8u);
  EXPECT_EQ(e.attr.blksize, 4096u);
  EXPECT_EQ(e.generation, 1u);
  // A validity of one and a half seconds.
  EXPECT_EQ(e.entry_valid, 1u);
  EXPECT_EQ(e.entry_valid_nsec, 500'000'000u);
  EXPECT_EQ(e.attr_valid, 1u);
  EXPECT_EQ(e.attr_valid_nsec, 500'000'000u);
  // Recorded as 1000:1000, shown as the local user's.
  EXPECT_EQ(e.attr.uid, 501u);
  EXPECT_EQ(e.attr.gid, 20u);

  for (auto [name, blocks] : {std::pair{"one", 1u}, {"half", 1u}, {"more", 2u}}) {
    ASSERT_EQ(lookup(1, name, &e), 0) << name;
    EXPECT_EQ(e.attr.blocks, blocks) << name;
    // Truncated toward zero: -1 s and -500,000,000 ns held as its 32-bit two's complement.
    EXPECT_EQ(static_cast<int64_t>(e.attr.mtime), -1);
    EXPECT_EQ(static_cast<int32_t>(e.attr.mtimensec), -500'000'000);
  }
  fuse_attr_out a;
  ASSERT_EQ(getattr(20, &a), 0);
  EXPECT_EQ(a.attr_valid, 1u);
  EXPECT_EQ(a.attr_valid_nsec, 500'000'000u);
  EXPECT_EQ(a.attr.size, 1u);
}

TEST_F(namespaceOps, LookupsAreCountedAndForgotten) {
  drive.put(1, "f", 10, proto::kReg | 0644);
  mount(config());
  for (int i = 0; i < 3; i++) ASSERT_EQ(lookup(1, "f"), 0);
  EXPECT_EQ(withNode(10, [](node* n) { return n->kref; }), 3u);
  fs->Forget(10, 2);
  EXPECT_EQ(withNode(10, [](node* n) { return n->kref; }), 1u);
  fs->Forget(10, 5);  // more than held: 0, and the node stays
  EXPECT_EQ(withNode(10, [](node* n) { return n ? n->kref : 99; }), 0u);
  fs->Forget(12345, 1);  // neither a node nor a ghost: ignored
}

TEST_F(namespaceOps, ForgetEndsAGhostAndItsAliases) {
  mount(config());
  {
    std::lock_guard<std::mutex> l(fs->mu);
    fs->ghosts[50] = ghost{1, 3, 9};
    fs->aliases[51] = 50;
  }
  fs->Forget(51, 2);  // through the alias
  {
    std::lock_guard<std::mutex> l(fs->mu);
    EXPECT_EQ(fs->ghosts.at(50).kref, 1u);
  }
  fs->Forget(50, 1);
  std::lock_guard<std::mutex> l(fs->mu);
  EXPECT_TRUE(fs->ghosts.empty());
  EXPECT_TRUE(fs->aliases.empty());
}

TEST_F(namespaceOps, CreationsRecordTheirNodes) {
  mount(config());
  fuse_entry_out d;
  ASSERT_EQ(mkdir(1, "docs", 0777, &d), 0);
  EXPECT_EQ(d.nodeid, 1000u);  // the first number of the range Alloc gave
  fuse_create_out f;
  ASSERT_EQ(create(d.nodeid, "a.txt", 0, &f), 0);
  EXPECT_EQ(f.entry.nodeid, 1001u);
  EXPECT_EQ(f.entry.attr.mode, proto::kReg | 0644u);
  EXPECT_EQ(f.entry.attr.uid, 501u);  // without MapOwner: the caller's
  EXPECT_EQ(f.open.open_flags, 0u);   // a new file's open reply is empty
  fuse_entry_out s;
  ASSERT_EQ(fs->Symlink(at(1), "0123456789", "link", s), 0);
  EXPECT_EQ(s.attr.mode, 0xA1FFu);
  EXPECT_EQ(s.attr.size, 10u);
  std::string target;
  ASSERT_EQ(fs->Readlink(at(s.nodeid), target), 0);
  EXPECT_EQ(target, "0123456789");
  fuse_mknod_in mk;
  mk.mode = proto::kReg | 0666;
  mk.umask = 022;
  fuse_entry_out m;
  ASSERT_EQ(fs->Mknod(at(1), mk, "node", m), 0);
  EXPECT_EQ(m.attr.mode, proto::kReg | 0644u);

  std::lock_guard<std::mutex> l(fs->mu);
  ASSERT_EQ(fs->pending.size(), 4u);
  EXPECT_EQ(fs->tail, 4u);
  const proto::Op& op = fs->pending[1].op;
  EXPECT_EQ(op.Kind, proto::kCreate);
  EXPECT_EQ(op.Dir, d.nodeid);
  EXPECT_EQ(op.Name, "a.txt");
  EXPECT_EQ(op.Ino, 1001u);
  EXPECT_EQ(op.New, (uint64_t{7} << 32) | 2);  // mount 7, second version
  EXPECT_FALSE(op.IsDir);
  EXPECT_TRUE(fs->pending[0].op.IsDir);
  EXPECT_EQ(fs->pending[2].op.Target, "0123456789");
  EXPECT_EQ(fs->pendCreates, 4);
  EXPECT_EQ(fs->pendBytes, 4 * kPendOverhead);
  // The accounting that lets a reload leave these names alone.
  node* docs = fs->nodes.find(d.nodeid);
  EXPECT_EQ(docs->d->pendNames.at("a.txt"), 1);
  EXPECT_EQ(docs->d->nameSeq.at("a.txt"), 2u);
  EXPECT_EQ(docs->d->namesSeq, 2u);
  node* a = fs->nodes.find(1001);
  EXPECT_EQ(a->pend, 1);
  EXPECT_EQ(a->seq, 2u);
  EXPECT_EQ(a->lastOp, 2u);     // a later change of the file may fold into its create
  EXPECT_EQ(docs->lastOp, 0u);  // nothing folds into a directory's
  EXPECT_EQ(a->opens, 1);
}

TEST_F(namespaceOps, CreateOfAnExistingFileOpensIt) {
  drive.put(1, "f", 10, proto::kReg | 0644);
  mount(config());
  fuse_create_out o;
  ASSERT_EQ(create(1, "f", O_TRUNC, &o), 0);
  EXPECT_EQ(o.entry.nodeid, 10u);
  EXPECT_EQ(o.open.open_flags, FOPEN_KEEP_CACHE);
  std::lock_guard<std::mutex> l(fs->mu);
  node* n = fs->nodes.find(10);
  EXPECT_EQ(n->opens, 1);
  EXPECT_EQ(n->pins, 0);  // the pin that make took is given back
  EXPECT_EQ(n->kref, 1u);
  EXPECT_TRUE(fs->pending.empty());
}

TEST_F(namespaceOps, SetGroupIDIsInherited) {
  drive.put(1, "shared", 11, proto::kDir | 02775);
  {
    std::lock_guard<std::mutex> l(drive.mu);
    drive.dirs[1].Entries.back().Attr.Gid = 300;
    drive.dirs[11].Attr = drive.dirs[1].Entries.back().Attr;
  }
  mount(config());
  fuse_entry_out d, f;
  ASSERT_EQ(mkdir(11, "sub", 0755, &d), 0);
  EXPECT_EQ(d.attr.mode, proto::kDir | 02755u);
  EXPECT_EQ(d.attr.gid, 300u);
  fuse_create_out c;
  ASSERT_EQ(create(11, "file", 0, &c), 0);
  EXPECT_EQ(c.entry.attr.gid, 300u);
  EXPECT_EQ(c.entry.attr.mode, proto::kReg | 0644u);  // a file does not take the bit
}

TEST_F(namespaceOps, LinkCountsFollowDirectories) {
  mount(config());
  auto nlink = [&](uint64_t ino) { return withNode(ino, [](node* n) { return n->attr.Nlink; }); };
  ASSERT_EQ(nlink(1), 2u);
  ASSERT_EQ(mkdir(1, "a"), 0);
  ASSERT_EQ(mkdir(1, "b"), 0);
  uint64_t a = inoOf(1, "a"), b = inoOf(1, "b");
  EXPECT_EQ(nlink(1), 4u);
  EXPECT_EQ(nlink(a), 2u);
  ASSERT_EQ(mkdir(a, "x"), 0);
  ASSERT_EQ(mkdir(b, "y"), 0);
  EXPECT_EQ(nlink(a), 3u);
  // A directory over an empty directory: the replaced one's link goes, one moves from a to b.
  ASSERT_EQ(rename(a, "x", b, "y"), 0);
  EXPECT_EQ(nlink(a), 2u);
  EXPECT_EQ(nlink(b), 3u);
  {
    std::lock_guard<std::mutex> l(fs->mu);
    const proto::Op& op = fs->pending.back().op;
    EXPECT_EQ(op.Kind, proto::kRename);
    EXPECT_NE(op.Replaced, 0u);
    EXPECT_TRUE(op.ReplacedDir);
    EXPECT_TRUE(op.IsDir);
  }
  ASSERT_EQ(fs->Rmdir(at(b), "y"), 0);
  EXPECT_EQ(nlink(b), 2u);
  ASSERT_EQ(fs->Rmdir(at(1), "b"), 0);
  EXPECT_EQ(nlink(1), 3u);
  EXPECT_EQ(withNode(b, [](node* n) { return n; }), nullptr);
}

TEST_F(namespaceOps, RenameOntoItselfRecordsNothing) {
  drive.put(1, "f", 10, proto::kReg | 0644);
  drive.put(1, "g", 14, proto::kReg | 0644);
  mount(config());
  EXPECT_EQ(rename(1, "f", 1, "f"), 0);
  EXPECT_EQ(rename(1, "f", 1, "f", kRenameNoReplace), 0);
  {
    std::lock_guard<std::mutex> l(fs->mu);
    EXPECT_TRUE(fs->pending.empty());
  }
  // Replacing a file: the target goes, the source takes its name.
  ASSERT_EQ(rename(1, "f", 1, "g"), 0);
  EXPECT_EQ(lookup(1, "f"), ENOENT);
  EXPECT_EQ(inoOf(1, "g"), 10u);
  std::lock_guard<std::mutex> l(fs->mu);
  ASSERT_EQ(fs->pending.size(), 1u);
  const pend& p = fs->pending[0];
  EXPECT_EQ(p.op.Replaced, 14u);
  EXPECT_FALSE(p.op.ReplacedDir);
  EXPECT_EQ(p.nodes.size(), 2u);  // the moved node and the replaced one
  EXPECT_EQ(p.names.size(), 2u);
  EXPECT_EQ(fs->nodes.find(14), nullptr);
  EXPECT_EQ(fs->nodes.find(10)->lastOp, 0u);  // nothing folds into a rename
}

TEST_F(namespaceOps, RemovedButOpenStaysUsable) {
  drive.put(1, "f", 10, proto::kReg | 0644);
  mount(config());
  fuse_open_out o;
  ASSERT_EQ(fs->Open(at(10), fuse_open_in{}, o), 0);
  ASSERT_EQ(fs->Unlink(at(1), "f"), 0);
  fuse_attr_out a;
  ASSERT_EQ(getattr(10, &a), 0);
  EXPECT_EQ(a.attr.nlink, 0u);
  fs->Release(at(10), fuse_release_in{});
  EXPECT_EQ(getattr(10), ESTALE);  // gone with its last release
}

TEST_F(namespaceOps, SetAttrRecordsOnlyWhatChanged) {
  drive.put(1, "f", 10, proto::kReg | 0644, 5);
  Config c = config();
  c.MapOwner = true;
  // Changes gather for the interval by the mount's clock, which stands still: the sender never
  // takes the first entry, so the truncation below can fold into it. An entry the sender has
  // taken takes no fold.
  c.Interval = std::chrono::hours(1);
  mount(c);
  fuse_setattr_in in;
  fuse_attr_out out;
  in.valid = FATTR_UID | FATTR_GID;
  in.uid = 0;
  ASSERT_EQ(fs->SetAttr(at(10), in, out), 0);
  {
    std::lock_guard<std::mutex> l(fs->mu);
    EXPECT_TRUE(fs->pending.empty());  // owners are the drive's under MapOwner
  }
  in.valid = FATTR_MODE | FATTR_MTIME;
  in.mode = 0100600;
  in.mtime = 1;
  in.mtimensec = 500;
  ASSERT_EQ(fs->SetAttr(at(10), in, out), 0);
  EXPECT_EQ(out.attr.mode, proto::kReg | 0600u);
  EXPECT_EQ(out.attr.mtime, 1u);
  EXPECT_EQ(out.attr.mtimensec, 500u);
  in.valid = FATTR_SIZE;
  in.size = 0;
  // A size alone records no change of attributes of its own: the truncation, handed on at
  // once, folds into the entry, with the time it changed the file.
  EXPECT_EQ(fs->SetAttr(at(10), in, out), 0);
  std::lock_guard<std::mutex> l(fs->mu);
  ASSERT_EQ(fs->pending.size(), 1u);
  const proto::Op& op = fs->pending[0].op;
  EXPECT_EQ(op.Kind, proto::kSetAttr);
  EXPECT_EQ(op.Dir, 1u);
  EXPECT_EQ(op.Base, 5u);
  EXPECT_EQ(op.New, (uint64_t{7} << 32) | 1);
  EXPECT_EQ(op.Attr.Size, 0u);
  EXPECT_EQ(op.Attr.Mode, proto::kReg | 0600u);
  EXPECT_EQ(op.Attr.Mtime, fs->nodes.find(10)->attr.Mtime);
  EXPECT_EQ(fs->nodes.find(10)->ver, op.New);
  EXPECT_EQ(fs->nodes.find(10)->pins, 0);
}

TEST_F(namespaceOps, StatFsWithoutQuotas) {
  mount(config());
  fuse_statfs_out s;
  ASSERT_EQ(fs->StatFs(at(0), s), 0);
  EXPECT_EQ(s.st.bsize, 4096u);
  EXPECT_EQ(s.st.frsize, 4096u);
  EXPECT_EQ(s.st.namelen, 255u);
  EXPECT_EQ(s.st.blocks, 268435456u);
  EXPECT_EQ(s.st.bfree, 268435456u);
  EXPECT_EQ(s.st.files, 1073741824u);
  {
    std::lock_guard<std::mutex> l(fs->mu);
    fs->usage = proto::Usage{.Bytes = 10'000, .Files = 9, .Quota = 8192, .FileQuota = 5};
  }
  ASSERT_EQ(fs->StatFs(at(0), s), 0);
  EXPECT_EQ(s.st.blocks, 2u);
  EXPECT_EQ(s.st.bfree, 0u);  // never more used than there is
  EXPECT_EQ(s.st.files, 5u);
  EXPECT_EQ(s.st.ffree, 0u);
}

// Quota room: what the service counted plus what this mount has not had counted yet (pending
// entries, unsent buffers, reservations of operations in progress) must fit; a refusal is ENOSPC
// before anything changes, and a reservation is given back when its operation ends.
TEST_F(namespaceOps, QuotaRoomIsReservedAndGivenBack) {
  Config c = config();
  c.Interval = std::chrono::hours(1);  // nothing is committed, so the usage stays as set here
  mount(std::move(c));
  auto setUsage = [&](proto::Usage u) {
    std::lock_guard<std::mutex> l(fs->mu);
    fs->usage = u;
  };
  setUsage({});
  EXPECT_TRUE(fs->room(int64_t{1} << 50)) << "no quota: every write fits";
  EXPECT_TRUE(fs->roomForFile());

  setUsage({.Bytes = 90, .Quota = 100});
  {
    auto first = fs->room(10);
    ASSERT_TRUE(first);
    EXPECT_FALSE(fs->room(1)) << "the first write holds the last 10 bytes";
  }
  EXPECT_TRUE(fs->room(10)) << "given back when the operation ended";

  setUsage({.Files = 9, .FileQuota = 10});
  {
    auto first = fs->roomForFile();
    ASSERT_TRUE(first);
    EXPECT_FALSE(fs->roomForFile());
  }
  // Through the operations: the pending creation counts until the service has counted it.
  fuse_create_out f;
  ASSERT_EQ(create(1, "a", 0, &f), 0);
  EXPECT_EQ(create(1, "b"), ENOSPC);
  EXPECT_EQ(mkdir(1, "d"), ENOSPC);
  EXPECT_EQ(lookup(1, "b"), ENOENT) << "a refused creation changes nothing";

  // 100 bytes of room beside what the pending creation is counted as.
  int64_t pending;
  {
    std::lock_guard<std::mutex> l(fs->mu);
    pending = fs->pendBytes + fs->pendKeyed;
  }
  setUsage({.Bytes = 0, .Quota = uint64_t(pending) + 100});
  auto write = [&](uint64_t off, size_t n) {
    std::string data(n, 'w');
    fuse_write_in in;
    in.fh = f.open.fh;
    in.offset = off;
    in.size = uint32_t(n);
    fuse_write_out out;
    return fs->Write(at(f.entry.nodeid), in, data.data(), out);
  };
  auto truncate = [&](uint64_t size) {
    fuse_setattr_in in;
    in.valid = FATTR_SIZE;
    in.size = size;
    fuse_attr_out out;
    return fs->SetAttr(at(f.entry.nodeid), in, out);
  };
  ASSERT_EQ(write(0, 60), 0);
  EXPECT_EQ(write(60, 60), ENOSPC) << "60 bytes are unsent already";
  fuse_attr_out a;
  ASSERT_EQ(getattr(f.entry.nodeid, &a), 0);
  EXPECT_EQ(a.attr.size, 60u) << "a refused write changes nothing";
  EXPECT_EQ(truncate(10), 0) << "shrinking always fits";
  EXPECT_EQ(truncate(1000), ENOSPC);
  ASSERT_EQ(getattr(f.entry.nodeid, &a), 0);
  EXPECT_EQ(a.attr.size, 10u);
  // statfs shows the room left after what is not counted yet.
  fuse_statfs_out st;
  ASSERT_EQ(fs->StatFs(at(1), st), 0);
  uint64_t bytesLeft, filesLeft;
  fs->roomLeft(bytesLeft, filesLeft);
  EXPECT_LT(bytesLeft, 100u);
  EXPECT_EQ(st.st.bavail, bytesLeft / 4096);
  fs.reset();  // the scripted service takes no content: nothing is sent at the end
}

TEST_F(namespaceOps, InodeNumbersComeFromAlloc) {
  mount(config());
  uint64_t a = 0, b = 0;
  ASSERT_EQ(fs->newIno(a), 0);
  ASSERT_EQ(fs->newIno(b), 0);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(drive.svc.calls("Alloc").size(), 1u);
  {
    std::lock_guard<std::mutex> l(fs->inoMu);
    fs->inoNext = fs->inoEnd;  // the range is used up
  }
  ASSERT_TRUE(drive.waitPolls(1));  // the next call is the Alloc
  drive.svc.push(testService::status(403, "no more"));
  EXPECT_EQ(mkdir(1, "x"), EIO);
  EXPECT_THAT(rec.lines, ElementsAre("drive: inode numbers: Alloc: 403 Forbidden: no more"));
  // Ranges no file can have numbers from (found by the mount fuzz target: inode 0 reached the
  // host): starting at 0 or the root's number, or wrapping past 2^64.
  for (proto::AllocResp r :
       {proto::AllocResp{0, 5}, proto::AllocResp{1, 5}, proto::AllocResp{UINT64_MAX - 2, 5}}) {
    drive.svc.push(testService::ok(r));
    EXPECT_EQ(mkdir(1, "y"), EIO) << r.Start;
  }
}

// Listings: a snapshot per handle, "." and ".." first, names in byte order.
TEST_F(namespaceOps, ReadDirServesItsSnapshot) {
  for (auto [n, i] : {std::pair{"b", 20}, {"B", 21}, {"ab", 22}, {"a", 23}})
    drive.put(1, n, i, proto::kReg | 0644);
  mount(config());
  fuse_open_out o;
  ASSERT_EQ(fs->OpenDir(at(1), fuse_open_in{}, o), 0);
  EXPECT_EQ(o.fh, 1u);
  auto read = [&](uint64_t off, size_t room, bool plus) {
    fuse_read_in in;
    in.fh = o.fh;
    in.offset = off;
    DirList l(room);
    EXPECT_EQ(plus ? fs->ReadDirPlus(at(1), in, l) : fs->ReadDir(at(1), in, l), 0);
    std::vector<std::string> got;
    std::string_view b = l.bytes();
    size_t fixed = plus ? FUSE_NAME_OFFSET_DIRENTPLUS : FUSE_NAME_OFFSET;
    while (b.size() >= fixed) {
      fuse_dirent d;
      std::memcpy(&d, b.data() + fixed - FUSE_NAME_OFFSET, sizeof d);
      got.emplace_back(b.substr(fixed, d.namelen));
      b.remove_prefix(fuseDirentAlign(fixed + d.namelen));
    }
    return got;
  };
  EXPECT_THAT(read(0, 4096, false), ElementsAre(".", "..", "B", "a", "ab", "b"));
  EXPECT_THAT(read(3, 4096, false), ElementsAre("a", "ab", "b"));
  EXPECT_THAT(read(0, 64, false), ElementsAre(".", ".."));  // no room for more
  // The snapshot stays while the directory changes, until a read from offset 0.
  ASSERT_EQ(fs->Unlink(at(1), "a"), 0);
  EXPECT_THAT(read(3, 4096, false), ElementsAre("a", "ab", "b"));
  EXPECT_THAT(read(0, 4096, true), ElementsAre(".", "..", "B", "ab", "b"));
  // Lookups counted for the named entries only.
  EXPECT_EQ(withNode(21, [](node* n) { return n->kref; }), 1u);
  EXPECT_EQ(withNode(1, [](node* n) { return n->kref; }), 0u);
  fs->ReleaseDir(at(1), fuse_release_in{.fh = o.fh});
  EXPECT_THAT(read(3, 4096, false), IsEmpty());
  ASSERT_EQ(fs->OpenDir(at(1), fuse_open_in{}, o), 0);
  EXPECT_EQ(o.fh, 2u);  // handles are never reused
}

TEST_F(namespaceOps, EntriesAreSortedWithAttributes) {
  drive.put(1, "b", 20, proto::kReg | 0644);
  drive.put(1, "a", 21, proto::kDir | 0700);
  drive.put(1, "e", 22, proto::kDir | 0700);
  mount(config());
  std::vector<Entry> es;
  ASSERT_EQ(fs->Entries(1, es), 0);
  ASSERT_EQ(es.size(), 3u);
  EXPECT_EQ(es[0].Name, "a");
  EXPECT_EQ(es[0].Attr.ino, 21u);
  EXPECT_EQ(es[0].Attr.mode, proto::kDir | 0700u);
  EXPECT_EQ(es[1].Name, "b");
  EXPECT_THAT(names(22), IsEmpty());
  EXPECT_EQ(fs->Entries(20, es), ENOTDIR);
  EXPECT_TRUE(es.empty());
}

TEST(dirList, PacksEntriesOnEightByteBoundaries) {
  DirList l(200);
  ASSERT_TRUE(l.Add("abcdefgh", 5, proto::kDir, 1));       // 24 + 8: 32 bytes
  ASSERT_TRUE(l.Add("x", 6, proto::kLink, 2));             // 24 + 1 -> 32
  fuse_entry_out* e = l.AddPlus("yy", 7, proto::kReg, 3);  // 152 + 2 -> 160: no room
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(l.bytes().size(), 64u);
  EXPECT_EQ(l.entries(), 2u);
  fuse_dirent d;
  std::memcpy(&d, l.bytes().data() + 32, sizeof d);
  EXPECT_EQ(d.ino, 6u);
  EXPECT_EQ(d.off, 2u);
  EXPECT_EQ(d.namelen, 1u);
  EXPECT_EQ(d.type, 10u);  // a symbolic link's type, as in a mode shifted by 12
  EXPECT_EQ(l.bytes().substr(57, 7), std::string(7, '\0'));  // zero padding

  DirList p(4096);
  e = p.AddPlus("name", 9, proto::kReg, 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(e) % 8, 0u);
  EXPECT_EQ(e->nodeid, 0u);  // no lookup counted unless filled
  e->nodeid = 9;
  EXPECT_EQ(p.bytes().size(), 160u);
}

}  // namespace
}  // namespace client
