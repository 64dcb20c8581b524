// Fuzzes every reader of the value stream encoding with the same input: the typed decoder for
// each record the mount reads from outside (service answers, journal records, segments), the
// schema-less reader and the segment reader. Besides "no crash, no hang, no leak" it checks two
// properties: what the typed decoder accepts, the schema-less reader accepts too; and a decoded
// record encodes and decodes back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/records.h"
#include "proto/segment.h"
#include "wire/tree.h"

namespace {

template <class T>
void typed(std::string_view in, bool treeOK) {
  T v;
  if (!wire::Decode(in, v).ok()) return;
  if (!treeOK) abort();  // the typed reader accepted what the tree reader refused
  T back;
  if (!wire::Decode(wire::Encode(v), back).ok()) abort();
  if (wire::Encode(back) != wire::Encode(v)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  wire::Tree t;
  bool treeOK = wire::ReadTree(in, t).ok();
  if (treeOK) (void)wire::TreeJSON(t);
  typed<proto::HelloResp>(in, treeOK);
  typed<proto::WatchResp>(in, treeOK);
  typed<proto::PollResp>(in, treeOK);
  typed<proto::AllocResp>(in, treeOK);
  typed<proto::BlocksResp>(in, treeOK);
  typed<proto::SignResp>(in, treeOK);
  typed<proto::CommitReq>(in, treeOK);
  typed<proto::CommitResp>(in, treeOK);
  typed<proto::jrec>(in, treeOK);
  typed<std::vector<proto::Op>>(in, treeOK);
  proto::Segment seg;
  (void)proto::ReadSegment(in, seg).ok();
  return 0;
}
