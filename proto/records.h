// The records exchanged with the drive service, written into log segments and into the
// journal. Field names are wire names and field order fixes the field numbers, so neither may
// change. Each record states its schema once (see wire/wire.h). Plain values; thread-safe to
// copy and read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/wire.h"

namespace proto {

#define PROTO_SCHEMA static const wire::Schema& schema()

// A record type with no fields: the body of Bye and Alloc.
struct Empty {
  PROTO_SCHEMA;
};

// Node type bits of Attr.Mode.
constexpr uint32_t kTypeMask = 0xF000, kDir = 0x4000, kReg = 0x8000, kLink = 0xA000;

struct Attr {
  uint32_t Mode = 0;
  uint32_t Uid = 0;
  uint32_t Gid = 0;
  uint32_t Rdev = 0;
  uint32_t Nlink = 0;
  uint64_t Size = 0;
  int64_t Atime = 0;
  int64_t Mtime = 0;
  int64_t Ctime = 0;
  bool operator==(const Attr&) const = default;
  PROTO_SCHEMA;
};

struct Block {
  uint32_t Idx = 0;
  std::string Key;
  int64_t Off = 0;
  int32_t Len = 0;
  bool operator==(const Block&) const = default;
  PROTO_SCHEMA;
};

struct Object {
  std::string Key;
  int64_t Size = 0;
  bool operator==(const Object&) const = default;
  PROTO_SCHEMA;
};

struct Entry {
  std::string Name;
  uint64_t Ino = 0;
  proto::Attr Attr;
  uint64_t Ver = 0;
  std::string Target;
  std::vector<Block> Blocks;
  bool operator==(const Entry&) const = default;
  PROTO_SCHEMA;
};

struct DirSnap {
  uint64_t Dir = 0;
  bool Gone = false;
  bool Unchanged = false;
  uint64_t Changed = 0;
  proto::Attr Attr;
  uint64_t Ver = 0;
  std::vector<Entry> Entries;
  bool operator==(const DirSnap&) const = default;
  PROTO_SCHEMA;
};

struct WatchDir {
  uint64_t Dir = 0;
  uint64_t Have = 0;
  bool operator==(const WatchDir&) const = default;
  PROTO_SCHEMA;
};

struct Pos {
  std::string Epoch;
  uint64_t Seq = 0;
  int64_t At = 0;
  bool operator==(const Pos&) const = default;
  PROTO_SCHEMA;
};

struct Usage {
  uint64_t Bytes = 0;
  uint64_t Files = 0;
  uint64_t Quota = 0;
  uint64_t FileQuota = 0;
  bool operator==(const Usage&) const = default;
  PROTO_SCHEMA;
};

struct HelloReq {
  std::string Label;
  uint32_t Client = 0;
  PROTO_SCHEMA;
};

struct HelloResp {
  uint32_t Client = 0;
  std::string Drive;
  int64_t ID = 0;
  PROTO_SCHEMA;
};

struct WatchReq {
  std::vector<WatchDir> Dirs;
  PROTO_SCHEMA;
};

struct WatchResp {
  std::vector<DirSnap> Dirs;
  PROTO_SCHEMA;
};

struct PollReq {
  proto::Pos Pos;
  PROTO_SCHEMA;
};

struct PollResp {
  std::vector<uint64_t> Changed;
  bool Resync = false;
  proto::Pos Pos;
  proto::Usage Usage;
  PROTO_SCHEMA;
};

struct AllocResp {
  uint64_t Start = 0;
  uint64_t N = 0;
  PROTO_SCHEMA;
};

struct BlocksReq {
  uint64_t Ino = 0;
  PROTO_SCHEMA;
};

struct BlocksResp {
  uint64_t Ver = 0;
  std::vector<Block> Blocks;
  PROTO_SCHEMA;
};

struct SignReq {
  std::vector<std::string> Put;
  std::vector<std::string> Get;
  PROTO_SCHEMA;
};

struct SignResp {
  bool Proxy = false;
  std::vector<std::string> Put;
  std::vector<std::string> Get;
  int64_t Expires = 0;
  PROTO_SCHEMA;
};

// Kinds of Op.
enum OpKind : uint8_t { kCreate = 1, kRemove = 2, kRename = 3, kSetAttr = 4, kWrite = 5 };

// One pending change of the namespace or of a file's content.
struct Op {
  uint8_t Kind = 0;
  uint64_t Dir = 0;
  uint64_t Dir2 = 0;
  uint64_t Ino = 0;
  std::string Name;
  std::string Name2;
  proto::Attr Attr;
  std::string Target;
  int64_t Time = 0;
  bool IsDir = false;
  uint64_t Replaced = 0;
  bool ReplacedDir = false;
  bool Trunc = false;
  uint32_t TruncFrom = 0;
  std::vector<Block> Blocks;
  uint64_t Base = 0;
  uint64_t New = 0;
  bool HasBase = false;
  std::vector<Block> BaseBlocks;
  bool Strict = false;
  bool operator==(const Op&) const = default;
  PROTO_SCHEMA;
};

struct CommitReq {
  uint64_t Batch = 0;
  uint64_t Nonce = 0;
  std::vector<Op> Ops;
  std::string Seg;
  int64_t SegSize = 0;
  std::vector<Object> Objects;
  bool LastWins = false;
  bool Again = false;
  PROTO_SCHEMA;
};

struct Refusal {
  int32_t Op = 0;
  std::string Why;
  bool operator==(const Refusal&) const = default;
  PROTO_SCHEMA;
};

struct Merge {
  int32_t Op = 0;
  uint64_t Ino = 0;
  bool operator==(const Merge&) const = default;
  PROTO_SCHEMA;
};

struct CommitResp {
  std::vector<Refusal> Refused;
  std::vector<Merge> Merged;
  std::vector<int32_t> Stale;
  std::vector<std::string> Again;
  std::vector<int32_t> Over;
  proto::Usage Usage;
  PROTO_SCHEMA;
};

// A block of a journaled log entry (the pending block without its reference).
struct jblock {
  uint32_t Idx = 0;
  std::string Key;
  int32_t N = 0;
  wire::Bytes Data;
  uint32_t Sum = 0;
  bool operator==(const jblock&) const = default;
  PROTO_SCHEMA;
};

// A log entry as journaled; Op.Blocks is always empty here.
struct jop {
  proto::Op Op;
  std::vector<jblock> Blks;
  std::vector<Object> Objs;
  bool Void = false;
  bool operator==(const jop&) const = default;
  PROTO_SCHEMA;
};

// Journal record kinds.
enum JKind : uint8_t {
  kJHeader = 1,
  kJOp = 2,
  kJStored = 3,
  kJBlks = 4,
  kJCut = 5,
  kJFlushed = 6,
};

// One journal record.
struct jrec {
  uint8_t Kind = 0;
  uint32_t Client = 0;
  int64_t Drive = 0;
  uint32_t Vers = 0;
  uint64_t Flushed = 0;
  uint64_t Seq = 0;
  std::optional<jop> Op;
  std::string Key;
  uint64_t Blks = 0;
  uint64_t Batch = 0;
  uint64_t Nonce = 0;
  int64_t N = 0;
  bool operator==(const jrec&) const = default;
  PROTO_SCHEMA;
};

#undef PROTO_SCHEMA

}  // namespace proto
