#include "wire/wire.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "wire/tree.h"

namespace wire {
namespace {

std::string hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out += {d[c >> 4], d[c & 15]};
  }
  return out;
}

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 3)
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

struct Hello {
  std::string Label;
  uint32_t Client = 0;
  static const Schema& schema() {
    static const Schema s =
        Record<Hello>("HelloReq", {{"Label", &Hello::Label}, {"Client", &Hello::Client}});
    return s;
  }
};

struct Nothing {
  static const Schema& schema() {
    static const Schema s = Record<Nothing>("", {});
    return s;
  }
};

struct Inner {
  uint32_t A = 0;
  bool operator==(const Inner&) const = default;
  static const Schema& schema() {
    static const Schema s = Record<Inner>("Inner", {{"A", &Inner::A}});
    return s;
  }
};

struct All {
  bool B = false;
  int8_t I8 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint64_t U64 = 0;
  std::string Text;
  Bytes Raw;
  std::vector<uint64_t> Nums;
  Inner In;
  std::optional<Inner> Opt;
  std::vector<Inner> Ins;
  bool operator==(const All&) const = default;
  static const Schema& schema() {
    static const Schema s = Record<All>("All", {{"B", &All::B},
                                                {"I8", &All::I8},
                                                {"I32", &All::I32},
                                                {"I64", &All::I64},
                                                {"U8", &All::U8},
                                                {"U64", &All::U64},
                                                {"Text", &All::Text},
                                                {"Raw", &All::Raw},
                                                {"Nums", &All::Nums},
                                                {"In", &All::In},
                                                {"Opt", &All::Opt},
                                                {"Ins", &All::Ins}});
    return s;
  }
};

// The same record as another program might define it: fewer fields, one unknown.
struct Narrow {
  uint64_t U64 = 0;
  std::string Extra;
  static const Schema& schema() {
    static const Schema s =
        Record<Narrow>("All", {{"U64", &Narrow::U64}, {"Extra", &Narrow::Extra}});
    return s;
  }
};

struct Small {
  uint8_t U64 = 0;  // narrower than what the stream carries
  static const Schema& schema() {
    static const Schema s = Record<Small>("All", {{"U64", &Small::U64}});
    return s;
  }
};

struct Unrelated {
  uint32_t Zzz = 0;
  static const Schema& schema() {
    static const Schema s = Record<Unrelated>("U", {{"Zzz", &Unrelated::Zzz}});
    return s;
  }
};

TEST(Encode, WorkedExamplesByteForByte) {
  Hello h{"abc", 7};
  std::string s = Encode(h);
  EXPECT_EQ(s.size(), 55u);
  EXPECT_EQ(hex(s),
            "2B FF 81 03 01 01 08 48 65 6C 6C 6F 52 65 71 01 FF 82 00 01 02 01 05 4C 61 62 65 6C "
            "01 0C 00 01 06 43 6C 69 65 6E 74 01 06 00 00 00 0A FF 82 01 03 61 62 63 01 07 00");
  Hello noLabel{"", 7};
  std::string v = Encode(noLabel);
  EXPECT_EQ(hex(v.substr(44)), "05 FF 82 02 07 00");

  // The empty record, with the writer's first id 65 it is defined as 65, not 66; the form
  // is the same as the example's with its id.
  std::string e = Encode(Nothing{});
  EXPECT_EQ(hex(e), "0A FF 81 03 01 02 FF 82 00 00 00 03 FF 82 00");
}

TEST(Encode, AStreamFromTheTypesHeadIsTheStreamOfAFreshWriter) {
  // Every kind of field, zero and set, and a top-level list, each encoded twice: the second
  // stream repeats the definitions that the first one worked out.
  All full{true, -3,  70000,  -1,  200,      uint64_t{1} << 40,
           "t",  "r", {1, 2}, {5}, Inner{6}, {{7}, {8}}};
  for (const All& v : {All{}, full, All{}}) {
    EXPECT_EQ(Encode(v), EncodeValue(SchemaOf<All>(), &v));
    All back;
    ASSERT_TRUE(Decode(Encode(v), back).ok());
    EXPECT_EQ(back, v);
  }
  for (const std::vector<Inner>& l : {std::vector<Inner>{{1}, {2}}, std::vector<Inner>{}})
    EXPECT_EQ(Encode(l), EncodeValue(SchemaOf<std::vector<Inner>>(), &l));
}

