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
#include "service/s3.h"
#include "service/service.h"
#include "service/stats.h"
#include "service/store.h"

namespace service {

namespace {

// Makes drives and tokens by opening the store of a data directory, taking its writer mutex and
// working in one transaction, which is rolled back when a step fails. A token's text goes to a
// file and its hash to the database, and the helper that writes both also commits, so its callers
// don't. The test service builds on this: it settles a temporary directory, then a database and a
// bucket where test engines are configured, starts a server on them and reads the token and drive
// ID back. It tears these down with the server first.
int64_t wallNow() { return util::RealClock().Now(); }

// The directory is needed even when db names a database elsewhere, since the signing secret and
// token files live in it. The mode is set at every opening, so an existing directory is tightened
// too.
util::Result<std::unique_ptr<Store>> openStore(const std::string& dir, const std::string& db) {
  if (dir.empty()) return util::Error::New("no data directory given");
  if (auto e = MakeDirs(dir); !e.ok()) return e;
  chmod(dir.c_str(), 0700);  // tokens' hashes, the secret and every object live here
  return Store::Open(MetadataDB(dir, db), 1);
}

// Writes a new token for the drive to path (mode 0600) and stores its hash, in w's open
// transaction. The file is removed again when the transaction fails.
util::Error newToken(Store& st, int64_t drive, const std::string& path, bool replace) {
  std::string token = NewTokenText();
  bool existed = false;
  // The file is written before the commit because the text exists nowhere else: a hash committed
  // first would be useless if the write then failed. The random suffix keeps two writers from
  // sharing a temporary file.
  if (auto e = WriteDurably(path + ".tmp-" + RandomHex(6), path, token, 0600, !replace, existed);
      !e.ok())
    return e;
  // Nothing has been put in the transaction yet; the caller rolls it back.
  if (existed) return util::Error::New(path + " exists; the token is not written over it");
  PutToken(st.w(), Sha256(token), drive, wallNow());
  if (auto e = st.w().Commit(); !e.ok()) {
    unlink(path.c_str());
    return e;
  }
  return {};
}

}  // namespace

// For example, "/srv/d" with an empty db gives "/srv/d/drive.db".
std::string MetadataDB(const std::string& dataDir, const std::string& db) {
  return db.empty() ? dataDir + "/drive.db" : db;
}

// Works on a bare connection, not through openStore, so it needs no data directory.
util::Result<int> MigrateSchema(const std::string& db) {
  auto c = db::Conn::Open(db, true);
  if (!c.ok()) return c.err;
  return Migrate(*c.value);
}

util::Result<std::string> Prepare(const std::string& dataDir, const std::string& db) {
  auto st = openStore(dataDir, db);
  if (!st.ok()) return st.err;
  // The secret and the objects directory are seen to at every call, before the check for drives,
  // so a directory that already has a drive gets them too.
  Signer sg;
  if (auto e = sg.Load(dataDir); !e.ok()) return e;
  FileObjects objs(dataDir + "/objects");
  if (auto e = objs.Init(); !e.ok()) return e;
  Store& s = *st.value;
  // Declared after st, so the mutex is released before the store that holds it is destroyed.
  std::lock_guard<std::mutex> l(s.wmu);
  if (auto e = s.w().Begin(true); !e.ok()) return e;
  // A drive of whatever name ends the first start here, and a token file deleted since is not
  // written again.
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
  // Replacing is right here: with no drive in the database, a token file already present can only
  // be left from a run that ended before its commit. On success newToken has committed the drive
  // and the token's hash together.
  if (auto e = newToken(s, id.value, path, true); !e.ok()) {
    s.w().Rollback();
    return e;
  }
  return path;
}

util::Result<int64_t> CreateDrive(const std::string& dataDir, const std::string& name,
                                  uint64_t quotaBytes, uint64_t quotaFiles, const std::string& db) {
  if (name.empty()) return util::Error::New("a drive needs a name");
  auto st = openStore(dataDir, db);
  if (!st.ok()) return st.err;
  Store& s = *st.value;
  std::lock_guard<std::mutex> l(s.wmu);
  if (auto e = s.w().Begin(true); !e.ok()) return e;
  auto id = NewDrive(s.w(), name, quotaBytes, quotaFiles, wallNow());
  if (!id.ok()) {
    s.w().Rollback();
    return id.err;
  }
  // No token is made, so this function commits itself; the drive gets one through CreateToken.
  if (auto e = s.w().Commit(); !e.ok()) return e;
  return id.value;
}

util::Error CreateToken(const std::string& dataDir, int64_t drive, const std::string& outPath,
                        const std::string& db) {
  if (outPath.empty()) return util::Error::New("no file to write the token to");
  auto st = openStore(dataDir, db);
  if (!st.ok()) return st.err;
  Store& s = *st.value;
  std::lock_guard<std::mutex> l(s.wmu);
  if (auto e = s.w().Begin(true); !e.ok()) return e;
  std::vector<int64_t> ids = DriveIDs(s.w());
  // With the one drive 7, a drive of 0 becomes 7; with drives 3 and 7 it stays 0 and is refused
  // below, while 9 gives "there is no drive 9".
  if (drive == 0 && ids.size() == 1) drive = ids[0];
  util::Error err;
  if (drive == 0)
    err = util::Error::New(ids.empty() ? "there is no drive yet"
                                       : "there are several drives: name one");
  else if (std::find(ids.begin(), ids.end(), drive) == ids.end())
    err = util::Error::New("there is no drive " + std::to_string(drive));
  else
    err = newToken(s, drive, outPath, false);
  // On success newToken has already committed, so only a failure leaves a transaction to undo.
  if (!err.ok()) s.w().Rollback();
  return err;
}

util::Result<std::vector<std::string>> DriveStatsReport(const Settings& s, int64_t drive) {
  auto st = openStore(s.dataDir, s.db);
  if (!st.ok()) return st.err;
  auto objs = OpenObjects(s, util::StdLogger());
  if (!objs.ok()) return objs.err;
  Garbage none(s.grace);
  // Reading goes through its own handle, without wmu or a transaction on the writer.
  auto r = st.value->Read();
  auto all = CountDrives(*r, *objs.value, drive, none, {0, s.sweepEvery.count()}, wallNow());
  if (!all.ok()) return all.err;
  if (all.value.empty()) return util::Error::New("there is no drive yet");
  std::vector<std::string> out;
  for (const DriveStats& d : all.value) {
    std::vector<std::string> lines = StatsLines(d);
    // A drive's first line stays flush and the rest are indented by two spaces, which keeps
    // several drives apart in the flat list.
    for (size_t i = 0; i < lines.size(); i++) out.push_back(i == 0 ? lines[i] : "  " + lines[i]);
  }
  return out;
}

namespace {

// The store of s's objects setting, as a client of the bucket; false when s names no bucket or
// no key pair.
bool s3Of(const Settings& s, S3Config& c) {
  c.endpoint = s.s3Endpoint;
  c.region = s.s3Region;
  // The bucket is parsed first, so without one no keys are looked for. c may be partly filled when
  // this gives false.
  return ParseS3URL(s.objects, c.bucket) && LoadS3Keys(s.s3Keys, c).ok();
}

// A bucket of the test engines' store for s, made now; false when none is configured.
bool testBucket(Settings& s) {
  // A store chosen by the caller wins. The false given here also keeps the destructor from
  // dropping a bucket this service did not make.
  if (!s.objects.empty() || TestEngine("CORVANE_TEST_S3_ENDPOINT").empty()) return false;
  s.objects = "s3://t" + RandomHex(8);  // made here, never from outside input
  s.s3Endpoint = TestEngine("CORVANE_TEST_S3_ENDPOINT");
  s.s3Region = TestEngine("CORVANE_TEST_S3_REGION");
  s.s3Keys = TestEngine("CORVANE_TEST_S3_KEYS");
  S3Config c;
  util::Error e = s3Of(s, c) ? S3Objects(c, util::StdLogger()).CreateBucket()
                             : util::Error::New("the test engines' settings cannot be used");
  if (!e.ok()) {
    fprintf(stderr, "TestService: a test bucket: %s\n", e.text().c_str());
    abort();
  }
  return true;
}

void dropBucket(const Settings& s) {
  S3Config c;
  util::Error e = s3Of(s, c) ? S3Objects(c, util::StdLogger()).DropBucket()
                             : util::Error::New("the test engines' settings cannot be used");
  // Only reported, as the test is over and this runs in a destructor.
  if (!e.ok()) fprintf(stderr, "TestService: remove the test bucket: %s\n", e.text().c_str());
}

}  // namespace

TestService::TestService() : TestService(Settings{}) {}

TestService::TestService(Settings s) : settings_(std::move(s)) {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-svc-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so dir_ is taken from tmpl afterwards.
  if (!mkdtemp(tmpl.data())) {
    perror("TestService: mkdtemp");
    abort();
  }
  dir_ = tmpl;
  settings_.dataDir = dir_;
  settings_.listen = "127.0.0.1:0";
  // A database named by the caller is used as it is: dropDB_ stays empty, so the destructor leaves
  // it alone.
  if (settings_.db.empty() && !TestEngine("CORVANE_TEST_PG").empty()) {
    auto db = NewTestDatabase();
    if (!db.ok()) {
      fprintf(stderr, "TestService: %s\n", db.err.text().c_str());
      abort();
    }
    settings_.db = dropDB_ = db.value;
  }
  ownBucket_ = testBucket(settings_);
  start();
}

TestService::~TestService() {
  // The server goes first, while the database, bucket and files it uses still exist.
  server_.reset();
  if (!dropDB_.empty()) DropTestDatabase(dropDB_);
  if (ownBucket_) dropBucket(settings_);
  // With an error code remove_all reports a failure instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TestEngine(const std::string& name) {
  const char* path = getenv("CORVANE_TEST_ENGINES");
  if (!path || !*path) return "";
  std::string text;
  bool found = false;
  if (!ReadFile(path, text, found).ok() || !found) {
    fprintf(stderr, "the engines file %s cannot be read: did scripts/engines.sh start?\n", path);
    abort();  // the engine tests would silently run on the embedded engines otherwise
  }
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // A last line without a newline runs to the end of the text; at then passes the size and the
    // loop ends.
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    at = nl + 1;
    // The "=" is part of the match, so a name that is only the start of a longer one does not
    // match. The first match wins, and its value may itself contain "=".
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  }
  return "";
}

