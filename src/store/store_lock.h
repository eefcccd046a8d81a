// StoreLock: the application locks a body takes on its unit of work
// (store_op::Lock) so that writers the store itself would let interleave run
// one after another. A lock lasts until the transaction ends; the store
// releases it, never the caller.
//
// A lock is a scope, a key within the scope and a mode. Shared holders of
// one (scope, key) exclude only an exclusive holder; a transaction that
// holds a lock is granted it again at once. The scopes:
//
//   kServiceRegistry        every "service_registry" row of the store (key
//                           empty): shared by the writers of one service's
//                           row, exclusive for a rewrite of every row
//   kService                one service's registry row (key: service id)
//   kWorkflowDesign         one workflow design's changes (key: workflow id)
//   kRuntimeQueueAdmission  the runtime queue's admission count (key empty)
//
// Where the store's write transaction already excludes every other writer
// (SQLite: the store lock and "BEGIN IMMEDIATE") a lock takes nothing and
// answers success. PostgreSQL maps each scope to an advisory lock of the
// transaction whose key names the store's schema (store-postgres/core/advisory_lock.h), so
// stores in different schemas of one database do not meet.
//
// Callers take locks in one fixed order so that no two transactions wait
// for each other in a cycle (service_locks.h, runtime_admission.h).
//
// Thread-safety: plain values.
#ifndef MARNIVOLE_STORE_STORE_LOCK_H_
#define MARNIVOLE_STORE_STORE_LOCK_H_

#include <cstdint>

namespace marnivole {

enum class StoreLockScope : std::uint8_t {
  kServiceRegistry,
  kService,
  kWorkflowDesign,
  kRuntimeQueueAdmission,
};

enum class StoreLockMode : std::uint8_t { kShared, kExclusive };

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_STORE_LOCK_H_