TEST(Encode, IntegerAndFieldForms) {
  struct Case {
    All v;
    std::string valueHex;  // the value message's payload after the id
  };
  All eightBit;
  eightBit.U8 = 200;
  All neg;
  neg.I64 = -1;
  All most;
  most.I64 = INT64_MIN;
  All zeros;
  zeros.Nums = {0, 0, 0};
  All nested;  // a nested record is written even when all its fields are zero
  All opt;
  opt.Opt = Inner{};
  Case cases[] = {
      {All{}, "0A 00 00"},              // only the nested record In, then end
      {eightBit, "05 FF C8 05 00 00"},  // U8 is field 4: delta 5, FF C8
      {neg, "04 01 06 00 00"},          // I64 field 3: delta 4, -1 is 01
      {most, "04 F8 FF FF FF FF FF FF FF FF 06 00 00"},
      {zeros, "09 03 00 00 00 01 00 00"},  // Nums field 8; then In
      {opt, "0A 00 01 00 00"},             // In, then Opt present and empty
  };
  (void)nested;
  for (const Case& c : cases) {
    std::string s = Encode(c.v);
    // Find the value message: it is the last one; its payload follows "len FF 82".
    Tree t;
    ASSERT_TRUE(ReadTree(s, t).ok());
    size_t at = s.rfind(std::string("\xFF\x82", 2));
    EXPECT_EQ(hex(s.substr(at + 2)), c.valueHex);
    All back;
    ASSERT_TRUE(Decode(s, back).ok());
    EXPECT_EQ(back, c.v);
  }
}

TEST(Decode, RoundTripEveryKind) {
  All a;
  a.B = true;
  a.I8 = -128;
  a.I32 = 1000;
  a.I64 = INT64_MAX;
  a.U8 = 255;
  a.U64 = UINT64_MAX;
  a.Text = "näme";
  a.Raw = Bytes(std::string("\0\1\2", 3));
  a.Nums = {1, 128, 1ull << 40};
  a.In.A = 9;
  a.Opt = Inner{3};
  a.Ins = {Inner{1}, Inner{}, Inner{2}};
  All b;
  ASSERT_TRUE(Decode(Encode(a), b).ok());
  EXPECT_EQ(a, b);
}

TEST(Decode, MatchesFieldsByName) {
  All a;
  a.U64 = 42;
  a.Text = "skipped";
  a.Ins = {Inner{5}};
  Narrow n;
  ASSERT_TRUE(Decode(Encode(a), n).ok());
  EXPECT_EQ(n.U64, 42u);
  EXPECT_EQ(n.Extra, "");

  Small s;
  ASSERT_TRUE(Decode(Encode(a), s).ok());
  EXPECT_EQ(s.U64, 42);
  a.U64 = 300;
  util::Error e = Decode(Encode(a), s);
  EXPECT_FALSE(e.ok());

  Unrelated u;
  EXPECT_FALSE(Decode(Encode(a), u).ok()) << "no field matches the top-level record";
}

