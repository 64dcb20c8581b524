// Fuzzes what the drive service and the object store answer, through a whole mount: the input
// scripts the answers to Hello, Watch, Poll, Blocks, Commit and Alloc and the objects of the
// store, and names the operations a program runs on the mount (lookups, both listing forms,
// attributes, reads, writes, truncations, creations, removals); then the mount is closed.
// Besides "no crash, no hang, no leak", whatever the core hands to the host must be something
// the kernel takes: entry names that can be names, no inode 0, a file type that exists, a size
// within the largest file size, a read no longer than asked.
//
// Input: records of [kind][length: 2 bytes, little-endian][length bytes]. kind % 8 picks what
// the record is (0 Hello, 1 Watch, 2 Poll, 3 Blocks, 4 Commit, 5 Alloc: an answer to that call;
// 6: a store object; 7: operations, one byte each); kind / 8 % 4 picks how an answer comes
// (200 with the bytes, 400, 503, or 200 with the bytes cut in half). Once a call's scripted
// answers are used up it is refused with 400 (Hello answers a greeting, Poll waits for the
// mount to close), so that every retry loop ends.
//
// Built with -DMOUNT_SEEDS it is instead a program that writes the seed corpus into the folder
// given as its argument.
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/checks.h"
#include "client/fs.h"
#include "client/testsvc.h"
#include "objstore/objstore.h"
#include "proto/records.h"
#include "proto/segment.h"
#include "wire/wire.h"

namespace {

using client::testService;

constexpr const char* kMethods[] = {"Hello", "Watch", "Poll", "Blocks", "Commit", "Alloc"};
enum kind { kHello, kWatch, kPoll, kBlocks, kCommit, kAlloc, kObject, kOps };

struct script {
  std::map<std::string, std::deque<testService::answer>> answers;
  std::map<std::string, std::string> objects;  // by the order they came: blk/1/<n>, seg/1/<n>
  std::string ops;
};

script parse(std::string_view in) {
  script s;
  int objects = 0;
  while (in.size() >= 3) {
    const uint8_t k = uint8_t(in[0]);
    size_t n = uint8_t(in[1]) | size_t(uint8_t(in[2])) << 8;
    in.remove_prefix(3);
    n = std::min(n, in.size());
    std::string body(in.substr(0, n));
    in.remove_prefix(n);
    switch (k % 8) {
      case kObject:
        s.objects[(objects % 2 ? "seg/1/" : "blk/1/") + std::to_string(objects / 2 + 1)] = body;
        objects++;
        break;
      case kOps:
        s.ops += body;
        break;
      default: {
        testService::answer a;
        switch (k / 8 % 4) {
          case 1:
            a = testService::status(400, "refused");
            break;
          case 2:
            a = testService::status(503, "busy");
            break;
          case 3:
            body.resize(body.size() / 2);
            a = testService::raw(body);
            break;
          default:
            a = testService::raw(body);
        }
        s.answers[kMethods[k % 8]].push_back(std::move(a));
      }
    }
  }
  return s;
}

// The store: the scripted objects, every other key not found.
class scriptedStore : public objstore::Store {
 public:
  explicit scriptedStore(std::map<std::string, std::string> o) : objects_(std::move(o)) {}
  util::Result<std::string> Get(const std::string& key) override {
    auto it = objects_.find(key);
    if (it == objects_.end()) return objstore::ErrNotFound;
    return it->second;
  }
  util::Error Put(const std::string&, std::string_view) override { return {}; }

 private:
  std::map<std::string, std::string> objects_;
};

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "mount_fuzz: %s\n", what);
  std::abort();
}

bool validType(uint32_t mode) {
  switch (mode & proto::kTypeMask) {
    case 0x1000:
    case 0x2000:
    case proto::kDir:
    case 0x6000:
    case proto::kReg:
    case proto::kLink:
    case 0xC000:
      return true;
    default:
      return false;
  }
}

void checkAttr(const client::fuse_attr& a) {
  if (a.ino == 0) fault("inode 0 handed to the host");
  if (!validType(a.mode)) fault("a file type the kernel refuses");
  if (a.size > client::kMaxFileSize) fault("a size past the largest file size");
}

