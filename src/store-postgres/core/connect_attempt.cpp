#include "store-postgres/core/connect_attempt.h"

#include <libpq-fe.h>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "json/unicode_text.h"
#include "store-postgres/core/dsn_secrets.h"

namespace marnivole {

void PgConnFinish::operator()(PGconn* conn) const noexcept { PQfinish(conn); }

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPreferStandby = "prefer-standby";

// The options of a connection as libpq took them (from the DSN, the
// environment, the service file and its defaults): the set ones.
using Options = std::vector<std::pair<std::string, std::string>>;

std::optional<Options> options_of(PGconn* conn) {
  PQconninfoOption* all = PQconninfo(conn);
  if (all == nullptr) return std::nullopt;
  Options options;
  for (const PQconninfoOption* option = all; option->keyword != nullptr; ++option) {
    if (option->val != nullptr) options.emplace_back(option->keyword, option->val);
  }
  PQconninfoFree(all);
  return options;
}

const std::string* option(const Options& options, std::string_view keyword) {
  for (const auto& [key, value] : options) {
    if (key == keyword) return &value;
  }
  return nullptr;
}

std::string option_or_empty(const Options& options, std::string_view keyword) {
  const std::string* value = option(options, keyword);
  return value != nullptr ? *value : std::string();
}

// The attempt's bound, and whether the connection's settings chose it.
struct Bound {
  std::chrono::seconds seconds{0};  // 0: none
  bool chosen = false;
};

// connect_timeout read as libpq's blocking connect reads it.
PgOutcome<Bound> bound_of(const Options& options, std::chrono::seconds default_timeout) {
  const std::string* given = option(options, "connect_timeout");
  if (given == nullptr) return Bound{default_timeout, false};
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(given->c_str(), &end, 10);
  bool valid = end != given->c_str() && errno == 0 && value >= INT_MIN && value <= INT_MAX;
  while (valid && *end != '\0' && std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (!valid || *end != '\0') {
    return std::unexpected(PgFailure::connection("invalid integer value \"" + std::string(utf8_prefix(*given, 64)) +
                                                 "\" for connection option \"connect_timeout\""));
  }
  return Bound{std::chrono::seconds(value <= 0 ? 0 : std::max(value, 2L)), true};
}

// One host of the connection: its elements of the host, hostaddr and port
// lists, paired as libpq pairs them.
struct HostEntry {
  std::string host;
  std::string hostaddr;
  std::string port;
};

std::vector<std::string> elements(std::string_view list) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  for (std::size_t begin = 0;;) {
    const std::size_t comma = list.find(',', begin);
    out.emplace_back(list.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin));
    if (comma == std::string_view::npos) return out;
    begin = comma + 1;
  }
}

// As many hosts as hostaddr values, else host values, else one; a single
// port serves them all. (libpq has refused lists that do not pair.)
std::vector<HostEntry> host_entries(const Options& options) {
  const std::vector<std::string> hosts = elements(option_or_empty(options, "host"));
  const std::vector<std::string> addresses = elements(option_or_empty(options, "hostaddr"));
  const std::vector<std::string> ports = elements(option_or_empty(options, "port"));
  std::vector<HostEntry> entries(std::max<std::size_t>({1, hosts.size(), addresses.size()}));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i < hosts.size()) entries[i].host = hosts[i];
    if (i < addresses.size()) entries[i].hostaddr = addresses[i];
    if (ports.size() == 1 || i < ports.size()) entries[i].port = ports[ports.size() == 1 ? 0 : i];
  }
  return entries;
}

std::string joined(const std::vector<HostEntry>& hosts, std::string HostEntry::*member) {
  std::string out;
  bool any = false;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += hosts[i].*member;
    any = any || !(hosts[i].*member).empty();
  }
  return any ? out : std::string();
}

