// Internals shared by the typed decoder and the schema-less reader: the byte cursor, the
// parsed type definitions of one stream and the message loop. Not for use outside wire/.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/err.h"

namespace wire::detail {

// A cursor over bytes; every read checks what is left first.
struct In {
  const uint8_t* p;
  const uint8_t* end;
  explicit In(std::string_view s)
      : p(reinterpret_cast<const uint8_t*>(s.data())), end(p + s.size()) {}
  size_t left() const { return static_cast<size_t>(end - p); }
  bool uint(uint64_t& v);
  bool sint(int64_t& v);
  bool str(std::string_view& v);  // length-prefixed bytes
};

// One type definition as the stream states it.
struct WireType {
  enum class K { List, Record, Array, Map, Custom };
  K kind = K::Record;
  int64_t id = 0;
  std::string name;
  int64_t elem = 0;                                     // List, Array, Map: element type
  int64_t key = 0;                                      // Map: key type
  int64_t len = 0;                                      // Array: length
  std::vector<std::pair<std::string, int64_t>> fields;  // Record: name and type, in order
};

struct Defs {
  std::unordered_map<int64_t, WireType> types;
  std::vector<int64_t> order;  // ids in the order they were defined
};

// Reads all definition messages and the one value message; gives the value's type id and its
// payload (after the id).
util::Error ParseStream(std::string_view in, Defs& defs, int64_t& valueId,
                        std::string_view& payload);

// Skips one value of wire type id.
util::Error Skip(In& in, const Defs& defs, int64_t id, int depth);

util::Error Fail(const char* what);

// Walks the fields of one record value of wire type w: calls f(field number) for each field
// present, which must consume the field's value, until the record's end byte.
template <class F>
util::Error Fields(In& in, const WireType& w, F&& f) {
  int64_t prev = -1;
  int64_t nf = static_cast<int64_t>(w.fields.size());
  for (;;) {
    uint64_t d;
    if (!in.uint(d)) return Fail("record cut short");
    if (d == 0) return {};
    if (d > static_cast<uint64_t>(nf - 1 - prev))
      return Fail("field delta past the defined fields");
    prev += static_cast<int64_t>(d);
    if (auto e = f(static_cast<size_t>(prev)); !e.ok()) return e;
  }
}

constexpr int kMaxDepth = 64;

}  // namespace wire::detail
