// Answers waiting for their clients move to the answer files when another
// read needs their room, over real sockets on each store: whatever moved (a
// whole answer, a stream's piece, the rest of a large event's text the
// stream had yet to hand out) and whenever (before its client took a byte,
// mid-way, or never), the client gets the same bytes as a lone request's,
// and the read that needed the room gets in.
#include "api/application/route_families_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/application/route_families_service_testing.h"
#include "api/budget/answer_files.h"
#include "api/budget/answer_files_testing.h"
#include "api/server/raw_http_client_testing.h"
#include "api/server/served_http_testing.h"
#include "workflow/runs/run_step_history_testing.h"

namespace marnivole {
namespace answer_moving_test {

using namespace std::chrono_literals;
using testing::Client;

constexpr std::size_t kMiB = 1 << 20;
// The least budget the server takes: a read of the "huge" run is larger
// than its large shares' part (28 MiB), so it waits until no other large
// share is held in memory.
constexpr std::size_t kBudget = 32 * kMiB;

// The body of a raw answer (chunked or of a length).
std::string body_of_raw(const std::string& raw) {
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return {};
  std::string head = raw.substr(0, end + 2);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t at = end + 4;
  if (head.find("\r\ntransfer-encoding: chunked\r\n") == std::string::npos) return raw.substr(at);
  std::string body;
  for (;;) {
    const std::size_t line = raw.find("\r\n", at);
    if (line == std::string::npos) return body + "<cut>";
    const std::size_t size = std::stoul(raw.substr(at, line - at), nullptr, 16);
    if (raw.size() < line + 2 + size + 2) return body + "<cut>";
    body.append(raw, line + 2, size);
    at = line + 2 + size + 2;
    if (size == 0) return body;
  }
}

class AnswerMovingTest : public ::testing::TestWithParam<DatabaseBackend> {
 protected:
  void SetUp() override {
    service_ = testing::open_route_families_service(GetParam(), dir_, schema_);
    ASSERT_NE(service_, nullptr);
    // A step of a large state (its checkpoint a whole answer; its event a
    // stream's large text), a run of medium events (a piece each), and one
    // whose read is larger than the large shares' part. The medium run is
    // long enough that a client that stops mid-way leaves pieces in memory
    // whatever the kernel's send buffer took of it (4 MiB at most).
    seed("big", {256 * 1024, 6 * kMiB, 256 * 1024});
    seed("medium", std::vector<std::size_t>(16, 400 * 1024));
    seed("huge", {10 * kMiB});
    serve(std::uint64_t{1} << 30, kBudget, 30s);
  }
  void TearDown() override { served_.stop(); }

  // (Re)starts the server with answer files of `files_bytes`, this budget
  // and this wait for a share.
  void serve(std::uint64_t files_bytes, std::size_t budget, std::chrono::milliseconds memory_wait) {
    served_.stop();
    files_.reset();
    std::filesystem::remove_all(files_dir_.file("answers"));
    auto files = AnswerFiles::open(files_dir_.file("answers"), files_bytes);
    ASSERT_TRUE(files) << files.error();
    files_ = *files;
    ApiState api;
    api.health = HealthSnapshot{"in_memory", "p", "c", "w", "x", std::nullopt};
    api.auth.trust_roles_header = true;
    HttpServerOptions options;
    options.memory_budget = budget;
    options.memory_wait = memory_wait;
    options.answer_files = files_;
    options.io_threads = 2;
    options.blocking_threads = 4;
    options.reader_threads = 2;
    served_.start(std::move(api), service_, options);
  }

  void seed(const std::string& run_id, const std::vector<std::size_t>& states) {
    DatabaseStore& store = service_->store();
    auto created =
        store.run(store_op::CreateServerRun{ServerRunCreate{run_id, "c1", "w1", std::nullopt, "turn", "queued"}});
    ASSERT_TRUE(created.has_value()) << created.error().display();
    int step = 0;
    for (const std::size_t bytes : states) {
      ++step;
      const std::string tid = "\"" + run_id + "-t" + std::to_string(step) + "\"";
      // No two states alike, so that a stretch out of place shows.
      std::string pad;
      pad.reserve(bytes);
      for (std::size_t at = 0; pad.size() < bytes; at += 12) pad += std::to_string(1000000000 + step * 7919 + at) + "-";
      pad.resize(bytes);
      const std::string state = "{\"pad\":\"" + pad + "\"}";
      const std::string seq = std::to_string(step);
      auto appended = store.run(store_op::AppendServerRunEvent{
          run_id, std::string(step_history_testing::kType),
          step_history_testing::payload_text({.transition_id = tid.c_str(), .step = seq.c_str(), .state = state.c_str()})});
      ASSERT_TRUE(appended.has_value()) << appended.error().display();
    }
  }

  static std::string request(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\nx-marnivole-roles: ro\r\nConnection: close\r\n\r\n";
  }

  std::string lone(const std::string& path) {
    Client client(served_.port());
    client.send(request(path));
    return body_of_raw(client.read_all(30000ms));
  }

