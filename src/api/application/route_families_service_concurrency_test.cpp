// The server on a database service, driven by several clients at once, as
// workers and users drive it: each client submits runs, claims whatever work
// is pending and reports it, while another reads health and run views. Over
// real sockets, on each store (a SQLite file, whose service runs on the I/O
// threads, and a PostgreSQL schema, whose service runs on the blocking
// pool), with more than one I/O thread, so that the connection registry,
// the strands, the pool hand-offs and the store's own locking are all shared.
#include "api/application/route_families_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "api/application/route_families_service_testing.h"
#include "api/server/served_http_testing.h"
#include "json/json_testing.h"
#include "store-postgres/core/test_support.h"
#include "store-sqlite/core/test_support.h"
#include "store/store_testing.h"

namespace marnivole {
namespace route_families_service_concurrency_test {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;

struct Answer {
  unsigned status = 0;
  std::string body;
};

// One keep-alive connection of a client; the worker role rides on every
// request (the server trusts the roles header).
class Connection {
 public:
  explicit Connection(std::uint16_t port) : stream_(io_) {
    stream_.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  }
  Answer send(http::verb method, const std::string& target, const std::string& body = "") {
    http::request<http::string_body> request(method, target, 11);
    request.set(http::field::host, "127.0.0.1");
    request.set("x-marnivole-roles", "worker");
    if (!body.empty()) request.set(http::field::content_type, "application/json");
    request.body() = body;
    request.prepare_payload();
    stream_.expires_after(30s);
    http::write(stream_, request);
    http::response<http::string_body> response;
    http::read(stream_, buffer_, response);
    return Answer{response.result_int(), std::move(response.body())};
  }

 private:
  boost::asio::io_context io_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
};

// The text of member `key` of a JSON object, or "".
std::string text_at(const JsonValue& value, std::string_view key) {
  const JsonValue* found = value.find(key);
  return found != nullptr && found->is_string() ? found->as_string() : std::string();
}

class ServedRunsTest : public ::testing::TestWithParam<DatabaseBackend> {
 protected:
  void SetUp() override {
    auto service = testing::open_route_families_service(GetParam(), dir_, schema_);
    ASSERT_NE(service, nullptr);
    ApiState api;
    api.health = HealthSnapshot{"in_memory", "p", "c", "w", "x", std::nullopt};
    api.auth.trust_roles_header = true;
    HttpServerOptions options;
    options.io_threads = 3;
    options.blocking_threads = 3;
    served_.start(std::move(api), std::move(service), options);
    port_ = served_.port();
  }
  void TearDown() override { served_.stop(); }

  std::optional<pg_testing::TestSchema> schema_;  // dropped after the server and its service are gone
  std::optional<testing::TempDir> dir_;
  testing::ServedHttp served_;
  std::uint16_t port_ = 0;
};

// Every client submits its runs, then claims and reports whatever work is
// pending until every run has reported both its steps. Each step is handed
// out to one client only, each report is taken, and every run succeeds.
TEST_P(ServedRunsTest, ClientsSubmitClaimAndReportAtOnce) {
  constexpr int kClients = 4;
  constexpr int kRunsEach = 4;
  constexpr int kReports = kClients * kRunsEach * 2;  // two steps a run
  std::atomic<int> reported{0};
  std::atomic<bool> reading{true};
  std::vector<std::string> faults(kClients + 1);
  const auto deadline = std::chrono::steady_clock::now() + 120s;

  auto client = [&](int c) {
    Connection connection(port_);
    std::string& fault = faults[c];
    for (int i = 0; i < kRunsEach; ++i) {
      const std::string run_id = "r" + std::to_string(c) + "-" + std::to_string(i);
      const Answer submitted = connection.send(
          http::verb::post, "/api/workflow/runs",
          R"({"run_id":")" + run_id + R"(","workflow_id":"wf","conversation_id":"c-)" + run_id +
              R"(","runtime_routes":[{"source_node_id":"start","target_node_id":"end"}],"node_ops":{"end":"finish"}})");
      if (submitted.status != 202) fault = "submit " + run_id + ": " + submitted.body;
    }
    const std::string worker = "w" + std::to_string(c);
    while (fault.empty() && reported.load() < kReports && std::chrono::steady_clock::now() < deadline) {
      const Answer claimed =
          connection.send(http::verb::post, "/internal/runtime/claim", R"({"claimed_by":")" + worker + R"(","limit":1})");
      if (claimed.status != 200) {
        fault = "claim: " + claimed.body;
        break;
      }
      const JsonValue answer = testing::json(claimed.body);
      const JsonValue* work = answer.find("work");
      if (work == nullptr || !work->is_array() || work->as_array().empty()) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      const JsonValue& item = work->as_array()[0];
      const std::string run_id = text_at(item, "run_id");
      const std::string step_id = text_at(item, "step_id");
      const std::string handoff = R"({"message_id":")" + text_at(item, "message_id") + R"(","claimed_by":")" + worker +
                                  R"(","run_id":")" + run_id + R"(","step_id":")" + step_id +
                                  R"(","correlation_id":")" + text_at(item, "correlation_id") + R"("})";
      const Answer result = connection.send(
          http::verb::post, "/internal/runtime/results",
          R"({"handoff":)" + handoff + R"(,"effect":{"contract_version":1,"effect_id":")" + run_id + "-" + step_id +
              R"(","status":"success","result":{"step":")" + step_id + R"("}}})");
      if (result.status != 200) {
        fault = "report " + run_id + "/" + step_id + ": " + result.body;
        break;
      }
      ++reported;
    }
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) clients.emplace_back(client, c);
  // A reader meanwhile, on a connection of its own.
  std::thread reader([&] {
    Connection connection(port_);
    while (reading.load() && faults[kClients].empty()) {
      const Answer health = connection.send(http::verb::get, "/health");
      const Answer view = connection.send(http::verb::get, "/api/runs/r0-0");
      if (health.status != 200 || (view.status != 200 && view.status != 404)) {
        faults[kClients] = "health " + std::to_string(health.status) + ", view " + view.body;
      }
    }
  });
  for (std::thread& thread : clients) thread.join();
  reading = false;
  reader.join();
  for (int c = 0; c <= kClients; ++c) EXPECT_EQ(faults[c], "") << "client " << c;
  EXPECT_EQ(reported.load(), kReports);

  Connection connection(port_);
  for (int c = 0; c < kClients; ++c) {
    for (int i = 0; i < kRunsEach; ++i) {
      const std::string run_id = "r" + std::to_string(c) + "-" + std::to_string(i);
      const Answer view = connection.send(http::verb::get, "/api/runs/" + run_id);
      EXPECT_EQ(view.status, 200u) << view.body;
      EXPECT_EQ(text_at(testing::json(view.body), "status"), "succeeded") << run_id << ": " << view.body;
    }
  }
  const Answer claimed = connection.send(http::verb::post, "/internal/runtime/claim", R"({"claimed_by":"w0"})");
  EXPECT_EQ(claimed.body, R"({"work":[]})");
}

INSTANTIATE_TEST_SUITE_P(Stores, ServedRunsTest,
                         ::testing::Values(DatabaseBackend::kSqlite, DatabaseBackend::kPostgres),
                         testing::backend_test_name);

}  // namespace route_families_service_concurrency_test
}  // namespace marnivole
