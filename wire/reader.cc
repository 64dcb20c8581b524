/*
 * Cuts a stream into length-prefixed messages, gathers the type definitions at its front and hands
 * back the payload of the value message that ends it. The sign of a message's id tells the two
 * apart: negative defines a type, anything else starts the value. Nested parsers share one cursor,
 * so a parser must consume exactly its own bytes for the next one to start in the right place.
 * Skip uses the gathered definitions to step over a value without storing it.
 */
#include "wire/reader.h"

#include "wire/wire.h"

namespace wire::detail {

util::Error Fail(const char* what) { return util::Error::New(std::string("wire: ") + what); }

// Numbers up to 0x7F are one byte; larger ones follow a count byte, high byte first. FE 01 2C
// gives n = 256 - 254 = 2 and the value 0x012C = 300. On failure v is untouched, though the cursor
// may already be past the count byte.
bool In::uint(uint64_t& v) {
  if (p == end) return false;
  uint8_t b = *p++;
  if (b <= 0x7F) {
    v = b;
    return true;
  }
  int n = 256 - b;  // the count byte holds the negated byte count
  if (n > 8 || static_cast<size_t>(n) > left()) return false;
  uint64_t x = 0;
  for (int i = 0; i < n; i++) x = (x << 8) | *p++;
  v = x;
  return true;
}

// Bit 0 is the sign and the bits above it the magnitude, complemented for negatives: 4 gives 2, 5
// gives ~2 = -3. The complement lets INT64_MIN come through without overflow.
bool In::sint(int64_t& v) {
  uint64_t u;
  if (!uint(u)) return false;
  v = (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
  return true;
}

// The view points into the input, so it is valid no longer than those bytes.
bool In::str(std::string_view& v) {
  uint64_t n;
  if (!uint(n) || n > left()) return false;
  v = std::string_view(reinterpret_cast<const char*>(p), n);
  p += n;
  return true;
}

namespace {

// Walks a record of the definition language: calls f(fieldNumber) for each field present,
// which consumes the field's value. Numbers past maxField are an error.
template <class F>
util::Error record(In& in, int maxField, F&& f) {
  int64_t prev = -1;
  for (;;) {
    uint64_t d;
    if (!in.uint(d)) return Fail("definition ends early");
    if (d == 0) return {};
    // Field numbers travel as deltas from the previous one, starting at -1: with maxField 2,
    // deltas 1, 2, 0 visit fields 0 and 2 and stop. Comparing before the cast keeps a huge delta
    // from turning negative.
    if (d > static_cast<uint64_t>(maxField - prev))
      return Fail("field delta past the defined fields");
    prev += static_cast<int64_t>(d);
    if (auto e = f(static_cast<int>(prev)); !e.ok()) return e;
  }
}

util::Error common(In& in, WireType& t) {
  return record(in, 1, [&](int f) -> util::Error {
    if (f == 0) {
      std::string_view s;
      if (!in.str(s)) return Fail("bad type name");
      t.name = s;
      return {};
    }
    int64_t id;
    if (!in.sint(id)) return Fail("bad type id");
    t.id = id;
    return {};
  });
}

util::Error typeId(In& in, int64_t& v) {
  if (!in.sint(v)) return Fail("bad type id");
  return {};
}

util::Error fieldList(In& in, WireType& t) {
  uint64_t n;
  // An entry takes at least its end byte, so a count above the bytes left cannot be met; the check
  // also bounds the reserve below.
  if (!in.uint(n) || n > in.left()) return Fail("field list longer than the bytes left");
  t.fields.reserve(n);
  for (uint64_t i = 0; i < n; i++) {
    std::pair<std::string, int64_t> fd;
    auto e = record(in, 1, [&](int f) -> util::Error {
      if (f == 0) {
        std::string_view s;
        if (!in.str(s)) return Fail("bad field name");
        fd.first = s;
        return {};
      }
      return typeId(in, fd.second);
    });
    if (!e.ok()) return e;
    t.fields.push_back(std::move(fd));
  }
  return {};
}

util::Error definition(In& in, WireType& t) {
  int seen = 0;
  auto e = record(in, 6, [&](int f) -> util::Error {
    // The field number chooses the kind, so a second field would overwrite what the first one set.
    if (++seen > 1) return Fail("type definition of more than one kind");
    switch (f) {
      case 0:  // array
        t.kind = WireType::K::Array;
        return record(in, 2, [&](int g) -> util::Error {
          if (g == 0) return common(in, t);
          if (g == 1) return typeId(in, t.elem);
          return typeId(in, t.len);
        });
      case 1:  // list
        t.kind = WireType::K::List;
        return record(in, 1, [&](int g) -> util::Error {
          return g == 0 ? common(in, t) : typeId(in, t.elem);
        });
      case 2:  // record
        t.kind = WireType::K::Record;
        return record(
            in, 1, [&](int g) -> util::Error { return g == 0 ? common(in, t) : fieldList(in, t); });
      case 3:  // map
        t.kind = WireType::K::Map;
        return record(in, 2, [&](int g) -> util::Error {
          if (g == 0) return common(in, t);
          if (g == 1) return typeId(in, t.key);
          return typeId(in, t.elem);
        });
      default:  // custom encodings: a byte string on the wire
        t.kind = WireType::K::Custom;
        return record(in, 0, [&](int) { return common(in, t); });
    }
  });
  if (!e.ok()) return e;
  if (seen == 0) return Fail("empty type definition");
  return {};
}

}  // namespace

util::Error ParseStream(std::string_view s, Defs& defs, int64_t& valueId,
                        std::string_view& payload) {
  In in(s);
  if (in.left() == 0) return Fail("empty stream");
  while (in.left() > 0) {
    uint64_t len;
    if (!in.uint(len) || len == 0 || len > in.left()) return Fail("message cut short");
    In msg(std::string_view(reinterpret_cast<const char*>(in.p), len));
    in.p += len;
    int64_t id;
    if (!msg.sint(id)) return Fail("bad message type id");
    if (id >= 0) {
      if (in.left() != 0) return Fail("bytes after the value");
      valueId = id;
      payload = std::string_view(reinterpret_cast<const char*>(msg.p), msg.left());
      return {};
    }
    // INT64_MIN has no positive counterpart in int64_t, so it must be refused before the negation.
    if (id == INT64_MIN) return Fail("bad type id");
    int64_t n = -id;
    if (n < kFirstUserId) return Fail("definition of a reserved type id");
    if (defs.types.count(n)) return Fail("type defined twice");
    WireType t;
    if (auto e = definition(msg, t); !e.ok()) return e;
    if (msg.left() != 0) return Fail("bytes left in a definition");
    // The id from the message header replaces the one read inside the definition.
    t.id = n;
    defs.types.emplace(n, std::move(t));
    defs.order.push_back(n);
  }
  return Fail("no value after the definitions");
}

util::Error Skip(In& in, const Defs& defs, int64_t id, int depth) {
  // A type may contain itself, so the data sets the nesting; the limit keeps a long input from
  // exhausting the stack.
  if (depth > kMaxDepth) return Fail("value nested too deeply");
  uint64_t u;
  std::string_view sv;
  switch (id) {
    // These four take one unsigned number on the wire, so signs and float bits need no decoding
    // here.
    case kBool:
    case kInt:
    case kUint:
    case kFloat:
      return in.uint(u) ? util::Error() : Fail("value cut short");
    case kComplex:
      return in.uint(u) && in.uint(u) ? util::Error() : Fail("value cut short");
    case kBytes:
    case kText:
      return in.str(sv) ? util::Error() : Fail("value cut short");
    default:
      break;
  }
  auto it = defs.types.find(id);
  if (it == defs.types.end()) return Fail("value of an undefined type");
  const WireType& t = it->second;
  switch (t.kind) {
    case WireType::K::Custom:
      return in.str(sv) ? util::Error() : Fail("value cut short");
    case WireType::K::List:
    case WireType::K::Array:
    case WireType::K::Map: {
      uint64_t n;
      if (!in.uint(n) || n > in.left()) return Fail("list longer than the bytes left");
      for (uint64_t i = 0; i < n; i++) {
        if (t.kind == WireType::K::Map)
          if (auto e = Skip(in, defs, t.key, depth + 1); !e.ok()) return e;
        if (auto e = Skip(in, defs, t.elem, depth + 1); !e.ok()) return e;
      }
      return {};
    }
    case WireType::K::Record:
      return Fields(in, t, [&](size_t k) { return Skip(in, defs, t.fields[k].second, depth + 1); });
  }
  return Fail("unknown type kind");
}

}  // namespace wire::detail
