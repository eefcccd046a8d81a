/*
 * Keeps entries_ in order of use and index_ as the lookup into it, changing both together. The
 * index keys are views of strings in the list, so an entry leaves index_ before its node is
 * destroyed. A miss in find leads the caller to next_name, a prepare on the server and then add.
 */
#include "store-postgres/core/statement_cache.h"

#include <algorithm>

namespace marnivole {

PgStatementCache::PgStatementCache(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::string PgStatementCache::key_of(std::string_view sql, std::span<const unsigned> types) {
  // The SQL text never holds a NUL byte (libpq reads it as a C string), so a
  // NUL separates it from the type OIDs unambiguously.
  std::string key;
  key.reserve(sql.size() + 1 + types.size() * sizeof(unsigned));
  key.append(sql);
  key.push_back('\0');
  for (unsigned type : types) key.append(reinterpret_cast<const char*>(&type), sizeof type);
  return key;
}

const std::string* PgStatementCache::find(std::string_view key) {
  auto found = index_.find(key);
  if (found == index_.end()) return nullptr;
  // splice relinks the node without moving the Entry, so the iterator and key view in index_ stay
  // valid.
  entries_.splice(entries_.begin(), entries_, found->second);
  return &found->second->name;
}

std::string PgStatementCache::next_name() { return "mv_" + std::to_string(++counter_); }

void PgStatementCache::make_room() {
  while (entries_.size() >= capacity_) {
    Entry& oldest = entries_.back();
    index_.erase(oldest.key);
    closing_.push_back(std::move(oldest.name));
    entries_.pop_back();
  }
}

void PgStatementCache::add(std::string key, std::string name) {
  // An old entry under this key must go first: emplace would keep it and leave the new one
  // unindexed.
  forget(key);
  make_room();
  entries_.push_front(Entry{std::move(key), std::move(name)});
  index_.emplace(entries_.front().key, entries_.begin());
}

void PgStatementCache::forget(std::string_view key) {
  auto found = index_.find(key);
  if (found == index_.end()) return;
  auto entry = found->second;
  index_.erase(found);
  closing_.push_back(std::move(entry->name));
  entries_.erase(entry);
}

void PgStatementCache::clear() {
  index_.clear();
  entries_.clear();
  closing_.clear();
}

}  // namespace marnivole
