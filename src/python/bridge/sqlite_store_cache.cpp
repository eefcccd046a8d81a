#include "python/bridge/sqlite_store_cache.h"

#include <sys/stat.h>

#include <cstring>

#include "store-sqlite/core/error.h"

namespace marnivole {

struct SqliteStoreCache::Entry {
  Entry(std::string owner_in, SqliteStore store_in) : owner(std::move(owner_in)), store(std::move(store_in)) {}

  std::mutex lock;  // the entry lock, around transaction_id and the store's use
  const std::string owner;
  std::optional<std::string> transaction_id;
  SqliteStore store;
};

namespace {

constexpr std::string_view kDoesNotOwn = "SQLite operation does not own the active transaction";
constexpr std::string_view kControlDoesNotOwn = "SQLite transaction control does not own the active transaction";
constexpr std::string_view kStale = "SQLite transaction_id is stale";
constexpr std::string_view kFileMissing = "SQLite database file is missing while transaction is active";
constexpr std::string_view kNotActive = "SQLite external transaction is not active";

// The metadata of the path can be read, following links. A usual path is
// terminated on the stack; a long one in a string of its own.
bool file_exists(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  struct stat info;
  char buffer[512];
  if (path.size() < sizeof buffer) {
    std::memcpy(buffer, path.data(), path.size());
    buffer[path.size()] = '\0';
    return ::stat(buffer, &info) == 0;
  }
  const std::string text(path);
  return ::stat(text.c_str(), &info) == 0;
}

// Hands the pieces of the key text of `path` to `emit` in order (see KEYS
// in the header): one rule for writing a key and for telling whether a path
// is its own key.
template <class Emit>
void emit_path_key(std::string_view path, Emit&& emit) {
  const bool root = !path.empty() && path.front() == '/';
  if (root) emit(std::string_view("/"));
  bool first = true;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(at, end - at);
    at = end + 1;
    // "." counts only as the first component of a relative path.
    const bool leading_dot = component == "." && at - 1 - component.size() == 0;
    if (component.empty() || (component == "." && !leading_dot)) continue;
    if (!first) emit(std::string_view("/"));
    emit(component);
    first = false;
  }
}

// Whether the key text of `path` is the path itself (no repeated or
// trailing separator, no inner "."): the usual case, looked up without
// writing the key.
bool path_is_own_key(std::string_view path) {
  std::size_t matched = 0;
  bool same = true;
  emit_path_key(path, [&](std::string_view piece) {
    if (same && path.substr(matched, piece.size()) == piece) {
      matched += piece.size();
    } else {
      same = false;
    }
  });
  return same && matched == path.size();
}

// The ownership rule: nullopt runs plainly, true inside the transaction.
DatabaseResult<bool> owns(const std::optional<std::string>& requested, const std::optional<std::string>& held) {
  if (!requested) {
    if (held) return std::unexpected(sqlite_aborted_error(kDoesNotOwn));
    return false;
  }
  if (!held) return std::unexpected(sqlite_aborted_error(kStale));
  if (*requested != *held) return std::unexpected(sqlite_aborted_error(kDoesNotOwn));
  return true;
}

}  // namespace

std::string sqlite_path_key(std::string_view path) {
  std::string key;
  key.reserve(path.size());
  emit_path_key(path, [&](std::string_view piece) { key += piece; });
  return key;
}

SqliteStoreCache& SqliteStoreCache::process() {
  static SqliteStoreCache* const stores = new SqliteStoreCache();
  return *stores;
}

std::shared_ptr<SqliteStoreCache::Entry> SqliteStoreCache::lookup(const Key& key) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

void SqliteStoreCache::remove(const Key& key, const Entry* entry) {
  std::shared_ptr<Entry> removed;  // closes the store after the lock is released
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(key);
  if (it == entries_.end() || (entry != nullptr && it->second.get() != entry)) return;
  removed = std::move(it->second);
  entries_.erase(it);
}

bool SqliteStoreCache::path_cached(const std::string& path_key) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.lower_bound(Key(path_key, std::string()));
  return it != entries_.end() && it->first.first == path_key;
}

DatabaseResult<SqliteStoreCache::Found> SqliteStoreCache::cached(std::string_view path, std::string_view context) {
  // A cached entry is found by views of its key; the key's own strings are
  // made only for a new entry.
  std::string written_key;
  const std::string_view path_key = path_is_own_key(path) ? path : std::string_view(written_key = sqlite_path_key(path));
  std::shared_ptr<Entry> replaced;  // closed after the lock is released
  std::lock_guard<std::mutex> guard(lock_);
  const bool exists = file_exists(path);
  auto it = entries_.find(KeyView(path_key, context));
  if (it != entries_.end()) {
    if (exists) return Found{it->second, false};
    std::lock_guard<std::mutex> entry_guard(it->second->lock);
    if (it->second->transaction_id) return Found{it->second, true};
  }
  auto store = SqliteStore::open(std::string(path));
  if (!store) return std::unexpected(sqlite_aborted_error(store.error().display()));
  auto entry = std::make_shared<Entry>(std::string(context), std::move(*store));
  if (it != entries_.end()) {
    replaced = std::exchange(it->second, entry);
  } else {
    entries_.emplace(Key(path_key, context), entry);
  }
  return Found{std::move(entry), false};
}

