// Reading run history is fair, over real sockets on each store, in token
// mode (each client a subject of its own unless said): whatever other
// clients hold of the memory budget (slow streams, streams never read, many
// inspection reads at once, one client's many reads, MCP answers never
// read), a reader of a tiny run is answered within a second, also while
// its own large read waits, and a large read that waits behind them still
// gets in, each answer equal to a lone request's. A client that reads a stream of events larger than what it
// takes within the write time limit, steadily, receives every byte.
#include "api/application/route_families_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/application/route_families_service_testing.h"
#include "api/auth/jwt_test_signer.h"
#include "api/config/number_setting.h"
#include "api/server/raw_http_client_testing.h"
#include "api/server/served_http_testing.h"
#include "workflow/runs/run_step_history_testing.h"

namespace marnivole {
namespace history_read_fairness_test {

using namespace std::chrono_literals;
using testing::Client;

constexpr std::string_view kSecret = "fairness-test-secret";
// The large run: recorded steps of 1 MiB of state each, read in a batch
// each; 7 MiB of it make a stream's or a list's read share, more than a
// client's part of the budget (6 MiB) but within the large shares' part.
constexpr std::size_t kStateBytes = 1 << 20;
constexpr int kLargeSteps = 6;
constexpr std::size_t kBudget = std::size_t{24} << 20;

const std::string kTinyEvents = "/api/runs/tiny/events";
const std::string kTinySteps = "/api/runs/tiny/steps";
const std::string kLargeEvents = "/api/runs/large/events";
const std::string kLargeCheckpoints = "/api/runs/large/checkpoints";
const std::string kSteadyEvents = "/api/runs/steady/events";

std::string bearer(const std::string& subject) {
  const std::string claims =
      R"({"exp":)" + std::to_string(std::time(nullptr) + 3600) + R"(,"sub":")" + subject + R"(","role":"rw"})";
  return jwt_test::hs256_token(kSecret, R"({"alg":"HS256"})", claims);
}

std::string get_request(const std::string& path, const std::string& subject) {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + bearer(subject) + "\r\n\r\n";
}

std::string mcp_run_events_request(const std::string& run_id, const std::string& subject) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"workflow.run_events",)"
                           R"("arguments":{"run_id":")" +
                           run_id + R"("}}})";
  return "POST /mcp/workflow HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + bearer(subject) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Clients that hold what they asked for while a case runs: their sockets,
// and threads that read for some of them until the case ends.
struct Holders {
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};

  ~Holders() {
    stop = true;
    for (std::thread& thread : threads) thread.join();
  }
  Client& open(std::uint16_t port, int receive_buffer) {
    return *clients.emplace_back(std::make_unique<Client>(port, receive_buffer));
  }
};

class HistoryReadFairnessTest : public ::testing::TestWithParam<DatabaseBackend> {
 protected:
  void SetUp() override {
    service_ = testing::open_route_families_service(GetParam(), dir_, schema_);
    ASSERT_NE(service_, nullptr);
    seed("large", kLargeSteps, kStateBytes);
    seed("tiny", 1, 10);
    seed("steady", 2, kStateBytes);
    serve(kBudget, 1s);
  }
  void TearDown() override { served_.stop(); }

  // (Re)starts the server on the service with this budget and write time
  // limit.
  void serve(std::size_t budget, std::chrono::seconds write_timeout) {
    served_.stop();
    ApiState api;
    api.health = HealthSnapshot{"in_memory", "p", "c", "w", "x", std::nullopt};
    api.auth.jwt_secret = std::string(kSecret);
    api.auth.prepare_keys();
    HttpServerOptions options;
    options.memory_budget = budget;
    options.memory_wait = 30s;
    options.write_timeout = write_timeout;
    options.io_threads = 2;
    options.blocking_threads = 4;
    options.reader_threads = 2;
    served_.start(std::move(api), service_, options);
    port_ = served_.port();
  }

