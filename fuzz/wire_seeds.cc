// Writes real streams of every record kind the mount reads into a folder, as the fuzzer's
// seed corpus: wire_seeds DIR.
#include <cstdio>
#include <string>

#include "proto/records.h"
#include "proto/segment.h"

namespace {

// Opens with "wb", which replaces a file of the same name: a rerun refreshes the corpus, and each
// record needs a name of its own. The folder must already exist, since fopen creates none.
void put(const std::string& dir, const std::string& name, const std::string& bytes) {
  std::string path = dir + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: wire_seeds DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  proto::Attr fa{0x81A4, 1000, 1000, 0, 1, 5, 1, 2, 3};
  // The fuzzer in wire_fuzz.cc has no typed decoder for HelloReq or Empty; their seeds still
  // exercise its schema-less reader.
  put(dir, "hello_req", wire::Encode(proto::HelloReq{"laptop", 7}));
  put(dir, "hello_resp", wire::Encode(proto::HelloResp{7, "team", 42}));
  put(dir, "empty", wire::Encode(proto::Empty{}));
  proto::WatchResp w;
  proto::DirSnap d;
  d.Dir = 1;
  d.Changed = 9;
  // The modes are the usual POSIX ones in hexadecimal: 0x41ED is 040755, a directory, 0x81A4 above
  // is 0100644, a regular file, and 0xA1FF below is 0120777, a symbolic link.
  d.Attr = {0x41ED, 0, 0, 0, 3, 0, 1, 2, 3};
  d.Entries = {proto::Entry{"a.txt", 10, fa, 5, "", {proto::Block{0, "seg/7/1", 16, 5}}},
               proto::Entry{"link", 11, {0xA1FF, 0, 0, 0, 1, 5, 0, 0, 0}, 6, "a.txt", {}}};
  // One answer carries a directory with entries, one marked gone and one marked unchanged, so a
  // single seed covers all three shapes.
  proto::DirSnap gone, same;
  gone.Dir = 2;
  gone.Gone = true;
  same.Dir = 3;
  same.Unchanged = true;
  w.Dirs = {d, gone, same};
  put(dir, "watch_resp", wire::Encode(w));
  proto::PollResp p;
  // 1ull << 40 does not fit in 32 bits, and the -5 below is negative, so the seed holds wide and
  // signed integers as well as small ones.
  p.Changed = {1, 10, 1ull << 40};
  p.Pos = {"epoch-1", 99, -5};
  p.Usage = {100, 2, 1 << 30, 1000};
  put(dir, "poll_resp", wire::Encode(p));
  put(dir, "alloc_resp", wire::Encode(proto::AllocResp{1 << 20, 1024}));
  proto::BlocksResp b;
  b.Ver = 3;
  b.Blocks = {proto::Block{0, "blk/7/1", 0, 1 << 24}, proto::Block{1, "seg/7/2", 100, 10}};
  put(dir, "blocks_resp", wire::Encode(b));
  proto::SignResp s;
  s.Put = {"http://x/o/blk/7/1?s=1"};
  s.Get = {"http://x/o/seg/7/2?s=2"};
  s.Expires = 1800000000;
  put(dir, "sign_resp", wire::Encode(s));
  proto::Op op;
  op.Kind = proto::kWrite;
  op.Dir = 1;
  op.Ino = 10;
  op.Attr = fa;
  op.Trunc = true;
  op.TruncFrom = 2;
  op.Blocks = {proto::Block{0, "", 0, 5}};
  op.Base = 4;
  op.New = 5;
  proto::Op mv;
  mv.Kind = proto::kRename;
  mv.Dir = 1;
  mv.Dir2 = 2;
  mv.Name = "a";
  mv.Name2 = "b";
  mv.Ino = 10;
  mv.Replaced = 12;
  proto::CommitReq c;
  c.Batch = 3;
  // The top bit is set, so the value is above the largest int64_t and has to survive as a full
  // 64-bit unsigned number.
  c.Nonce = 0xFEDCBA9876543210;
  c.Ops = {op, mv};
  c.Seg = "seg/7/3";
  c.SegSize = 100;
  c.Objects = {proto::Object{"blk/7/1", 1 << 24}};
  c.LastWins = true;
  put(dir, "commit_req", wire::Encode(c));
  proto::CommitResp r;
  r.Refused = {proto::Refusal{0, "the parent directory is gone"}};
  r.Merged = {proto::Merge{1, 77}};
  r.Stale = {0};
  r.Again = {"blk/7/1"};
  r.Over = {1};
  r.Usage = {1, 2, 3, 4};
  put(dir, "commit_resp", wire::Encode(r));
  proto::jrec j;
  j.Kind = proto::kJOp;
  j.Seq = 5;
  proto::jop jo;
  jo.Op = op;
  // The journal form carries its content in Blks, so the copy drops its block list. The original
  // op keeps its block for the segment and op_list seeds further down.
  jo.Op.Blocks.clear();
  jo.Blks = {proto::jblock{0, "", 5, wire::Bytes("hello"), 0}};
  jo.Objs = {proto::Object{"blk/7/1", 16}};
  j.Op = jo;
  put(dir, "jrec_op", wire::Encode(j));
  proto::jrec h;
  h.Kind = proto::kJHeader;
  h.Client = 7;
  h.Drive = 42;
  h.Vers = 3;
  h.Blks = 4096;
  put(dir, "jrec_header", wire::Encode(h));
  auto seg = proto::EncodeSegment("hello", {op});
  // EncodeSegment can fail, unlike the plain encodings here; then only this seed is left out.
  if (seg.ok()) put(dir, "segment", seg.value);
  put(dir, "op_list", wire::Encode(std::vector<proto::Op>{op, mv}));
  return 0;
}
