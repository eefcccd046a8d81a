// What a connection's socket tells of its peer's progress, for the write
// rule (write_pace.h): the bytes it has not acknowledged yet, and the
// receive window it offers with what it acknowledged in all, and whether
// the connection was reset under it; and whether its peer sent anything
// yet, for the places (connection_registry.h).
//
// Thread-safety: system calls on a socket the caller owns.
#ifndef MARNIVOLE_API_SERVER_SOCKET_PROGRESS_H_
#define MARNIVOLE_API_SERVER_SOCKET_PROGRESS_H_

#include <cstdint>
#include <optional>

namespace marnivole {

// The bytes of the connection's send queue that its peer has not
// acknowledged yet (sent or not); none when the system does not say.
std::optional<std::uint64_t> send_queue_bytes(int socket);

// The receive window the peer offers now, and the bytes it acknowledged in
// all, as one reading of the connection (TCP_INFO); none when the system
// does not say (kernels before 5.4).
struct PeerReceive {
  std::uint64_t window = 0;
  std::uint64_t acked = 0;
  // The connection is closed under the socket: its peer's system reset it
  // (or it timed out), and nothing queued will ever be taken.
  bool reset = false;
};
std::optional<PeerReceive> peer_receive(int socket);

// Whether bytes wait in the connection's receive queue: a peek, which
// leaves them to its reader.
bool receive_queue_holds_bytes(int socket);

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_SOCKET_PROGRESS_H_
