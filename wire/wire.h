// The value stream encoding: the self-describing byte form of every body exchanged with the
// drive service, every journal record and every segment's operation list.
//
// A stream is a sequence of messages (length, type id, payload). Definition messages (negative
// id) describe the record and list types that the value uses; one value message (non-negative
// id) carries the value. Records are matched by field name, so a reader fills what it knows
// and skips the rest.
//
// Records state their fields once, in a Schema (name, member, type), and that one statement
// serves both directions:
//
//   struct HelloReq {
//     std::string Label;
//     uint32_t Client = 0;
//     static const wire::Schema& schema();
//   };
//   const wire::Schema& HelloReq::schema() {
//     static const auto s = wire::Record<HelloReq>("HelloReq", {{"Label", &HelloReq::Label},
//                                                             {"Client", &HelloReq::Client}});
//     return s;
//   }
//
// Supported member types: bool, signed and unsigned integers of 8 to 64 bits, std::string
// (text), wire::Bytes (byte string), std::vector<T> (list), std::optional<R> (optional nested
// record) and nested records. Encoding never fails; decoding returns an error for any input it
// cannot read and then leaves the destination untouched. All functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/err.h"

namespace wire {

// A byte string (wire type 5), as opposed to text (wire type 6).
struct Bytes : std::string {
  using std::string::string;
  Bytes() = default;
  explicit Bytes(std::string s) : std::string(std::move(s)) {}
};

// Predefined wire type identifiers.
enum : int64_t {
  kBool = 1,
  kInt = 2,
  kUint = 3,
  kFloat = 4,
  kBytes = 5,
  kText = 6,
  kComplex = 7,
  kInterface = 8,
  kFirstUserId = 64,
};

enum class Kind : uint8_t { Bool, Int, Uint, Bytes, Text, List, Record };

struct Schema;

// One field of a record: its wire name, where it lives in the record, and its type.
struct Field {
  template <class R, class M>
  Field(const char* n, M R::*mp);
  const char* name;
  ptrdiff_t offset;
  const Schema* (*type)();  // resolved lazily so records may refer to each other
};

// The local description of one type. Made once per type and never freed.
struct Schema {
  Kind kind;
  std::string name;  // record name, or the name written for a list type
  // Integers: width and signedness; the value must fit on decoding.
  int bits = 0;
  // Lists: the element type and the container's operations.
  const Schema* (*elem)() = nullptr;
  size_t (*size)(const void*) = nullptr;
  const void* (*at)(const void*, size_t) = nullptr;
  void* (*push)(void*) = nullptr;
  void (*reserve)(void*, size_t) = nullptr;
  size_t elemSize = 0;  // the memory one element takes in the container
  // Records: fields in wire order; `optional` marks std::optional<R> (then `get`/`emplace`).
  std::vector<Field> fields;
  bool optional = false;
  const Schema* inner = nullptr;  // the record an optional holds
  const void* (*get)(const void*) = nullptr;
  void* (*emplace)(void*) = nullptr;
};

template <class T>
const Schema* SchemaOf();

// Builds the schema of record R from its fields (in wire order).
template <class R>
Schema Record(std::string name, std::vector<Field> fields) {
  Schema s;
  s.kind = Kind::Record;
  s.name = std::move(name);
  s.fields = std::move(fields);
  return s;
}

template <class R, class M>
Field::Field(const char* n, M R::*mp) : name(n), type(&SchemaOf<M>) {
  R tmp{};
  offset = reinterpret_cast<const char*>(&(tmp.*mp)) - reinterpret_cast<const char*>(&tmp);
}

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
Schema intSchema() {
  Schema s;
  s.kind = std::is_signed_v<T> ? Kind::Int : Kind::Uint;
  s.bits = static_cast<int>(sizeof(T) * 8);
  s.name = std::is_signed_v<T> ? "int" : "uint";
  return s;
}

template <class V>
Schema listSchema() {
  using E = typename V::value_type;
  Schema s;
  s.kind = Kind::List;
  s.elem = &SchemaOf<E>;
  s.size = [](const void* p) { return static_cast<const V*>(p)->size(); };
  s.at = [](const void* p, size_t i) -> const void* { return &(*static_cast<const V*>(p))[i]; };
  s.push = [](void* p) -> void* { return &static_cast<V*>(p)->emplace_back(); };
  s.reserve = [](void* p, size_t n) { static_cast<V*>(p)->reserve(n); };
  s.elemSize = sizeof(E);
  return s;
}

template <class O>
Schema optionalSchema() {
  using R = typename O::value_type;
  Schema s = *SchemaOf<R>();
  s.optional = true;
  s.inner = SchemaOf<R>();
  s.get = [](const void* p) -> const void* {
    const O& o = *static_cast<const O*>(p);
    return o ? &*o : nullptr;
  };
  s.emplace = [](void* p) -> void* { return &static_cast<O*>(p)->emplace(); };
  return s;
}

Schema primitive(Kind k, const char* name);
void nameList(Schema& s);  // names a list type after its element

}  // namespace detail

