// The stores of the PostgreSQL bridge's calls without a session: one
// PostgresStore per (dsn, schema) pair (exact texts), built at the pair's
// first call and kept for the next ones, so that a call neither parses the
// DSN, nor names the schema's tables, nor sets up a pool again; its
// connection is an idle one of the kept store's pool.
//
//   store(dsn, schema)   the kept store of the pair, or a new one built by
//                        PostgresStore::from_dsn and kept; a failure to build
//                        (a DSN the parser refuses, a schema failing the
//                        identifier rule) is answered as from_dsn answers it
//                        and nothing is kept, so every such call answers
//                        alike
//
// Bounds: at most kMaxStores pairs are kept; keeping one more drops the
// least recently used (its pool's connections move to the process-wide
// cache of idle connections once the calls using it are over, store-postgres/core/pool.h).
//
// Lifetime: the process's cache (process()) is created on first use and
// never destroyed. A child process after fork() gets a cache of its own,
// empty, and never uses the parent's stores or connections.
//
// Thread-safety: every member may be called from any thread; a store handed
// out is shared (PostgresStore may be used from any number of threads).
#ifndef MARNIVOLE_PYTHON_BRIDGE_POSTGRES_STORE_CACHE_H_
#define MARNIVOLE_PYTHON_BRIDGE_POSTGRES_STORE_CACHE_H_

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "store-postgres/core/store.h"

namespace marnivole {

class PostgresStoreCache {
 public:
  static constexpr std::size_t kMaxStores = 16;

  PostgresStoreCache() = default;
  PostgresStoreCache(const PostgresStoreCache&) = delete;
  PostgresStoreCache& operator=(const PostgresStoreCache&) = delete;

  // The cache of this process.
  static PostgresStoreCache& process();

  DatabaseResult<std::shared_ptr<PostgresStore>> store(std::string_view dsn, std::string_view schema);

  // The number of pairs kept.
  std::size_t size();

 private:
  struct Kept {
    std::string dsn;
    std::string schema;
    std::shared_ptr<PostgresStore> store;
  };

  std::mutex mutex_;
  std::list<Kept> kept_;  // most recently used first
};

}  // namespace marnivole

#endif  // MARNIVOLE_PYTHON_BRIDGE_POSTGRES_STORE_CACHE_H_