// A connection over `hosts` with every other option as the first one took
// it, and `attrs` for target_session_attrs.
PgConnHandle start_over(const Options& options, const std::vector<HostEntry>& hosts, const std::string& attrs) {
  const std::string host = joined(hosts, &HostEntry::host);
  const std::string hostaddr = joined(hosts, &HostEntry::hostaddr);
  const std::string port = joined(hosts, &HostEntry::port);
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  const auto add = [&](const char* keyword, const std::string& value) {
    // An empty value is an unset one to libpq.
    if (value.empty()) return;
    keywords.push_back(keyword);
    values.push_back(value.c_str());
  };
  for (const auto& [key, value] : options) {
    if (key != "host" && key != "hostaddr" && key != "port" && key != "target_session_attrs") add(key.c_str(), value);
  }
  add("host", host);
  add("hostaddr", hostaddr);
  add("port", port);
  add("target_session_attrs", attrs);
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  return PgConnHandle(PQconnectStartParams(keywords.data(), values.data(), 0));
}

// One libpq connection over some of the hosts, and where libpq is in it.
// libpq says which host it tries (PQhost, PQport, PQhostaddr) but not its
// place in the list, which is found by those names: the current host while
// it still answers to them, else the first host not yet tried that does
// (libpq may pass several hosts within one PQconnectPoll). A host named
// twice with the same port is taken for the earlier one.
struct Run {
  PgConnHandle conn;
  std::vector<HostEntry> hosts;
  std::string attrs;  // its target_session_attrs
  std::size_t current = 0;
  std::vector<bool> tried;
  std::vector<std::string> addresses;  // of the current host, in the order tried
  bool second_pass = false;            // prefer-standby's second pass over the hosts
};

Run run_of(PgConnHandle conn, std::vector<HostEntry> hosts, std::string attrs) {
  Run run;
  run.conn = std::move(conn);
  run.hosts = std::move(hosts);
  run.attrs = std::move(attrs);
  run.tried.assign(run.hosts.size(), false);
  return run;
}

bool answers_to(const HostEntry& entry, std::string_view host, std::string_view port) {
  // libpq names a host without one by its hostaddr, and one with neither by
  // its default, as it fills in an empty port.
  const std::string& name = !entry.host.empty() ? entry.host : entry.hostaddr;
  return (name.empty() || name == host) && (entry.port.empty() || entry.port == port);
}

std::string text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// Follows libpq to the host it tries now. `in_order`: libpq tries the hosts
// in their order (it shuffles them when load_balance_hosts=random), so the
// ones before the current one are tried too.
void follow(Run& run, bool in_order) {
  const std::string host = text_or_empty(PQhost(run.conn.get()));
  const std::string port = text_or_empty(PQport(run.conn.get()));
  const auto untried_one = [&]() -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < run.hosts.size(); ++i) {
      if (!run.tried[i] && answers_to(run.hosts[i], host, port)) return i;
    }
    return std::nullopt;
  };
  if (!answers_to(run.hosts[run.current], host, port)) {
    std::optional<std::size_t> found = untried_one();
    if (!found) {
      // Back at a host it has tried: prefer-standby's second pass.
      run.second_pass = true;
      run.tried.assign(run.hosts.size(), false);
      found = untried_one();
    }
    if (found) {
      run.current = *found;
      run.addresses.clear();
    }
  }
  run.tried[run.current] = true;
  if (in_order) std::fill(run.tried.begin(), run.tried.begin() + static_cast<std::ptrdiff_t>(run.current), true);
  const std::string address = text_or_empty(PQhostaddr(run.conn.get()));
  if (!address.empty() && std::find(run.addresses.begin(), run.addresses.end(), address) == run.addresses.end()) {
    run.addresses.push_back(address);
  }
}

// The addresses of a host name that libpq has not tried yet when one of them
// timed out, each as a host of its own (its hostaddr set): those after the
// last one tried in the resolver's order, or every untried one when libpq
// shuffles them. A host given by address or socket has no others.
std::vector<HostEntry> other_addresses(const HostEntry& entry, const std::vector<std::string>& tried,
                                       bool in_order) {
  if (!entry.hostaddr.empty() || entry.host.empty() || entry.host.starts_with('/') || entry.host.starts_with('@') ||
      tried.empty()) {
    return {};
  }
  // As libpq looks the name up.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(entry.host.c_str(), nullptr, &hints, &found) != 0) return {};
  std::vector<std::string> all;
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(address->ai_addr, address->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
      all.emplace_back(text);
    }
  }
  freeaddrinfo(found);
  auto from = all.begin();
  if (in_order) {
    from = std::find(all.begin(), all.end(), tried.back());
    if (from == all.end()) return {};
    ++from;
  }
  std::vector<HostEntry> out;
  for (; from != all.end(); ++from) {
    if (std::find(tried.begin(), tried.end(), *from) == tried.end()) out.push_back({entry.host, *from, entry.port});
  }
  return out;
}

