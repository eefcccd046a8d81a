// SqliteStoreCache: the SQLite stores that outlive one request of the SQLite
// bridge, keyed by (database path, execution context), each able to carry
// one external transaction, and the choice of the store every request runs
// on.
//
// KEYS: paths compare by their components: a repeated or trailing separator
// and a "." component anywhere but at the start make no difference
// ("db/a.sqlite" = "db//a.sqlite/" = "db/./a.sqlite"); nothing else is
// normalised ("./db/a.sqlite", ".." components, links and relative against
// absolute paths are distinct keys). Contexts compare as exact text. No size
// limit, no expiry.
//
// ENTRY: the context it was opened for, the id of the external transaction
// open on its store (present exactly while a begin_transaction has succeeded
// and no commit or rollback since) and the store (SqliteStore). The cache
// holds one share of an entry, a request working on it another.
//
// THE CACHED ROAD (begin, commit, rollback, and every kind with
// reuse_session): the file system is asked for the path's metadata
// (following links); when it answers and the key is cached, that entry
// serves. Otherwise a store is opened (SqliteStore::open creates the
// directories, the file and the schema) and replaces the entry; an open that
// fails is TransactionAborted with the open error's text. But an entry whose
// file is gone while it holds an external transaction is never replaced:
// every request on that road fails with TransactionAborted "SQLite database
// file is missing while transaction is active", except a rollback_transaction
// naming its transaction, which rolls it back and clears it.
//
// TRANSACTION CONTROL (null on success; refusals are TransactionAborted):
//   begin     no transaction_id: "SQLite begin requires transaction_id";
//             one open already: "SQLite external transaction is already
//             active"; else BEGIN IMMEDIATE and the id is recorded. The entry
//             is cached even when the begin is refused.
//   commit,   the request's id must equal the entry's ("SQLite transaction
//   rollback  control does not own the active transaction"). A COMMIT that
//             fails keeps the id while the transaction is still open (commit
//             again or roll back), and clears it when SQLite has rolled the
//             transaction back itself. A rollback of a transaction SQLite has
//             already ended succeeds. After a success without reuse_session
//             the entry leaves the cache (its store closes).
//   close     an entry with a transaction refuses ("cannot close SQLite
//             store while transaction is active", MARNIVOLE_STORE_INVALID_PAYLOAD);
//             otherwise the key leaves the cache; no file-system test.
//
// EVERY OTHER KIND: the ownership rule (request transaction_id against the
// entry's): none and none runs plainly; equal ids run inside the
// transaction; a request id without an entry transaction is "SQLite
// transaction_id is stale"; anything else "SQLite operation does not own the
// active transaction". With reuse_session the entry comes from the cached
// road and plain runs use its store. Without it no store is opened into the
// cache and no file-system test is made: a cached entry serves only an
// operation inside its transaction; a plain run opens a store for the
// request alone (its open error is the answer as it is); a transaction_id
// with no entry of this context fails with ContextMismatch when another
// context caches the same path, else as stale. An operation that should run
// inside a transaction SQLite has already rolled back by itself fails with
// TransactionAborted "SQLite external transaction is not active" instead of
// running outside it; the entry keeps its id until a rollback clears it.
//
// Refusals change nothing but the entry the cached road may have opened; a
// failed operation inside a transaction leaves the transaction open.
//
// Thread-safety: every member may be called from any thread. Locks: the
// cache lock, then an entry lock, then the store's own lock; never the cache
// lock under an entry lock. The cache lock is held for one lookup, removal
// or scan, and on the cached road while a store opens; an entry lock for one
// control action or the whole of an operation run on the entry's store.
#ifndef MARNIVOLE_PYTHON_BRIDGE_SQLITE_STORE_CACHE_H_
#define MARNIVOLE_PYTHON_BRIDGE_SQLITE_STORE_CACHE_H_

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "python/bridge/store_failure.h"
#include "store-sqlite/core/store.h"
#include "store/function_ref.h"

namespace marnivole {

// The key text of a path: its components (see KEYS), so that equal keys
// mean equal paths.
std::string sqlite_path_key(std::string_view path);

// What the cache needs of one request.
struct SqliteStoreRoute {
  std::string_view path;
  std::string_view context;
  const std::optional<std::string>& transaction_id;
  bool reuse_session = false;
};

class SqliteStoreCache {
 public:
  SqliteStoreCache() = default;
  SqliteStoreCache(const SqliteStoreCache&) = delete;
  SqliteStoreCache& operator=(const SqliteStoreCache&) = delete;

  // The cache of the process (created on first use, never destroyed).
  static SqliteStoreCache& process();

  std::expected<void, StoreFailure> close(std::string_view path, std::string_view context);
  DatabaseResult<void> begin_transaction(const SqliteStoreRoute& route);
  DatabaseResult<void> commit_transaction(const SqliteStoreRoute& route);
  DatabaseResult<void> rollback_transaction(const SqliteStoreRoute& route);

  // Chooses the store of an operation by the rules above and runs `run` on
  // it; the answer is run's or a refusal.
  DatabaseResult<void> run_operation(const SqliteStoreRoute& route, FunctionRef<DatabaseResult<void>(SqliteStore&)> run);

  // Inspection: whether (path, context) is cached, and the id of its
  // transaction.
  struct EntryState {
    std::optional<std::string> transaction_id;
  };
  std::optional<EntryState> entry_state(std::string_view path, std::string_view context);
  std::size_t size();

 private:
  struct Entry;
  using Key = std::pair<std::string, std::string>;  // (path key, context)
  using KeyView = std::pair<std::string_view, std::string_view>;
  // Orders keys and their views alike (by path key, then context), so that
  // a lookup needs no strings of its own.
  struct KeyOrder {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return KeyView(a.first, a.second) < KeyView(b.first, b.second);
    }
  };

  // The cached road: the entry of the key, or a new one; `file_missing` is
  // set for a kept entry whose file is gone while it holds a transaction.
  struct Found {
    std::shared_ptr<Entry> entry;
    bool file_missing = false;
  };
  DatabaseResult<Found> cached(std::string_view path, std::string_view context);
  std::shared_ptr<Entry> lookup(const Key& key);
  void remove(const Key& key, const Entry* entry);
  bool path_cached(const std::string& path_key);
  DatabaseResult<void> end_transaction(const SqliteStoreRoute& route, bool commit);

  std::mutex lock_;
  std::map<Key, std::shared_ptr<Entry>, KeyOrder> entries_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_PYTHON_BRIDGE_SQLITE_STORE_CACHE_H_
