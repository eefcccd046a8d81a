// The listening socket of the server and the bind rule.
//
// `bind_listener("host:port")`: the port is a whole number from 0 to 65535
// (ASCII digits only, api/config/number_setting.h; 0: the system chooses).
// A text that is a numeric socket address (an IPv4 address, or an IPv6
// address in brackets, then ":" and a port) gives that one address without
// a lookup; any other text is split at its last ":" into host and port and
// the host goes to the system resolver.
// Each address is tried in order (TCP, address reuse, backlog 4096); the
// first that binds is the listener. Errors: the resolver's text ("invalid
// socket address", "invalid port value", "failed to lookup address
// information: ..."), the operating system's text of the last failed
// attempt, or "could not resolve to any address".
//
// Thread-safety: `ListeningSocket` is a move-only owner of one descriptor.
#ifndef MARNIVOLE_API_SERVER_LISTENER_BIND_H_
#define MARNIVOLE_API_SERVER_LISTENER_BIND_H_

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace marnivole {

class ListeningSocket {
 public:
  ListeningSocket() = default;
  explicit ListeningSocket(int fd) : fd_(fd) {}
  ListeningSocket(ListeningSocket&& other) noexcept : fd_(other.release()) {}
  ListeningSocket& operator=(ListeningSocket&& other) noexcept;
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  ~ListeningSocket() { close(); }

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void close();

  // Of the address actually bound: the family, the numeric address
  // ("127.0.0.1", "::1") and the port.
  bool is_ipv6() const;
  std::string address_text() const;
  std::uint16_t port() const;

 private:
  int fd_ = -1;
};

std::expected<ListeningSocket, std::string> bind_listener(std::string_view address_text);

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_LISTENER_BIND_H_
