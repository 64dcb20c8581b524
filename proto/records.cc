/*
 * Builds the description of each record that the wire layer works from: a record name and an
 * ordered list of named members. The SCHEMA and F macros derive both kinds of name from the C++
 * identifiers, so renaming a struct or a member here and in the header also changes its schema.
 * Each schema is a function-local static, built on the first call and kept until the program ends,
 * so the returned reference stays valid and concurrent first calls are handled by the language. A
 * member left out of its list still compiles but is not described to the wire layer.
 */
#include "proto/records.h"

namespace proto {

using wire::Record;

// Each schema lists the fields in wire order; the names are the wire names.
#define SCHEMA(T, ...)                                          \
  const wire::Schema& T::schema() {                             \
    static const wire::Schema s = Record<T>(#T, {__VA_ARGS__}); \
    return s;                                                   \
  }
// F(Attr, Size) becomes wire::Field("Size", &Attr::Size); the member pointer carries the C++ type,
// so changing a member's type changes its field too.
#define F(T, f) wire::Field(#f, &T::f)

// Written out by hand because SCHEMA would take the record name from the C++ type.
const wire::Schema& Empty::schema() {
  static const wire::Schema s = Record<Empty>("", {});
  return s;
}

// Numbers count from 0 in list order: Mode is 0, Size 5, Ctime 8. A field inserted before Size
// would make Size 6 and shift all that follow.
SCHEMA(Attr, F(Attr, Mode), F(Attr, Uid), F(Attr, Gid), F(Attr, Rdev), F(Attr, Nlink),
       F(Attr, Size), F(Attr, Atime), F(Attr, Mtime), F(Attr, Ctime))
SCHEMA(Block, F(Block, Idx), F(Block, Key), F(Block, Off), F(Block, Len))
SCHEMA(Object, F(Object, Key), F(Object, Size))
SCHEMA(Entry, F(Entry, Name), F(Entry, Ino), F(Entry, Attr), F(Entry, Ver), F(Entry, Target),
       F(Entry, Blocks))
SCHEMA(DirSnap, F(DirSnap, Dir), F(DirSnap, Gone), F(DirSnap, Unchanged), F(DirSnap, Changed),
       F(DirSnap, Attr), F(DirSnap, Ver), F(DirSnap, Entries))
SCHEMA(WatchDir, F(WatchDir, Dir), F(WatchDir, Have))
SCHEMA(Pos, F(Pos, Epoch), F(Pos, Seq), F(Pos, At))
SCHEMA(Usage, F(Usage, Bytes), F(Usage, Files), F(Usage, Quota), F(Usage, FileQuota))
SCHEMA(HelloReq, F(HelloReq, Label), F(HelloReq, Client))
SCHEMA(HelloResp, F(HelloResp, Client), F(HelloResp, Drive), F(HelloResp, ID))
SCHEMA(WatchReq, F(WatchReq, Dirs))
SCHEMA(WatchResp, F(WatchResp, Dirs))
SCHEMA(PollReq, F(PollReq, Pos))
SCHEMA(PollResp, F(PollResp, Changed), F(PollResp, Resync), F(PollResp, Pos), F(PollResp, Usage))
SCHEMA(AllocResp, F(AllocResp, Start), F(AllocResp, N))
SCHEMA(BlocksReq, F(BlocksReq, Ino))
SCHEMA(BlocksResp, F(BlocksResp, Ver), F(BlocksResp, Blocks))
SCHEMA(SignReq, F(SignReq, Put), F(SignReq, Get))
SCHEMA(SignResp, F(SignResp, Proxy), F(SignResp, Put), F(SignResp, Get), F(SignResp, Expires))
SCHEMA(Op, F(Op, Kind), F(Op, Dir), F(Op, Dir2), F(Op, Ino), F(Op, Name), F(Op, Name2), F(Op, Attr),
       F(Op, Target), F(Op, Time), F(Op, IsDir), F(Op, Replaced), F(Op, ReplacedDir), F(Op, Trunc),
       F(Op, TruncFrom), F(Op, Blocks), F(Op, Base), F(Op, New), F(Op, HasBase), F(Op, BaseBlocks),
       F(Op, Strict))
SCHEMA(CommitReq, F(CommitReq, Batch), F(CommitReq, Nonce), F(CommitReq, Ops), F(CommitReq, Seg),
       F(CommitReq, SegSize), F(CommitReq, Objects), F(CommitReq, LastWins), F(CommitReq, Again))
SCHEMA(Refusal, F(Refusal, Op), F(Refusal, Why))
SCHEMA(Merge, F(Merge, Op), F(Merge, Ino))
SCHEMA(CommitResp, F(CommitResp, Refused), F(CommitResp, Merged), F(CommitResp, Stale),
       F(CommitResp, Again), F(CommitResp, Over), F(CommitResp, Usage))
SCHEMA(jblock, F(jblock, Idx), F(jblock, Key), F(jblock, N), F(jblock, Data), F(jblock, Sum))
SCHEMA(jop, F(jop, Op), F(jop, Blks), F(jop, Objs), F(jop, Void))
SCHEMA(jrec, F(jrec, Kind), F(jrec, Client), F(jrec, Drive), F(jrec, Vers), F(jrec, Flushed),
       F(jrec, Seq), F(jrec, Op), F(jrec, Key), F(jrec, Blks), F(jrec, Batch), F(jrec, Nonce),
       F(jrec, N))

}  // namespace proto