namespace {

// The URL of another database on the same server: the path after the host part replaced.
std::string withDatabase(const std::string& url, const std::string& name) {
  size_t slash = url.find('/', url.find("://") + 3);
  size_t q = url.find('?');
  std::string rest = q == std::string::npos ? "" : url.substr(q);
  return (slash == std::string::npos ? url : url.substr(0, slash)) + "/" + name + rest;
}

// Connects to the configured database, not the one being made or dropped, because PostgreSQL
// cannot drop the database a session is connected to.
util::Error adminExec(const std::string& sql) {
  auto c = db::Conn::Open(TestEngine("CORVANE_TEST_PG"), false);
  if (!c.ok()) return c.err;
  return c.value->Exec(sql.c_str());
}

}  // namespace

util::Result<std::string> NewTestDatabase() {
  // The leading letter matters: the name goes into the SQL unquoted, and such an identifier cannot
  // begin with a digit, as hex text may.
  std::string name = "t" + RandomHex(8);  // made here, never from outside input
  if (auto e = adminExec("CREATE DATABASE " + name); !e.ok()) return e;
  std::string url = withDatabase(TestEngine("CORVANE_TEST_PG"), name);
  auto m = MigrateSchema(url);
  if (!m.ok()) return m.err;
  return url;
}

void DropTestDatabase(const std::string& url) {
  size_t slash = url.find('/', url.find("://") + 3), q = url.find('?');
  std::string name = url.substr(slash + 1, q == std::string::npos ? q : q - slash - 1);
  // FORCE ends sessions still open on the database, which would otherwise make the drop fail.
  adminExec("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)").Ignore();  // a test's leftover
}