  // A run of `steps` recorded steps whose states pad their payloads to
  // about `bytes`.
  void seed(const std::string& run_id, int steps, std::size_t bytes) {
    DatabaseStore& store = service_->store();
    auto created =
        store.run(store_op::CreateServerRun{ServerRunCreate{run_id, "c1", "w1", std::nullopt, "turn", "queued"}});
    ASSERT_TRUE(created.has_value()) << created.error().display();
    for (int step = 1; step <= steps; ++step) {
      const std::string tid = "\"" + run_id + "-t" + std::to_string(step) + "\"";
      const std::string state = "{\"pad\":\"" + std::string(bytes, 'p') + "\"}";
      const std::string seq = std::to_string(step);
      auto appended = store.run(store_op::AppendServerRunEvent{
          run_id, std::string(step_history_testing::kType),
          step_history_testing::payload_text({.transition_id = tid.c_str(), .step = seq.c_str(), .state = state.c_str()})});
      ASSERT_TRUE(appended.has_value()) << appended.error().display();
    }
  }

  // The answer to one request on a connection of its own.
  std::optional<Client::Response> ask(const std::string& request, std::chrono::milliseconds limit = 30000ms) {
    Client client(port_);
    client.send(request);
    return client.read_response(limit);
  }

  // The body of a lone request's answer.
  std::string lone(const std::string& path) {
    auto answer = ask(get_request(path, "lone"));
    EXPECT_TRUE(answer.has_value()) << path;
    EXPECT_TRUE(answer && answer->head.starts_with("HTTP/1.1 200 ")) << path;
    return answer ? answer->body : std::string();
  }

  std::optional<pg_testing::TestSchema> schema_;  // dropped after the server and its service are gone
  std::optional<testing::TempDir> dir_;
  std::shared_ptr<RouteFamiliesService> service_;
  testing::ServedHttp served_;
  std::uint16_t port_ = 0;
};

TEST_P(HistoryReadFairnessTest, ATinyReaderIsAnsweredPromptlyWhateverOthersHoldAndALargeOneStillGetsIn) {
  const std::map<std::string, std::string> lone_answers = {{kTinyEvents, lone(kTinyEvents)},
                                                           {kTinySteps, lone(kTinySteps)},
                                                           {kLargeCheckpoints, lone(kLargeCheckpoints)}};
  ASSERT_GT(lone_answers.at(kLargeCheckpoints).size(), kLargeSteps * kStateBytes);
  const std::uint16_t port = port_;
  struct Case {
    const char* name;
    std::function<void(Holders&)> hold;
  };
  const Case cases[] = {
      {"slow streams",
       [&](Holders& holders) {
         for (int i = 0; i < 4; ++i) {
           Client& client = holders.open(port, 64 * 1024);
           client.send(get_request(kLargeEvents, "slow" + std::to_string(i)));
           // About 100 kB/s, until the case ends.
           holders.threads.emplace_back([&client, &holders] {
             client.read_paced(4096, 40ms, [&](const std::string&) { return holders.stop.load(); });
           });
         }
       }},
      {"streams never read",
       [&](Holders& holders) {
         for (int i = 0; i < 4; ++i) holders.open(port, 16 * 1024).send(get_request(kLargeEvents, "unread" + std::to_string(i)));
       }},
      {"many inspection reads at once",
       [&](Holders& holders) {
         for (int i = 0; i < 8; ++i) {
           holders.threads.emplace_back([port, i] {
             Client client(port);
             client.send(get_request(kLargeCheckpoints, "inspector" + std::to_string(i)));
             client.read_response();
           });
         }
       }},
      {"inspection lists never read",
       [&](Holders& holders) {
         // Each keeps its read share while it waits for its client (the
         // list holds a row between its reads): together the large reads' part.
         for (int i = 0; i < 3; ++i) {
           holders.open(port, 16 * 1024).send(get_request(kLargeCheckpoints, "unread-list" + std::to_string(i)));
         }
       }},
      {"one client's many reads, never read",
       [&](Holders& holders) {
         for (int i = 0; i < 6; ++i) holders.open(port, 16 * 1024).send(get_request(kLargeEvents, "one"));
       }},
      {"MCP history answers never read",
       [&](Holders& holders) {
         for (int i = 0; i < 8; ++i) {
           holders.open(port, 16 * 1024).send(mcp_run_events_request("large", "agent" + std::to_string(i)));
         }
       }},
  };
  // The large read is another client's, or the tiny reader's own.
  for (const Case& c : cases) {
    for (const std::string large_subject : {"large", "tiny"}) {
      const std::string name = std::string(c.name) + ", large read by " + large_subject;
      Holders holders;
      c.hold(holders);
      std::this_thread::sleep_for(300ms);
      // A large read asks behind them, and waits if it must.
      std::optional<Client::Response> large;
      std::thread large_reader([&] { large = ask(get_request(kLargeCheckpoints, large_subject)); });
      std::this_thread::sleep_for(100ms);
      for (const std::string& path : {kTinyEvents, kTinySteps}) {
        const auto asked = std::chrono::steady_clock::now();
        const std::optional<Client::Response> tiny = ask(get_request(path, "tiny"), 5000ms);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 1000ms) << name << " " << path;
        ASSERT_TRUE(tiny.has_value()) << name << " " << path;
        EXPECT_TRUE(tiny->head.starts_with("HTTP/1.1 200 ")) << name << " " << path << " " << tiny->head;
        EXPECT_EQ(tiny->body, lone_answers.at(path)) << name << " " << path;
      }
      large_reader.join();
      ASSERT_TRUE(large.has_value()) << name;
      EXPECT_TRUE(large->head.starts_with("HTTP/1.1 200 ")) << name << " " << large->head;
      EXPECT_EQ(large->body, lone_answers.at(kLargeCheckpoints)) << name;
    }
  }
}