  std::optional<pg_testing::TestSchema> schema_;
  std::optional<testing::TempDir> dir_;
  std::shared_ptr<RouteFamiliesService> service_;
  testing::TempDir files_dir_;
  std::shared_ptr<AnswerFiles> files_;
  testing::ServedHttp served_;
};

TEST_P(AnswerMovingTest, TheClientGetsTheSameBytesWhateverMovedAndWhenever) {
  const struct {
    const char* name;
    std::string path;
  } answers[] = {
      {"a whole answer", "/api/runs/big/checkpoints/2"},
      {"a stream's piece", "/api/runs/medium/events"},
      {"the rest of a large event", "/api/runs/big/events"},
  };
  enum class Moment { kNever, kBeforeItsFirstByte, kMidWay };
  const std::string huge = lone("/api/runs/huge/events");
  ASSERT_GT(huge.size(), 10 * kMiB);
  for (const auto& answer : answers) {
    const std::string whole = lone(answer.path);
    ASSERT_GT(whole.size(), 3 * kMiB) << answer.name;
    for (const Moment moment : {Moment::kNever, Moment::kBeforeItsFirstByte, Moment::kMidWay}) {
      const std::string name = std::string(answer.name) + (moment == Moment::kNever                ? ", never moved"
                                                           : moment == Moment::kBeforeItsFirstByte ? ", before its first byte"
                                                                                                   : ", mid-way");
      Client client(served_.port(), 4096, "127.0.0.2");
      client.send(request(answer.path));
      ASSERT_TRUE(client.readable()) << name;
      std::string taken;
      if (moment == Moment::kMidWay) {
        taken = client.read_paced(16 * 1024, 1ms, [](const std::string& got) { return got.size() >= 300 * 1024; });
      }
      if (moment != Moment::kNever) {
        // A read larger than the large shares' part, from another address:
        // the answer above moves out of memory for it.
        std::this_thread::sleep_for(200ms);
        Client other(served_.port(), 0, "127.0.0.3");
        other.send(request("/api/runs/huge/events"));
        EXPECT_TRUE(body_of_raw(other.read_all(30000ms)) == huge) << name;
        EXPECT_GT(files_->used(), 0u) << name;
      }
      taken += client.read_all(30000ms);
      const std::string body = body_of_raw(taken);
      EXPECT_EQ(body.size(), whole.size()) << name;
      EXPECT_TRUE(body == whole) << name;
      EXPECT_FALSE(client.ended_by_server() && body.size() < whole.size()) << name;
    }
  }
  EXPECT_TRUE(testing::file_room_comes_back(*files_));
}

// What the answer files refuse (their bound, or a client's part of them)
// stays in memory with its share: no answer whose client the write rule
// keeps is cut for it, a read that finds no room is refused before it
// began, and one client's stalled reads leave the others their part of the
// files. Budget 64 MiB: three stalled checkpoint answers of one address
// (about 6 MiB each) and one of another hold 26 MiB in memory, and a read
// of the huge run asks about 40 MiB of the large shares' 56; of the files'
// 8 MiB, each address may hold 4 MiB, a moved answer's rest (some 3.5 MiB:
// its system took the others).
TEST_P(AnswerMovingTest, WhatTheFilesRefuseStaysAndNoReaderTheRuleKeepsIsCut) {
  const std::string checkpoint = lone("/api/runs/big/checkpoints/2");
  const std::string huge = lone("/api/runs/huge/events");
  const struct {
    const char* name;
    std::uint64_t files;
    bool read_gets_in;
  } cases[] = {
      {"a bound smaller than any answer: nothing moves, the read is refused", kMiB, false},
      {"one address's stalled answers move within its part, the other's in its own", 8 * kMiB, true},
  };
  for (const auto& c : cases) {
    serve(c.files, 2 * kBudget, 3000ms);
    std::vector<std::unique_ptr<Client>> stalled;
    for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.4"}) {
      stalled.push_back(std::make_unique<Client>(served_.port(), 4096, from));
      stalled.back()->send(request("/api/runs/big/checkpoints/2"));
      ASSERT_TRUE(stalled.back()->readable()) << c.name;
    }
    Client other(served_.port(), 0, "127.0.0.3");
    other.send(request("/api/runs/huge/events"));
    const auto answer = other.read_response(10000ms);
    ASSERT_TRUE(answer.has_value()) << c.name;
    if (c.read_gets_in) {
      EXPECT_TRUE(answer->head.starts_with("HTTP/1.1 200 ")) << c.name << ": " << answer->head;
      EXPECT_TRUE(answer->body == huge) << c.name;
      EXPECT_GT(files_->used_by("addr 127.0.0.4"), 0u) << c.name;
    } else {
      EXPECT_TRUE(answer->head.starts_with("HTTP/1.1 503 ")) << c.name << ": " << answer->head;
      EXPECT_NE(answer->head.find("retry-after: 5\r\n"), std::string::npos) << c.name;
    }
    EXPECT_LE(files_->used(), files_->limit()) << c.name;
    EXPECT_LE(files_->used_by("addr 127.0.0.2"), files_->client_part()) << c.name;
    for (const auto& client : stalled) EXPECT_TRUE(body_of_raw(client->read_all(30000ms)) == checkpoint) << c.name;
    EXPECT_TRUE(testing::file_room_comes_back(*files_)) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, AnswerMovingTest,
                         ::testing::Values(DatabaseBackend::kSqlite, DatabaseBackend::kPostgres),
                         testing::backend_test_name);

}  // namespace answer_moving_test
}  // namespace marnivole
