// Appending to the pending-operation log, and the accounting that lets a directory reload
// leave alone what this mount changed and the service has not yet confirmed.
//
// Invariants (under mu):
//  1. The entry at position i of `pending` has the sequence number flushed + i + 1, and
//     flushed + pending.size() == tail.
//  2. pendBytes, pendKeyed and pendCreates are the sums of bytes, keyed and kind-1 entries
//     over `pending`.
//  3. A node's `pend` counts the entries whose `nodes` hold it; a directory's pendNames[name]
//     counts the entries whose `names` hold (directory, name), and a name leaves the map when
//     its count falls below 1.
//  4. seq, nameSeq and namesSeq never exceed tail.
// The log's other invariants, and its state diagram, are at the top of log.cc.

#include <cassert>

#include "client/fs.h"
#include "client/log.h"

namespace client {

namespace {

void noteName(FS& fs, pend& p, uint64_t dir, const std::string& name, uint64_t s) {
  node* d = fs.nodes.find(dir);
  if (!d || name.empty()) return;
  dirState& ds = d->dir();
  ds.pendNames[name]++;
  ds.nameSeq[name] = s;
  ds.namesSeq = s;
  p.names.push_back(nameRef{d, name});
}

}  // namespace

void FS::record(std::initializer_list<node*> ns, pend p) {
  p.bytes = p.size();
  p.keyed = p.keyedSize();

  uint64_t s = tail + 1;
  int given = 0;
  node* only = nullptr;
  for (node* n : ns) {
    if (!n) continue;
    n->pend++;
    n->lastOp = 0;
    n->seq = s;
    p.nodes.push_back(n);
    given++;
    only = n;
  }
  uint8_t kind = p.op.Kind;
  if (kind == proto::kCreate || kind == proto::kRemove || kind == proto::kRename)
    noteName(*this, p, p.op.Dir, p.op.Name, s);
  if (kind == proto::kRename) noteName(*this, p, p.op.Dir2, p.op.Name2, s);

  bool wake = false;
  if (pending.empty()) {
    firstAt = mono();
    wake = true;
  }
  pendBytes += p.bytes;
  pendKeyed += p.keyed;
  if (kind == proto::kCreate) pendCreates++;
  pending.push_back(std::move(p));
  tail++;
  journalEntry(tail, pending.back());
  if (wake || pendBytes >= wakeBytes) wakeSender();

  if (given == 1 && !only->isDir() &&
      (kind == proto::kCreate || kind == proto::kSetAttr || kind == proto::kWrite))
    only->lastOp = tail;
  assert(flushed + pending.size() == tail);
}

// ---- Stand-ins for the areas that have not landed ---------------------------------------------
// Each moves to its area's source when that area lands.

}  // namespace client
