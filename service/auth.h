// Access to the service: bearer tokens and signed object URLs.
//
// Tokens are random, shown to nobody by the service, and stored only as their SHA-256; a
// presented token is hashed and compared in constant time with every known hash. Signed URLs
// carry an HMAC-SHA256, under a secret kept in DIR/secret (mode 0600), of the method, the
// drive, the key and the expiry, so a URL made for fetching cannot store and a URL of one
// drive cannot reach another. Both classes are thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/store.h"
#include "util/clock.h"
#include "util/err.h"

namespace service {

std::string Sha256(std::string_view data);  // raw 32 bytes
std::string NewTokenText();                 // a fresh random token

class Tokens {
 public:
  explicit Tokens(Store& s) : store_(s) {}
  // The drive a token is bound to, 0 for an unknown token, -1 when the tokens cannot be read.
  int64_t DriveOf(std::string_view token);

 private:
  int64_t match(const std::string& hash);
  Store& store_;
  std::mutex tmu;                // guards known_ and loadedAt_
  std::vector<TokenRow> known_;  // hashes as last read from the database
  int64_t loadedAt_ = 0;         // monotonic time of the last read
};

class Signer {
 public:
  // Reads DIR/secret, making it on first use.
  util::Error Load(const std::string& dataDir);
  // The signature (hex) of one transfer.
  std::string Sign(std::string_view method, int64_t drive, std::string_view key,
                   int64_t expires) const;
  // True when sig is the signature of the transfer and expires (Unix seconds) is after now.
  bool Verify(std::string_view method, int64_t drive, std::string_view key, int64_t expires,
              std::string_view sig, int64_t nowSec) const;

 private:
  std::string secret_;
};

}  // namespace service
