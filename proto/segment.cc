/*
 * Builds and parses object keys and log segments, and times the wait before a request. Both
 * parsers check their input fully and fill the caller's output only on success, so a refused input
 * leaves it as it was. A segment is read from its end: the magic, then D, which separates the
 * inline data from the operation list.
 */
#include "proto/segment.h"

namespace proto {

std::string BlockKey(uint32_t mount, uint64_t counter) {
  return "blk/" + std::to_string(mount) + "/" + std::to_string(counter);
}

std::string SegKey(uint32_t mount, uint64_t batch) {
  return "seg/" + std::to_string(mount) + "/" + std::to_string(batch);
}

namespace {
bool decimal(std::string_view s, uint64_t max, uint64_t& v) {
  if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return false;
  uint64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. For 4294967296 with max UINT32_MAX, x is 429496729 at
    // the last digit 6 and (max - 6) / 10 is 429496728, so it is refused. max must be at least 9,
    // or max - d could wrap.
    if (x > (max - d) / 10) return false;
    x = x * 10 + d;
  }
  v = x;
  return true;
}
}  // namespace

bool ParseKey(std::string_view key, ParsedKey& out) {
  ParsedKey k;
  if (key.substr(0, 4) == "seg/") {
    k.seg = true;
  } else if (key.substr(0, 4) != "blk/") {
    return false;
  }
  std::string_view rest = key.substr(4);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  uint64_t m;
  if (!decimal(rest.substr(0, slash), UINT32_MAX, m)) return false;
  if (!decimal(rest.substr(slash + 1), UINT64_MAX, k.n)) return false;
  k.mount = static_cast<uint32_t>(m);
  out = k;
  return true;
}

util::Result<std::string> EncodeSegment(std::string_view data, const std::vector<Op>& ops) {
  std::string out;
  out.reserve(data.size() + 64 * ops.size() + 64);
  out.append(data);
  out += wire::Encode(ops);
  uint64_t d = data.size();
  for (int i = 7; i >= 0; i--) out.push_back(static_cast<char>(d >> (8 * i)));
  out.append(kSegMagic);
  return out;
}

util::Error ReadSegment(std::string_view seg, Segment& out) {
  if (seg.size() < 16) return util::Error::New("segment: shorter than its trailer");
  if (seg.substr(seg.size() - 8) != kSegMagic) return util::Error::New("segment: bad magic");
  uint64_t d = 0;
  for (size_t i = seg.size() - 16; i < seg.size() - 8; i++) d = (d << 8) | uint8_t(seg[i]);
  // Compared without adding to d, since d + 16 could wrap for a huge D.
  if (d > seg.size() - 16) return util::Error::New("segment: data length past the end");
  Segment s;
  s.dataLen = d;
  // Only a view: the caller must keep seg's bytes alive while using it.
  s.data = seg.substr(0, d);
  if (auto e = wire::Decode(seg.substr(d, seg.size() - 16 - d), s.ops); !e.ok())
    return util::Error::Prefix("segment: operation list", e);
  out = std::move(s);
  return {};
}

void Delay(util::Duration d, util::Clock& clock) {
  if (d.count() < 1) return;
  // Fixed before sleeping, so a late wake-up shortens the yielding instead of lengthening the
  // wait.
  int64_t deadline = clock.Mono() + d.count();
  constexpr util::Duration spin = std::chrono::milliseconds(5);
  if (d > spin) clock.Sleep(d - spin);
  while (clock.Mono() < deadline) clock.Yield();
}

}  // namespace proto
