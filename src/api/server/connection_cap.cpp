/*
 * Works out how many connections the process can hold by taking what the server needs for itself
 * from the descriptor limit. fit_connection_cap_to_process drives the steps: it raises the limit,
 * counts CPUs and open descriptors, sums the reserve and fits the cap, and connection_cap_notice
 * can then word the result. System calls stay in the raise and the counts; the remaining steps are
 * arithmetic on their arguments, so they can be tried with any limit.
 */
#include "api/server/connection_cap.h"

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>

#include "api/config/number_setting.h"
#include "api/server/connection_registry.h"
#include "api/server/waiting_room.h"

namespace marnivole {

namespace {

constexpr std::uint64_t kNoDescriptorLimit = std::numeric_limits<std::uint64_t>::max();

std::uint64_t descriptor_limit_value(rlim_t value) {
  // Mapping "no limit" to the largest value lets the fitting compare and subtract without a
  // special case.
  return value == RLIM_INFINITY ? kNoDescriptorLimit : static_cast<std::uint64_t>(value);
}

std::size_t online_cpu_count() {
  const unsigned count = std::thread::hardware_concurrency();
  // hardware_concurrency may answer 0 when the count is unknown; 1 keeps the I/O threads and the
  // pool size derived from it above zero.
  return count == 0 ? 1 : count;
}

}  // namespace

std::optional<std::uint64_t> raise_descriptor_limit() {
  rlimit limits{};
  if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) return std::nullopt;
  if (limits.rlim_cur != limits.rlim_max) {
    rlimit raised = limits;
    raised.rlim_cur = limits.rlim_max;
    // Refused (a hard limit above what the kernel lets a process hold, on
    // a system that says so only here): the limit stays as it was.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limits = raised;
  }
  return descriptor_limit_value(limits.rlim_cur);
}

std::optional<std::size_t> open_descriptors() {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/self/fd", error);
  if (error) return std::nullopt;
  std::size_t count = 0;
  for (const auto& entry : entries) {
    (void)entry;
    ++count;
  }
  // The listing's own descriptor is one of them, and goes with it.
  return count == 0 ? 0 : count - 1;
}

std::size_t server_threads(const HttpServerOptions& options, std::size_t cpus) {
  const std::size_t io = options.io_threads != 0 ? options.io_threads : cpus;
  const std::size_t blocking =
      options.blocking_threads != 0 ? options.blocking_threads : std::max<std::size_t>(4, 2 * cpus);
  const std::size_t readers =
      options.reader_threads != 0 ? options.reader_threads : std::max<std::size_t>(2, cpus / 2);
  // The reader count is for one pool and there are two, hence the doubling. With all options 0, 8
  // CPUs give 8 + 16 + 2 * 4 = 32 threads; on 1 CPU the minimums apply: 1 + 4 + 2 * 2 = 9.
  return io + blocking + 2 * readers;
}

std::size_t descriptor_reserve(const DescriptorNeeds& needs) {
  // With 8 descriptors open, 32 threads and a pool of 16, the first four terms are 8 + 32 + 128 +
  // 48 = 216; the three connection bounds bring the reserve to 312.
  return needs.open_at_start + kServerOwnDescriptors + kDescriptorsPerThread * needs.server_threads +
         3 * needs.postgres_pool + kMostGivingWay + kWaitingRoomCapacity + kMostTurnedAway;
}

ConnectionCapFit fit_connection_cap(std::size_t asked, std::uint64_t descriptor_limit, std::size_t reserve) {
  ConnectionCapFit fit{asked, asked, descriptor_limit, reserve};
  // The subtraction is unsigned, so a limit of 64 under a reserve of 312 would wrap to a huge room
  // without this comparison. A limit of 1024 leaves 712: 5000 asked becomes 712, 256 stays.
  const std::uint64_t room = descriptor_limit > reserve ? descriptor_limit - reserve : 0;
  // The cast loses nothing, as room is below asked, itself a size_t.
  if (room < asked) fit.used = static_cast<std::size_t>(std::max<std::uint64_t>(room, 1));
  return fit;
}

ConnectionCapFit fit_connection_cap_to_process(const HttpServerOptions& options) {
  const std::optional<std::uint64_t> limit = raise_descriptor_limit();
  const std::size_t cpus = online_cpu_count();
  const std::size_t reserve = descriptor_reserve({
      .open_at_start = open_descriptors().value_or(kUncountedOpenDescriptors),
      .server_threads = server_threads(options, cpus),
      .postgres_pool = 2 * cpus,
  });
  return fit_connection_cap(options.max_connections, limit.value_or(kNoDescriptorLimit), reserve);
}

std::string connection_cap_notice(const ConnectionCapFit& fit) {
  // The name is taken from the settings table, so the notice and the setting cannot drift apart.
  return std::string(number_setting_row(NumberSettingId::kServerMaxConnections).name) + " of " +
         std::to_string(fit.asked) + " does not fit the descriptor limit of " + std::to_string(fit.descriptor_limit) +
         " (RLIMIT_NOFILE, with " + std::to_string(fit.reserve) +
         " kept for the server's other descriptors): using " + std::to_string(fit.used);
}

}  // namespace marnivole
