// The stall watch of direct object requests and the TCP progress counters it asks.
//
// A request has stalled when no byte has moved for the stall limit. Body bytes that the HTTP
// client hands over or takes in show movement, but not all of it: once an upload's last bytes
// sit in the socket's send buffer the client has nothing more to count, and a download can be
// arriving into the receive buffer while the client is not reading. So the watch also asks the
// kernel for the connection's own counters every tenth of the limit.
//
// Linux (TCP_INFO, struct tcp_info of <linux/tcp.h>):
//  - held = tcpi_notsent_bytes + tcpi_unacked x tcpi_snd_mss: the bytes the send buffer holds,
//    those not yet sent and those sent but not yet acknowledged (tcpi_unacked counts segments,
//    so it is scaled by the sending segment size). It changes when the peer acknowledges data,
//    that is when an upload drains, and stays put while the peer acknowledges nothing, however
//    often the kernel retransmits. A segment moving from "not sent" to "in flight" changes the
//    sum little or not at all: nothing has been delivered yet.
//  - received = tcpi_bytes_received: all payload bytes that arrived on the connection, counted
//    by the kernel whether or not the reader has taken them.
// tcpi_bytes_acked would show draining too, but the held count keeps the meaning of the
// send-buffer count that macOS reports, so the rule reads the same on both. The fields need
// Linux 4.6 or later (tcpi_notsent_bytes); an older kernel returns a shorter record, the query
// then fails, and a connection that cannot tell counts as moving.
// macOS: TCP_CONNECTION_INFO, tcpi_snd_sbbytes and tcpi_rxbytes, which mean the same.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#if defined(__linux__)
#include <linux/tcp.h>
#elif defined(__APPLE__)
#include <netinet/tcp.h>
#endif

#include "client/remote.h"

namespace client {

std::optional<delivery> sockDelivered(int socket) {
#if defined(__linux__)
  struct tcp_info ti = {};
  socklen_t len = sizeof ti;
  if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return std::nullopt;
  if (len < offsetof(struct tcp_info, tcpi_notsent_bytes) + sizeof ti.tcpi_notsent_bytes)
    return std::nullopt;
  return delivery{uint64_t{ti.tcpi_notsent_bytes} + uint64_t{ti.tcpi_unacked} * ti.tcpi_snd_mss,
                  uint64_t{ti.tcpi_bytes_received}};
#elif defined(__APPLE__)
  struct tcp_connection_info ti = {};
  socklen_t len = sizeof ti;
  if (getsockopt(socket, IPPROTO_TCP, TCP_CONNECTION_INFO, &ti, &len) != 0) return std::nullopt;
  return delivery{uint64_t{ti.tcpi_snd_sbbytes}, uint64_t{ti.tcpi_rxbytes}};
#else
  (void)socket;
  return std::nullopt;
#endif
}

util::Error stallError(util::Duration limit) {
  return util::Error::New("no byte moved for " + util::FormatDuration(limit) +
                          ": the request is given up");
}

stallWatch::stallWatch(util::Clock& c, util::Duration l)
    : clock(c), limit(l), period(l / 10), last(c.Mono()), lastLook(last) {}

bool stallWatch::progress(const net::Progress& p) {
  int64_t now = clock.Mono();
  if (p.sent != sent || p.received != received) {
    sent = p.sent;
    received = p.received;
    last = now;
  }
  if (p.socket >= 0) sock = p.socket;
  if (now - lastLook < period.count()) return true;
  lastLook = now;
  if (sock >= 0) {
    std::optional<delivery> d = sockDelivered(sock);
    if (!d) {
      last = now;  // a connection that cannot tell counts as moving
    } else if (sock != seenSock) {
      seenSock = sock;  // a new connection: its counters are the baseline
      seen = *d;
    } else if (*d != seen) {
      seen = *d;
      last = now;
    }
  }
  if (now - last > limit.count()) {
    isStalled = true;
    return false;
  }
  return true;
}

}  // namespace client