template <class T>
const Schema* SchemaOf() {
  if constexpr (std::is_same_v<T, bool>) {
    static const Schema s = detail::primitive(Kind::Bool, "bool");
    return &s;
  } else if constexpr (std::is_integral_v<T>) {
    static const Schema s = detail::intSchema<T>();
    return &s;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    static const Schema s = detail::primitive(Kind::Bytes, "[]uint8");
    return &s;
  } else if constexpr (std::is_same_v<T, std::string>) {
    static const Schema s = detail::primitive(Kind::Text, "string");
    return &s;
  } else if constexpr (detail::IsVector<T>::value) {
    static_assert(!std::is_same_v<T, std::vector<uint8_t>>, "use wire::Bytes for byte strings");
    static const Schema s = [] {
      Schema l = detail::listSchema<T>();
      detail::nameList(l);
      return l;
    }();
    return &s;
  } else if constexpr (detail::IsOptional<T>::value) {
    static const Schema s = detail::optionalSchema<T>();
    return &s;
  } else {
    return &T::schema();
  }
}

// The opening of every stream of one top-level type: the definition messages, which depend on
// the type alone, and the identifier its value message carries. Made once per type, so that a
// stream repeats its definitions without working them out again.
struct Head {
  std::string defs;
  int64_t id = 0;
};
Head HeadOf(const Schema* s);

// Encodes one value (a record, or a list of records) as a complete stream; with a head, one that
// HeadOf made for s.
std::string EncodeValue(const Schema* s, const void* v);
std::string EncodeValue(const Head& h, const Schema* s, const void* v);
template <class T>
std::string Encode(const T& v) {
  static const Head head = HeadOf(SchemaOf<T>());
  return EncodeValue(head, SchemaOf<T>(), &v);
}

// What decoding a stream from outside may take: the memory of the lists' elements, counted
// before they are made (a one-byte empty record can become a few hundred bytes of record).
// Text and byte strings take at most the stream's own size on top.
struct Bounds {
  size_t memory = SIZE_MAX;
};

// The error of a stream that would need more than its Bounds; test with Is.
const util::Error& ErrTooBig();

// Decodes a complete stream into v, which must be zero (freshly constructed). Without bounds
// (streams this system wrote itself) only the stream's own size limits the lists.
util::Error DecodeValue(std::string_view in, const Schema* s, void* v, const Bounds* b = nullptr);
template <class T>
util::Error Decode(std::string_view in, T& out, const Bounds* b = nullptr) {
  T tmp{};
  util::Error e = DecodeValue(in, SchemaOf<T>(), &tmp, b);
  if (e.ok()) out = std::move(tmp);
  return e;
}

// Appends an unsigned / signed integer in the stream's integer form.
void PutUint(std::string& out, uint64_t v);
void PutInt(std::string& out, int64_t v);

}  // namespace wire