client::fuse_in_header at(uint64_t ino) {
  client::fuse_in_header h;
  h.nodeid = ino;
  h.uid = 501;
  h.gid = 20;
  return h;
}

// Runs the scripted operations on the mount: each byte picks an operation and its target
// among the names seen so far.
void operate(client::FS& fs, std::string_view ops) {
  std::vector<std::pair<uint64_t, std::string>> names;  // (directory, name) seen
  std::vector<uint64_t> inodes = {1};
  auto list = [&](uint64_t dir, bool plus) {
    std::vector<client::Entry> es;
    if (fs.Entries(dir, es) == 0)
      for (const client::Entry& e : es) {
        if (!client::entryName(e.Name)) fault("a listed name that cannot be a name");
        names.emplace_back(dir, e.Name);
      }
    client::fuse_open_in oi{};
    client::fuse_open_out oo;
    if (fs.OpenDir(at(dir), oi, oo) != 0) return;
    client::fuse_read_in r{};
    r.fh = oo.fh;
    r.size = 4096;
    client::DirList dl(4096);
    if ((plus ? fs.ReadDirPlus(at(dir), r, dl) : fs.ReadDir(at(dir), r, dl)) == 0) {
      std::string_view b = dl.bytes();
      while (b.size() >=
             sizeof(client::fuse_dirent) + (plus ? sizeof(client::fuse_entry_out) : 0)) {
        if (plus) {
          client::fuse_entry_out eo;
          std::memcpy(&eo, b.data(), sizeof eo);
          if (eo.nodeid != 0) checkAttr(eo.attr);
          b.remove_prefix(sizeof eo);
        }
        client::fuse_dirent d;
        std::memcpy(&d, b.data(), sizeof d);
        std::string_view name = b.substr(sizeof d, d.namelen);
        if (d.ino == 0) fault("a listed entry with inode 0");
        if (name != "." && name != ".." && !client::entryName(name))
          fault("a listed name that cannot be a name");
        b.remove_prefix(std::min(b.size(), (sizeof d + d.namelen + 7) & ~size_t{7}));
      }
    }
    client::fuse_release_in rel{};
    rel.fh = oo.fh;
    fs.ReleaseDir(at(dir), rel);
  };
  list(1, false);
  for (size_t i = 0; i < ops.size() && i < 64; i++) {
    const uint8_t op = uint8_t(ops[i]);
    const uint8_t arg = i + 1 < ops.size() ? uint8_t(ops[i + 1]) : 0;
    const uint64_t ino = inodes[arg % inodes.size()];
    switch (op % 10) {
      case 0: {  // lookup
        if (names.empty()) break;
        const auto& [dir, name] = names[arg % names.size()];
        client::fuse_entry_out e;
        if (fs.Lookup(at(dir), name, e) == 0) {
          checkAttr(e.attr);
          if (e.nodeid != e.attr.ino) fault("a lookup whose inode and attributes disagree");
          inodes.push_back(e.nodeid);
        }
        break;
      }
      case 1:
        list(ino, false);
        break;
      case 2:
        list(ino, true);
        break;
      case 3: {
        client::fuse_attr_out a;
        if (fs.GetAttr(at(ino), client::fuse_getattr_in{}, a) == 0) checkAttr(a.attr);
        break;
      }
      case 4: {  // read
        client::fuse_read_in r{};
        r.offset = uint64_t(arg) << (op / 10 % 64);
        r.size = 1u << (arg % 20);
        std::string buf(r.size, '\0');
        size_t n = 0;
        if (fs.Read(at(ino), r, buf.data(), n) == 0 && n > r.size)
          fault("a read longer than asked");
        break;
      }
      case 5: {  // write
        client::fuse_write_in w{};
        w.offset = uint64_t(arg) << (op / 10 % 64);
        const std::string data(size_t(arg) * 97, 'w');
        w.size = uint32_t(data.size());
        client::fuse_write_out wo;
        if (fs.Write(at(ino), w, data.data(), wo) == 0 && wo.size > w.size)
          fault("a write of more than was given");
        break;
      }
      case 6: {  // truncate
        client::fuse_setattr_in s{};
        s.valid = client::FATTR_SIZE;
        s.size = uint64_t(arg) << (op / 10 % 64);
        client::fuse_attr_out a;
        if (fs.SetAttr(at(ino), s, a) == 0) checkAttr(a.attr);
        break;
      }
      case 7: {  // create
        client::fuse_create_in c{};
        c.mode = 0100644;
        client::fuse_create_out co;
        if (fs.Create(at(ino), c, "made" + std::to_string(arg % 4), co) == 0) {
          checkAttr(co.entry.attr);
          inodes.push_back(co.entry.nodeid);
        }
        break;
      }
      case 8: {  // remove
        if (names.empty()) break;
        const auto& [dir, name] = names[arg % names.size()];
        (void)fs.Unlink(at(dir), name);
        break;
      }
      case 9: {  // open, and close with a flush that hands the content on
        client::fuse_open_in o{};
        o.flags = 2;  // read and write
        client::fuse_open_out oo;
        if (fs.Open(at(ino), o, oo) != 0) break;
        client::fuse_flush_in f{};
        f.fh = oo.fh;
        (void)fs.Flush(at(ino), f);
        client::fuse_release_in rel{};
        rel.fh = oo.fh;
        fs.Release(at(ino), rel);
        break;
      }
    }
  }
}

