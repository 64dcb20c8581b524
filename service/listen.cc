#include "service/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

namespace service {

bool Listen::loopback() const {
  if (host == "localhost" || host == "::1") return true;
  in_addr a;
  return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

std::string Listen::url(int boundPort) const {
  std::string h = host;
  if (h == "0.0.0.0" || h.empty()) h = "127.0.0.1";
  if (h == "::") h = "::1";
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return scheme() + "://" + h + ":" + std::to_string(boundPort);
}

util::Result<Listen> ParseListen(const std::string& s) {
  Listen l;
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return util::Error::New("the listen address needs HOST:PORT");
  l.host = s.substr(0, colon);
  if (l.host.size() >= 2 && l.host.front() == '[' && l.host.back() == ']')
    l.host = l.host.substr(1, l.host.size() - 2);
  std::string p = s.substr(colon + 1);
  char* end = nullptr;
  long port = strtol(p.c_str(), &end, 10);
  if (p.empty() || *end != '\0' || port < 0 || port > 65535 || l.host.empty())
    return util::Error::New("the listen address needs HOST:PORT with a port of 0 to 65535");
  l.port = static_cast<int>(port);
  return l;
}

}  // namespace service
