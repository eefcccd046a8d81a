/*
 * Turns an address text into candidate socket addresses, then opens a TCP listener on the first
 * that takes one. A numeric text yields one candidate and skips the resolver; a host name may
 * yield several, tried in the resolver's order. The descriptor is owned from its creation, so a
 * failed step closes it on return. What the listener reports about itself is read back from the
 * kernel, not from the text.
 */
#include "api/server/listener_bind.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "api/config/number_setting.h"
#include "json/error_text.h"

namespace marnivole {

namespace {

// Room for every connection a client may hold open beyond the server's own
// connection limit, so that a client that opens and reopens many sockets
// cannot fill the backlog and have another client's connection attempts
// dropped (retried by its system only after a second or more). The kernel
// caps it at net.core.somaxconn.
constexpr int kBacklog = 4096;

// Holds either family in one type: `length` is the size of the sockaddr actually copied in, which
// bind is given, not that of the storage.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

std::string os_error_text(int error) {
  char buffer[256];
  // The GNU strerror_r answers the text (possibly not in `buffer`).
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return error_text("{} (os error {})", {text, error});
}

// A numeric socket address: "a.b.c.d:port" or "[v6]:port".
std::optional<Address> numeric_address(std::string_view text) {
  // The last colon splits off the port because an IPv6 address has colons itself: "[::1]:80" gives
  // host "[::1]" and port 80.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // The port as the setting's rule reads one (number_setting.h).
  const auto port = listening_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  Address address;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, inner.c_str(), &v6.sin6_addr) != 1) return std::nullopt;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(*port);
    std::memcpy(&address.storage, &v6, sizeof v6);
    address.length = sizeof v6;
    return address;
  }
  // A host without brackets is tried only as IPv4, so "::1:80" fails here and goes on to the
  // resolver with host "::1". The copy gives inet_pton the terminating zero a string_view need not
  // have.
  const std::string v4_text(host);
  sockaddr_in v4{};
  if (inet_pton(AF_INET, v4_text.c_str(), &v4.sin_addr) != 1) return std::nullopt;
  v4.sin_family = AF_INET;
  v4.sin_port = htons(*port);
  std::memcpy(&address.storage, &v4, sizeof v4);
  address.length = sizeof v4;
  return address;
}

std::expected<std::vector<Address>, std::string> resolve(std::string_view text) {
  if (std::optional<Address> numeric = numeric_address(text)) return std::vector<Address>{*numeric};
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(std::string("invalid socket address"));
  // The port as the setting's rule reads one (number_setting.h).
  const auto port = listening_port(text.substr(colon + 1));
  if (!port) return std::unexpected(std::string("invalid port value"));
  const std::string host(text.substr(0, colon));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // No service is passed, so the results carry no port; the loop below writes the parsed one into
  // each.
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    // errno holds the cause only for EAI_SYSTEM; the other codes have texts of their own.
    std::string reason = status == EAI_SYSTEM ? os_error_text(errno) : std::string(gai_strerror(status));
    return std::unexpected("failed to lookup address information: " + reason);
  }
  std::vector<Address> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    Address address;
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      std::memcpy(&address.storage, entry->ai_addr, sizeof(sockaddr_in));
      reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(*port);
      address.length = sizeof(sockaddr_in);
    } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
      std::memcpy(&address.storage, entry->ai_addr, sizeof(sockaddr_in6));
      reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(*port);
      address.length = sizeof(sockaddr_in6);
    } else {
      // Other families are skipped; if nothing is left, the empty list makes bind_listener report
      // that no address was resolved.
      continue;
    }
    addresses.push_back(address);
  }
  freeaddrinfo(found);
  return addresses;
}

// A listening socket on `address`, or the error number of the failed step.
std::expected<ListeningSocket, int> listen_on(const Address& address) {
  ListeningSocket socket_(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_.is_open()) return std::unexpected(errno);
  const int on = 1;
  // Must precede bind: without it, a restart can be refused the port while connections of the
  // previous run linger in TIME_WAIT.
  if (setsockopt(socket_.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return std::unexpected(errno);
  // errno is copied into the result before `socket_` is destroyed, so the close on the way out
  // cannot replace the failed step's error.
  if (::bind(socket_.fd(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    return std::unexpected(errno);
  }
  if (::listen(socket_.fd(), kBacklog) != 0) return std::unexpected(errno);
  return socket_;
}

// The address the kernel holds for `fd`, so a port asked for as 0 shows as the one chosen; nothing
// for a closed socket.
std::optional<sockaddr_storage> local_address(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
  return storage;
}

}  // namespace

// The descriptor held so far is closed before the other's is taken; without the self check, a
// self-move would close the socket.
ListeningSocket& ListeningSocket::operator=(ListeningSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

// Resetting to -1 makes a second call, or the destructor's, do nothing; otherwise it could close a
// descriptor number reused since.
void ListeningSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ListeningSocket::is_ipv6() const {
  const std::optional<sockaddr_storage> local = local_address(fd_);
  return local && local->ss_family == AF_INET6;
}

std::string ListeningSocket::address_text() const {
  const std::optional<sockaddr_storage> local = local_address(fd_);
  if (!local) return {};
  char text[INET6_ADDRSTRLEN] = {};
  const void* address = local->ss_family == AF_INET6
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&*local)->sin6_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&*local)->sin_addr);
  if (inet_ntop(local->ss_family, address, text, sizeof text) == nullptr) return {};
  return text;
}

std::uint16_t ListeningSocket::port() const {
  const std::optional<sockaddr_storage> local = local_address(fd_);
  if (!local) return 0;
  if (local->ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&*local)->sin_port);
  if (local->ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&*local)->sin6_port);
  return 0;
}

std::expected<ListeningSocket, std::string> bind_listener(std::string_view address_text) {
  auto addresses = resolve(address_text);
  if (!addresses) return std::unexpected(std::move(addresses.error()));
  // Stays empty only when there was no address to try, which tells the two errors after the loop
  // apart.
  std::optional<int> last_error;
  for (const Address& address : *addresses) {
    auto listener = listen_on(address);
    if (listener) return std::move(*listener);
    last_error = listener.error();
  }
  if (last_error) return std::unexpected(os_error_text(*last_error));
  return std::unexpected(std::string("could not resolve to any address"));
}

}  // namespace marnivole
