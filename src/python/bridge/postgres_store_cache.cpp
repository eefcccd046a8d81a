#include "python/bridge/postgres_store_cache.h"

#include <unistd.h>

#include <utility>

namespace marnivole {

PostgresStoreCache& PostgresStoreCache::process() {
  // Never destroyed. A forked child starts a cache of its own and leaves the
  // parent's (whose connections belong to the parent) untouched.
  static std::mutex guard;
  static PostgresStoreCache* cache = nullptr;
  static pid_t owner = 0;
  std::lock_guard lock(guard);
  if (cache == nullptr || owner != getpid()) {
    cache = new PostgresStoreCache();
    owner = getpid();
  }
  return *cache;
}

DatabaseResult<std::shared_ptr<PostgresStore>> PostgresStoreCache::store(std::string_view dsn,
                                                                         std::string_view schema) {
  {
    std::lock_guard lock(mutex_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->dsn == dsn && it->schema == schema) {
        if (it != kept_.begin()) kept_.splice(kept_.begin(), kept_, it);
        return kept_.front().store;
      }
    }
  }
  // Built without the lock: parsing the DSN may take a while, and two first
  // calls of one pair both building is harmless (the first kept wins).
  auto built = PostgresStore::from_dsn(dsn, schema);
  if (!built) return std::unexpected(std::move(built.error()));
  auto fresh = std::make_shared<PostgresStore>(std::move(*built));
  std::shared_ptr<PostgresStore> dropped;  // released after the lock
  std::lock_guard lock(mutex_);
  for (const Kept& kept : kept_) {
    if (kept.dsn == dsn && kept.schema == schema) return kept.store;
  }
  if (kept_.size() >= kMaxStores) {
    dropped = std::move(kept_.back().store);
    kept_.pop_back();
  }
  kept_.push_front(Kept{std::string(dsn), std::string(schema), fresh});
  return fresh;
}

std::size_t PostgresStoreCache::size() {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

}  // namespace marnivole