// A poll with no scripted answer waits until the mount ends, as a held poll does.
struct pollGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

void run(std::string_view in) {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/mount_fuzz.XXXXXX";
    if (!mkdtemp(tmpl)) fault("no temporary folder");
    return std::string(tmpl);
  }();
  script s = parse(in);
  std::filesystem::remove_all(dir + "/cache");
  pollGate gate;
  std::mutex mu;
  testService svc;
  svc.handle([&](const testService::call& c) {
    {
      std::lock_guard<std::mutex> l(mu);
      auto it = s.answers.find(c.method);
      if (it != s.answers.end() && !it->second.empty()) {
        testService::answer a = std::move(it->second.front());
        it->second.pop_front();
        return a;
      }
    }
    if (c.method == "Hello") {
      proto::HelloResp h;
      h.Client = 1;
      h.Drive = "d";
      h.ID = 1;
      return testService::ok(h);
    }
    if (c.method == "Poll") {
      std::unique_lock<std::mutex> l(gate.mu);
      gate.cv.wait(l, [&] { return gate.open; });
      return testService::status(503, "ending");
    }
    return testService::status(400, "no more answers");
  });
  client::Config c;
  c.Server = svc.url();
  c.Token = "t";
  c.Obj = std::make_shared<scriptedStore>(std::move(s.objects));
  c.CacheDir = dir + "/cache";
  c.CacheMax = 64 << 20;
  c.ReadAhead = -1;
  c.DurableStall = std::chrono::milliseconds(200);
  c.Interval = std::chrono::milliseconds(1);
  c.JournalSync = [](int, const std::string&) { return util::Error(); };  // no disk waits
  c.sleep = [](util::Duration) {};  // retries come at once: the answers are scripted
  c.log = util::Logger([](std::string_view) {});
  auto fs = client::New(std::move(c));
  if (fs.ok()) {
    operate(*fs.value, s.ops);
    {
      std::lock_guard<std::mutex> l(gate.mu);
      gate.open = true;
    }
    gate.cv.notify_all();
    fs.value->Close();
  }
  {
    std::lock_guard<std::mutex> l(gate.mu);
    gate.open = true;
  }
  gate.cv.notify_all();
}

}  // namespace

#ifndef MOUNT_SEEDS
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
#else
namespace {

void record(std::string& out, int k, std::string_view body) {
  out += char(k);
  out += char(body.size() & 0xff);
  out += char(body.size() >> 8);
  out += body;
}

proto::Entry entry(std::string name, uint64_t ino, uint32_t mode, uint64_t size) {
  proto::Entry e;
  e.Name = std::move(name);
  e.Ino = ino;
  e.Attr.Mode = mode;
  e.Attr.Nlink = 1;
  e.Attr.Size = size;
  e.Ver = 1;
  return e;
}

}  // namespace

