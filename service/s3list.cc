// Reading a bucket listing (ListObjectsV2's XML answer). Only the few elements the sweep needs
// are looked at; anything else in the text is passed over. It depends on nothing beyond the
// standard library, so the fuzz build takes it as it is.
#include <cstdint>
#include <ctime>

#include "service/s3.h"

namespace service {

namespace {

// The text between <tag> and </tag> from pos on; false when there is none.
bool element(std::string_view s, std::string_view tag, size_t& pos, std::string_view& out) {
  std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  size_t a = s.find(open, pos);
  if (a == std::string_view::npos) return false;
  a += open.size();
  size_t b = s.find(close, a);
  if (b == std::string_view::npos) return false;
  out = s.substr(a, b - a);
  pos = b + close.size();
  return true;
}

// Replaces XML's five named entities and numeric ones below 128; false on any other "&".
bool unescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '&') {
      out.push_back(in[i]);
      continue;
    }
    size_t semi = in.find(';', i);
    if (semi == std::string_view::npos || semi - i > 8) return false;
    std::string_view ent = in.substr(i + 1, semi - i - 1);
    if (ent == "amp")
      out.push_back('&');
    else if (ent == "lt")
      out.push_back('<');
    else if (ent == "gt")
      out.push_back('>');
    else if (ent == "quot")
      out.push_back('"');
    else if (ent == "apos")
      out.push_back('\'');
    else if (ent.size() >= 2 && ent[0] == '#') {
      int v = 0;
      for (char c : ent.substr(1)) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        if (v > 127) return false;
      }
      out.push_back(static_cast<char>(v));
    } else {
      return false;
    }
    i = semi;
  }
  return true;
}

// "2026-12-31T16:49:08.256Z" as Unix nanoseconds; false for anything else.
bool isoTime(std::string_view s, int64_t& ns) {
  auto num = [&](size_t at, size_t n, int& v) {
    if (at + n > s.size()) return false;
    v = 0;
    for (size_t i = at; i < at + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  struct tm t {};
  int y, mo, d, h, mi, se;
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || s[10] != 'T' || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) ||
      s[16] != ':' || !num(17, 2, se) || s.back() != 'Z')
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
  int64_t frac = 0;
  size_t i = 19;
  if (s[i] == '.') {
    int64_t scale = 100'000'000;
    for (i++; i < s.size() - 1; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      frac += (s[i] - '0') * scale;
      scale /= 10;
    }
  }
  if (i != s.size() - 1) return false;
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = se;
  ns = static_cast<int64_t>(timegm(&t)) * 1'000'000'000 + frac;
  return true;
}

// A decimal number of at most 18 digits.
bool decimal(std::string_view s, uint64_t& v) {
  if (s.empty() || s.size() > 18) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

bool ParseListPage(std::string_view xml, ListPage& out) {
  out = ListPage{};
  if (xml.find("<ListBucketResult") == std::string_view::npos) return false;
  size_t pos = 0;
  std::string_view v;
  std::string_view contents;
  while (element(xml, "Contents", pos, contents)) {
    size_t p = 0;
    std::string_view key, mod, sz;
    ListPage::Entry e;
    if (!element(contents, "Key", p, key) || !unescape(key, e.key)) return false;
    p = 0;
    if (!element(contents, "LastModified", p, mod) || !isoTime(mod, e.modified)) return false;
    p = 0;
    uint64_t size = 0;
    if (element(contents, "Size", p, sz) && !decimal(sz, size)) return false;
    e.size = static_cast<int64_t>(size);
    out.entries.push_back(std::move(e));
  }
  pos = 0;
  out.truncated = element(xml, "IsTruncated", pos, v) && v == "true";
  pos = 0;
  if (out.truncated && (!element(xml, "NextContinuationToken", pos, v) || !unescape(v, out.next) ||
                        out.next.empty()))
    return false;
  return true;
}

}  // namespace service
