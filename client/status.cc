// The status report and its JSON form.

#include "client/status.h"

#include <charconv>
#include <cmath>

#include "client/fs.h"

namespace client {

namespace {

// Appends s as a JSON string with its quotes. Bytes from 0x80 up are copied unchecked, so the
// output is valid JSON only if s is already UTF-8.
void quote(std::string& o, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  o += '"';
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        o += "\\\"";
        continue;
      case '\\':
        o += "\\\\";
        continue;
      case '\n':
        o += "\\n";
        continue;
      case '\r':
        o += "\\r";
        continue;
      case '\t':
        o += "\\t";
        continue;
      default:
        break;
    }
    // Control characters, and the characters that would let the text end a script or an
    // HTML element when the report is embedded in a page.
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      o += "\\u00";
      o += hex[c >> 4];
      o += hex[c & 15];
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The two sequences, E2 80 A8 and E2 80 A9, differ only in the lowest bit, so an odd last
      // byte means U+2029.
      o += (s[i + 2] & 1) ? "\\u2029" : "\\u2028";
      // Skips the two continuation bytes; the loop's own step passes the lead byte.
      i += 2;
      continue;
    }
    o += static_cast<char>(c);
  }
  o += '"';
}

// to_chars ignores the locale, so a double gets a point and not a comma. It writes no terminator,
// hence the append up to r.ptr. The longest 64-bit integer takes 20 characters and the longest
// double 24, so 32 always suffice.
template <class T>
void num(std::string& o, T v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  o.append(buf, r.ptr);
}

// The last character decides the comma: none right after an opening brace. A string value ending
// in '{' does not confuse it, because its closing quote follows. o must not be empty.
void key(std::string& o, const char* k) {
  if (o.back() != '{') o += ',';
  quote(o, k);
  o += ':';
}

}  // namespace

std::string statusJSON(const Status& s) {
  std::string o = "{";
  key(o, "Drive");
  quote(o, s.Drive);
  key(o, "Mountpoint");
  quote(o, s.Mountpoint);
  key(o, "Pid");
  num(o, s.Pid);
  key(o, "Bytes");
  num(o, s.Bytes);
  key(o, "Files");
  num(o, s.Files);
  key(o, "Quota");
  num(o, s.Quota);
  key(o, "Unsent");
  num(o, s.Unsent);
  key(o, "UnsentBytes");
  num(o, s.UnsentBytes);
  key(o, "OldestUnsent");
  // JSON has no infinity or NaN, which to_chars would write as bare words.
  num(o, std::isfinite(s.OldestUnsent) ? s.OldestUnsent : 0.0);  // shortest exact form
  key(o, "Conflicts");
  num(o, s.Conflicts);
  key(o, "Nodes");
  num(o, s.Nodes);
  key(o, "Cache");
  o += '{';
  key(o, "Bytes");
  num(o, s.Cache.Bytes);
  key(o, "Max");
  num(o, s.Cache.Max);
  key(o, "Staged");
  num(o, s.Cache.Staged);
  key(o, "Hits");
  num(o, s.Cache.Hits);
  key(o, "Misses");
  num(o, s.Cache.Misses);
  o += '}';
  key(o, "Disk");
  quote(o, s.Disk);
  key(o, "ServiceSilent");
  num(o, s.ServiceSilent);
  key(o, "Throttled");
  num(o, s.Throttled);
  key(o, "ThrottledFor");
  num(o, s.ThrottledFor);
  o += '}';
  return o;
}

// Holds mu throughout, so the counters belong to one moment; the caller must not hold it. A
// journal failure takes precedence over a cache refusal in Disk.
Status FS::Status() {
  // Qualified because the plain name means this method here.
  client::Status s;
  std::lock_guard<std::mutex> l(mu);
  s.Drive = drive;
  s.Bytes = usage.Bytes;
  s.Files = usage.Files;
  s.Quota = usage.Quota;
  s.Unsent = static_cast<int64_t>(pending.size());
  s.UnsentBytes = pendBytes + upBytes;
  // Nanoseconds to seconds: 2500000000 gives 2.5.
  if (!pending.empty()) s.OldestUnsent = static_cast<double>(mono() - firstAt) / 1e9;
  s.Conflicts = conflicts;
  s.ServiceSilent = serviceSilent();
  s.Throttled = throttled;
  if (throttled) s.ThrottledFor = static_cast<double>(mono() - throttledAt) / 1e9;
  nodes.each([&](uint64_t ino, node* n) {
    // A node found under a number other than its own is not counted there.
    if (ino == n->ino) s.Nodes++;
  });
  // The cache takes its own lock, a leaf.
  if (cache) s.Cache = cache->status();
  // The journal's lock comes after mu.
  if (util::Error e = j->why())
    s.Disk = "the log on the disk cannot be written (" + e.text() +
             "); closes wait until the service has the changes";
  else if (!s.Cache.Refused.empty())
    s.Disk = s.Cache.Refused + "; closes wait until the store has the blocks";
  return s;
}

}  // namespace client
