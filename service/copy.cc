// Copying drives from the embedded storage to other engines (`corvane serve copy`).
//
// The source's rows are read in one snapshot first; then its objects are copied (every object
// those rows name was stored before the snapshot, and objects are deleted only after the grace
// period, so none is missing); then the rows are written in one transaction; then both sides
// are read again and compared, rows as rendered text and objects by SHA-256.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <map>

#include "service/auth.h"
#include "service/files.h"
#include "service/objects.h"
#include "service/service.h"
#include "service/store.h"
#include "util/log.h"

namespace service {

namespace {

// One table of a drive: its rows in a fixed order, how to insert one, and the kind of each
// column (i integer, s text, b bytes). The change feed is left out on purpose, and so is the
// drive's feed floor, which belongs to the feed of the source.
struct table {
  const char* name;
  const char* select;  // one value: the drive
  const char* insert;
  const char* kinds;
};
const table kTables[] = {
    {"drives",
     "SELECT id, name, quota_bytes, quota_files, bytes, files, next_ino, next_client, changes, "
     "created FROM drives WHERE id = ?",
     "INSERT INTO drives(id, name, quota_bytes, quota_files, bytes, files, next_ino, "
     "next_client, changes, created) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
     "isiiiiiiii"},
    {"tokens", "SELECT hash, drive, created FROM tokens WHERE drive = ? ORDER BY hash",
     "INSERT INTO tokens(hash, drive, created) VALUES(?, ?, ?)", "bii"},
    {"clients", "SELECT drive, num, label, created, seen FROM clients WHERE drive = ? ORDER BY num",
     "INSERT INTO clients(drive, num, label, created, seen) VALUES(?, ?, ?, ?, ?)", "iisii"},
    {"inodes",
     "SELECT drive, ino, mode, uid, gid, rdev, nlink, size, atime, mtime, ctime, ver, target, "
     "marker FROM inodes WHERE drive = ? ORDER BY ino",
     "INSERT INTO inodes(drive, ino, mode, uid, gid, rdev, nlink, size, atime, mtime, ctime, "
     "ver, target, marker) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
     "iiiiiiiiiiiisi"},
    {"entries", "SELECT drive, dir, name, ino FROM entries WHERE drive = ? ORDER BY dir, name",
     "INSERT INTO entries(drive, dir, name, ino) VALUES(?, ?, ?, ?)", "iisi"},
    {"blocks",
     "SELECT drive, ino, idx, key, off, len FROM blocks WHERE drive = ? ORDER BY ino, idx",
     "INSERT INTO blocks(drive, ino, idx, key, off, len) VALUES(?, ?, ?, ?, ?, ?)", "iiisii"},
    {"batches",
     "SELECT drive, client, batch, nonce, answer, at FROM batches WHERE drive = ? "
     "ORDER BY client, batch",
     "INSERT INTO batches(drive, client, batch, nonce, answer, at) VALUES(?, ?, ?, ?, ?, ?)",
     "iiiibi"},
};

struct value {
  int64_t i = 0;
  std::string s;
};
using rows = std::vector<std::vector<value>>;

rows readRows(db::Conn& c, const table& t, int64_t drive) {
  rows out;
  db::Query q(c, t.select);
  q.Args(drive);
  size_t n = strlen(t.kinds);
  while (q.Next()) {
    std::vector<value> r(n);
    for (size_t i = 0; i < n; i++) {
      if (t.kinds[i] == 'i')
        r[i].i = q.I(static_cast<int>(i));
      else
        r[i].s = q.S(static_cast<int>(i));
    }
    out.push_back(std::move(r));
  }
  return out;
}

void writeRows(db::Conn& c, const table& t, const rows& rs) {
  for (const auto& r : rs) {
    db::Query q(c, t.insert);
    for (size_t i = 0; i < r.size(); i++) {
      int at = static_cast<int>(i) + 1;
      if (t.kinds[i] == 'i')
        q.Arg(at, r[i].i);
      else
        q.Arg(at, r[i].s, t.kinds[i] == 'b');
    }
    q.Run();
  }
}

bool sameRows(const rows& a, const rows& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    for (size_t j = 0; j < a[i].size(); j++)
      if (a[i][j].i != b[i][j].i || a[i][j].s != b[i][j].s) return false;
  return true;
}

// Every row of every table of a drive, read in one snapshot.
util::Result<std::vector<rows>> snapshot(Store& st, int64_t drive) {
  auto r = st.Read();
  if (auto e = r->Begin(false); !e.ok()) return e;
  std::vector<rows> all;
  for (const table& t : kTables) all.push_back(readRows(*r, t, drive));
  util::Error e = r->err;
  r->Rollback();
  if (!e.ok()) return e;
  return all;
}

// Key -> SHA-256 of every object of a drive.
util::Error checksums(const Objects& o, int64_t drive, std::map<std::string, std::string>& out) {
  std::vector<std::string> keys;
  if (auto e = o.Each(drive, [&](const std::string& k, int64_t, int64_t) { keys.push_back(k); });
      !e.ok())
    return e;
  for (const std::string& k : keys) {
    std::string data;
    bool found = false;
    if (auto e = o.Read(drive, k, data, found); !e.ok()) return e;
    if (found) out[k] = Sha256(data);
  }
  return {};
}

util::Result<std::string> copyDrive(Store& src, const Objects& srcObjs, Store& dst,
                                    Objects& dstObjs, int64_t drive) {
  std::string what = "drive " + std::to_string(drive);
  {
    auto r = dst.Read();
    DriveRow d;
    bool there = GetDrive(*r, drive, d);
    if (!r->err.ok()) return util::Error::Prefix(what, r->err);
    if (there)
      return util::Error::New(what + " exists at the destination; it is not copied over it");
  }
  auto rowsOf = snapshot(src, drive);
  if (!rowsOf.ok()) return util::Error::Prefix(what, rowsOf.err);

  // The objects first, so that no copied row ever names an object the destination lacks.
  std::map<std::string, std::string> from;
  if (auto e = checksums(srcObjs, drive, from); !e.ok()) return util::Error::Prefix(what, e);
  int64_t bytes = 0;
  for (const auto& [key, sum] : from) {
    std::string data;
    bool found = false;
    if (auto e = srcObjs.Read(drive, key, data, found); !e.ok() || !found)
      return util::Error::New(what + ": " + key + " cannot be read again");
    bool existed = false;
    if (auto e = dstObjs.Put(drive, key, data, existed); !e.ok())
      return util::Error::Prefix(what + ": store " + key, e);
    bytes += static_cast<int64_t>(data.size());
  }

  {
    std::lock_guard<std::mutex> l(dst.wmu);
    db::Conn& w = dst.w();
    if (auto e = w.Begin(true); !e.ok()) return util::Error::Prefix(what, e);
    for (size_t i = 0; i < std::size(kTables); i++) writeRows(w, kTables[i], rowsOf.value[i]);
    if (!w.err.ok()) {
      util::Error e = w.err;
      w.Rollback();
      return util::Error::Prefix(what, e);
    }
    if (auto e = w.Commit(); !e.ok()) return util::Error::Prefix(what, e);
  }

  // The check: both sides read again.
  auto copied = snapshot(dst, drive);
  if (!copied.ok()) return util::Error::Prefix(what + ": check", copied.err);
  for (size_t i = 0; i < std::size(kTables); i++)
    if (!sameRows(rowsOf.value[i], copied.value[i]))
      return util::Error::New(what + ": the copied " + kTables[i].name +
                              " differ from the source's");
  std::map<std::string, std::string> to;
  if (auto e = checksums(dstObjs, drive, to); !e.ok()) return util::Error::Prefix(what, e);
  for (const auto& [key, sum] : from) {
    auto it = to.find(key);
    if (it == to.end())
      return util::Error::New(what + ": " + key + " is missing at the destination");
    if (it->second != sum)
      return util::Error::New(what + ": " + key + " differs at the destination (SHA-256)");
  }
  size_t n = 0;
  for (const rows& r : rowsOf.value) n += r.size();
  return util::Sprintf("%s: %zu rows and %zu objects (%" PRId64 " bytes) copied and checked",
                       what.c_str(), n, from.size(), bytes);
}

}  // namespace

util::Result<std::vector<std::string>> CopyDrives(const std::string& from, const Settings& to,
                                                  int64_t drive) {
  if (from.empty()) return util::Error::New("no data directory to copy from");
  auto src = Store::Open(from + "/drive.db", 1);
  if (!src.ok()) return util::Error::Prefix("the source", src.err);
  FileObjects srcObjs(from + "/objects");
  std::string dstDB = MetadataDB(to.dataDir, to.db);
  if (dstDB == from + "/drive.db" || (to.objects.empty() && to.dataDir == from))
    return util::Error::New("the destination is the source");
  if (db::Conn::IsURL(dstDB)) {
    auto m = MigrateSchema(dstDB);
    if (!m.ok()) return util::Error::Prefix("the destination", m.err);
  } else if (auto e = MakeDirs(to.dataDir); !e.ok()) {
    return util::Error::Prefix("the destination", e);
  }
  auto dst = Store::Open(dstDB, 1);
  if (!dst.ok()) return util::Error::Prefix("the destination", dst.err);
  auto dstObjs = OpenObjects(to, util::StdLogger());
  if (!dstObjs.ok()) return util::Error::Prefix("the destination", dstObjs.err);
  std::vector<int64_t> drives;
  {
    auto r = src.value->Read();
    drives = DriveIDs(*r);
    if (!r->err.ok()) return util::Error::Prefix("the source", r->err);
  }
  if (drive != 0) {
    if (std::find(drives.begin(), drives.end(), drive) == drives.end())
      return util::Error::New("the source has no drive " + std::to_string(drive));
    drives = {drive};
  }
  std::vector<std::string> done;
  for (int64_t d : drives) {
    auto r = copyDrive(*src.value, srcObjs, *dst.value, *dstObjs.value, d);
    if (!r.ok()) return r.err;
    done.push_back(r.value);
  }
  return done;
}

}  // namespace service
