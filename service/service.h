// The reference drive service and object store behind `corvane serve`.
//
// A Server keeps the drives of one data directory (an SQLite database in WAL mode and the
// objects as files) and answers the drive's service calls at "/c/<method>", the object proxy
// at "/o/<key>" and signed object URLs at "/s/<drive>/<key>", over HTTP or HTTPS. service/
// README.md describes the commit rules, the settings and the layout on disk.
//
// Start and Stop are called from one thread; Port, URL, SetFaults, Sweep and RemoveObject may
// be called from any thread while the server runs. The Server owns every thread it starts
// (HTTP workers, the maintenance task) and ends them all in Stop or its destructor.
//
// For tests of the drive core, TestService starts a server in one line on a fresh temporary
// data directory and an ephemeral loopback port:
//
//   service::TestService svc;
//   cfg.Server = svc.url();
//   cfg.Token = svc.token();
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/err.h"
#include "util/log.h"

namespace service {

// Faults to inject, for tests of the callers' retries. All are off by default.
struct Faults {
  util::Duration delay{0};     // added before every answer
  double failRate = 0;         // fraction (0 to 1) of requests answered 503
  uint32_t redirectFirst = 0;  // the first N service calls are answered 421 ...
  uint32_t redirectTo = 2;     // ... naming this instance in "X-Drive-Instance"
  util::Duration stall{0};     // object GET answers pause this long ...
  int64_t stallAfter = 0;      // ... after sending this many bytes of the body
  std::string losePrefix;      // objects whose key starts with this vanish once stored ...
  uint32_t loseCount = 0;      // ... at most this many of them (0: every one)
  uint32_t resyncPolls = 0;    // the next N polls are answered at once with Resync
};

// Request workers by default: 8 per core, at least 64.
int DefaultWorkers();

// How long a connection may take and how many may be open; see service/acceptor.h.
struct ConnLimits {
  util::Duration headers = std::chrono::seconds(10);  // first byte to end of headers
  util::Duration idle = std::chrono::seconds(5);      // keep-alive wait for the next request
  util::Duration body = std::chrono::seconds(10);     // body or answer at any pace ...
  size_t minRate = 16 << 10;                          // ... then bytes per second on average
  int perAddress = 256;                               // open connections per client address
  int total = 10000;                                  // open connections in all
  // Threads serving requests: DefaultWorkers(). Held polls park without one (service/park.h),
  // and a connection waiting for a request holds none, so workers are taken only by requests
  // being read, run or answered: a commit waiting for the writer, an object's body or answer
  // at a slow client's pace (up to `body`, then minRate). Each thread costs its stack's touched
  // pages (about 9 KiB) and 8 MiB of address space; many mounts on slow links, each moving
  // several objects at once, want more (`--threads`).
  int workers = DefaultWorkers();
};

struct Settings {
  std::string dataDir;                    // required
  std::string db;                         // metadata: a PostgreSQL URL; empty: DATA/drive.db
  std::string listen = "127.0.0.1:8440";  // HOST:PORT; port 0 picks a free one
  std::string publicUrl;                  // base of signed URLs; empty: the served address
  std::string tlsCert, tlsKey;            // PEM files; both set: HTTPS
  bool insecureListen = false;            // allow plain HTTP beyond the loopback interface
  util::Duration pollHold = std::chrono::seconds(25);  // longest hold of a Poll
  size_t bodyLimit = 64 << 20;                         // larger request bodies get 413
  util::Duration grace = std::chrono::hours(2);        // age before unreferenced objects go
  util::Duration signTTL = std::chrono::hours(1);      // validity of signed URLs
  bool proxyOnly = false;                              // Sign answers Proxy
  uint32_t instance = 1;                               // this instance's number
  // How long an instance holds a drive after its last call (PostgreSQL only: instances on one
  // database serve each drive from one instance at a time).
  util::Duration lease = std::chrono::seconds(30);
  // Where objects live: "" for files in DIR/objects, "s3://BUCKET" for a bucket of an
  // S3-compatible store at s3Endpoint ("http(s)://HOST[:PORT]", reached by the mounts too).
  // The key pair comes from the file s3Keys (owner-only; the key ID on its first line, the
  // secret on its second) or, when that is empty, from AWS_ACCESS_KEY_ID and
  // AWS_SECRET_ACCESS_KEY.
  std::string objects, s3Endpoint, s3Region = "us-east-1", s3Keys;
  util::Duration feedAge = std::chrono::hours(24 * 7);  // changes kept for Poll
  util::Duration sweepEvery = std::chrono::hours(1);    // maintenance period
  util::Duration statsEvery = std::chrono::hours(24);   // period of the objects report; 0: none
  // A client number unused this long, with nothing pending, loses its row; 0: never.
  util::Duration clientIdle = std::chrono::hours(24 * 30);
  util::Clock* clock = nullptr;       // null: the real clock
  const util::Logger* log = nullptr;  // null: standard error
  ConnLimits conn;
  std::string logLevel;  // error, warn, info or debug; empty: the process's as it is
  std::string metrics;   // HOST:PORT of the metrics endpoint; empty: none
  Faults faults;
};

// Opens or creates the data directory: its database, its signing secret and, on the first
// start, a drive "Drive" with one token written to DIR/token (mode 0600). Gives the path of
// the token file when it was written now, else "". Safe to call while a server runs on DIR.
// db is the metadata database as in Settings (empty: the one in the data directory).
util::Result<std::string> Prepare(const std::string& dataDir, const std::string& db = "");

// Creates a drive with quotas (0: none); gives its ID.
util::Result<int64_t> CreateDrive(const std::string& dataDir, const std::string& name,
                                  uint64_t quotaBytes, uint64_t quotaFiles,
                                  const std::string& db = "");

// Creates a token for a drive (0: the only drive there is), writes it to outPath (mode 0600,
// the file must not exist) and stores only its hash.
util::Error CreateToken(const std::string& dataDir, int64_t drive, const std::string& outPath,
                        const std::string& db = "");

// Creates the metadata schema of a PostgreSQL database or brings it up to this program's
// version (an SQLite database gets its tables); gives the number of versions it moved.
util::Result<int> MigrateSchema(const std::string& db);

// Copies drives (0: every one) of the data directory `from` (its database and object files) to
// the metadata database and object store of `to`, then checks the copy: every row of the
// drive's tables and every object (its SHA-256) must be the same on both sides. A drive that
// exists at the destination is refused and nothing of it is written. The change feed is not
// copied: mounts read their view once again on the other database. Gives a line per drive.
util::Result<std::vector<std::string>> CopyDrives(const std::string& from, const Settings& to,
                                                  int64_t drive);

// The report of `corvane serve drive stats`: for a drive (0: every one) of the settings' database
// and object store, its live objects (named by the committed versions) and its garbage (objects
// awaiting the sweep) with when the sweep may remove it, a few lines per drive. Safe to call
// while a server runs on them; it knows nothing of that server's sweeps, so its times are the
// latest the sweep would take.
util::Result<std::vector<std::string>> DriveStatsReport(const Settings& s, int64_t drive);

// The metadata database of a data directory and settings: db, or DATA/drive.db.
std::string MetadataDB(const std::string& dataDir, const std::string& db);

class Server {
 public:
  explicit Server(Settings s);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the data directory and starts serving. Fails when the address cannot be bound, the
  // TLS files cannot be read, or plain HTTP would leave the loopback without insecureListen.
  util::Error Start();
  // Stops serving: held polls are answered, calls in progress finish, threads end.
  void Stop();

