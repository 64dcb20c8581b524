// Directory listings: the FUSE form, read in pieces from a snapshot taken at open (and again at
// every read from offset 0), and the whole listing with attributes that the C entry points use.
//
// Snapshots are copied out of the table under mu and kept under dirMu; the two locks are taken
// one after the other, never nested.

#include <algorithm>
#include <cerrno>

#include "client/fs.h"

namespace client {

verdict FS::dirList(uint64_t d, std::vector<dirent>& out) {
  out.clear();
  verdict v;
  node* n = dir(d, v);
  if (!n) return v;
  out.reserve(n->d ? n->d->entries.size() + 2 : 2);
  if (n->d) {
    for (const auto& [name, ino] : n->d->entries)
      if (node* c = nodes.find(ino)) out.push_back(dirent{name, ino, c->typ});
  }
  std::sort(out.begin(), out.end(),
            [](const dirent& a, const dirent& b) { return a.name < b.name; });
  out.insert(out.begin(), {dirent{".", n->ino, proto::kDir}, dirent{"..", n->parent, proto::kDir}});
  return {};
}

int FS::OpenDir(const fuse_in_header& h, const fuse_open_in&, fuse_open_out& out) {
  std::vector<dirent> snap;
  if (int st = do_([&] { return dirList(h.nodeid, snap); }); st != 0) return st;
  out = fuse_open_out{};
  std::lock_guard<std::mutex> l(dirMu);
  out.fh = ++dirNext;
  dirs.emplace(out.fh, std::move(snap));
  return 0;
}

int FS::readDir(uint64_t d, const fuse_read_in& in, DirList& out, bool plus) {
  if (in.offset == 0) {
    // A fresh snapshot for a read from the start; on failure the one taken at open serves.
    std::vector<dirent> snap;
    if (do_([&] { return dirList(d, snap); }) == 0) {
      std::lock_guard<std::mutex> l(dirMu);
      if (auto it = dirs.find(in.fh); it != dirs.end()) it->second = std::move(snap);
    }
  }
  std::vector<dirent> snap;
  {
    std::lock_guard<std::mutex> l(dirMu);
    if (auto it = dirs.find(in.fh); it != dirs.end()) snap = it->second;
  }
  for (uint64_t i = in.offset; i < snap.size(); i++) {
    const dirent& e = snap[i];
    if (!plus) {
      if (!out.Add(e.name, e.ino, e.typ, i + 1)) break;
      continue;
    }
    fuse_entry_out* eo = out.AddPlus(e.name, e.ino, e.typ, i + 1);
    if (!eo) break;
    if (i < 2) continue;  // "." and ".." count no lookup
    std::lock_guard<std::mutex> l(mu);
    node* dn = nodes.find(d);
    node* c = nodes.find(e.ino);
    if (dn && c && dn->known && dn->entry(e.name) == e.ino) {
      dn->usedAt = mono();
      fillEntry(*eo, c);
    }
  }
  return 0;
}

int FS::ReadDir(const fuse_in_header& h, const fuse_read_in& in, DirList& out) {
  return readDir(h.nodeid, in, out, false);
}

int FS::ReadDirPlus(const fuse_in_header& h, const fuse_read_in& in, DirList& out) {
  return readDir(h.nodeid, in, out, true);
}

void FS::ReleaseDir(const fuse_in_header&, const fuse_release_in& in) {
  std::lock_guard<std::mutex> l(dirMu);
  dirs.erase(in.fh);
}

int FS::Entries(uint64_t ino, std::vector<Entry>& out) {
  out.clear();
  int st = do_([&]() -> verdict {
    out.clear();
    verdict v;
    node* n = dir(ino, v);
    if (!n) return v;
    if (!n->d) return {};
    out.reserve(n->d->entries.size());
    for (const auto& [name, i] : n->d->entries) {
      if (node* c = nodes.find(i)) {
        Entry& e = out.emplace_back();
        e.Name = name;
        fillAttr(e.Attr, c);
      }
    }
    return {};
  });
  if (st != 0) {
    out.clear();
    return st;
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.Name < b.Name; });
  return 0;
}

}  // namespace client
