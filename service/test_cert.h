// Certificate files for tests of the service over HTTPS.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>

#include "net/http_testing.h"

namespace service {

// Writes a self-signed certificate for 127.0.0.1 and its key as PEM files in dir (which must
// exist); gives their paths in cert and key.
inline void SelfSigned(const std::string& dir, std::string& cert, std::string& key) {
  net::testing::Cert c;
  cert = dir + "/cert.pem";
  key = dir + "/key.pem";
  std::ofstream(cert) << c.Pem();
  FILE* f = fopen(key.c_str(), "w");
  PEM_write_PrivateKey(f, c.key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
}

}  // namespace service
