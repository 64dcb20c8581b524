// Making data directories, drives and tokens, and the in-process test harness.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "service/auth.h"
#include "service/files.h"
#include "service/objects.h"
#include "service/service.h"
#include "service/store.h"

namespace service {

namespace {

int64_t wallNow() { return util::RealClock().Now(); }

util::Result<std::unique_ptr<Store>> openStore(const std::string& dir) {
  if (dir.empty()) return util::Error::New("no data directory given");
  if (auto e = MakeDirs(dir); !e.ok()) return e;
  chmod(dir.c_str(), 0700);  // tokens' hashes, the secret and every object live here
  return Store::Open(dir + "/drive.db", 1);
}

// Writes a new token for the drive to path (mode 0600) and stores its hash, in w's open
// transaction. The file is removed again when the transaction fails.
util::Error newToken(Store& st, int64_t drive, const std::string& path, bool replace) {
  std::string token = NewTokenText();
  bool existed = false;
  if (auto e = WriteDurably(path + ".tmp-" + RandomHex(6), path, token, 0600, !replace, existed);
      !e.ok())
    return e;
  if (existed) return util::Error::New(path + " exists; the token is not written over it");
  PutToken(st.w(), Sha256(token), drive, wallNow());
  if (auto e = st.w().Commit(); !e.ok()) {
    unlink(path.c_str());
    return e;
  }
  return {};
}

}  // namespace

util::Result<std::string> Prepare(const std::string& dataDir) {
  auto st = openStore(dataDir);
  if (!st.ok()) return st.err;
  Signer sg;
  if (auto e = sg.Load(dataDir); !e.ok()) return e;
  Objects objs(dataDir + "/objects");
  if (auto e = objs.Init(); !e.ok()) return e;
  Store& s = *st.value;
  std::lock_guard<std::mutex> l(s.wmu);
  if (auto e = s.w().Begin(true); !e.ok()) return e;
  if (!DriveIDs(s.w()).empty()) {
    s.w().Rollback();
    return std::string();
  }
  auto id = NewDrive(s.w(), "Drive", 0, 0, wallNow());
  if (!id.ok()) {
    s.w().Rollback();
    return id.err;
  }
  std::string path = dataDir + "/token";
  if (auto e = newToken(s, id.value, path, true); !e.ok()) {
    s.w().Rollback();
    return e;
  }
  return path;
}

util::Result<int64_t> CreateDrive(const std::string& dataDir, const std::string& name,
                                  uint64_t quotaBytes, uint64_t quotaFiles) {
  if (name.empty()) return util::Error::New("a drive needs a name");
  auto st = openStore(dataDir);
  if (!st.ok()) return st.err;
  Store& s = *st.value;
  std::lock_guard<std::mutex> l(s.wmu);
  if (auto e = s.w().Begin(true); !e.ok()) return e;
  auto id = NewDrive(s.w(), name, quotaBytes, quotaFiles, wallNow());
  if (!id.ok()) {
    s.w().Rollback();
    return id.err;
  }
  if (auto e = s.w().Commit(); !e.ok()) return e;
  return id.value;
}

util::Error CreateToken(const std::string& dataDir, int64_t drive, const std::string& outPath) {
  if (outPath.empty()) return util::Error::New("no file to write the token to");
  auto st = openStore(dataDir);
  if (!st.ok()) return st.err;
  Store& s = *st.value;
  std::lock_guard<std::mutex> l(s.wmu);
  if (auto e = s.w().Begin(true); !e.ok()) return e;
  std::vector<int64_t> ids = DriveIDs(s.w());
  if (drive == 0 && ids.size() == 1) drive = ids[0];
  util::Error err;
  if (drive == 0)
    err = util::Error::New(ids.empty() ? "there is no drive yet"
                                       : "there are several drives: name one");
  else if (std::find(ids.begin(), ids.end(), drive) == ids.end())
    err = util::Error::New("there is no drive " + std::to_string(drive));
  else
    err = newToken(s, drive, outPath, false);
  if (!err.ok()) s.w().Rollback();
  return err;
}

TestService::TestService() : TestService(Settings{}) {}

TestService::TestService(Settings s) : settings_(std::move(s)) {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-svc-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    perror("TestService: mkdtemp");
    abort();
  }
  dir_ = tmpl;
  settings_.dataDir = dir_;
  settings_.listen = "127.0.0.1:0";
  start();
}

TestService::~TestService() {
  server_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void TestService::start() {
  server_ = std::make_unique<Server>(settings_);
  if (auto e = server_->Start(); !e.ok()) {
    fprintf(stderr, "TestService: %s\n", e.text().c_str());
    abort();
  }
  url_ = server_->URL();
  bool found = false;
  if (!ReadFile(dir_ + "/token", token_, found).ok() || !found) {
    fprintf(stderr, "TestService: no token in %s\n", dir_.c_str());
    abort();
  }
  auto st = Store::Open(dir_ + "/drive.db", 1);
  if (!st.ok()) abort();
  std::lock_guard<std::mutex> l(st.value->wmu);
  std::vector<int64_t> ids = DriveIDs(st.value->w());
  if (ids.empty()) abort();
  drive_ = ids[0];
}

void TestService::Restart() {
  int port = server_->Port();
  server_.reset();
  settings_.listen = "127.0.0.1:" + std::to_string(port);
  start();
}

}  // namespace service