std::expected<void, StoreFailure> SqliteStoreCache::close(std::string_view path, std::string_view context) {
  Key key(sqlite_path_key(path), std::string(context));
  if (std::shared_ptr<Entry> entry = lookup(key)) {
    std::lock_guard<std::mutex> entry_guard(entry->lock);
    if (entry->transaction_id) {
      return std::unexpected(
          StoreFailure{std::string(kStoreInvalidPayload), "cannot close SQLite store while transaction is active"});
    }
  }
  remove(key, nullptr);
  return {};
}

DatabaseResult<void> SqliteStoreCache::begin_transaction(const SqliteStoreRoute& route) {
  auto found = cached(route.path, route.context);
  if (!found) return std::unexpected(std::move(found.error()));
  Entry& entry = *found->entry;
  std::lock_guard<std::mutex> entry_guard(entry.lock);
  if (found->file_missing) return std::unexpected(sqlite_aborted_error(kFileMissing));
  if (!route.transaction_id) return std::unexpected(sqlite_aborted_error("SQLite begin requires transaction_id"));
  if (entry.transaction_id) return std::unexpected(sqlite_aborted_error("SQLite external transaction is already active"));
  if (auto begun = entry.store.begin_external_transaction(); !begun) return begun;
  entry.transaction_id = *route.transaction_id;
  return {};
}

DatabaseResult<void> SqliteStoreCache::commit_transaction(const SqliteStoreRoute& route) {
  return end_transaction(route, true);
}

DatabaseResult<void> SqliteStoreCache::rollback_transaction(const SqliteStoreRoute& route) {
  return end_transaction(route, false);
}

DatabaseResult<void> SqliteStoreCache::end_transaction(const SqliteStoreRoute& route, bool commit) {
  auto found = cached(route.path, route.context);
  if (!found) return std::unexpected(std::move(found.error()));
  const std::shared_ptr<Entry>& entry = found->entry;
  {
    std::lock_guard<std::mutex> entry_guard(entry->lock);
    const bool owner = route.transaction_id && entry->transaction_id && *route.transaction_id == *entry->transaction_id;
    // A file gone under an open transaction leaves only its rollback.
    if (found->file_missing && !(owner && !commit)) return std::unexpected(sqlite_aborted_error(kFileMissing));
    if (!owner) return std::unexpected(sqlite_aborted_error(kControlDoesNotOwn));
    if (!commit && !entry->store.external_transaction_active()) {
      // SQLite ended it already: the rollback has nothing left to do.
    } else {
      DatabaseResult<void> ended =
          commit ? entry->store.commit_external_transaction() : entry->store.rollback_external_transaction();
      if (!ended) {
        // Still open: the caller may commit again or roll back. Rolled back
        // by SQLite itself: nothing is left to own.
        if (!entry->store.external_transaction_active()) entry->transaction_id.reset();
        return ended;
      }
    }
    entry->transaction_id.reset();
  }
  if (!route.reuse_session) remove(Key(sqlite_path_key(route.path), std::string(route.context)), entry.get());
  return {};
}

DatabaseResult<void> SqliteStoreCache::run_operation(const SqliteStoreRoute& route,
                                                     FunctionRef<DatabaseResult<void>(SqliteStore&)> run) {
  // Runs on the entry's store under its lock; inside the transaction only
  // while SQLite still holds it open.
  auto run_on_entry = [&](Entry& entry, bool in_transaction) -> DatabaseResult<void> {
    if (in_transaction && !entry.store.external_transaction_active()) return std::unexpected(sqlite_aborted_error(kNotActive));
    return run(entry.store);
  };

  if (route.reuse_session) {
    auto found = cached(route.path, route.context);
    if (!found) return std::unexpected(std::move(found.error()));
    Entry& entry = *found->entry;
    std::lock_guard<std::mutex> entry_guard(entry.lock);
    if (found->file_missing) return std::unexpected(sqlite_aborted_error(kFileMissing));
    auto in_transaction = owns(route.transaction_id, entry.transaction_id);
    if (!in_transaction) return std::unexpected(std::move(in_transaction.error()));
    return run_on_entry(entry, *in_transaction);
  }

  Key key(sqlite_path_key(route.path), std::string(route.context));
  if (std::shared_ptr<Entry> entry = lookup(key)) {
    std::unique_lock<std::mutex> entry_guard(entry->lock);
    auto in_transaction = owns(route.transaction_id, entry->transaction_id);
    if (!in_transaction) return std::unexpected(std::move(in_transaction.error()));
    if (*in_transaction) return run_on_entry(*entry, true);
  } else if (route.transaction_id) {
    if (path_cached(key.first)) {
      return std::unexpected(sqlite_store_error_value(DatabaseError::ContextMismatch{}));
    }
    return std::unexpected(sqlite_aborted_error(kStale));
  }
  auto store = SqliteStore::open(std::string(route.path));
  if (!store) return std::unexpected(std::move(store.error()));
  return run(*store);
}

std::optional<SqliteStoreCache::EntryState> SqliteStoreCache::entry_state(std::string_view path,
                                                                          std::string_view context) {
  std::shared_ptr<Entry> entry = lookup(Key(sqlite_path_key(path), std::string(context)));
  if (!entry) return std::nullopt;
  std::lock_guard<std::mutex> entry_guard(entry->lock);
  return EntryState{entry->transaction_id};
}

std::size_t SqliteStoreCache::size() {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}

}  // namespace marnivole
