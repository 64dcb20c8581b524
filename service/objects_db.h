// Small objects of the file store kept as rows of a SQLite database of its own, so that storing
// one durably costs one sync of a reused write-ahead log instead of the sync of a new file, the
// link of its name and the sync of its folder (each a commit of the file system's journal).
// FileObjects (service/objects.h) decides what goes here and looks in both places; this unit
// knows nothing of files.
//
// Keys here are an object's name without its drive ("seg/M/N"), already checked. A row and its
// bytes are written in one transaction, answered only once committed (WAL, synchronous=FULL);
// a Put cut short by a crash leaves nothing, since the log's frames past the last commit are
// not read back. Bytes live in their own table under a number that is never given out twice,
// so a reader that outlives a removal fails instead of reading another object's bytes.
//
// Thread-safe; several processes may use one file (the engine's own locking and busy wait).
// Readers (ObjectReader) may outlive the ObjectDB that opened them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/objects.h"
#include "util/err.h"

struct sqlite3;

namespace service {

namespace db {
class Conn;
}

class ObjectDB {
 public:
  // path: the database file, created by the first write (or by Open with create).
  explicit ObjectDB(std::string path);
  ~ObjectDB();  // ends the checkpoint task
  ObjectDB(const ObjectDB&) = delete;
  ObjectDB& operator=(const ObjectDB&) = delete;

  // Creates the file and its tables when missing; reads alone never create it.
  util::Error Create();

  // Stores data under key unless a row holds it or elsewhere() says the key is stored in the
  // other place; both are asked inside the write transaction, so that no writer of this or
  // another process comes between. existed is set when nothing was written.
  util::Error Put(int64_t drive, const std::string& key, std::string_view data,
                  const std::function<bool()>& elsewhere, bool& existed);
  // Whether a row holds key, asked under the write lock: a writer that stores it elsewhere
  // calls this once its own copy is in place, and then either this or its own copy wins.
  util::Error HoldsLocked(int64_t drive, const std::string& key, bool& held);

  // Null when no row holds key.
  util::Result<std::unique_ptr<ObjectReader>> Open(int64_t drive, const std::string& key) const;
  util::Error Size(int64_t drive, const std::string& key, int64_t& size) const;  // -1: absent
  util::Error Read(int64_t drive, const std::string& key, std::string& out, bool& found) const;
  util::Error Remove(int64_t drive, const std::string& key, bool& removed);
  // Calls fn for every row of a drive, after the rows are read (fn may write).
  util::Error Each(int64_t drive, const Objects::EachFn& fn) const;

  struct readers;  // the pool of reading connections, shared with open readers

 private:
  struct put;  // a Put waiting for the transaction that stores it

  util::Error writer();  // opens w_ when it is not open yet; wmu_ held
  // Stores every Put of batch in one transaction (one sync of the log for all of them) and
  // sets each one's outcome; takes wmu_.
  void store(const std::vector<put*>& batch);
  // Begins a write transaction on w_ and looks whether a row holds key; wmu_ held. On an error
  // no transaction is left open.
  util::Error begin(int64_t drive, const std::string& key, bool& held);
  void checkpoints();  // the checkpoint task
  static int walHook(void* self, sqlite3*, const char*, int pages);

  const std::string path_;
  std::shared_ptr<readers> rd_;

  // Puts that arrive while a transaction is being stored wait for the next one, which stores
  // all of them: with many writers a sync is shared instead of taken in turn. The Put that
  // finds no transaction under way stores the waiting ones (its own among them) and hands the
  // next batch on in the same way; each Put is answered only once its transaction committed.
  // Lock order: qmu_ is a leaf, never held while storing.
  std::mutex qmu_;
  std::condition_variable qcv_;
  std::vector<put*> queue_;  // guarded by qmu_
  bool storing_ = false;     // guarded by qmu_: a Put is storing a batch

  // Lock order: wmu_ before cmu_ (the log's hook runs inside a commit).
  std::mutex wmu_;               // the writing connection; held across its transactions
  std::unique_ptr<db::Conn> w_;  // guarded by wmu_

  // The log's pages are copied into the database by a task of its own, so that no Put waits
  // for that copy and its sync, and the log is begun again from its start instead of growing.
  std::mutex cmu_;
  std::condition_variable ccv_;
  bool due_ = false;   // guarded by cmu_: the log has grown past kCheckpointPages
  bool stop_ = false;  // guarded by cmu_
  std::thread ck_;     // started with w_
};

}  // namespace service
