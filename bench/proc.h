// What the service benchmarks read of processes and the machine, and how they open many
// connections to a service on loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace bench {

// The whole line of /proc/loadavg.
inline std::string loadavg() {
  std::ifstream f("/proc/loadavg");
  std::string s;
  std::getline(f, s);
  return s;
}

// A process's RSS in KiB and its threads, from /proc/PID/status ("self": this process).
struct Usage {
  long rssKiB = 0;
  int threads = 0;
};

inline Usage usageOf(const std::string& pid = "self") {
  std::ifstream f("/proc/" + pid + "/status");
  std::string k;
  Usage u;
  while (f >> k) {
    if (k == "VmRSS:") f >> u.rssKiB;
    if (k == "Threads:") f >> u.threads;
  }
  return u;
}

inline long rssKiB() { return usageOf().rssKiB; }
inline int threads() { return usageOf().threads; }

// A connection to 127.0.0.1:port from one of many loopback addresses (i picks it, 200 to an
// address, within the service's cap per address); -1 when it cannot be made. recvSeconds > 0
// bounds each read, so that an answer a service never gives ends in failure, not a hang.
inline int dial(int port, int i, int recvSeconds = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (recvSeconds > 0) {
    timeval t{recvSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  }
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(0x7F000000u + 2 + static_cast<uint32_t>(i / 200));
  bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(0x7F000001u);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace bench
