/*
 * Writes values as streams and reads them back, driven by a Schema that tells how to reach fields,
 * list elements and optional records in untyped memory. The Encoder numbers the lists and records
 * reachable from the top schema, writes their definition messages, then the value message. The
 * Decoder follows the stream's own definitions, pairs record fields with local ones by name and
 * skips the rest. Zero fields are left out on writing and a field without a value is not touched
 * on reading, so a target should start with its defaults. A Head keeps the definition messages for
 * reuse with further values of one schema.
 */
#include "wire/wire.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <unordered_map>

#include "wire/reader.h"

namespace wire {

namespace detail {

Schema primitive(Kind k, const char* name) {
  Schema s;
  s.kind = k;
  s.name = name;
  return s;
}

void nameList(Schema& s) {
  const Schema* e = s.elem();
  s.name = "[]" + (e->optional ? e->inner->name : e->name);
}

}  // namespace detail

using detail::Defs;
using detail::Fail;
using detail::In;
using detail::WireType;

// Counterpart of In::uint. 300 = 0x012C needs n = 2 bytes and becomes FE 01 2C, while 127 stays
// the single byte 7F. The longest form is nine bytes, on which beginMessage relies.
void PutUint(std::string& out, uint64_t v) {
  if (v <= 0x7F) {
    out.push_back(static_cast<char>(v));
    return;
  }
  char buf[9];
  int n = 0;
  for (uint64_t x = v; x; x >>= 8) n++;
  buf[0] = static_cast<char>(256 - n);
  for (int i = 0; i < n; i++) buf[1 + i] = static_cast<char>(v >> (8 * (n - 1 - i)));
  out.append(buf, 1 + n);
}

// Moves the sign into bit 0 so that small negatives stay short: 2 becomes 4, -3 becomes (2 << 1) |
// 1 = 5. One byte holds -64 to 63.
void PutInt(std::string& out, int64_t v) {
  uint64_t u = v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
  PutUint(out, u);
}

namespace {

// An optional schema wraps the record's own; fields and ids are looked up on the inner one.
inline const Schema* concrete(const Schema* s) { return s->optional ? s->inner : s; }

inline bool userType(const Schema* s) { return s->kind == Kind::List || s->kind == Kind::Record; }

// Integers of the widths records use, read and written through their width in bits; V is the
// 64-bit type of the kind (int64_t or uint64_t) and N<k> the k-bit one.
template <class V, class N8, class N16, class N32>
V load(const void* p, int bits) {
  // A width other than 8, 16 or 32 is taken as 64. Reading through the narrow type lets the return
  // extend the sign: a signed byte 0xFF loads as -1.
  switch (bits) {
    case 8:
      return *static_cast<const N8*>(p);
    case 16:
      return *static_cast<const N16*>(p);
    case 32:
      return *static_cast<const N32*>(p);
    default:
      return *static_cast<const V*>(p);
  }
}

template <class V, class N8, class N16, class N32>
void store(void* p, int bits, V v) {
  switch (bits) {
    case 8:
      *static_cast<N8*>(p) = static_cast<N8>(v);
      break;
    case 16:
      *static_cast<N16*>(p) = static_cast<N16>(v);
      break;
    case 32:
      *static_cast<N32*>(p) = static_cast<N32>(v);
      break;
    default:
      *static_cast<V*>(p) = v;
  }
}

uint64_t loadU(const void* p, int bits) {
  return load<uint64_t, uint8_t, uint16_t, uint32_t>(p, bits);
}
int64_t loadI(const void* p, int bits) { return load<int64_t, int8_t, int16_t, int32_t>(p, bits); }

// Stores v when it fits the field's width; false when it overflows.
bool storeU(void* p, int bits, uint64_t v) {
  // The width test comes first because shifting a 64-bit value by 64 is undefined. With 8 bits,
  // 255 >> 8 is 0 and fits, 256 >> 8 is 1 and does not.
  if (bits < 64 && v >> bits) return false;
  store<uint64_t, uint8_t, uint16_t, uint32_t>(p, bits, v);
  return true;
}

bool storeI(void* p, int bits, int64_t v) {
  if (bits < 64) {
    // For 8 bits lim is 128, which allows -128 to 127.
    int64_t lim = int64_t{1} << (bits - 1);
    if (v < -lim || v >= lim) return false;
  }
  store<int64_t, int8_t, int16_t, int32_t>(p, bits, v);
  return true;
}

inline const void* fieldPtr(const void* rec, const Field& f) {
  return static_cast<const char*>(rec) + f.offset;
}
inline void* fieldPtr(void* rec, const Field& f) { return static_cast<char*>(rec) + f.offset; }

// ---- writing ----

class Encoder {
 public:
  std::string out;