TEST(Decode, RejectsDamage) {
  Hello h{"abc", 7};
  std::string good = Encode(h);
  // A stream cut short at any byte is an error and leaves the destination untouched.
  for (size_t n = 0; n < good.size(); n++) {
    Hello out{"keep", 1};
    EXPECT_FALSE(Decode(good.substr(0, n), out).ok()) << n;
    EXPECT_EQ(out.Label, "keep");
  }
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"count byte of nine", unhex("0A FF 82 01 F7 00 00 00 00 00 00 00 00 00 00")},
      {"field delta past the fields",
       unhex("2B FF 81 03 01 01 08 48 65 6C 6C 6F 52 65 71 01 FF 82 00 01 02 01 05 4C 61 62 65 6C "
             "01 0C 00 01 06 43 6C 69 65 6E 74 01 06 00 00 00 03 FF 82 03 00")},
      {"undefined id", unhex("03 FF 84 00")},
      {"id below 64", unhex("0A FF 7F 03 01 02 FF 7E 00 00 00 03 FF 7E 00")},
      {"id defined twice",
       unhex("0A FF 81 03 01 02 FF 82 00 00 00 0A FF 81 03 01 02 FF 82 00 00 00 03 FF 82 00")},
      {"bytes left in a definition", unhex("0B FF 81 03 01 02 FF 82 00 00 00 00 03 FF 82 00")},
      {"definitions without a value", unhex("0A FF 81 03 01 02 FF 82 00 00 00")},
      {"list count past the bytes",
       unhex("2B FF 81 03 01 01 08 48 65 6C 6C 6F 52 65 71 01 FF 82 00 01 02 01 05 4C 61 62 65 6C "
             "01 0C 00 01 06 43 6C 69 65 6E 74 01 06 00 00 00 08 FF 82 01 FC 7F FF FF FF")},
      {"text where uint expected",
       unhex("2B FF 81 03 01 01 08 48 65 6C 6C 6F 52 65 71 01 FF 82 00 01 02 01 05 4C 61 62 65 6C "
             "01 0C 00 01 06 43 6C 69 65 6E 74 01 0C 00 00 00 05 FF 82 02 00 00")},
  };
  for (const Case& c : cases) {
    Hello out;
    EXPECT_FALSE(Decode(c.bytes, out).ok()) << c.name;
    Tree t;
    if (std::string(c.name) != "text where uint expected") {
      EXPECT_FALSE(ReadTree(c.bytes, t).ok()) << c.name;
    }
  }
}

TEST(Decode, BoundsCountListElementsBeforeTheyAreMade) {
  All a;
  a.Nums = {1, 2, 3};
  a.Ins = {Inner{1}, Inner{2}};
  const size_t need = 3 * sizeof(uint64_t) + 2 * sizeof(Inner);
  const std::string s = Encode(a);
  struct {
    size_t memory;
    bool fits;
  } cases[] = {{need, true}, {need - 1, false}, {0, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.memory);
    All out;
    Bounds b;
    b.memory = c.memory;
    util::Error e = Decode(s, out, &b);
    EXPECT_EQ(e.ok(), c.fits) << e.text();
    EXPECT_TRUE(c.fits ? out == a : e.Is(ErrTooBig())) << e.text();
  }
}

struct Outer {
  Inner In;
  static const Schema& schema() {
    static const Schema sch = Record<Outer>("O", {{"In", &Outer::In}});
    return sch;
  }
};

TEST(Decode, DefinitionsInEitherOrder) {
  Outer o;
  o.In.A = 5;
  std::string s = Encode(o);
  // Three messages, each short enough for a one-byte length: Outer (refers to the later
  // Inner), Inner, the value.
  size_t m1 = 1 + static_cast<uint8_t>(s[0]);
  size_t m2 = m1 + 1 + static_cast<uint8_t>(s[m1]);
  std::string swapped = s.substr(m1, m2 - m1) + s.substr(0, m1) + s.substr(m2);
  for (const std::string& in : {s, swapped}) {
    Outer back;
    util::Error e = Decode(in, back);
    ASSERT_TRUE(e.ok()) << e.text();
    EXPECT_EQ(back.In.A, 5u);
  }
}

TEST(Tree, ReadsWithoutSchema) {
  All a;
  a.I32 = -5;
  a.Raw = Bytes("hi");
  a.Ins = {Inner{1}};
  Tree t;
  ASSERT_TRUE(ReadTree(Encode(a), t).ok());
  EXPECT_EQ(NodeJSON(t.value), R"({"I32":-5,"Raw":"aGk=","In":{},"Ins":[{"A":1}]})");
  std::vector<Inner> top = {Inner{7}, Inner{}};
  ASSERT_TRUE(ReadTree(Encode(top), t).ok());
  EXPECT_EQ(NodeJSON(t.value), R"([{"A":7},{}])");
}

}  // namespace
}  // namespace wire
