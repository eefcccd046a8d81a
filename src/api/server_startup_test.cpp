// The start announcement of run_server_from_environment: what a server asked
// for it (MARNIVOLE_SERVER_ANNOUNCE=1) writes once it serves, or when it does
// not start, and that the error value stays the same; and that SIGINT or
// SIGTERM during the start stops the server, also in the middle of a
// PostgreSQL connect.
#include "api/server_startup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/application/application_service_openers.h"
#include "api/server/listener_bind.h"
#include "api/server/stop_signal_latch.h"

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
Outcome start(std::vector<std::pair<std::string, std::string>> settings, const ApplicationServiceOpeners& openers,
              const HttpServing& serve = serve_http) {
  Environment environment(std::move(settings));
  HttpServerOptions options;
  options.watch_signals = false;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto result = run_server_from_environment(
      openers, options, [](ServerControl& control) { control.request_stop(); }, serve);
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

// The start line names the address, what is served and the mode the
// server serves in: token mode with the setting its keys come from, or
// header mode with what it believes of the roles header.
TEST(StartAnnouncement, NamesWhatIsServedAndTheModeOnceServing) {
  const std::string believed = "header mode: no token verified, any caller's x-marnivole-roles header believed";
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    std::string served;
    std::string mode;
    std::string host = "127.0.0.1";
  };
  const std::vector<Case> cases = {
      {{{"MARNIVOLE_META_SQLITE_PATH", "/data/meta.sqlite"}}, "SQLite data in /data/meta.sqlite", believed},
      // The DSN, password and all, stays out of the line.
      {{{"MARNIVOLE_BACKEND", "pg"}, {"MARNIVOLE_PG_DSN", "postgresql://u:hunter22@db/app"},
        {"MARNIVOLE_PG_SCHEMA_BASE", "s1"}},
       "PostgreSQL schema s1", believed},
      {{{"MARNIVOLE_BACKEND", "pg"}, {"MARNIVOLE_PG_DSN", "host=db password=hunter22"}}, "PostgreSQL schema marnivole",
       believed},
      // A DSN or a path that is no value is named as given, never as unset.
      {{{"MARNIVOLE_BACKEND", "pg"}, {"MARNIVOLE_META_SQLITE_PATH", "/data/meta.sqlite"}},
       "no database: MARNIVOLE_PG_DSN is not set, the API routes answer 501", believed},
      {{{"MARNIVOLE_BACKEND", "pg"}, {"MARNIVOLE_PG_DSN", ""}, {"MARNIVOLE_META_SQLITE_PATH", "/data/meta.sqlite"}},
       "no database: MARNIVOLE_PG_DSN is set but empty, the API routes answer 501", believed},
      {{{"MARNIVOLE_BACKEND", "pg"}, {"MARNIVOLE_PG_DSN", "  "}, {"MARNIVOLE_META_SQLITE_PATH", "/data/meta.sqlite"}},
       "no database: MARNIVOLE_PG_DSN is set to white space only, the API routes answer 501", believed},
      {{}, "no database: MARNIVOLE_META_SQLITE_PATH is not set, the API routes answer 501", believed},
      {{{"MARNIVOLE_META_SQLITE_PATH", ""}},
       "no database: MARNIVOLE_META_SQLITE_PATH is set but empty, the API routes answer 501", believed},
      {{{"MARNIVOLE_META_SQLITE_PATH", "\t"}},
       "no database: MARNIVOLE_META_SQLITE_PATH is set to white space only, the API routes answer 501", believed},
      // Token mode, and where its keys come from; the key itself never shown.
      {{{"JWT_SECRET", "s3cret-value"}},
       "no database: MARNIVOLE_META_SQLITE_PATH is not set, the API routes answer 501",
       "token mode: bearer tokens verified with JWT_SECRET"},
      {{{"JWT_SECRET", "s3cret-value"}, {"JWT_JWKS_JSON", R"({"keys":[{"kty":"oct","kid":"k1","k":"czNjcmV0"}]})"}},
       "no database: MARNIVOLE_META_SQLITE_PATH is not set, the API routes answer 501",
       "token mode: bearer tokens verified with the key set of JWT_JWKS_JSON"},
      // A mistyped key leaves header mode, which the line says.
      {{{"JWT_SECERT", "s3cret-value"}, {"MARNIVOLE_META_SQLITE_PATH", "/data/meta.sqlite"}},
       "SQLite data in /data/meta.sqlite", believed},
      // Off loopback the roles header is believed only when the setting says so.
      {{{"MARNIVOLE_SERVER_HOST", "0.0.0.0"}},
       "no database: MARNIVOLE_META_SQLITE_PATH is not set, the API routes answer 501",
       "header mode: no token verified, the x-marnivole-roles header ignored (not a loopback listener): no request "
       "holds a role",
       "0.0.0.0"},
      {{{"MARNIVOLE_SERVER_HOST", "0.0.0.0"}, {"MARNIVOLE_SERVER_TRUST_ROLES_HEADER", "1"}},
       "no database: MARNIVOLE_META_SQLITE_PATH is not set, the API routes answer 501", believed, "0.0.0.0"},
  };
  for (const Case& c : cases) {
    // The port was free on loopback when picked; the wildcard address needs
    // it free on every address, and a client's connection elsewhere on the
    // machine may take it meanwhile: then another port.
    std::uint16_t port = 0;
    Outcome outcome;
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = free_port();
      auto settings = c.settings;
      settings.emplace_back("MARNIVOLE_SERVER_ANNOUNCE", "1");
      // Leading zeros read as the number.
      settings.emplace_back("MARNIVOLE_SERVER_PORT", "00" + std::to_string(port));
      outcome = start(settings, opening_services());
      if (outcome.err.find("Address already in use") == std::string::npos) break;
    }
    EXPECT_EQ(outcome.error, std::nullopt) << c.served;
    EXPECT_EQ(outcome.out, "marnivole server on http://" + c.host + ":" + std::to_string(port) + " (" + c.served +
                               "; " + c.mode + "); Ctrl-C stops it\n");
    const std::string secert = !c.settings.empty() && c.settings.front().first == "JWT_SECERT"
                                   ? "marnivole server: JWT_SECERT is not a setting (JWT_SECRET is): ignored\n"
                                   : "";
    EXPECT_EQ(outcome.err, secert);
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
    std::string after = "";  // what the line adds after the error value
    std::vector<std::string> notices = {};  // the lines before it
  };
  const std::vector<Case> cases = {
      {{{"MARNIVOLE_SERVER_PORT", taken}}, "cannot listen on 127.0.0.1:" + taken + ": "},
      // A port that is no port number is named with the value given, once:
      // the address shows the host alone.
      {{{"MARNIVOLE_SERVER_PORT", "80x"}},
       "cannot listen on 127.0.0.1: ",
       R"( (MARNIVOLE_SERVER_PORT="80x" is not a whole number))"},
      {{{"MARNIVOLE_SERVER_PORT", ""}}, "cannot listen on 127.0.0.1: ", R"( (MARNIVOLE_SERVER_PORT="" is empty))"},
      {{{"MARNIVOLE_SERVER_PORT", "65536"}}, "cannot listen on 127.0.0.1: ",
       R"( (MARNIVOLE_SERVER_PORT="65536" is more than 65535))"},
      {{{"MARNIVOLE_SERVER_PORT", "99999999999999999999999"}}, "cannot listen on 127.0.0.1: ",
       R"( (MARNIVOLE_SERVER_PORT="99999999999999999999999" is more than 65535))"},
      {{{"MARNIVOLE_SERVER_PORT", "+8000"}}, "cannot listen on 127.0.0.1: ",
       R"( (MARNIVOLE_SERVER_PORT="+8000" is not a whole number))"},
      {{{"MARNIVOLE_SERVER_PORT", "80x"}, {"MARNIVOLE_SERVER_HOST", "::1"}},
       "cannot listen on ::1: ",
       R"( (MARNIVOLE_SERVER_PORT="80x" is not a whole number))"},
      // An empty host names no address: the setting is named in its place.
      {{{"MARNIVOLE_SERVER_PORT", "0"}, {"MARNIVOLE_SERVER_HOST", ""}},
       R"(cannot listen on :0 (MARNIVOLE_SERVER_HOST="" is empty): )"},
      {{{"MARNIVOLE_SERVER_PORT", "80x"}, {"MARNIVOLE_SERVER_HOST", ""}},
       R"(cannot listen on (MARNIVOLE_SERVER_HOST="" is empty): )",
       R"( (MARNIVOLE_SERVER_PORT="80x" is not a whole number))"},
      // Whatever fails, every setting not taken as given is named first.
      {{{"MARNIVOLE_SERVER_PORT", "abc"},
        {"MARNIVOLE_SERVER_MEMORY_BUDGET_MIB", "4"},
        {"MARNIVOLE_BACKEND", "postgres"},
        {"JWT_SECRET", "s3cret"},
        {"JWT_ALG", "hs256"}},
       "cannot listen on 127.0.0.1: ",
       R"( (MARNIVOLE_SERVER_PORT="abc" is not a whole number))",
       {R"(MARNIVOLE_SERVER_MEMORY_BUDGET_MIB="4" is less than 32: using 32)",
        R"(MARNIVOLE_BACKEND="postgres" is neither "pg" nor "in_memory": served as "in_memory" (no database: )"
        R"(MARNIVOLE_META_SQLITE_PATH is not set, the API routes answer 501))",
        R"(JWT_ALG="hs256" is not "HS256" (the case counts): every bearer token is refused)"}},
      {{{"MARNIVOLE_SERVER_PORT", taken}, {"MARNIVOLE_RUNTIME_MAX_QUEUE", "+5"}},
       "cannot listen on 127.0.0.1:" + taken + ": ",
       "",
       {R"(MARNIVOLE_RUNTIME_MAX_QUEUE="+5" is not a whole number: using 128 (the default))"}},
      {{{"MARNIVOLE_SERVER_BODY_TIMEOUT_SECONDS", "0"}, {"MARNIVOLE_META_SQLITE_PATH", "/file/meta.sqlite"}},
       "cannot open SQLite data in /file/meta.sqlite: ",
       "",
       {R"(MARNIVOLE_SERVER_BODY_TIMEOUT_SECONDS="0" is 0: using 30 (the default))"}},
      // A value of any length: the line shows its start.
      {{{"MARNIVOLE_SERVER_PORT", std::string(100000, 'x')}},
       "cannot listen on 127.0.0.1: ",
       R"( (MARNIVOLE_SERVER_PORT=")" + std::string(32, 'x') + R"("... (100000 bytes) is not a whole number))"},
      {{{"MARNIVOLE_META_SQLITE_PATH", "/file/meta.sqlite"}}, "cannot open SQLite data in /file/meta.sqlite: "},
      {{{"MARNIVOLE_BACKEND", "pg"}, {"MARNIVOLE_PG_DSN", "postgresql://u:hunter22@db/app"}},
       "cannot open PostgreSQL schema marnivole: "},
      // An empty schema base names no schema: the setting is named in its
      // place, after its own line.
      {{{"MARNIVOLE_BACKEND", "pg"}, {"MARNIVOLE_PG_DSN", "host=db"}, {"MARNIVOLE_PG_SCHEMA_BASE", ""}},
       R"(cannot open PostgreSQL schema (MARNIVOLE_PG_SCHEMA_BASE="" is empty): )",
       "",
       {R"(MARNIVOLE_PG_SCHEMA_BASE="" is empty: it names no schema, so PostgreSQL cannot be opened on it)"}},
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
    std::string reason = c.reason + *outcome.error + c.after;
    for (char& ch : reason) {
      if (ch == '\n' || ch == '\t') ch = ' ';
    }
    std::string err;
    for (const std::string& notice : c.notices) err += "marnivole server: " + notice + "\n";
    EXPECT_EQ(outcome.err, err + "marnivole server did not start: " + reason + "\n");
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

// A setting the server does not take as given gets a line on standard
// error before the start line: its name, the value given and what is used.
TEST(StartAnnouncement, NamesSettingsNotTakenAsGiven) {
  const std::string sqlite = "SQLite data in /data/meta.sqlite";
  const std::string none = "no database: MARNIVOLE_META_SQLITE_PATH is not set, the API routes answer 501";
  const std::string unknown = R"( is neither "pg" nor "in_memory": served as "in_memory" ()";
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    std::string served;
    std::vector<std::string> notices;
  };
  const std::vector<Case> cases = {
      {{{"MARNIVOLE_BACKEND", "in_memory"}}, sqlite, {}},
      {{{"MARNIVOLE_BACKEND", "postgres"}}, sqlite, {R"(MARNIVOLE_BACKEND="postgres")" + unknown + sqlite + ")"}},
      {{{"MARNIVOLE_BACKEND", "PG"}}, sqlite, {R"(MARNIVOLE_BACKEND="PG")" + unknown + sqlite + ")"}},
      {{{"MARNIVOLE_BACKEND", " pg"}}, sqlite, {R"(MARNIVOLE_BACKEND=" pg")" + unknown + sqlite + ")"}},
      {{{"MARNIVOLE_BACKEND", "sqlite"}}, sqlite, {R"(MARNIVOLE_BACKEND="sqlite")" + unknown + sqlite + ")"}},
      {{{"MARNIVOLE_BACKEND", "memory"}}, sqlite, {R"(MARNIVOLE_BACKEND="memory")" + unknown + sqlite + ")"}},
      {{{"MARNIVOLE_BACKEND", ""}},
       sqlite,
       {R"(MARNIVOLE_BACKEND="" is empty: served as "in_memory" ()" + sqlite + ")"}},
      {{{"MARNIVOLE_BACKEND", "bogus"}}, none,
       {R"(MARNIVOLE_BACKEND="bogus")" + unknown + none + ")"}},
      // A DSN put where the backend belongs is not echoed.
      {{{"MARNIVOLE_BACKEND", "postgresql://u:hunter22@db/app"}},
       sqlite,
       {"MARNIVOLE_BACKEND (30 bytes, not shown)" + unknown + sqlite + ")"}},
      // Whole numbers first, in their table's order, then the backend.
      {{{"MARNIVOLE_BACKEND", "bogus"},
        {"MARNIVOLE_RUNTIME_MAX_QUEUE", "-1"},
        {"MARNIVOLE_SERVER_MEMORY_BUDGET_MIB", "abc"},
        {"MARNIVOLE_SERVER_MAX_CONNECTIONS", "0"},
        {"MARNIVOLE_SERVER_BODY_TIMEOUT_SECONDS", "86401"}},
       sqlite,
       {R"(MARNIVOLE_SERVER_BODY_TIMEOUT_SECONDS="86401" is more than 86400: using 86400)",
        R"(MARNIVOLE_SERVER_MAX_CONNECTIONS="0" is 0: using 256 (the default))",
        R"(MARNIVOLE_SERVER_MEMORY_BUDGET_MIB="abc" is not a whole number: using 512 (the default))",
        R"(MARNIVOLE_RUNTIME_MAX_QUEUE="-1" is not a whole number: using 128 (the default))",
        R"(MARNIVOLE_BACKEND="bogus")" + unknown + sqlite + ")"}},
      // Then the answer files' directory when it is blank.
      {{{"MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY", ""}, {"MARNIVOLE_BACKEND", "bogus"}},
       sqlite,
       {R"(MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY="" is empty: using "/var/tmp/marnivole-answers-)" +
            std::to_string(::geteuid()) + R"(" (the default))",
        R"(MARNIVOLE_BACKEND="bogus")" + unknown + sqlite + ")"}},
      // The answer files' directory when it cannot hold them comes last:
      // they are opened once the start will serve.
      {{{"MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY", "/proc/no/such"}, {"MARNIVOLE_BACKEND", "bogus"},
        {"JWT_SECRET", "s3cret"}, {"JWT_ALG", "hs256"}},
       sqlite,
       {R"(MARNIVOLE_BACKEND="bogus")" + unknown + sqlite + ")",
        R"(JWT_ALG="hs256" is not "HS256" (the case counts): every bearer token is refused)",
        R"(MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY="/proc/no/such" cannot be made: its parent "/proc/no" does not )"
        "exist: answers waiting for their clients stay in memory"}},
      // Then the authentication settings that let no request through (the
      // secret's value never shown).
      {{{"MARNIVOLE_RUNTIME_MAX_LEASE_SECONDS", "99999999999999999999999"},
        {"JWT_SECRET", "s3cret"},
        {"JWT_ALG", "hs256"},
        {"MARNIVOLE_SERVER_REQUIRED_ROLES", "RO"}},
       sqlite,
       {R"(MARNIVOLE_RUNTIME_MAX_LEASE_SECONDS="99999999999999999999999" is more than 604800: using 604800)",
        R"(JWT_ALG="hs256" is not "HS256" (the case counts): every bearer token is refused)",
        R"(MARNIVOLE_SERVER_REQUIRED_ROLES="RO" names no role a token carries (a token's roles are read in lower )"
        R"(case): the gate refuses every request)"}},
      {{{"JWT_SECRET", ""}, {"MARNIVOLE_SERVER_REQUIRED_ROLES", "ro"}},
       sqlite,
       {R"(JWT_SECRET="" is empty: header mode, as unset: no bearer token is verified)"}},
      // Key settings that verify no token: the start says which, and what
      // the server does with them.
      {{{"JWT_SECRET", "s3cret"}, {"JWT_JWKS_JSON", ""}},
       sqlite,
       {R"(JWT_JWKS_JSON="" is empty: every bearer token is refused (JWT_SECRET is not consulted while )"
        "JWT_JWKS_JSON is set)"}},
      {{{"JWT_SECRET", "s3cret"}, {"JWT_ALG", "RS256"}},
       sqlite,
       {R"(JWT_SECRET is not a PEM RSA public key, which JWT_ALG="RS256" verifies with: every bearer token is )"
        "refused"}},
      {{{"JWT_JWKS_JSON", "notjson"}},
       sqlite,
       {R"(JWT_JWKS_JSON is not a JSON Web Key Set (an object whose "keys" is an array of keys): every bearer )"
        "token is refused"}},
      {{{"MARNIVOLE_SERVER_TRUST_ROLES_HEADER", "yes"}},
       sqlite,
       {R"(MARNIVOLE_SERVER_TRUST_ROLES_HEADER="yes" is not "1": the x-marnivole-roles header is believed on a )"
        "loopback listener only"}},
      // Each setting set to the empty text, with what it means for this
      // start: after the backend, before the authentication settings' own
      // lines, which name an empty one alike.
      {{{"JWT_SECRET", ""}, {"JWT_JWKS_JSON", R"({"keys":[{"kty":"oct","kid":"k1","k":"czNjcmV0"}]})"}},
       sqlite,
       {R"(JWT_SECRET="" is empty: as unset: the key set of JWT_JWKS_JSON verifies the tokens, and no token is )"
        "issued here"}},
      {{{"JWT_SECRET", "s3cret"}, {"JWT_ALG", ""}, {"JWT_ISS", ""}, {"JWT_AUD", ""}},
       sqlite,
       {R"(JWT_ISS="" is empty: a token that carries "iss" must carry the empty text, and tokens issued here )"
        R"(carry an empty "iss" (unset: any "iss" passes, and they carry "local"))",
        R"(JWT_AUD="" is empty: a token that carries "aud" must name the empty text among its audiences, and )"
        R"(tokens issued here carry an empty "aud" (unset: "aud" is not checked, and they carry none))",
        R"(JWT_ALG="" is empty: every bearer token is refused)"}},
      {{{"MARNIVOLE_BACKEND", "pg"}, {"MARNIVOLE_PG_DSN", ""}, {"MARNIVOLE_PG_SCHEMA_BASE", ""}},
       "no database: MARNIVOLE_PG_DSN is set but empty, the API routes answer 501",
       {R"(MARNIVOLE_PG_SCHEMA_BASE="" is empty: it names no schema, so PostgreSQL cannot be opened on it)"}},
      {{{"MARNIVOLE_SERVER_BODY_TIMEOUT_SECONDS", ""},
        {"MARNIVOLE_SERVER_MAX_CONNECTIONS", ""},
        {"MARNIVOLE_SERVER_MEMORY_BUDGET_MIB", ""},
        {"MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY", ""},
        {"MARNIVOLE_SERVER_ANSWER_FILES_MIB", ""},
        {"MARNIVOLE_RUNTIME_MAX_QUEUE", ""},
        {"MARNIVOLE_RUNTIME_MAX_LEASE_SECONDS", ""},
        {"MARNIVOLE_PERSIST_DIRECTORY", ""},
        {"MARNIVOLE_CONVERSATION_PERSIST_DIRECTORY", ""},
        {"MARNIVOLE_WORKFLOW_PERSIST_DIRECTORY", ""},
        {"MARNIVOLE_WISDOM_PERSIST_DIRECTORY", ""},
        {"MARNIVOLE_SQLITE_DIAGNOSTICS", ""},
        {"MARNIVOLE_SERVER_REQUIRED_ROLES", ""},
        {"MARNIVOLE_SERVER_TRUST_ROLES_HEADER", ""},
        {"AUTH_MODE", ""},
        {"AUTH_DB_URL", ""},
        {"JWT_ALG", ""},
        {"JWT_SECRET", ""},
        {"JWT_JWKS_JSON", ""},
        {"JWT_ISS", ""},
        {"JWT_AUD", ""},
        {"OIDC_PROVIDERS_JSON", ""},
        {"DEV_AUTH_EMAIL", ""},
        {"DEV_AUTH_SUBJECT", ""},
        {"DEV_AUTH_NAME", ""},
        {"DEV_AUTH_ROLE", ""},
        {"DEV_AUTH_NS", ""},
        {"UI_URL", ""}},
       sqlite,
       {R"(MARNIVOLE_SERVER_BODY_TIMEOUT_SECONDS="" is empty: using 30 (the default))",
        R"(MARNIVOLE_SERVER_MAX_CONNECTIONS="" is empty: using 256 (the default))",
        R"(MARNIVOLE_SERVER_MEMORY_BUDGET_MIB="" is empty: using 512 (the default))",
        R"(MARNIVOLE_SERVER_ANSWER_FILES_MIB="" is empty: using 4096 (the default))",
        R"(MARNIVOLE_RUNTIME_MAX_QUEUE="" is empty: using 128 (the default))",
        R"(MARNIVOLE_RUNTIME_MAX_LEASE_SECONDS="" is empty: using 3600 (the default))",
        R"(MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY="" is empty: using "/var/tmp/marnivole-answers-)" +
            std::to_string(::geteuid()) + R"(" (the default))",
        R"(MARNIVOLE_PERSIST_DIRECTORY="" is empty: /health reports it empty (the server only reports it and )"
        "keeps nothing there)",
        R"(MARNIVOLE_CONVERSATION_PERSIST_DIRECTORY="" is empty: /health reports it empty (the server only )"
        "reports it and keeps nothing there)",
        R"(MARNIVOLE_WORKFLOW_PERSIST_DIRECTORY="" is empty: /health reports it empty (the server only reports )"
        "it and keeps nothing there)",
        R"(MARNIVOLE_WISDOM_PERSIST_DIRECTORY="" is empty: /health reports it empty (the server only reports it )"
        "and keeps nothing there)",
        R"(MARNIVOLE_SQLITE_DIAGNOSTICS="" is empty: no SQLite diagnostics, as unset (only "1" writes them))",
        R"(MARNIVOLE_SERVER_REQUIRED_ROLES="" is empty: no role is required, as unset: the gate lets every )"
        "request through",
        R"(AUTH_MODE="" is empty: OIDC mode, as unset (only "dev", in any case, is development mode))",
        R"(AUTH_DB_URL="" is empty: it names no user store: an OIDC login's callback fails with "AUTH_DB_URL )"
        R"(backend is not supported" (unset: sqlite:///auth.sqlite))",
        R"(JWT_ALG="" is empty: not used, as header mode verifies and issues no token)",
        R"(JWT_SECRET="" is empty: header mode, as unset: no bearer token is verified)",
        R"(JWT_JWKS_JSON="" is empty: header mode, as unset: no bearer token is verified)",
        R"(JWT_ISS="" is empty: not used, as header mode verifies and issues no token)",
        R"(JWT_AUD="" is empty: not used, as header mode verifies and issues no token)",
        R"(OIDC_PROVIDERS_JSON="" is empty: no OIDC provider, as unset: an OIDC login answers 400 "OIDC )"
        R"(provider is not configured")",
        R"(DEV_AUTH_EMAIL="" is empty: a development login's token carries an empty "sub" and "email")",
        R"(DEV_AUTH_SUBJECT="" is empty: a development login's token carries an empty "user_id")",
        R"(DEV_AUTH_NAME="" is empty: a development login's token carries an empty "name")",
        R"(DEV_AUTH_ROLE="" is empty: a development login's token carries an empty "role", which is no role)",
        R"(DEV_AUTH_NS="" is empty: as unset: a development login's token carries the default namespaces)",
        R"(UI_URL="" is empty: a login redirects to "?token=...", on its own path (unset: to "/?token=..."))",
        R"(MARNIVOLE_SERVER_TRUST_ROLES_HEADER="" is empty: the x-marnivole-roles header is believed on a )"
        "loopback listener only"}},
      // Before all of them, each variable of the server's prefixes that is
      // no setting, in the order of the names, its value never shown; the
      // server serves all the same, as the settings it knows say.
      {{{"MARNIVOLE_SERVER_MEMORY_BUDGET", "64"},
        {"MARNIVOLE_SERVER_MAX_CONNECTION", "5"},
        {"MARNIVOLE_PG_DNS", "host=db password=hunter22"},
        {"JWT_SECERT", "s3cret"},
        {"MARNIVOLE_COLOUR", "blue"},
        {"MARNIVOLE_RUNTIME_MAX_QUEUE", "0"},
        {"MARNIVOLE_TEST_PG_DSN", "host=db"},
        {"UNRELATED_SETTING", "1"}},
       sqlite,
       {"JWT_SECERT is not a setting (JWT_SECRET is): ignored", "MARNIVOLE_COLOUR is not a setting: ignored",
        "MARNIVOLE_PG_DNS is not a setting (MARNIVOLE_PG_DSN is): ignored",
        "MARNIVOLE_SERVER_MAX_CONNECTION is not a setting (MARNIVOLE_SERVER_MAX_CONNECTIONS is): ignored",
        "MARNIVOLE_SERVER_MEMORY_BUDGET is not a setting (MARNIVOLE_SERVER_MEMORY_BUDGET_MIB is): ignored",
        R"(MARNIVOLE_RUNTIME_MAX_QUEUE="0" is 0: using 128 (the default))"}},
  };
  for (const Case& c : cases) {
    const std::uint16_t port = free_port();
    auto settings = c.settings;
    settings.emplace_back("MARNIVOLE_SERVER_ANNOUNCE", "1");
    settings.emplace_back("MARNIVOLE_SERVER_PORT", std::to_string(port));
    if (c.served == sqlite) settings.emplace_back("MARNIVOLE_META_SQLITE_PATH", "/data/meta.sqlite");
    const auto set = [&c](std::string_view name, bool non_empty) {
      return std::ranges::any_of(c.settings, [&](const auto& setting) {
        return setting.first == name && (!non_empty || !setting.second.empty());
      });
    };
    std::string mode = "header mode: no token verified, any caller's x-marnivole-roles header believed";
    if (set("JWT_SECRET", true) || set("JWT_JWKS_JSON", true)) {
      mode = set("JWT_JWKS_JSON", false) ? "token mode: bearer tokens verified with the key set of JWT_JWKS_JSON"
                                         : "token mode: bearer tokens verified with JWT_SECRET";
    }
    const Outcome outcome = start(settings, opening_services());
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(outcome.out, "marnivole server on http://127.0.0.1:" + std::to_string(port) + " (" + c.served + "; " +
                               mode + "); Ctrl-C stops it\n");
    std::string err;
    for (const std::string& notice : c.notices) err += "marnivole server: " + notice + "\n";
    EXPECT_EQ(outcome.err, err);
  }
  for (const char* name : {"MARNIVOLE_RUNTIME_MAX_QUEUE", "MARNIVOLE_SERVER_MEMORY_BUDGET_MIB",
                           "MARNIVOLE_SERVER_MAX_CONNECTIONS", "MARNIVOLE_SERVER_BODY_TIMEOUT_SECONDS",
                           "MARNIVOLE_RUNTIME_MAX_LEASE_SECONDS", "JWT_SECRET", "JWT_ALG", "JWT_JWKS_JSON",
                           "MARNIVOLE_SERVER_REQUIRED_ROLES", "MARNIVOLE_SERVER_TRUST_ROLES_HEADER",
                           "MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY"}) {
    EXPECT_EQ(std::getenv(name), nullptr) << name;
  }
}