  Head head(const Schema* top) {
    // Numbering must be complete before the first definition is written, since a definition may
    // name itself or a type that comes later.
    assign(top);
    for (const Schema* s : order_) define(s);
    Head h{std::move(out), userType(top) ? idOf(top) : 0};
    out.clear();
    return h;
  }

  void stream(const Schema* top, const void* v) { stream(head(top), top, v); }

  void stream(const Head& h, const Schema* top, const void* v) {
    out += h.defs;
    size_t at = beginMessage();
    // Given a ready Head, this Encoder has numbered nothing and idOf would throw for a list or
    // record. The id therefore comes from the Head, which must be made from the same schema.
    PutInt(out, userType(top) ? h.id : idOf(top));
    const Schema* c = concrete(top);
    if (c->kind == Kind::Record) {
      record(c, top->optional ? top->get(v) : v);
    } else {
      out.push_back(0);  // a non-record value is a field of an imaginary record
      value(top, v);
    }
    endMessage(at);
  }

 private:
  std::unordered_map<const Schema*, int64_t> ids_;
  std::vector<const Schema*> order_;
  int64_t next_ = 65;

  int64_t idOf(const Schema* s) const {
    switch (s->kind) {
      case Kind::Bool:
        return kBool;
      case Kind::Int:
        return kInt;
      case Kind::Uint:
        return kUint;
      case Kind::Bytes:
        return kBytes;
      case Kind::Text:
        return kText;
      default:
        return ids_.at(concrete(s));
    }
  }

  // Numbers the user types reachable from s, depth first in field order.
  void assign(const Schema* s) {
    if (!userType(s)) return;
    s = concrete(s);
    if (ids_.count(s)) return;
    // Entered before the descent, so a record that contains itself through a list is caught by the
    // check above and does not recurse forever. A record whose first field is a list of another
    // record gets 65, the list 66, the other record 67.
    ids_[s] = next_++;
    order_.push_back(s);
    if (s->kind == Kind::Record) {
      for (const Field& f : s->fields) assign(f.type());
    } else {
      assign(s->elem());
    }
  }

  // Reserves room for the longest length prefix; endMessage closes the gap.
  size_t beginMessage() {
    // An offset and not a pointer, because out may reallocate while the body is written.
    size_t at = out.size();
    out.append(9, '\0');
    return at;
  }
  void endMessage(size_t at) {
    // A length of 200 takes the prefix FF C8, so the body moves from at + 9 to at + 2 and out
    // shrinks by 7. Source and target can overlap, hence memmove.
    size_t len = out.size() - at - 9;
    std::string prefix;
    PutUint(prefix, len);
    memmove(&out[at + prefix.size()], &out[at + 9], len);
    memcpy(&out[at], prefix.data(), prefix.size());
    out.resize(at + prefix.size() + len);
  }

  void common(const std::string& name, int64_t id) {
    out.push_back(1);  // common part, field 0
    int64_t prev = -1;
    if (!name.empty()) {
      out.push_back(1);
      PutUint(out, name.size());
      out += name;
      prev = 0;
    }
    // The id is field 1: its delta is 1 after a name and 2 when an empty name was left out.
    PutUint(out, static_cast<uint64_t>(1 - prev));
    PutInt(out, id);
    out.push_back(0);
  }

  void define(const Schema* s) {
    size_t at = beginMessage();
    int64_t id = ids_.at(s);
    PutInt(out, -id);
    if (s->kind == Kind::Record) {
      out.push_back(3);  // wire type field 2: record type definition
      common(s->name, id);
      if (!s->fields.empty()) {
        out.push_back(1);
        PutUint(out, s->fields.size());
        for (const Field& f : s->fields) {
          // An entry is a small record of name and type id: a Bool field named ok becomes 01 02
          // 'o' 'k' 01, the id, 00.
          out.push_back(1);
          size_t n = strlen(f.name);
          PutUint(out, n);
          out.append(f.name, n);
          out.push_back(1);
          PutInt(out, idOf(f.type()));
          out.push_back(0);
        }
      }
      out.push_back(0);
    } else {
      out.push_back(2);  // wire type field 1: list type definition
      common(s->name, id);
      out.push_back(1);
      PutInt(out, idOf(s->elem()));
      out.push_back(0);
    }
    out.push_back(0);
    endMessage(at);
  }

