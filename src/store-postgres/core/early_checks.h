// The checks that the store forms of some operations make before they take
// a connection: a refusal here costs no connection and no statement, so it
// is the same whether or not the server can be reached.
//
//   an empty namespace        alloc_event_seq, raw_append, exclusive_raw_replay,
//                             latest_retained_event_seq, prune_entity_events_after,
//                             cursor_get, legacy_cursor_set, strict_cursor_advance,
//                             get/list/replace/clear_named_projection,
//                             clear_projection_namespace,
//                             compare_and_swap_named_projection,
//                             enqueue_index_job (EmptyNamespace)
//   the recovery validators   recover_entity_projection, rebuild_entity_projection
//                             (Store, store/recovery_validators.h)
//
// Every other operation has no early check (its unit-of-work form decides).
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_STORE_POSTGRES_CORE_EARLY_CHECKS_H_
#define MARNIVOLE_STORE_POSTGRES_CORE_EARLY_CHECKS_H_

#include <type_traits>

#include "store-postgres/core/error.h"
#include "store/store_operations.h"

namespace marnivole {

template <class Op, class... Ops>
inline constexpr bool is_one_of_v = (std::is_same_v<Op, Ops> || ...);

// Operations whose store form refuses an empty `namespace_name` early.
template <class Op>
inline constexpr bool refuses_empty_namespace =
    is_one_of_v<Op, store_op::AllocEventSeq, store_op::RawAppend, store_op::ExclusiveRawReplay,
                store_op::LatestRetainedEventSeq, store_op::PruneEntityEventsAfter, store_op::CursorGet,
                store_op::LegacyCursorSet, store_op::StrictCursorAdvance, store_op::GetNamedProjection,
                store_op::ListNamedProjections, store_op::ReplaceNamedProjection, store_op::ClearNamedProjection,
                store_op::ClearProjectionNamespace>;

DatabaseResult<void> check_before_connection(const store_op::CompareAndSwapNamedProjection& op);
DatabaseResult<void> check_before_connection(const store_op::EnqueueIndexJob& op);
DatabaseResult<void> check_before_connection(const store_op::RecoverEntityProjection& op);
DatabaseResult<void> check_before_connection(const store_op::RebuildEntityProjection& op);

template <class Op>
DatabaseResult<void> check_before_connection(const Op& op) {
  if constexpr (refuses_empty_namespace<Op>) {
    if (op.namespace_name.empty()) return std::unexpected(empty_namespace_error());
  }
  return {};
}

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_CORE_EARLY_CHECKS_H_