// The answer files' directory is made only by a start that serves: one
// that cannot listen, or cannot open its store, leaves nothing behind.
TEST(StartAnnouncement, OnlyAStartThatServesMakesTheAnswerFilesDirectory) {
  std::string root = (std::filesystem::temp_directory_path() / "answer-files-start-XXXXXX").string();
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  const std::string directory = root + "/answers";
  auto held = bind_listener("127.0.0.1:0");
  ApplicationServiceOpeners failing;
  failing.sqlite = [](const std::string&) -> ServiceOpening { return std::unexpected(std::string("no store")); };
  const Outcome taken = start({{"MARNIVOLE_SERVER_PORT", std::to_string(held->port())},
                               {"MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY", directory}},
                              opening_services());
  EXPECT_TRUE(taken.error.has_value());
  EXPECT_FALSE(std::filesystem::exists(directory));
  const Outcome no_store = start({{"MARNIVOLE_SERVER_PORT", std::to_string(free_port())},
                                  {"MARNIVOLE_META_SQLITE_PATH", "/data/meta.sqlite"},
                                  {"MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY", directory}},
                                 failing);
  EXPECT_EQ(no_store.error, "no store");
  EXPECT_FALSE(std::filesystem::exists(directory));
  const Outcome served = start({{"MARNIVOLE_SERVER_PORT", std::to_string(free_port())},
                                {"MARNIVOLE_META_SQLITE_PATH", "/data/meta.sqlite"},
                                {"MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY", directory}},
                               opening_services());
  EXPECT_EQ(served.error, std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(directory));
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

// A start whose serving fails as it starts (a stand-in for serve_http,
// failing as threads or descriptors that cannot be had would) removes the
// answer files' directory it made, and keeps one that was there before
// (and one that something else was put in meanwhile); the store's data
// stays, and the failure line is that of any such failure.
TEST(StartAnnouncement, AStartThatFailsToServeRemovesTheDirectoryItMade) {
  std::string root = (std::filesystem::temp_directory_path() / "answer-files-start-XXXXXX").string();
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  const std::string data = root + "/data/meta.sqlite";
  const std::string failure = "could not start the server: Resource temporarily unavailable";
  struct Case {
    const char* name;
    bool there_before;
    bool filled;  // something put in it once the files are open
    bool kept;
  };
  const Case cases[] = {
      {"made", false, false, false},
      {"there before", true, false, true},
      {"made, then filled", false, true, true},
  };
  for (const Case& c : cases) {
    const std::string directory = root + "/" + c.name;
    if (c.there_before) {
      ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    }
    bool served_with_files = false;
    const HttpServing failing = [&](ListeningSocket, const ServerState&, const HttpServerOptions& options,
                                    const std::function<void(ServerControl&)>&) -> std::expected<void, std::string> {
      served_with_files = options.answer_files != nullptr && options.answer_files->directory() == directory;
      if (c.filled) {
        std::ofstream(directory + "/other") << "kept";
      }
      return std::unexpected(failure);
    };
    const Outcome outcome = start({{"MARNIVOLE_SERVER_ANNOUNCE", "1"},
                                   {"MARNIVOLE_SERVER_PORT", std::to_string(free_port())},
                                   {"MARNIVOLE_META_SQLITE_PATH", data},
                                   {"MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY", directory}},
                                  builtin_application_service_openers(), failing);
    EXPECT_TRUE(served_with_files) << c.name;
    EXPECT_EQ(outcome.error, failure) << c.name;
    EXPECT_EQ(outcome.out, "") << c.name;
    EXPECT_EQ(outcome.err, "marnivole server did not start: " + failure + "\n") << c.name;
    EXPECT_EQ(std::filesystem::is_directory(directory), c.kept) << c.name;
    EXPECT_TRUE(std::filesystem::is_regular_file(data)) << c.name;
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

TEST(StartAnnouncement, SaysNothingUnlessAsked) {
  for (const std::string value : {"", "0", "yes", " 1"}) {
    const std::uint16_t port = free_port();
    // Settings that the announcement would name among them.
    std::vector<std::pair<std::string, std::string>> settings = {{"MARNIVOLE_SERVER_PORT", std::to_string(port)},
                                                                 {"MARNIVOLE_META_SQLITE_PATH", "/data/meta.sqlite"},
                                                                 {"MARNIVOLE_BACKEND", "bogus"},
                                                                 {"MARNIVOLE_SERVER_MAX_CONNECTIONS", "0"},
                                                                 {"JWT_SECERT", "s3cret"}};
    if (!value.empty()) settings.emplace_back("MARNIVOLE_SERVER_ANNOUNCE", value);
    const Outcome served = start(settings, opening_services());
    EXPECT_EQ(served.error, std::nullopt);
    EXPECT_EQ(served.out + served.err, "") << value;
  }
  auto held = bind_listener("127.0.0.1:0");
  for (const std::string& port : {std::to_string(held->port()), std::string("80x")}) {
    const Outcome failed = start({{"MARNIVOLE_SERVER_PORT", port}}, opening_services());
    ASSERT_TRUE(failed.error.has_value());
    EXPECT_EQ(failed.out + failed.err, "") << port;
  }
}

// Stands in for the host's (the interpreter's) handlers of SIGINT and
// SIGTERM while it lives: a signal the start-up lets through reaches it
// rather than ending the test program, and the start-up must leave it in
// place, flags and all.
std::atomic<int> host_handler_calls{0};

class HostSignalHandlers {
 public:
  HostSignalHandlers() {
    struct sigaction host {};
    host.sa_handler = [](int) { host_handler_calls.fetch_add(1); };
    host.sa_flags = SA_ONSTACK;
    sigemptyset(&host.sa_mask);
    sigaddset(&host.sa_mask, SIGUSR2);
    host_ = host;
    sigaction(SIGINT, &host, &int_before_);
    sigaction(SIGTERM, &host, &term_before_);
  }
  ~HostSignalHandlers() {
    sigaction(SIGINT, &int_before_, nullptr);
    sigaction(SIGTERM, &term_before_, nullptr);
  }

  bool in_place(int signal_number) const {
    struct sigaction now {};
    sigaction(signal_number, nullptr, &now);
    // The C library adds flags of its own (SA_RESTORER) to what it is given.
    return now.sa_handler == host_.sa_handler && (now.sa_flags & (SA_ONSTACK | SA_RESTART)) == SA_ONSTACK &&
           sigismember(&now.sa_mask, SIGUSR2) == 1;
  }

 private:
  struct sigaction host_ {};
  struct sigaction int_before_ {};
  struct sigaction term_before_ {};
};

TEST(StartUpSignal, StopsTheServerWithoutServing) {
  // kWhileTheStoreFails: the signal comes while the store is being opened
  // (a PostgreSQL connection attempt that runs into its connect_timeout),
  // and the open then fails.
  enum class When { kNever, kBeforeTheCall, kWhileTheStoreOpens, kWhileTheStoreFails };
  struct Case {
    int signal_number;
    When when;
  };
  const std::vector<Case> cases = {
      {SIGINT, When::kNever},
      {SIGINT, When::kBeforeTheCall},
      {SIGTERM, When::kBeforeTheCall},
      {SIGINT, When::kWhileTheStoreOpens},
      {SIGTERM, When::kWhileTheStoreOpens},
      {SIGINT, When::kWhileTheStoreFails},
      {SIGTERM, When::kWhileTheStoreFails},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "signal " << c.signal_number << ", case " << static_cast<int>(c.when));
    HostSignalHandlers host;
    host_handler_calls = 0;
    const std::uint16_t port = free_port();
    Environment environment({{"MARNIVOLE_SERVER_ANNOUNCE", "1"},
                             {"MARNIVOLE_SERVER_PORT", std::to_string(port)},
                             {"MARNIVOLE_META_SQLITE_PATH", "/data/meta.sqlite"}});
    int opened = 0;
    ApplicationServiceOpeners openers;
    openers.sqlite = [&](const std::string&) -> ServiceOpening {
      ++opened;
      if (c.when == When::kWhileTheStoreOpens || c.when == When::kWhileTheStoreFails) ::raise(c.signal_number);
      if (c.when == When::kWhileTheStoreFails) {
        return std::unexpected(std::string("PostgreSQL operation failed: timeout expired"));
      }
      return std::make_shared<TestService>();
    };
    // Had the signal been lost, the server would serve: the hook then
    // stops it, so that the test fails rather than hangs.
    bool served = false;
    const auto on_serving = [&](ServerControl& control) {
      served = true;
      control.request_stop();
    };
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::expected<void, std::string> result;
    {
      // As the Python entry does: its latch, made first, records a signal
      // that comes before the start-up's own is made, which joins it.
      StopSignalLatch caller;
      if (c.when == When::kBeforeTheCall) ::raise(c.signal_number);
      result = run_server_from_environment(openers, HttpServerOptions{}, on_serving);
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(host_handler_calls.load(), 0);
    EXPECT_TRUE(host.in_place(SIGINT));
    EXPECT_TRUE(host.in_place(SIGTERM));
    EXPECT_EQ(err, "");
    if (c.when == When::kNever) {
      EXPECT_TRUE(served);
      EXPECT_EQ(out, "marnivole server on http://127.0.0.1:" + std::to_string(port) +
                         " (SQLite data in /data/meta.sqlite; header mode: no token verified, any caller's "
                         "x-marnivole-roles header believed); Ctrl-C stops it\n");
    } else {
      EXPECT_FALSE(served);
      EXPECT_EQ(out, "");
      // A signal before the call spares the store's open.
      EXPECT_EQ(opened, c.when == When::kBeforeTheCall ? 0 : 1);
    }
  }
}

TEST(StartUpSignal, EndsAPostgresConnectThatHangsAtOnceOrAtItsBound) {
  using namespace std::chrono_literals;
  // Takes connections into its backlog and never answers one: a hung
  // database, as the client sees it.
  auto silent = bind_listener("127.0.0.1:0");
  ASSERT_TRUE(silent.has_value());
  const std::string target = "127.0.0.1:" + std::to_string(silent->port());
  struct Case {
    std::string dsn_tail;
    std::optional<int> signal_number;  // sent 1.5 s into the start
    std::chrono::seconds bound;
  };
  const std::vector<Case> cases = {
      {"", SIGINT, 10s},
      {" connect_timeout=2", std::nullopt, 2s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn_tail);
    HostSignalHandlers host;
    host_handler_calls = 0;
    Environment environment({{"MARNIVOLE_SERVER_ANNOUNCE", "1"},
                             {"MARNIVOLE_SERVER_PORT", std::to_string(free_port())},
                             {"MARNIVOLE_BACKEND", "pg"},
                             {"MARNIVOLE_PG_DSN", "host=127.0.0.1 port=" + std::to_string(silent->port()) +
                                                      " user=u password=hunter22" + c.dsn_tail},
                             {"MARNIVOLE_PG_SCHEMA_BASE", "s"}});
    std::optional<std::thread> signaller;
    if (c.signal_number) {
      signaller.emplace([signal_number = *c.signal_number] {
        std::this_thread::sleep_for(1500ms);
        ::kill(::getpid(), signal_number);
      });
    }
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const auto begin = std::chrono::steady_clock::now();
    const auto result = run_server_from_environment(builtin_application_service_openers(), HttpServerOptions{});
    const auto took = std::chrono::steady_clock::now() - begin;
    if (signaller) signaller->join();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(out, "");
    EXPECT_EQ(host_handler_calls.load(), 0);
    std::string lines = "marnivole server: connecting to PostgreSQL at " + target + " (gives up after " +
                        std::to_string(c.bound.count()) + " s; Ctrl-C stops the start)\n";
    if (c.signal_number) {
      EXPECT_TRUE(result.has_value()) << result.error();
      EXPECT_LT(took, 2500ms);
    } else {
      const std::string why = "PostgreSQL operation failed: could not open a connection: connecting to " + target +
                              " timed out after 2 s (its connect_timeout)";
      EXPECT_EQ(result, std::unexpected(why));
      lines += "marnivole server did not start: cannot open PostgreSQL schema s: " + why + "\n";
      EXPECT_GE(took, c.bound);
      EXPECT_LT(took, c.bound + 3s);
    }
    EXPECT_EQ(err, lines);
  }
}

}  // namespace server_startup_test
}  // namespace marnivole
