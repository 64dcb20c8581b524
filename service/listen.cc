#include "service/listen.h"

#include <arpa/inet.h>
#include <dirent.h>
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

namespace {

// The local port of a socket, -1 for anything else.
int localPort(int fd) {
  sockaddr_storage ss;
  socklen_t n = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &n) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return -1;
}

bool listening(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on;
}

}  // namespace

void RaiseBacklog(int fd, int port, int backlog) {
  // listen() again on a listening socket changes its backlog.
  if (fd >= 0 && listening(fd) && localPort(fd) == port) listen(fd, backlog);
}

void CloseIdle(int port) {
  // Only this server's accepted connections have this local port: while any of them is open,
  // the port stays taken, so no outgoing connection of the process can be given it.
  DIR* d = opendir("/proc/self/fd");
  if (!d) return;
  while (struct dirent* e = readdir(d)) {
    int fd = atoi(e->d_name);
    if (fd <= 2) continue;
    if (localPort(fd) != port || listening(fd)) continue;
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM)
      shutdown(fd, SHUT_RD);
  }
  closedir(d);
}

}  // namespace service
