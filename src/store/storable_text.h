// What text a database store can hold, by backend: the rules against which
// the requests that write a run's data are checked before anything is
// written (a text a store cannot hold would otherwise fail at a later step,
// for example every claim of the run's first message).
//
//   holds_nul_text(backend)         false on PostgreSQL, whose text values
//                                   cannot hold U+0000, nor its jsonb the
//                                   escape \u0000 (the recorded transitions
//                                   are read as jsonb by the unique index of
//                                   their ids); true on SQLite
//   indexed_id_byte_limit(backend)  PostgreSQL: 1024, the most bytes an id
//                                   may take that an index of the run's rows
//                                   holds (a B-tree index row holds at most
//                                   2704 bytes; a run's projections are keyed
//                                   by its run id and a namespace of its
//                                   conversation id together); SQLite: none
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_STORE_STORABLE_TEXT_H_
#define MARNIVOLE_STORE_STORABLE_TEXT_H_

#include <cstddef>
#include <optional>

#include "store/database_error.h"

namespace marnivole {

inline constexpr std::size_t kPostgresIndexedIdBytes = 1024;

constexpr bool holds_nul_text(DatabaseBackend backend) noexcept { return backend != DatabaseBackend::kPostgres; }

constexpr std::optional<std::size_t> indexed_id_byte_limit(DatabaseBackend backend) noexcept {
  if (backend == DatabaseBackend::kPostgres) return kPostgresIndexedIdBytes;
  return std::nullopt;
}

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_STORABLE_TEXT_H_