  // A plain record never counts as zero, even when its fields are, and neither does an optional
  // that is set. That lets a reader tell a set optional with zero content from an unset one.
  static bool zero(const Schema* s, const void* p) {
    switch (s->kind) {
      case Kind::Bool:
        return !*static_cast<const bool*>(p);
      case Kind::Int:
      case Kind::Uint:
        return loadU(p, s->bits) == 0;
      case Kind::Bytes:
      case Kind::Text:
        return static_cast<const std::string*>(p)->empty();
      case Kind::List:
        return s->size(p) == 0;
      case Kind::Record:
        return s->optional && s->get(p) == nullptr;
    }
    return false;
  }

  void record(const Schema* s, const void* p) {
    int64_t prev = -1;
    for (size_t i = 0; i < s->fields.size(); i++) {
      const Field& f = s->fields[i];
      const Schema* fs = f.type();
      const void* fp = fieldPtr(p, f);
      if (zero(fs, fp)) continue;
      // prev moves on written fields alone: with fields 0 and 3 set, the deltas are 1 and 3. A
      // delta is at least 1, so the closing 0 is unambiguous.
      PutUint(out, static_cast<uint64_t>(static_cast<int64_t>(i) - prev));
      value(fs, fp);
      prev = static_cast<int64_t>(i);
    }
    out.push_back(0);
  }

  void value(const Schema* s, const void* p) {
    switch (s->kind) {
      case Kind::Bool:
        PutUint(out, *static_cast<const bool*>(p) ? 1 : 0);
        break;
      case Kind::Int:
        PutInt(out, loadI(p, s->bits));
        break;
      case Kind::Uint:
        PutUint(out, loadU(p, s->bits));
        break;
      case Kind::Bytes:
      case Kind::Text: {
        const auto& str = *static_cast<const std::string*>(p);
        PutUint(out, str.size());
        out += str;
        break;
      }
      case Kind::List: {
        size_t n = s->size(p);
        PutUint(out, n);
        const Schema* e = s->elem();
        // Zero elements are written too, since the reader goes by count and elements carry no
        // number.
        for (size_t i = 0; i < n; i++) value(e, s->at(p, i));
        break;
      }
      case Kind::Record:
        record(concrete(s), s->optional ? s->get(p) : p);
        break;
    }
  }
};

// ---- reading ----

class Decoder {
 public:
  // The definitions are held by reference and maps_ is keyed by their addresses, so they must
  // outlive the Decoder. Without bounds the budget is SIZE_MAX, in effect no limit.
  Decoder(const Defs& d, const Bounds* b) : defs_(d), budget_(b ? b->memory : SIZE_MAX) {}

  util::Error top(std::string_view payload, int64_t id, const Schema* s, void* v) {
    In in(payload);
    const Schema* c = concrete(s);
    auto it = defs_.types.find(id);
    bool wireRecord = it != defs_.types.end() && it->second.kind == WireType::K::Record;
    if (wireRecord) {
      if (c->kind != Kind::Record) return Fail("a record where another type is expected");
      const std::vector<int>& m = mapping(it->second, c);
      // Catches a stream of an unrelated record, which would otherwise decode without error and
      // set nothing. If either side has no fields, there is nothing to match and the check is
      // skipped.
      if (!it->second.fields.empty() && !c->fields.empty()) {
        bool any = false;
        for (int x : m) any |= x >= 0;
        if (!any) return Fail("no field of the stream's record matches");
      }
      if (auto e = value(in, id, s, v, 0); !e.ok()) return e;
    } else {
      uint64_t z;
      if (!in.uint(z) || z != 0) return Fail("bad start of a non-record value");
      if (auto e = value(in, id, s, v, 0); !e.ok()) return e;
    }
    if (in.left() != 0) return Fail("bytes left in the value message");
    return {};
  }

 private:
  const Defs& defs_;
  size_t budget_;  // memory the lists' elements may still take
  struct pairHash {
    size_t operator()(const std::pair<const WireType*, const Schema*>& k) const {
      return std::hash<const void*>()(k.first) * 31 + std::hash<const void*>()(k.second);
    }
  };
  // Looked up by hash, so that a stream of many type definitions decodes in linear time;
  // references into an unordered_map stay valid as it grows.
  std::unordered_map<std::pair<const WireType*, const Schema*>, std::vector<int>, pairHash> maps_;

