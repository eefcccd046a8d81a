// The kernel's own tcp_info (linux/tcp.h) goes past the C library's
// (netinet/tcp.h), which ends before the window; the two cannot share a
// translation unit, so this one is compiled alone (src/api/CMakeLists.txt).
#include "api/server/socket_progress.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace marnivole {

namespace {

// TCP_CLOSE of the kernel's connection states (netinet/tcp.h, which cannot
// be included beside linux/tcp.h): a socket not closed by its owner is in
// it only once the connection was reset or timed out.
constexpr std::uint8_t kTcpClose = 7;

}  // namespace

std::optional<std::uint64_t> send_queue_bytes(int socket) {
  int queued = 0;
  if (::ioctl(socket, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::uint64_t>(queued);
}

std::optional<PeerReceive> peer_receive(int socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd) {
    return std::nullopt;
  }
  return PeerReceive{
      .window = info.tcpi_snd_wnd, .acked = info.tcpi_bytes_acked, .reset = info.tcpi_state == kTcpClose};
}

bool receive_queue_holds_bytes(int socket) {
  char byte = 0;
  return ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace marnivole
