// Where the service listens: the HOST:PORT setting, whether it stays on the loopback
// interface and the address clients use.
#pragma once

#include <string>

#include "util/err.h"

namespace service {

struct Listen {
  std::string host;  // as given to bind, without brackets
  int port = 0;
  bool tls = false;
  bool loopback() const;
  std::string scheme() const { return tls ? "https" : "http"; }
  // The address of the service on this machine (a wildcard host becomes the loopback).
  std::string url(int boundPort) const;
};

// "127.0.0.1:8440", "localhost:0", "[::1]:8440", "0.0.0.0:8440".
util::Result<Listen> ParseListen(const std::string& s);

}  // namespace service
