#include "service/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "service/files.h"

namespace service {

std::string Sha256(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), 32);
}

std::string NewTokenText() { return "cvd_" + RandomHex(32); }

int64_t Tokens::match(const std::string& hash) {
  // Every known hash is compared, whole and in constant time, whatever matches first.
  int64_t drive = 0;
  for (const TokenRow& t : known_) {
    bool eq = t.hash.size() == hash.size() && CRYPTO_memcmp(t.hash.data(), hash.data(), 32) == 0;
    if (eq) drive = t.drive;
  }
  return drive;
}

int64_t Tokens::DriveOf(std::string_view token) {
  if (token.empty()) return 0;
  std::string hash = Sha256(token);
  {
    std::lock_guard<std::mutex> l(tmu);
    if (int64_t d = match(hash)) return d;
  }
  // Unknown here: the token may have been made since (`corvane serve token create` runs
  // beside the server). The table is small; it is read whole, so the comparison stays
  // constant in time.
  std::vector<TokenRow> rows;
  {
    auto r = store_.Read();
    rows = AllTokens(*r);
    if (!r->err.ok()) return -1;
  }
  std::lock_guard<std::mutex> l(tmu);
  known_ = std::move(rows);
  return match(hash);
}

util::Error Signer::Load(const std::string& dataDir) {
  std::string path = dataDir + "/secret";
  bool found = false;
  if (auto e = ReadFile(path, secret_, found); !e.ok()) return e;
  if (found && secret_.size() >= 32) return {};
  if (found) return util::Error::New(path + ": the signing secret is too short");
  std::string s = RandomHex(32);
  bool existed = false;
  if (auto e = WriteDurably(path + ".tmp-" + RandomHex(6), path, s, 0600, true, existed); !e.ok())
    return e;
  if (existed) return Load(dataDir);  // another process made it first
  secret_ = s;
  return {};
}

std::string Signer::Sign(std::string_view method, int64_t drive, std::string_view key,
                         int64_t expires) const {
  std::string msg;
  msg.append(method).append("\n").append(std::to_string(drive)).append("\n");
  msg.append(key).append("\n").append(std::to_string(expires));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), md, &n);
  return Hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

bool Signer::Verify(std::string_view method, int64_t drive, std::string_view key, int64_t expires,
                    std::string_view sig, int64_t nowSec) const {
  std::string want = Sign(method, drive, key, expires);
  bool eq = sig.size() == want.size() && CRYPTO_memcmp(sig.data(), want.data(), want.size()) == 0;
  return eq && expires > nowSec;
}

}  // namespace service
