// Test helper: a raw HTTP client over a blocking socket to 127.0.0.1, for the
// tests that drive the server as a client would (one that reads slowly or
// not at all, closes early, pipelines), and the parts of an answer.
//
// Thread-safety: a Client belongs to one thread at a time.
#ifndef MARNIVOLE_API_SERVER_RAW_HTTP_CLIENT_TESTING_H_
#define MARNIVOLE_API_SERVER_RAW_HTTP_CLIENT_TESTING_H_

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace marnivole::testing {

class Client {
 public:
  // `receive_buffer`: the socket's receive buffer, when not 0 (set before it
  // connects, so that it bounds what the server may send ahead). `from`:
  // the loopback address it connects from (another 127.x.y.z is another
  // client of the server's), 127.0.0.1 when none.
  explicit Client(std::uint16_t port, int receive_buffer = 0, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer != 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  // From now on, read_response takes at most `bytes` at a time and waits
  // `every` after each: a steady reader on a slow network.
  void pace(std::size_t bytes, std::chrono::milliseconds every) {
    pace_bytes_ = bytes;
    pace_every_ = every;
  }
  void send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  // Whether bytes (or the close) came and wait to be read, without waiting
  // or taking them.
  bool has_bytes() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // Everything until the server closes (or `limit` passes).
  std::string read_all(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ended(n);
        break;
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  // One answer with a content-length (or none) off the connection.
  std::string read_answer() {
    std::string out;
    while (true) {
      const std::size_t end = out.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const std::size_t field = out.find("content-length: ");
        if (field != std::string::npos && field < end) length = std::stoul(out.substr(field + 16));
        while (out.size() < end + 4 + length) {
          if (!read_some(out)) return out;
        }
        pending_ = out.substr(end + 4 + length);
        return out.substr(0, end + 4 + length);
      }
      if (!read_some(out)) return out;
    }
  }
  // What arrives until `done(received)` or the close, taking at most
  // `bytes` every `every`: a steady reader on a slow network.
  template <class Done>
  std::string read_paced(std::size_t bytes, std::chrono::milliseconds every, Done done,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<char> buffer(bytes);
    while (!done(out) && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        ended(n);
        break;
      }
      out.append(buffer.data(), static_cast<std::size_t>(n));
      std::this_thread::sleep_for(every);
    }
    return out;
  }
  // Puts `bytes` back before what is yet to be read: what read_paced took
  // is then decoded by read_response.
  void put_back(std::string bytes) { pending_ = std::move(bytes) + pending_; }
  struct Response {
    std::string head;  // the status line and the fields, as sent
    std::string body;  // decoded: chunked, by its length, or to the close
  };
  // The next answer off the connection; nullopt when the connection ends
  // before it is whole or `limit` passes first.
  std::optional<Response> read_response(std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string in = std::exchange(pending_, {});
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(in, deadline)) return std::nullopt;
    }
    Response response{in.substr(0, end + 2), {}};
    std::string head = response.head;
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t at = end + 4;
    if (head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
      for (;;) {
        std::size_t line;
        while ((line = in.find("\r\n", at)) == std::string::npos) {
          if (!fill(in, deadline)) return std::nullopt;
        }
        const std::size_t size = std::stoul(in.substr(at, line - at), nullptr, 16);
        while (in.size() < line + 2 + size + 2) {
          if (!fill(in, deadline)) return std::nullopt;
        }
        response.body.append(in, line + 2, size);
        at = line + 2 + size + 2;
        if (size == 0) break;
      }
    } else if (const std::size_t field = head.find("\r\ncontent-length: "); field != std::string::npos) {
      const std::size_t size = std::stoul(head.substr(field + 18));
      while (in.size() < at + size) {
        if (!fill(in, deadline)) return std::nullopt;
      }
      response.body = in.substr(at, size);
      at += size;
    } else {
      while (fill(in, deadline)) {
      }
      if (!closed_) return std::nullopt;
      response.body = in.substr(at);
      at = in.size();
    }
    pending_ = in.substr(at);
    return response;
  }
  bool closed() const { return closed_; }
  // Whether the connection ended with a reset (a read failed so), not in
  // order.
  bool was_reset() const { return reset_seen_; }
  // The port it connects from.
  std::uint16_t local_port() const {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
  }
  // Whether something of an answer has come (or the connection ended)
  // within `limit`, without reading it.
  bool readable(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    if (!pending_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }
  // Ends what it sends (a half-close): it may still read.
  void shut_for_writing() { ::shutdown(fd_, SHUT_WR); }
  // Resets the connection (closes it with a reset, not in order).
  void reset() {
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);  // closed by the destructor
  }
  // Whether the server has ended the connection (closed or reset it),
  // whatever the client has yet to read of what came before.
  bool ended_by_server() const {
    tcp_info info{};
    socklen_t size = sizeof info;
    return ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state != TCP_ESTABLISHED;
  }

 private:
  bool fill(std::string& out, std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, pace_bytes_), 0);
    if (n <= 0) {
      ended(n);
      return false;
    }
    out.append(buffer, static_cast<std::size_t>(n));
    if (pace_every_.count() != 0) std::this_thread::sleep_for(pace_every_);
    return true;
  }
  bool read_some(std::string& out) {
    if (!pending_.empty()) {
      out += std::exchange(pending_, {});
      return true;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ended(n);
      return false;
    }
    out.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  // A read got `n` (none: the end in order; less: a failure).
  void ended(ssize_t n) {
    closed_ = true;
    reset_seen_ = n < 0 && errno == ECONNRESET;
  }
  int fd_ = -1;
  std::size_t pace_bytes_ = 65536;
  std::chrono::milliseconds pace_every_{0};
  bool connected_ = false;
  bool closed_ = false;
  bool reset_seen_ = false;
  std::string pending_;
};

inline std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
inline std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

}  // namespace marnivole::testing

#endif  // MARNIVOLE_API_SERVER_RAW_HTTP_CLIENT_TESTING_H_
