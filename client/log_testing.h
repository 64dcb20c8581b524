// A bench for the tests of the change log, the commit sender and the conflict log: an FS made
// without New (no greeting, no tasks until the test starts them) as mount 7 of drive 9, with its
// journal begun in a temporary cache folder and a known, fresh root directory, and helpers that
// put nodes into the table and entries into the log by hand.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/cache.h"
#include "client/fs.h"
#include "client/journal.h"
#include "client/pend.h"
#include "objstore/objstore.h"
#include "proto/records.h"
#include "util/testing.h"
#include "wire/wire.h"

namespace client {

// An object store in memory that offers to store objects again, records every put and can be
// told to answer a key's puts with an error.
class recordingStore : public objstore::Store, public objstore::Rower {
 public:
  util::Result<std::string> Get(const std::string& key) override {
    std::lock_guard<std::mutex> l(mu);
    gets.push_back(key);
    auto it = objects.find(key);
    if (it == objects.end())
      return util::Error::Wrap(key + ": object not found", objstore::ErrNotFound);
    return it->second;
  }
  util::Error Put(const std::string& key, std::string_view data) override {
    std::lock_guard<std::mutex> l(mu);
    puts.push_back(key);
    if (auto f = fail.find(key); f != fail.end()) return f->second;
    objects[key] = std::string(data);
    return {};
  }
  bool Rows() override { return true; }

  std::mutex mu;  // guards the fields below
  std::map<std::string, std::string> objects;
  std::map<std::string, util::Error> fail;  // key -> the error of its puts
  std::vector<std::string> puts, gets;      // keys in the order asked
};

class logBed {
 public:
  // A bench in a fresh folder named after the running test; c's CacheDir is set to it unless
  // noCache. The folder is removed when the bench ends.
  explicit logBed(Config c, bool noCache = false) {
    dir = util::testFolder("logbed");
    if (!noCache) c.CacheDir = dir;
    fs = std::make_unique<FS>(std::move(c));
    fs->num.store(7);
    fs->driveID = 9;
    fs->j->begin(fs->header(), {});
    std::lock_guard<std::mutex> l(fs->mu);
    node* r = put(1, 1, "", proto::kDir);
    r->known = true;
    r->dir().checkedAt = fs->mono();
  }
  ~logBed() {
    fs.reset();
    std::filesystem::remove_all(dir);
  }

  // Opens the object cache in the bench's folder, as New does.
  void openCache() {
    auto c = newCache(dir + "/objects", fs->driveID, int64_t{64} << 20);
    ASSERT_TRUE(c.ok()) << c.err.text();
    fs->cache = std::move(c.value);
  }

  // Files a new node under ino; a directory comes known and fresh. Under mu.
  node* put(uint64_t ino, uint64_t parent, const std::string& name, uint32_t typ = proto::kReg) {
    nodeRef n = newNode();
    n->ino = ino;
    n->parent = parent;
    n->name = name;
    n->typ = static_cast<uint16_t>(typ);
    n->attr.Mode = typ | 0644;
    n->attr.Nlink = 1;
    if (typ == proto::kDir) {
      n->known = true;
      n->dir().checkedAt = fs->mono();
    }
    fs->nodes.put(ino, n.get());
    if (node* p = fs->nodes.find(parent); p && p != n.get() && !name.empty())
      p->dir().entries[name] = ino;
    return n.get();
  }

  // An inline block of content.
  static pblock inlineBlock(uint32_t idx, std::string data) {
    pblock b;
    b.idx = idx;
    b.n = static_cast<int32_t>(data.size());
    b.data = std::move(data);
    b.ref = std::make_shared<bref>();
    b.ref->n = b.n;
    b.ref->mem = std::make_shared<std::string>(b.data);
    b.ref->own = true;
    return b;
  }
  // A block stored as an object of its own under key.
  static pblock keyedBlock(uint32_t idx, std::string key, int32_t n) {
    pblock b;
    b.idx = idx;
    b.key = std::move(key);
    b.n = n;
    b.ref = std::make_shared<bref>();
    b.ref->key = b.key;
    b.ref->n = n;
    b.ref->own = true;
    return b;
  }

  // Entries as the operations make them.
  static pend write(const node* n, std::vector<pblock> blks = {}) {
    pend p;
    p.op.Kind = proto::kWrite;
    p.op.Dir = n->parent;
    p.op.Ino = n->ino;
    p.op.Attr = n->attr;
    for (pblock& b : blks) {
      if (!b.key.empty()) p.objs.push_back(proto::Object{b.key, b.n});
      p.blks.push_back(std::move(b));
    }
    return p;
  }
  static pend chmod(const node* n, uint32_t mode) {
    pend p;
    p.op.Kind = proto::kSetAttr;
    p.op.Dir = n->isDir() ? n->ino : n->parent;
    p.op.Ino = n->ino;
    p.op.Attr = n->attr;
    p.op.Attr.Mode = n->typ | mode;
    p.op.IsDir = n->isDir();
    return p;
  }
  static pend create(const node* n) {
    pend p;
    p.op.Kind = proto::kCreate;
    p.op.Dir = n->parent;
    p.op.Name = n->name;
    p.op.Ino = n->ino;
    p.op.Attr = n->attr;
    p.op.IsDir = n->isDir();
    return p;
  }
  static pend rename(const node* n, uint64_t dir2, const std::string& name2) {
    pend p;
    p.op.Kind = proto::kRename;
    p.op.Dir = n->parent;
    p.op.Name = n->name;
    p.op.Dir2 = dir2;
    p.op.Name2 = name2;
    p.op.Ino = n->ino;
    p.op.IsDir = n->isDir();
    return p;
  }

  // Records p as the namespace operations do, with a version for kinds 4 and 5. Under mu.
  void record(node* n, pend p) {
    if (p.op.Kind == proto::kSetAttr || p.op.Kind == proto::kWrite) {
      p.op.Base = n->ver;
      p.op.New = n->ver = fs->newVer();
    }
    fs->record({n}, std::move(p));
  }

  // Waits until every entry up to seq has left the log; false after the deadline.
  bool flushedTo(uint64_t seq, std::chrono::seconds deadline = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> l(fs->mu);
    return fs->cond.wait_for(l, deadline, [&] { return fs->flushed >= seq; });
  }

  // What a restart would read back from the journal.
  std::optional<recovered> readBack() const { return readJournal(dir); }

  // Every whole record of the journal file, in order.
  std::vector<proto::jrec> records() const {
    std::vector<proto::jrec> out;
    int fd = ::open((dir + "/log/journal").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    jframes fr(jframes::fromFd(fd, "journal"));
    while (fr.next()) {
      proto::jrec r;
      if (!wire::Decode(fr.payload(), r).ok()) break;
      out.push_back(std::move(r));
    }
    ::close(fd);
    return out;
  }

  std::string dir;
  std::unique_ptr<FS> fs;
};

}  // namespace client
