/*
 * Runs the HTTP functions against a real loopback socket and checks both sides: the answer the
 * caller gets and the raw bytes the server received. CannedServer serves from its own thread, one
 * connection per canned response, and records each request before replying. A test must therefore
 * cause exactly as many connections as it gave responses, because the destructor waits for the
 * thread to finish them. Requests that must not go out are checked by the absence of an answer or
 * of a recorded request.
 */
#include "api/auth/outbound_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace marnivole {
namespace outbound_http_test {

// A loopback server that answers each of its connections, in turn, with the
// next canned response, then closes.
class CannedServer {
 public:
  // The port is left at 0, so the system picks a free one and getsockname reads it back. Listening
  // begins before the thread starts, so a client can connect as soon as the constructor returns.
  explicit CannedServer(std::vector<std::string> responses) : responses_(std::move(responses)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no loopback listener";
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    // Joins before closing the listener, as the thread may still be waiting in accept on it. With
    // a response left over, this join would not return.
    thread_.join();
    close(listener_);
  }

  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  const std::vector<std::string>& requests() const { return requests_; }

 private:
  void serve() {
    for (const std::string& response : responses_) {
      const int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      std::string request;
      char buffer[4096];
      // Reads on until the head and the announced body are there, since one recv may return just a
      // part of the request.
      while (request.find("\r\n\r\n") == std::string::npos || request.size() < expected_size(request)) {
        const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      // Stored before the reply goes out, so a client that has its answer finds its request
      // already in the list.
      requests_.push_back(request);
      // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
      // SIGPIPE that would end the test process.
      send(connection, response.data(), response.size(), MSG_NOSIGNAL);
      close(connection);
    }
  }

  // The head's size plus its Content-Length (a request without a complete
  // head: its size plus one, so that reading goes on).
  static std::size_t expected_size(const std::string& request) {
    const std::size_t head_end = request.find("\r\n\r\n");
    if (head_end == std::string::npos) return request.size() + 1;
    std::size_t length = 0;
    const std::size_t field = request.find("Content-Length: ");
    // 16 is the length of "Content-Length: ", and stoul stops at the CR after the digits. The
    // comparison with `head_end` ignores the same words inside a body.
    if (field != std::string::npos && field < head_end) length = std::stoul(request.substr(field + 16));
    // The 4 covers the blank line's CR LF CR LF: with `head_end` at 120 and a length of 5, the
    // full request is 129 bytes.
    return head_end + 4 + length;
  }

  std::vector<std::string> responses_;
  std::vector<std::string> requests_;
  int listener_ = -1;
  int port_ = 0;
  // Started in the constructor's body, when all the members that `serve` uses already exist.
  std::thread thread_;
};

// Each line in `headers` must bring its own CR LF, because the blank line that ends the head
// follows directly. "Connection: close" tells the client not to reuse a connection that the server
// is about to close.
std::string response(std::string_view status, std::string_view headers, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

TEST(OutboundHttpTest, StatusAndBody) {
  CannedServer server({response("404 Not Found", "", "{\"x\":1}")});
  auto answer = http_get(server.url("/.well-known/openid-configuration?a=1"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->body, "{\"x\":1}");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].starts_with("GET /.well-known/openid-configuration?a=1 HTTP/1.1\r\n"));
}

TEST(OutboundHttpTest, RedirectsStayOnHttp) {
  // The redirect is followed on a second connection, which takes the second response; the caller
  // sees just the final status and body.
  CannedServer server({response("302 Found", "Location: /moved\r\n", ""), response("200 OK", "", "done")});
  auto answer = http_get(server.url("/start"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "done");

  // The first request does reach the server, so its thread ends; what fails is the step to a
  // scheme outside http and https.
  CannedServer file_redirect({response("302 Found", "Location: file:///etc/passwd\r\n", "")});
  EXPECT_FALSE(http_get(file_redirect.url("/")).has_value());
}

TEST(OutboundHttpTest, FormPostAndBearerGet) {
  CannedServer server({response("200 OK", "", "{}"), response("401 Unauthorized", "", "no")});
  // The values cover the encoding cases: a space, the separators & and =, a slash, a two-byte
  // character and an empty value.
  auto posted = http_post_form(server.url("/token"), {{"client_id", "app id"}, {"code", "a&b=c/é"}, {"empty", ""}});
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ(posted->status, 200);
  auto got = http_get_bearer(server.url("/userinfo"), "tok.en-_~");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 401);
  EXPECT_EQ(got->body, "no");
  ASSERT_EQ(server.requests().size(), 2u);
  const std::string& post = server.requests()[0];
  EXPECT_TRUE(post.starts_with("POST /token HTTP/1.1\r\n")) << post;
  EXPECT_NE(post.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"), std::string::npos) << post;
  // Traced: "app id" becomes app+id, "a&b=c/é" becomes a%26b%3Dc%2F%C3%A9, and the empty value
  // keeps its key and "=". The leading blank line shows that this is the whole body.
  EXPECT_TRUE(post.ends_with("\r\n\r\nclient_id=app+id&code=a%26b%3Dc%2F%C3%A9&empty=")) << post;
  EXPECT_EQ(post.find("Authorization"), std::string::npos);
  const std::string& get = server.requests()[1];
  EXPECT_TRUE(get.starts_with("GET /userinfo HTTP/1.1\r\n")) << get;
  EXPECT_NE(get.find("\r\nAuthorization: Bearer tok.en-_~\r\n"), std::string::npos) << get;
}

TEST(OutboundHttpTest, TokenThatWouldBreakTheHeadIsNotSent) {
  CannedServer server({response("200 OK", "", "x")});
  EXPECT_FALSE(http_get_bearer(server.url("/userinfo"), "a\r\nX-Injected: 1").has_value());
  // The length of 3 keeps the NUL and the "b" in the token; a plain literal would stop at "a" and
  // be sent.
  EXPECT_FALSE(http_get_bearer(server.url("/userinfo"), std::string("a\0b", 3)).has_value());
  ASSERT_TRUE(http_get(server.url("/next")).has_value());
  // The single canned response went to /next, so neither refused token opened a connection that
  // the server accepted before it.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].starts_with("GET /next ")) << server.requests()[0];
}

TEST(OutboundHttpTest, RequestsThatCannotBeSent) {
  // Covers refused schemes, text that is no usable URL, and a loopback port where nothing is
  // expected to listen.
  for (std::string_view url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "not a url", "", "http://127.0.0.1:1/"}) {
    EXPECT_FALSE(http_get(url).has_value()) << url;
  }
}

}  // namespace outbound_http_test
}  // namespace marnivole