void TestService::start() {
  server_ = std::make_unique<Server>(settings_);
  if (auto e = server_->Start(); !e.ok()) {
    fprintf(stderr, "TestService: %s\n", e.text().c_str());
    abort();
  }
  // Asked only after Start, since with port 0 the address is not known before.
  url_ = server_->URL();
  bool found = false;
  // newToken writes the bare token without a newline, so the file's content is used unchanged.
  if (!ReadFile(dir_ + "/token", token_, found).ok() || !found) {
    fprintf(stderr, "TestService: no token in %s\n", dir_.c_str());
    abort();
  }
  // A second store is opened beside the running server just to learn the drive's ID, and closed on
  // return.
  auto st = Store::Open(MetadataDB(dir_, settings_.db), 1);
  if (!st.ok()) abort();
  std::lock_guard<std::mutex> l(st.value->wmu);
  std::vector<int64_t> ids = DriveIDs(st.value->w());
  if (ids.empty()) abort();
  drive_ = ids[0];
}

void TestService::Restart() {
  // The port must be read before the server goes. Fixing it in listen, say 41873 in place of 0,
  // keeps url() valid for clients across the restart, but a reference taken earlier from server()
  // dangles.
  int port = server_->Port();
  server_.reset();
  settings_.listen = "127.0.0.1:" + std::to_string(port);
  start();
}

}  // namespace service
