// PgStatementCache: the named prepared statements of one connection, least
// recently used first out.
//
// A statement is keyed by its SQL text and its parameters' type OIDs (a
// statement is prepared with its parameter types, so one text sent with
// other types is another statement). Names are "mv_<n>" with n counting up
// for the life of the cache and never reused, so a name that is still
// waiting to be closed on the server never clashes with a new one.
//
// The cache holds at most `capacity` statements (at least 1). Adding one to
// a full cache evicts the least recently used; the evicted name waits in
// closing() until the connection closes it on the server. clear() forgets
// every statement (the server may still hold them: the caller decides
// whether to close them all). The cache itself never talks to the server.
//
// Thread-safety: none; owned by one connection, used by one thread at a time.
#ifndef MARNIVOLE_STORE_POSTGRES_CORE_STATEMENT_CACHE_H_
#define MARNIVOLE_STORE_POSTGRES_CORE_STATEMENT_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace marnivole {

class PgStatementCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 128;

  explicit PgStatementCache(std::size_t capacity = kDefaultCapacity);
  PgStatementCache(const PgStatementCache&) = delete;
  PgStatementCache& operator=(const PgStatementCache&) = delete;

  // The cache key of sql sent with parameters of these types.
  static std::string key_of(std::string_view sql, std::span<const unsigned> types);

  // The name of the statement under key, now the most recently used; null
  // when it is not cached.
  const std::string* find(std::string_view key);
  // Caches a statement the server has just prepared under name (from
  // next_name()); evicts the least recently used one when full.
  void add(std::string key, std::string name);
  // The name the next prepared statement takes.
  std::string next_name();
  // Evicts the least recently used statement when the cache is full, so
  // that its close can go out before the next prepare.
  void make_room();
  // Forgets key's statement; its name waits to be closed.
  void forget(std::string_view key);
  // Forgets every statement (none waits to be closed).
  void clear();

  // Names evicted or forgotten, not yet closed on the server.
  const std::vector<std::string>& closing() const noexcept { return closing_; }
  void clear_closing() noexcept { closing_.clear(); }

  std::size_t size() const noexcept { return entries_.size(); }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  struct Entry {
    std::string key;
    std::string name;
  };
  std::size_t capacity_;
  std::uint64_t counter_ = 0;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // keys view into entries_
  std::vector<std::string> closing_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_CORE_STATEMENT_CACHE_H_