  // For each field of w, the index of the local field with its name, or -1.
  const std::vector<int>& mapping(const WireType& w, const Schema* s) {
    // Worked out once for a pair of types and then reused. Wire fields a, b, c against local c, a
    // give 1, -1, 0.
    auto [it, made] = maps_.try_emplace({&w, s});
    if (!made) return it->second;
    std::vector<int>& m = it->second;
    m.assign(w.fields.size(), -1);
    for (size_t i = 0; i < w.fields.size(); i++)
      for (size_t j = 0; j < s->fields.size(); j++)
        if (w.fields[i].first == s->fields[j].name) {
          m[i] = static_cast<int>(j);
          break;
        }
    return m;
  }

  // Kinds must agree exactly: a wire int is refused for a Uint field even if its value would fit.
  util::Error value(In& in, int64_t id, const Schema* s, void* p, int depth) {
    if (depth > detail::kMaxDepth) return Fail("value nested too deeply");
    uint64_t u;
    int64_t i;
    std::string_view sv;
    switch (id) {
      case kBool:
        if (s->kind != Kind::Bool) return Fail("incompatible types");
        if (!in.uint(u)) return Fail("value cut short");
        *static_cast<bool*>(p) = u != 0;
        return {};
      case kInt:
        if (s->kind != Kind::Int) return Fail("incompatible types");
        if (!in.sint(i)) return Fail("value cut short");
        if (!storeI(p, s->bits, i)) return Fail("value overflows the field");
        return {};
      case kUint:
        if (s->kind != Kind::Uint) return Fail("incompatible types");
        if (!in.uint(u)) return Fail("value cut short");
        if (!storeU(p, s->bits, u)) return Fail("value overflows the field");
        return {};
      case kBytes:
      case kText:
        if (s->kind != (id == kBytes ? Kind::Bytes : Kind::Text)) return Fail("incompatible types");
        if (!in.str(sv)) return Fail("value cut short");
        static_cast<std::string*>(p)->assign(sv);
        return {};
      default:
        break;
    }
    auto it = defs_.types.find(id);
    if (it == defs_.types.end()) return Fail("value of an undefined type");
    const WireType& w = it->second;
    if (w.kind == WireType::K::List && s->kind == Kind::List) {
      uint64_t n;
      if (!in.uint(n) || n > in.left()) return Fail("list longer than the bytes left");
      // Dividing avoids the overflow that n * elemSize could have, and max avoids a division by
      // zero. With 1000 left and elements of 24 bytes, 41 pass and 42 fail. What a list takes is
      // not handed back, so the budget covers the lists of the whole value together.
      if (n > budget_ / std::max<size_t>(s->elemSize, 1)) return ErrTooBig();
      budget_ -= n * s->elemSize;
      // The cap keeps a large claimed count from reserving memory before its elements have been
      // read; longer lists grow as they are pushed.
      s->reserve(p, n < 4096 ? n : 4096);
      const Schema* e = s->elem();
      for (uint64_t k = 0; k < n; k++)
        if (auto err = value(in, w.elem, e, s->push(p), depth + 1); !err.ok()) return err;
      return {};
    }
    if (w.kind == WireType::K::Record && s->kind == Kind::Record) {
      const Schema* c = concrete(s);
      void* rec = s->optional ? s->emplace(p) : p;
      const std::vector<int>& m = mapping(w, c);
      return detail::Fields(in, w, [&](size_t k) {
        int64_t wid = w.fields[k].second;
        // The bytes must be consumed even with no place to put them, or the next delta would be
        // read from inside this value.
        if (m[k] < 0) return detail::Skip(in, defs_, wid, depth + 1);
        const Field& f = c->fields[m[k]];
        return value(in, wid, f.type(), fieldPtr(rec, f), depth + 1);
      });
    }
    return Fail("incompatible types");
  }
};

}  // namespace

Head HeadOf(const Schema* s) { return Encoder().head(s); }

std::string EncodeValue(const Schema* s, const void* v) {
  Encoder e;
  e.stream(s, v);
  // Returning a member does not move it by itself; without std::move the string would be copied.
  return std::move(e.out);
}

std::string EncodeValue(const Head& h, const Schema* s, const void* v) {
  Encoder e;
  e.stream(h, s, v);
  return std::move(e.out);
}

const util::Error& ErrTooBig() {
  // One shared instance, because Is matches errors by identity and not by text.
  static const util::Error e = util::Error::New("wire: the value needs more memory than allowed");
  return e;
}

// A null b means no limit. After an error v may be partly written.
util::Error DecodeValue(std::string_view in, const Schema* s, void* v, const Bounds* b) {
  Defs defs;
  int64_t id;
  std::string_view payload;
  if (auto e = detail::ParseStream(in, defs, id, payload); !e.ok()) return e;
  Decoder d(defs, b);
  return d.top(payload, id, s, v);
}

}  // namespace wire
