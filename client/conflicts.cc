// The conflict log: every change that the service refused, or that the mount had to give up,
// is described in words, appended as one line to "conflicts.log" in the cache directory, logged
// and counted; a file whose content or attributes were refused is brought back to the
// service's view.
//
// Lines are only appended, each with one write, so a reader without a lock sees whole lines
// but perhaps not the newest one.

#include <fcntl.h>

#include <ctime>
#include <shared_mutex>

#include "client/fs.h"
#include "util/dir.h"

namespace client {

namespace {

constexpr int kMaxPathSteps = 256;

// The time of a report in RFC 3339 form with seconds and the local zone's offset ("Z" when it is
// 0), such as 2026-12-31T05:10:00+02:00.
std::string rfc3339(int64_t ns) {
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  if (ns % 1'000'000'000 < 0) secs--;
  struct tm t {};
  localtime_r(&secs, &t);
  char buf[40];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t);
  std::string s(buf, n);
  long off = t.tm_gmtoff / 60;
  if (off == 0) return s + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return s + util::Sprintf("%c%02ld:%02ld", sign, off / 60, off % 60);
}

// A cleaned absolute path: repeated separators collapse, "." elements go, ".." takes away the
// element before it (and stays at the root).
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t e = p.find('/', i);
    if (e == std::string_view::npos) e = p.size();
    std::string_view el = p.substr(i, e - i);
    if (el == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!el.empty() && el != ".") {
      parts.push_back(el);
    }
    i = e + 1;
  }
  std::string out;
  for (std::string_view el : parts) {
    out += '/';
    out += el;
  }
  return out.empty() ? "/" : out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  p += '/';
  p += name;
  return cleanPath(p);
}

}  // namespace

std::string FS::conflictLog() const {
  return conf.CacheDir.empty() ? "conflicts.log" : conf.CacheDir + "/conflicts.log";
}

std::string FS::path(uint64_t ino) {
  std::vector<std::string> names;
  uint64_t i = ino;
  for (int step = 0; i != 1 && step < kMaxPathSteps; step++) {
    node* n = nodes.find(i);
    if (!n) {
      names.push_back(util::Sprintf("<inode %llu>", static_cast<unsigned long long>(i)));
      break;
    }
    names.push_back(n->name);
    i = n->parent;
  }
  std::string p = "/";
  for (auto it = names.rbegin(); it != names.rend(); ++it) p = joinPath(p, *it);
  return p;
}

std::string FS::describe(const proto::Op& op) {
  std::lock_guard<std::mutex> l(mu);
  switch (op.Kind) {
    case proto::kCreate:
      return "create " + joinPath(path(op.Dir), op.Name);
    case proto::kRemove:
      return "remove " + joinPath(path(op.Dir), op.Name);
    case proto::kRename:
      return "rename " + joinPath(path(op.Dir), op.Name) + " to " +
             joinPath(path(op.Dir2), op.Name2);
    case proto::kSetAttr:
      return "change attributes of " + path(op.Ino);
    default:
      return "write " + path(op.Ino);
  }
}

void FS::conflictLines(const std::vector<proto::Op>& ops, const std::vector<std::string>& whys) {
  // 1. The file, when it can be opened; otherwise the lines are only logged.
  util::File f;
  if (auto d = util::Dir::Open(conf.CacheDir.empty() ? "." : conf.CacheDir); d.ok()) {
    auto o = d.value.Open("conflicts.log", O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (o.ok()) f = std::move(o.value);
  }
  // 2. One time for the whole report.
  const std::string at = rfc3339(now());
  for (size_t i = 0; i < ops.size() && i < whys.size(); i++) {
    std::string what = describe(ops[i]) + "  " + whys[i];
    conf.log.Logf("drive: conflict: %s", what.c_str());
    if (f.valid()) f.Write(at + "  " + what + "\n").Ignore();  // the log line stands for it
  }
  std::lock_guard<std::mutex> l(mu);
  conflicts += static_cast<int64_t>(std::min(ops.size(), whys.size()));
  // 3. The file closes with f.
}

void FS::refused(const std::vector<proto::Op>& ops, const std::vector<std::string>& whys) {
  conflictLines(ops, whys);
  for (size_t i = 0; i < ops.size() && i < whys.size(); i++) {
    const proto::Op& op = ops[i];

    // 1. The node stays in the table while its content lock is taken without mu (the lock
    //    order is dmu before mu).
    nodeRef n;
    fileData* fd = nullptr;
    {
      std::lock_guard<std::mutex> l(mu);
      n = nodes.find(op.Ino);
      if (n) n->pins++;
    }
    if (n && !n->isDir()) fd = &content(n.get());
    std::unique_lock<std::shared_mutex> content;
    if (fd) content = std::unique_lock<std::shared_mutex>(fd->dmu);
    std::unique_lock<std::mutex> l(mu);
    if (n) n->pins--;
    // 2. A reload of these directories while the change waited kept its names and took the
    //    service's marker; the service's listing may not have moved since, so an answer that
    //    it is unchanged would leave the refused change in place: they are listed whole.
    markStale(op.Dir, true);
    if (op.Dir2 != 0) markStale(op.Dir2, true);
    // 3. A refused change of content or attributes: the file goes back to the service's
    //    view. A refused rename or removal leaves the content alone: the file is the same
    //    file wherever its name ends up, and its writes still have to reach the service.
    const bool ofContent =
        op.Kind == proto::kCreate || op.Kind == proto::kWrite || op.Kind == proto::kSetAttr;
    if (n && ofContent) {
      if (fd) {
        fd->unsent.clear();
        fd->trunc = false;
        fd->fresh = false;
        fd->unsentSize.store(0);
      }
      kill(n.get());
      if (auto it = dirty.find(n.get()); it != dirty.end()) dirty.erase(it);
      if (n->opens > 0 && !n->isDir() && !n->broken) {
        n->broken = true;
        conf.log.Logf(
            "drive: %s (inode %llu) is open with content the service refused; its "
            "handles fail with EIO until the last one closes",
            path(n->ino).c_str(), static_cast<unsigned long long>(n->ino));
      }
      // The block map still names what was written here: it is read again from the service
      // once nothing else of the file is on its way (reread).
      if (!n->isDir()) n->over = true;
      reread(n.get());
      markStale(n->parent, true);
      inval(0, "", n->ino);
    }
    // 4.
    l.unlock();
    content = {};
  }
}

std::string FS::Conflicts(int64_t n) {
  std::string all;
  if (auto d = util::Dir::Open(conf.CacheDir.empty() ? "." : conf.CacheDir); d.ok()) {
    auto r = d.value.ReadFile("conflicts.log");
    if (r.ok()) all = std::move(r.value);
  }
  if (n < 0) n = 0;
  if (static_cast<int64_t>(all.size()) <= n) return all;
  std::string_view last = std::string_view(all).substr(all.size() - static_cast<size_t>(n));
  size_t nl = last.find('\n');
  if (nl == std::string_view::npos) return std::string(last);
  return std::string(last.substr(nl + 1));
}

}  // namespace client
