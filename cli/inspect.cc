#include "cli/inspect.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/journal.h"
#include "proto/segment.h"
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

// Every record of a journal file that reading takes, one JSON object a line, then a line
// saying where and why reading stopped, by the rules a restarting mount reads with.
int journalFile(const std::string& path) {
  int fd = path == "-" ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "corvane: %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  client::jframes fr(client::jframes::fromFd(fd, path));
  client::jreplay rp;
  std::string line;
  auto print = [&line] {
    line += "}\n";
    fwrite(line.data(), 1, line.size(), stdout);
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
  return 0;
}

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
  if (args.size() == 2 && args[0] == "journal") return journalFile(args[1]);
  if (args.size() == 2 && args[0] == "segment") return segmentFile(args[1]);
  fputs(kUsage, stderr);
  return 2;
}

}  // namespace cli
