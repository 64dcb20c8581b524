// The schema-less reader: turns any stream into its type definitions and a tree of its value,
// for people who inspect captured bodies, journal records and segments. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/err.h"

namespace wire {

struct Node {
  enum class T { Bool, Int, Uint, Float, Complex, Bytes, Text, List, Map, Record };
  T t = T::Record;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;           // Uint; the raw bits of a Float; the real part's bits of a Complex
  uint64_t u2 = 0;          // the imaginary part's bits of a Complex
  std::string s;            // Bytes, Text
  std::vector<Node> elems;  // List; Map as key, value, key...; Record: present fields
  std::vector<std::string> names;  // Record: the name of each of elems
};

struct TypeDef {
  int64_t id = 0;
  std::string kind;  // "list", "record", "array", "map", "custom"
  std::string name;
  std::vector<std::pair<std::string, int64_t>> fields;
  int64_t elem = 0, key = 0;
};

struct Tree {
  std::vector<TypeDef> types;  // in the order of the stream
  int64_t valueType = 0;
  Node value;
};

// Reads a complete stream of one value.
util::Error ReadTree(std::string_view in, Tree& out);

// The value as JSON: records as objects by field name, lists as arrays, byte strings as base64
// text, integers exact.
std::string NodeJSON(const Node& n);
// The whole tree: {"types":[...],"value":...}.
std::string TreeJSON(const Tree& t);

// JSON helpers shared by the inspection commands.
void AppendJSONString(std::string& out, std::string_view s);
std::string Base64(std::string_view s);

}  // namespace wire