  // Reads the TLS certificate (chain) and key again; every handshake from now on presents
  // them, while connections made before go on. A pair that cannot be used is refused and the
  // one in use kept.
  util::Error ReloadCertificates(const std::string& cert, const std::string& key);

  int Port() const;
  int MetricsPort() const;  // 0 without a metrics endpoint
  std::string URL() const;  // "http://127.0.0.1:PORT" or "https://..."

  void SetFaults(const Faults& f);
  // Runs one maintenance pass now: deletes unreferenced objects older than the grace period
  // and trims the change feed. Gives the number of objects deleted.
  int Sweep();
  // Deletes a stored object of a drive at once, as a store that lost it would.
  bool RemoveObject(int64_t drive, const std::string& key);
  // Requests for object content that reached this server (proxy and its own signed URLs).
  int64_t ObjectRequests() const;
  // Client numbers held in memory: those used since the last maintenance pass.
  size_t ClientsHeld() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A started server on a fresh temporary data directory and 127.0.0.1:0, with the first
// drive's token at hand. The directory is removed when the TestService ends.
//
// When the environment names an engines file (CORVANE_TEST_ENGINES, written by
// scripts/engines.sh), the metadata lives in a fresh PostgreSQL database of the server named
// there, dropped again when the TestService ends; the same tests then run on that engine.
// The objects likewise live in a fresh bucket of the S3-compatible store named there, removed
// at the end.
class TestService {
 public:
  TestService();
  explicit TestService(Settings s);  // dataDir and listen are filled in here
  ~TestService();

  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }
  const std::string& dir() const { return dir_; }
  const std::string& db() const { return settings_.db; }  // empty: the data directory's
  int64_t drive() const { return drive_; }
  Server& server() { return *server_; }
  // Whether the objects are in a bucket (so mounts reach the store, not this server).
  bool onS3() const { return !settings_.objects.empty(); }
  const Settings& settings() const { return settings_; }
  // Stops and starts the server again on the same directory and port.
  void Restart();

 private:
  void start();
  Settings settings_;
  std::string dir_, url_, token_, dropDB_;
  int64_t drive_ = 0;
  bool ownBucket_ = false;  // the bucket was made for this service
  std::unique_ptr<Server> server_;
};

// The value of NAME in the engines file named by CORVANE_TEST_ENGINES; empty when there is
// none (the tests then run on the embedded engines).
std::string TestEngine(const std::string& name);
// A fresh database with this program's schema on the test PostgreSQL server; gives its URL.
// The database is dropped by DropTestDatabase.
util::Result<std::string> NewTestDatabase();
void DropTestDatabase(const std::string& url);

}  // namespace service
