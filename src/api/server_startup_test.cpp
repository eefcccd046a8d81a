// The start announcement of run_server_from_environment: what a server asked
// for it (MARNIVOLE_SERVER_ANNOUNCE=1) writes once it serves, or when it does
// not start, and that the error value stays the same.
#include "api/server_startup.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/server/listener_bind.h"

namespace marnivole {
namespace server_startup_test {

// Sets variables for one test and restores what was there before.
class Environment {
 public:
  explicit Environment(std::vector<std::pair<std::string, std::string>> values) {
    for (auto& [name, value] : values) {
      const char* before = std::getenv(name.c_str());
      saved_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~Environment() {
    for (auto& [name, before] : saved_) {
      if (before) {
        ::setenv(name.c_str(), before->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::uint16_t free_port() {
  auto probe = bind_listener("127.0.0.1:0");
  return probe->port();
}

class TestService final : public ApplicationService {
 public:
  ApiEffectResponse execute(const RouteMatch&, ApiEffectRequest) override { return {"text/plain", "", 200}; }
};

struct Outcome {
  std::optional<std::string> error;
  std::string out;
  std::string err;
};

// Runs the start-up with `settings`; a server that serves stops at once.
Outcome start(std::vector<std::pair<std::string, std::string>> settings, const ApplicationServiceOpeners& openers) {
  Environment environment(std::move(settings));
  HttpServerOptions options;
  options.watch_signals = false;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto result = run_server_from_environment(openers, options, [](ServerControl& control) { control.request_stop(); });
  Outcome outcome{std::nullopt, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
  if (!result) outcome.error = result.error();
  return outcome;
}

ApplicationServiceOpeners opening_services() {
  ApplicationServiceOpeners openers;
  openers.sqlite = [](const std::string&) -> ServiceOpening { return std::make_shared<TestService>(); };
  openers.postgres = [](const std::string&, const std::string&) -> ServiceOpening {
    return std::make_shared<TestService>();
  };
  return openers;
}

TEST(StartAnnouncement, NamesWhatIsServedOnceServing) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    std::string served;
  };
  const std::vector<Case> cases = {
      {{{"MARNIVOLE_META_SQLITE_PATH", "/data/meta.sqlite"}}, "SQLite data in /data/meta.sqlite"},
      // The DSN, password and all, stays out of the line.
      {{{"MARNIVOLE_BACKEND", "pg"}, {"MARNIVOLE_PG_DSN", "postgresql://u:hunter22@db/app"},
        {"MARNIVOLE_PG_SCHEMA_BASE", "s1"}},
       "PostgreSQL schema s1"},
      {{{"MARNIVOLE_BACKEND", "pg"}, {"MARNIVOLE_PG_DSN", "host=db password=hunter22"}}, "PostgreSQL schema marnivole"},
      {{{"MARNIVOLE_BACKEND", "pg"}, {"MARNIVOLE_PG_DSN", "  "}, {"MARNIVOLE_META_SQLITE_PATH", "/data/meta.sqlite"}},
       "no database: MARNIVOLE_PG_DSN is not set, the API routes answer 501"},
      {{}, "no database: MARNIVOLE_META_SQLITE_PATH is not set, the API routes answer 501"},
  };
  for (const Case& c : cases) {
    const std::uint16_t port = free_port();
    auto settings = c.settings;
    settings.emplace_back("MARNIVOLE_SERVER_ANNOUNCE", "1");
    settings.emplace_back("MARNIVOLE_SERVER_PORT", std::to_string(port));
    const Outcome outcome = start(settings, opening_services());
    EXPECT_EQ(outcome.error, std::nullopt) << c.served;
    EXPECT_EQ(outcome.out, "marnivole server on http://127.0.0.1:" + std::to_string(port) + " (" + c.served +
                               "); Ctrl-C stops it\n");
    EXPECT_EQ(outcome.err, "");
  }
}

TEST(StartAnnouncement, SaysWhyTheServerDidNotStartInOneLine) {
  auto held = bind_listener("127.0.0.1:0");
  const std::string taken = std::to_string(held->port());
  ApplicationServiceOpeners failing;
  failing.sqlite = [](const std::string&) -> ServiceOpening {
    return std::unexpected(std::string("filesystem operation failed: Not a directory (os error 20)"));
  };
  failing.postgres = [](const std::string&, const std::string&) -> ServiceOpening {
    return std::unexpected(std::string("PostgreSQL operation failed: connection refused\n\tIs the server running?"));
  };
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    std::string reason;  // of the line; the error value stays the store's or the bind's text
  };
  const std::vector<Case> cases = {
      {{{"MARNIVOLE_SERVER_PORT", taken}}, "cannot listen on 127.0.0.1:" + taken + ": "},
      {{{"MARNIVOLE_SERVER_PORT", "80x"}}, "cannot listen on 127.0.0.1:80x: "},
      {{{"MARNIVOLE_META_SQLITE_PATH", "/file/meta.sqlite"}}, "cannot open SQLite data in /file/meta.sqlite: "},
      {{{"MARNIVOLE_BACKEND", "pg"}, {"MARNIVOLE_PG_DSN", "postgresql://u:hunter22@db/app"}},
       "cannot open PostgreSQL schema marnivole: "},
  };
  for (const Case& c : cases) {
    auto settings = c.settings;
    settings.emplace_back("MARNIVOLE_SERVER_ANNOUNCE", "1");
    if (c.settings.front().first != "MARNIVOLE_SERVER_PORT") {
      settings.emplace_back("MARNIVOLE_SERVER_PORT", std::to_string(free_port()));
    }
    const Outcome outcome = start(settings, failing);
    ASSERT_TRUE(outcome.error.has_value()) << c.reason;
    EXPECT_EQ(outcome.out, "");
    std::string reason = c.reason + *outcome.error;
    for (char& ch : reason) {
      if (ch == '\n' || ch == '\t') ch = ' ';
    }
    EXPECT_EQ(outcome.err, "marnivole server did not start: " + reason + "\n");
  }
  // The driver's line breaks do not reach the announcement, only the value.
  const Outcome pg = start({{"MARNIVOLE_SERVER_ANNOUNCE", "1"},
                            {"MARNIVOLE_SERVER_PORT", std::to_string(free_port())},
                            {"MARNIVOLE_BACKEND", "pg"},
                            {"MARNIVOLE_PG_DSN", "host=db"}},
                           failing);
  EXPECT_EQ(pg.error, "PostgreSQL operation failed: connection refused\n\tIs the server running?");
  EXPECT_EQ(pg.err,
            "marnivole server did not start: cannot open PostgreSQL schema marnivole: PostgreSQL operation failed: "
            "connection refused  Is the server running?\n");
}

TEST(StartAnnouncement, SaysNothingUnlessAsked) {
  for (const std::string value : {"", "0", "yes", " 1"}) {
    const std::uint16_t port = free_port();
    std::vector<std::pair<std::string, std::string>> settings = {
        {"MARNIVOLE_SERVER_PORT", std::to_string(port)}, {"MARNIVOLE_META_SQLITE_PATH", "/data/meta.sqlite"}};
    if (!value.empty()) settings.emplace_back("MARNIVOLE_SERVER_ANNOUNCE", value);
    const Outcome served = start(settings, opening_services());
    EXPECT_EQ(served.error, std::nullopt);
    EXPECT_EQ(served.out + served.err, "") << value;
  }
  auto held = bind_listener("127.0.0.1:0");
  const Outcome failed = start({{"MARNIVOLE_SERVER_PORT", std::to_string(held->port())}}, opening_services());
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(failed.out + failed.err, "");
}

}  // namespace server_startup_test
}  // namespace marnivole