// The hosts to try after the current one timed out: the rest of its
// addresses, then the hosts not yet tried.
std::vector<HostEntry> after_time_out(const Run& run, bool in_order) {
  std::vector<HostEntry> next = other_addresses(run.hosts[run.current], run.addresses, in_order);
  for (std::size_t i = 0; i < run.hosts.size(); ++i) {
    if (!run.tried[i]) next.push_back(run.hosts[i]);
  }
  return next;
}

// Where the attempt connects now: "host:port", or the socket's path.
std::string target_of(PGconn* conn) {
  const std::string host(utf8_prefix(text_or_empty(PQhost(conn)), 256));
  const std::string port(utf8_prefix(text_or_empty(PQport(conn)), 16));
  if (host.starts_with('/') || host.starts_with('@')) return host + "/.s.PGSQL." + port;
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string failure_text(PGconn* conn) {
  const char* message = PQerrorMessage(conn);
  return message != nullptr && *message != '\0' ? one_line(message) : std::string("the connection failed");
}

// libpq's text of the hosts it has given up in a connect still under way:
// each ends its failure with a line break, and the host being tried has its
// line begun ("connection to server at ... failed: ").
std::string_view finished_lines(const char* text) {
  const std::string_view all = text != nullptr ? text : "";
  const std::size_t last_break = all.find_last_of('\n');
  return last_break == std::string_view::npos ? std::string_view() : all.substr(0, last_break + 1);
}

std::string timed_out(const std::string& target, const Bound& bound) {
  return "connecting to " + target + " timed out after " + std::to_string(bound.seconds.count()) + " s (" +
         (bound.chosen ? "its connect_timeout" : "the default; connect_timeout in the DSN sets another") + ")";
}

enum class RunEnd { kConnected, kFailed, kTimedOut, kStopped, kPollFailed };

struct Driven {
  RunEnd end;
  int error = 0;  // kPollFailed: poll's errno
};

// Polls the run's connect until it connects, libpq gives it up, the host it
// tries has been silent for the bound, or the stop descriptor turns readable.
Driven drive(Run& run, const Bound& bound, const PgConnectWatch& watch, bool in_order, const std::string& dsn) {
  PGconn* conn = run.conn.get();
  follow(run, in_order);
  if (PQstatus(conn) == CONNECTION_BAD) return {RunEnd::kFailed};
  std::string trying;  // host, port and address
  Clock::time_point deadline;
  Clock::time_point slow_at;
  bool told_slow = true;
  // libpq's connect begins as if its poll had asked to write.
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (true) {
    if (status == PGRES_POLLING_OK) return {RunEnd::kConnected};
    if (status == PGRES_POLLING_FAILED) return {RunEnd::kFailed};
    const int socket = PQsocket(conn);
    if (socket < 0) return {RunEnd::kFailed};
    // Each host, and each address of a host name, gets the whole bound anew
    // (as libpq's blocking connect gives it).
    std::string now_trying = text_or_empty(PQhost(conn)) + '\0' + text_or_empty(PQport(conn)) + '\0' +
                             text_or_empty(PQhostaddr(conn));
    if (now_trying != trying) {
      trying = std::move(now_trying);
      const Clock::time_point now = Clock::now();
      deadline = now + bound.seconds;
      slow_at = now + watch.slow_after;
      told_slow = !watch.on_slow;
    }

    Clock::time_point wake = Clock::time_point::max();
    if (bound.seconds.count() > 0) wake = deadline;
    if (!told_slow) wake = std::min(wake, slow_at);
    int timeout_ms = -1;
    if (wake != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    pollfd watched[2] = {{socket, static_cast<short>(status == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0},
                         {watch.stop_fd, POLLIN, 0}};
    const int ready = poll(watched, watch.stop_fd >= 0 ? 2 : 1, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;  // a signal: the stop descriptor says whether it ends the attempt
      return {RunEnd::kPollFailed, errno};
    }
    if (watch.stop_fd >= 0 && watched[1].revents != 0) return {RunEnd::kStopped};
    if (watched[0].revents != 0) {
      status = PQconnectPoll(conn);
      follow(run, in_order);
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (!told_slow && now >= slow_at) {
      told_slow = true;
      watch.on_slow(mask_dsn_secrets(target_of(conn), dsn), bound.seconds);
    }
    if (bound.seconds.count() > 0 && now >= deadline) return {RunEnd::kTimedOut};
  }
}

std::string joined_reasons(const std::vector<std::string>& reasons) {
  std::string out;
  for (const std::string& reason : reasons) {
    if (!out.empty()) out.append("; ");
    out += reason;
  }
  return out;
}

}  // namespace

PgOutcome<PgConnHandle> connect_attempt(const std::string& dsn, const PgConnectWatch& watch) {
  const auto fail = [&dsn](std::string message) {
    return std::unexpected(PgFailure::connection(mask_dsn_secrets(message, dsn)));
  };
  PgConnHandle first(PQconnectStart(dsn.c_str()));
  if (!first) return fail("out of memory");
  if (PQstatus(first.get()) == CONNECTION_BAD) return fail(failure_text(first.get()));
  const std::optional<Options> options = options_of(first.get());
  if (!options) return fail("out of memory");
  const PgOutcome<Bound> bound = bound_of(*options, watch.default_timeout);
  if (!bound) return std::unexpected(bound.error());

  const std::vector<HostEntry> hosts = host_entries(*options);
  const bool in_order = option_or_empty(*options, "load_balance_hosts") != "random";
  Run run = run_of(std::move(first), hosts, option_or_empty(*options, "target_session_attrs"));
  std::vector<std::string> reasons;  // each host's, in the order tried
  bool second_pass_due = false;      // prefer-standby's second pass, now run by this attempt
  while (true) {
    const Driven driven = drive(run, *bound, watch, in_order, dsn);
    PGconn* conn = run.conn.get();
    switch (driven.end) {
      case RunEnd::kConnected:
        return std::move(run.conn);
      case RunEnd::kStopped:
        return fail("connecting to " + target_of(conn) + " was stopped");
      case RunEnd::kPollFailed:
        return fail("connecting to " + target_of(conn) + ": poll failed: " + std::strerror(driven.error));
      case RunEnd::kFailed:
        reasons.push_back(failure_text(conn));
        break;
      case RunEnd::kTimedOut:
        if (const std::string earlier = one_line(finished_lines(PQerrorMessage(conn))); !earlier.empty()) {
          reasons.push_back(earlier);
        }
        reasons.push_back(timed_out(target_of(conn), *bound));
        break;
    }

    // libpq moves on from a host that refuses, cannot be resolved, is
    // starting up or fails target_session_attrs, and ends the connect on
    // any other failure. A time-out is the one it leaves to its caller: the
    // attempt goes on with a connection over the hosts still to try.
    std::vector<HostEntry> next;
    std::string attrs = run.attrs;
    if (driven.end == RunEnd::kTimedOut) {
      next = after_time_out(run, in_order);
      // prefer-standby takes a standby on its first pass over the hosts,
      // and any server on its second; each host of a pass gets its bound.
      if (run.attrs == kPreferStandby) {
        second_pass_due = !run.second_pass;
        attrs = run.second_pass ? "any" : "standby";
      }
    } else if (in_order && run.current + 1 < run.hosts.size()) {
      // libpq gave up before the last host: a failure that ends the
      // connect, second pass or not. (At the last host, the failure is
      // taken for one that moves on.)
      second_pass_due = false;
    }
    if (next.empty() && second_pass_due) {
      next = hosts;
      attrs = "any";
      second_pass_due = false;
    }
    if (next.empty()) return fail(joined_reasons(reasons));
    PgConnHandle conn_over = start_over(*options, next, attrs);
    if (!conn_over) return fail("out of memory");
    run = run_of(std::move(conn_over), std::move(next), std::move(attrs));
  }
}

}  // namespace marnivole