// Writes the seed corpus: well-formed scripts of a root with a few files and a folder, each
// seed with one part made odd, so that the fuzzer starts from answers the mount takes in.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mount_seeds FOLDER\n");
    return 2;
  }
  std::filesystem::create_directories(argv[1]);
  proto::WatchResp root;
  proto::DirSnap& d = root.Dirs.emplace_back();
  d.Dir = 1;
  d.Changed = 1;
  d.Attr.Mode = proto::kDir | 0755;
  d.Attr.Nlink = 2;
  d.Entries = {entry("a", 10, proto::kReg | 0644, 5), entry("d", 11, proto::kDir | 0755, 0),
               entry("l", 12, proto::kLink | 0777, 1)};
  d.Entries[0].Blocks = {proto::Block{0, "blk/1/1", 0, 5}};
  d.Entries[2].Target = "a";
  proto::WatchResp sub;
  proto::DirSnap& s = sub.Dirs.emplace_back();
  s.Dir = 11;
  s.Changed = 1;
  s.Attr = d.Attr;
  s.Entries = {entry("b", 13, proto::kReg | 0600, 20)};
  proto::BlocksResp blocks;
  blocks.Blocks = {proto::Block{0, "blk/1/1", 0, 5}};
  proto::AllocResp alloc;
  alloc.Start = 1000;
  alloc.N = 100;
  proto::CommitResp commit;
  proto::PollResp poll;
  poll.Changed = {1, 11};
  const std::string ops = std::string(
      "\x00\x01\x03\x00\x04\x00\x01\x01\x02\x01\x09\x00\x05\x01"
      "\x06\x02\x07\x01\x08\x00\x00\x02",
      22);
  auto base = [&](std::string& out) {
    record(out, kWatch, wire::Encode(root));
    record(out, kWatch, wire::Encode(sub));
    record(out, kBlocks, wire::Encode(blocks));
    record(out, kAlloc, wire::Encode(alloc));
    record(out, kCommit, wire::Encode(commit));
    record(out, kPoll, wire::Encode(poll));
    record(out, kObject, "hello");
  };
  std::vector<std::string> seeds;
  {
    std::string x;
    base(x);
    record(x, kOps, ops);
    seeds.push_back(x);
  }
  {  // the odd parts: bad names, references, types and sizes; refusals and cut answers
    proto::WatchResp odd = root;
    odd.Dirs[0].Entries.push_back(entry("..", 20, proto::kReg | 0644, 0));
    odd.Dirs[0].Entries.push_back(entry("x/y", 21, proto::kReg | 0644, 0));
    odd.Dirs[0].Entries.push_back(entry("t", 22, 0x3000 | 0644, ~uint64_t{0}));
    odd.Dirs[0].Entries.push_back(entry("z", 0, proto::kReg | 0644, 0));
    odd.Dirs[0].Entries[0].Blocks = {proto::Block{0, "blk/1/1", -5, 100}};
    std::string x;
    record(x, kWatch, wire::Encode(odd));
    record(x, kBlocks, wire::Encode(blocks));
    record(x, kObject, "hello");
    record(x, kOps, ops);
    seeds.push_back(x);
  }
  for (int how = 1; how < 4; how++)
    for (int k : {kWatch, kBlocks, kCommit, kAlloc, kHello}) {
      std::string x;
      base(x);
      std::string y;
      record(y, k + 8 * how, k == kWatch ? wire::Encode(root) : std::string("\x01\x02", 2));
      x = y + x;
      record(x, kOps, ops);
      seeds.push_back(x);
    }
  for (size_t i = 0; i < seeds.size(); i++) {
    std::ofstream f(std::string(argv[1]) + "/seed" + std::to_string(i), std::ios::binary);
    f << seeds[i];
    f.close();
    run(seeds[i]);  // each seed runs through a mount as the fuzzer will run it
  }
  std::printf("%zu seeds\n", seeds.size());
  return 0;
}
#endif
