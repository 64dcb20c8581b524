/*
 * Builds a tree of nodes from a stream by following the type definitions the stream itself
 * carries, and renders trees as JSON. ReadTree splits the stream with ParseStream, copies the
 * definitions in their order of arrival, then lets readNode fill the value from the payload by
 * recursion. Rendering is a separate pass: appendNode walks the finished nodes and appends to one
 * growing string. The nodes own copies of their names and bytes, so a tree can outlive the stream
 * it came from.
 */
#include "wire/tree.h"

#include <cstdio>

#include "wire/reader.h"
#include "wire/wire.h"

namespace wire {

using detail::Defs;
using detail::Fail;
using detail::In;
using detail::WireType;

namespace {

// Expects a fresh n: lists and records append to elems without clearing it, and members a kind
// does not use keep their defaults.
util::Error readNode(In& in, const Defs& defs, int64_t id, Node& n, int depth) {
  if (depth > detail::kMaxDepth) return Fail("value nested too deeply");
  std::string_view sv;
  switch (id) {
    case kBool:
      n.t = Node::T::Bool;
      if (!in.uint(n.u)) return Fail("value cut short");
      n.b = n.u != 0;
      return {};
    case kInt:
      n.t = Node::T::Int;
      return in.sint(n.i) ? util::Error() : Fail("value cut short");
    case kUint:
      n.t = Node::T::Uint;
      return in.uint(n.u) ? util::Error() : Fail("value cut short");
    case kFloat:
      n.t = Node::T::Float;
      return in.uint(n.u) ? util::Error() : Fail("value cut short");
    case kComplex:
      n.t = Node::T::Complex;
      return in.uint(n.u) && in.uint(n.u2) ? util::Error() : Fail("value cut short");
    case kBytes:
    case kText:
      n.t = id == kBytes ? Node::T::Bytes : Node::T::Text;
      if (!in.str(sv)) return Fail("value cut short");
      n.s = sv;
      return {};
    default:
      break;
  }
  auto it = defs.types.find(id);
  if (it == defs.types.end()) return Fail("value of an undefined type");
  const WireType& w = it->second;
  switch (w.kind) {
    case WireType::K::Custom:
      n.t = Node::T::Bytes;
      if (!in.str(sv)) return Fail("value cut short");
      n.s = sv;
      return {};
    case WireType::K::List:
    case WireType::K::Array:
    case WireType::K::Map: {
      uint64_t cnt;
      // A value takes at least one byte, so this check bounds the loop by the size of the input.
      if (!in.uint(cnt) || cnt > in.left()) return Fail("list longer than the bytes left");
      n.t = w.kind == WireType::K::Map ? Node::T::Map : Node::T::List;
      for (uint64_t k = 0; k < cnt; k++) {
        if (w.kind == WireType::K::Map) {
          n.elems.emplace_back();
          // The reference from back() stays valid during the call, which adds to that node's own
          // elems and not to this vector. Two pairs end up as four elems: key, value, key, value.
          if (auto e = readNode(in, defs, w.key, n.elems.back(), depth + 1); !e.ok()) return e;
        }
        n.elems.emplace_back();
        if (auto e = readNode(in, defs, w.elem, n.elems.back(), depth + 1); !e.ok()) return e;
      }
      return {};
    }
    case WireType::K::Record: {
      n.t = Node::T::Record;
      // Fields absent from the stream get no node. A name and a node are added together, so equal
      // indexes in names and elems belong to one field.
      return detail::Fields(in, w, [&](size_t k) {
        n.names.push_back(w.fields[k].first);
        n.elems.emplace_back();
        return readNode(in, defs, w.fields[k].second, n.elems.back(), depth + 1);
      });
    }
  }
  return Fail("unknown type kind");
}

// TreeJSON compares these strings with "record" and "map" to choose what it prints, so both places
// must change together.
const char* kindName(WireType::K k) {
  switch (k) {
    case WireType::K::List:
      return "list";
    case WireType::K::Record:
      return "record";
    case WireType::K::Array:
      return "array";
    case WireType::K::Map:
      return "map";
    case WireType::K::Custom:
      return "custom";
  }
  return "?";
}

void appendNode(std::string& out, const Node& n) {
  switch (n.t) {
    case Node::T::Bool:
      out += n.b ? "true" : "false";
      break;
    case Node::T::Int:
      out += std::to_string(n.i);
      break;
    case Node::T::Uint:
      out += std::to_string(n.u);
      break;
    case Node::T::Float:
    case Node::T::Complex:
      // Not used by this system's records: shown as their raw bits.
      out += std::to_string(n.u);
      if (n.t == Node::T::Complex) {
        out.push_back(',');
        out += std::to_string(n.u2);
      }
      break;
    case Node::T::Bytes:
      // Raw bytes need not form valid text, which a JSON string requires, hence base64.
      AppendJSONString(out, Base64(n.s));
      break;
    case Node::T::Text:
      AppendJSONString(out, n.s);
      break;
    // A map becomes a flat array such as [1,"a",2,"b"], since keys of a JSON object can be nothing
    // but strings.
    case Node::T::List:
    case Node::T::Map:
      out.push_back('[');
      for (size_t k = 0; k < n.elems.size(); k++) {
        if (k) out.push_back(',');
        appendNode(out, n.elems[k]);
      }
      out.push_back(']');
      break;
    case Node::T::Record:
      out.push_back('{');
      for (size_t k = 0; k < n.elems.size(); k++) {
        if (k) out.push_back(',');
        AppendJSONString(out, n.names[k]);
        out.push_back(':');
        appendNode(out, n.elems[k]);
      }
      out.push_back('}');
      break;
  }
}

}  // namespace

// out is replaced after the whole stream has been read, so a failure leaves it as it was.
util::Error ReadTree(std::string_view s, Tree& out) {
  Defs defs;
  int64_t id;
  std::string_view payload;
  if (auto e = detail::ParseStream(s, defs, id, payload); !e.ok()) return e;
  Tree t;
  for (int64_t d : defs.order) {
    const WireType& w = defs.types.at(d);
    TypeDef td;
    td.id = d;
    td.kind = kindName(w.kind);
    td.name = w.name;
    td.fields = w.fields;
    td.elem = w.elem;
    td.key = w.key;
    t.types.push_back(std::move(td));
  }
  t.valueType = id;
  In in(payload);
  auto it = defs.types.find(id);
  // A record value starts directly with its fields. Other values must have a zero byte in front;
  // that includes built-in types, which have no entry in defs.
  if (it == defs.types.end() || it->second.kind != WireType::K::Record) {
    uint64_t z;
    if (!in.uint(z) || z != 0) return Fail("bad start of a non-record value");
  }
  if (auto e = readNode(in, defs, id, t.value, 0); !e.ok()) return e;
  if (in.left() != 0) return Fail("bytes left in the value message");
  out = std::move(t);
  return {};
}

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  // Unsigned, so bytes from 0x80 up do not pass for control characters in the test below; they are
  // copied as they are, which keeps UTF-8 intact.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      // Escaping these three keeps a tag inside the text from being read as markup when the JSON
      // sits in an HTML page.
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string Base64(std::string_view s) {
  static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((s.size() + 2) / 3 * 4);
  size_t i = 0;
  // Three bytes become four 6-bit indexes: "Man" is 0x4D616E, split into 19, 22, 5 and 46, giving
  // TWFu. Testing i + 2 against the size, not i against size - 2, avoids wrapping below zero on
  // short input.
  for (; i + 2 < s.size(); i += 3) {
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], A[v & 63]};
  }
  // At most two bytes are left here. One gives two characters and two pads, "M" to TQ==; two give
  // three characters and one pad, "Ma" to TWE=.
  if (i + 1 == s.size()) {
    uint32_t v = uint8_t(s[i]) << 16;
    out += {A[v >> 18], A[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == s.size()) {
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
    out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], '='};
  }
  return out;
}

std::string NodeJSON(const Node& n) {
  std::string out;
  appendNode(out, n);
  return out;
}

std::string TreeJSON(const Tree& t) {
  std::string out = "{\"types\":[";
  for (size_t k = 0; k < t.types.size(); k++) {
    const TypeDef& d = t.types[k];
    if (k) out.push_back(',');
    out += "{\"id\":" + std::to_string(d.id) + ",\"kind\":";
    AppendJSONString(out, d.kind);
    out += ",\"name\":";
    AppendJSONString(out, d.name);
    if (d.kind == "record") {
      out += ",\"fields\":[";
      for (size_t f = 0; f < d.fields.size(); f++) {
        if (f) out.push_back(',');
        out += "{\"name\":";
        AppendJSONString(out, d.fields[f].first);
        out += ",\"type\":" + std::to_string(d.fields[f].second) + "}";
      }
      out += "]";
    } else {
      // Also printed for a custom type, where elem keeps its default 0.
      out += ",\"elem\":" + std::to_string(d.elem);
      if (d.kind == "map") out += ",\"key\":" + std::to_string(d.key);
    }
    out += "}";
  }
  out += "],\"value\":";
  appendNode(out, t.value);
  out += "}";
  return out;
}

}  // namespace wire
