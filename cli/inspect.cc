#include "cli/inspect.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "client/journal.h"
#include "client/recover.h"
#include "proto/segment.h"
#include "util/crc32c.h"
#include "util/dir.h"
#include "wire/tree.h"

namespace cli {

bool ReadAll(const std::string& path, std::string& out, std::string& err) {
  int fd = path == "-" ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = path + ": " + strerror(errno);
    return false;
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = path + ": " + strerror(errno);
      if (fd) close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (fd) close(fd);
  return true;
}

namespace {

int stream(const std::string& path) {
  std::string data, err;
  if (!ReadAll(path, data, err)) {
    fprintf(stderr, "corvane: %s\n", err.c_str());
    return 1;
  }
  wire::Tree t;
  if (auto e = wire::ReadTree(data, t); !e.ok()) {
    fprintf(stderr, "corvane: %s: %s\n", path.c_str(), e.text().c_str());
    return 1;
  }
  std::string out = wire::TreeJSON(t);
  out.push_back('\n');
  fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// The blocks kept beside a set-aside journal ("<journal>.blocks"), one JSON object a line, in
// name order: the file, the key it holds, its form ("cached": content followed by its CRC-32C,
// as the cache keeps a staged block; "memory": the bare content of a block that was only in
// memory), its content length and whether it is what the journal names ("ok"; "its checksum
// does not fit"; "other content than the log names"; "not named by the log"). Then one line for
// each block that the journal's unsent entries need and that is not kept there.
void keptBlocks(const std::string& journalPath, const std::optional<client::recovered>& r,
                FILE* out) {
  auto d = util::Dir::Open(journalPath + ".blocks");
  if (!d.ok()) return;
  auto names = d.value.List();
  if (!names.ok()) return;
  std::sort(names.value.begin(), names.value.end());
  std::map<std::string, const proto::jblock*> named;
  if (r)
    for (const proto::jop& o : r->ops)
      for (const proto::jblock& b : o.Blks)
        if (!b.Key.empty()) named[b.Key] = &b;
  std::set<std::string> kept;
  for (const std::string& name : names.value) {
    std::string line = "{\"block\":";
    wire::AppendJSONString(line, name);
    auto content = d.value.ReadFile(name);
    if (!content.ok()) {
      line += ",\"error\":";
      wire::AppendJSONString(line, content.err.text());
      fprintf(out, "%s}\n", line.c_str());
      continue;
    }
    const bool mem = name.size() > 4 && name.ends_with(".mem");
    std::string key = mem ? name.substr(0, name.size() - 4) : name;
    std::replace(key.begin(), key.end(), '_', '/');
    std::string_view bytes = content.value;
    std::string check = "ok";
    if (!mem) {
      if (bytes.size() < 4) {
        check = "its checksum does not fit";
        bytes = {};
      } else {
        uint32_t sum = 0;
        for (int i = 0; i < 4; i++)
          sum |= uint32_t(static_cast<unsigned char>(bytes[bytes.size() - 4 + i])) << (8 * i);
        bytes.remove_suffix(4);
        if (util::Crc32c(bytes) != sum) check = "its checksum does not fit";
      }
    }
    auto n = named.find(key);
    if (n == named.end()) {
      if (check == "ok") check = "not named by the log";
    } else if (check == "ok" &&
               (int64_t(bytes.size()) != n->second->N || util::Crc32c(bytes) != n->second->Sum)) {
      check = "other content than the log names";
    }
    kept.insert(key);
    line += ",\"key\":";
    wire::AppendJSONString(line, key);
    line += std::string(",\"form\":\"") + (mem ? "memory" : "cached") +
            "\",\"bytes\":" + std::to_string(bytes.size()) + ",\"check\":";
    wire::AppendJSONString(line, check);
    fprintf(out, "%s}\n", line.c_str());
  }
  if (!r) return;
  std::vector<std::string> missing;
  for (const std::string& k : client::unsentKeys(*r))
    if (!kept.count(k)) missing.push_back(k);
  std::sort(missing.begin(), missing.end());
  for (const std::string& k : missing) {
    std::string line = "{\"missing\":";
    wire::AppendJSONString(line, k);
    fprintf(out, "%s}\n", line.c_str());
  }
}

}  // namespace

// Every record of a journal file that reading takes, one JSON object a line, then a line
// saying where and why reading stopped, by the rules a restarting mount reads with. A journal
// that was set aside ("log/journal.unsent-<tag>") is followed by the blocks kept beside it.
int InspectJournal(const std::string& path, FILE* out) {
  int fd = path == "-" ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "corvane: %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  client::jframes fr(client::jframes::fromFd(fd, path));
  client::jreplay rp;
  std::string line;
  auto print = [&line, out] {
    line += "}\n";
    fwrite(line.data(), 1, line.size(), out);
  };
  client::jend end =
      client::readRecords(fr, rp, [&](int64_t off, std::string_view payload, const proto::jrec& r) {
        wire::Tree t;
        line = "{\"off\":" + std::to_string(off) + ",\"len\":" + std::to_string(payload.size()) +
               ",\"kind\":" + std::to_string(r.Kind) + ",\"rec\":";
        line += wire::ReadTree(payload, t).ok() ? wire::NodeJSON(t.value) : "null";
        print();
      });
  if (fd) close(fd);
  line = "{\"stop\":" + std::to_string(end.off) + ",\"why\":";
  wire::AppendJSONString(line, end.why);
  print();
  if (path != "-") keptBlocks(path, rp.done(), out);
  return 0;
}

namespace {

// A segment object: its size, its trailer (the inline data's length D and the magic), and its
// operations as JSON, one object on one line. The bytes before D are the inline blocks.
int segmentFile(const std::string& path) {
  std::string data, err;
  if (!ReadAll(path, data, err)) {
    fprintf(stderr, "corvane: %s\n", err.c_str());
    return 1;
  }
  proto::Segment seg;
  if (auto e = proto::ReadSegment(data, seg); !e.ok()) {
    fprintf(stderr, "corvane: %s: %s\n", path.c_str(), e.text().c_str());
    return 1;
  }
  wire::Tree t;
  std::string_view ops = std::string_view(data).substr(seg.dataLen, data.size() - 16 - seg.dataLen);
  if (auto e = wire::ReadTree(ops, t); !e.ok()) {
    fprintf(stderr, "corvane: %s: %s\n", path.c_str(), e.text().c_str());
    return 1;
  }
  std::string out = "{\"size\":" + std::to_string(data.size()) +
                    ",\"trailer\":{\"dataLen\":" + std::to_string(seg.dataLen) + ",\"magic\":";
  wire::AppendJSONString(out, proto::kSegMagic);
  out += "},\"inline\":" + std::to_string(seg.data.size()) +
         ",\"opCount\":" + std::to_string(seg.ops.size()) + ",\"ops\":" + wire::NodeJSON(t.value) +
         "}\n";
  fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

const char* kUsage =
    "usage: corvane inspect stream FILE   (FILE or - for standard input)\n"
    "       corvane inspect journal FILE\n"
    "       corvane inspect segment FILE\n";

}  // namespace

int Inspect(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "stream") return stream(args[1]);
  if (args.size() == 2 && args[0] == "journal") return InspectJournal(args[1], stdout);
  if (args.size() == 2 && args[0] == "segment") return segmentFile(args[1]);
  fputs(kUsage, stderr);
  return 2;
}

}  // namespace cli