// At the least budget the server takes (MARNIVOLE_SERVER_MEMORY_BUDGET_MIB),
// a tiny run's read is still small: it is answered at once while other
// clients hold large event streams they do not read, enough of them to fill
// the large reads' part and queue behind it (each holds at least the piece
// its client has not taken), long before the write time limit (here a
// minute) would cut them. Were the tiny read large, it would queue behind
// them.
TEST_P(HistoryReadFairnessTest, AtTheLeastBudgetATinyReaderIsAnsweredBesideStreamsNeverRead) {
  const std::size_t budget = std::size_t{number_setting_row(NumberSettingId::kServerMemoryBudgetMib).least} << 20;
  serve(budget, 60s);
  const std::string tiny_events = lone(kTinyEvents);
  Holders holders;
  for (std::size_t i = 0; i < budget / kStateBytes; ++i) {
    holders.open(port_, 16 * 1024).send(get_request(kLargeEvents, "unread" + std::to_string(i)));
  }
  std::this_thread::sleep_for(1s);
  const auto asked = std::chrono::steady_clock::now();
  const std::optional<Client::Response> tiny = ask(get_request(kTinyEvents, "tiny"), 5000ms);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1000ms);
  ASSERT_TRUE(tiny.has_value());
  EXPECT_TRUE(tiny->head.starts_with("HTTP/1.1 200 ")) << tiny->head;
  EXPECT_EQ(tiny->body, tiny_events);
}

// Events of 1 MiB, read at about 1 MB/s: each takes longer than the write
// time limit (1 s), and goes out whole.
TEST_P(HistoryReadFairnessTest, ASteadySlowReaderReceivesEveryByte) {
  const std::string whole = lone(kSteadyEvents);
  ASSERT_GT(whole.size(), 2 * kStateBytes);
  Client client(port_, 64 * 1024);
  client.pace(16 * 1024, 16ms);
  client.send(get_request(kSteadyEvents, "steady"));
  const auto asked = std::chrono::steady_clock::now();
  const std::optional<Client::Response> answer = client.read_response();
  EXPECT_GT(std::chrono::steady_clock::now() - asked, 1500ms);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->head.starts_with("HTTP/1.1 200 ")) << answer->head;
  EXPECT_EQ(answer->body, whole);
}

INSTANTIATE_TEST_SUITE_P(Stores, HistoryReadFairnessTest,
                         ::testing::Values(DatabaseBackend::kSqlite, DatabaseBackend::kPostgres),
                         testing::backend_test_name);

}  // namespace history_read_fairness_test
}  // namespace marnivole
