// Named-projection compare-and-swap.
//
// Expectations: both sequences absent means "no row yet"; both present means
// "the row carries exactly these two sequences"; exactly one is never met
// (false, nothing written). Every swap first takes the pair lock on
// (namespace, key) (core/advisory_lock.h), so swaps of one pair serialise across
// connections and processes; plain replaces and clears take no such lock.
//
// Single: lock, payload text, clock, schema-version check (all four also for
// a one-sided expectation), then the guarded UPDATE (both present), the
// INSERT ... DO NOTHING (both absent) or no statement; true exactly when one
// row was affected. The unit-of-work form makes no namespace check.
//
// Batch: items stably sorted by (namespace, key) bytes; per item, before any
// statement: empty namespace -> EmptyNamespace, a pair seen before ->
// Backend "duplicate named-projection CAS key", one-sided -> false. Then per
// item the pair lock and a FOR UPDATE read; the first mismatch answers false
// (later items neither locked nor read, nothing written). All matched: each
// item written by replace_named_projection, in order; a failing write stops
// there (the items before it stay written in the caller's transaction). An
// empty batch is true.
#include <vector>

#include "store-postgres/core/advisory_lock.h"
#include "store-postgres/core/unit_of_work.h"
#include "store-postgres/events/named_projections.h"
#include "store-postgres/events/projection_rows.h"

namespace marnivole {
namespace {

enum class Expectation : std::uint8_t { kAbsent, kPresent, kOneSided };

Expectation expectation_of(const NamedProjectionCas& item) {
  const bool authoritative = item.expected_last_authoritative_seq.has_value();
  const bool materialized = item.expected_last_materialized_seq.has_value();
  if (authoritative != materialized) return Expectation::kOneSided;
  return authoritative ? Expectation::kPresent : Expectation::kAbsent;
}

}  // namespace

DatabaseResult<bool> PostgresUnitOfWork::run(const store_op::CompareAndSwapNamedProjection& op) {
  const NamedProjectionCas& item = op.update;
  if (auto locked = advisory_pair_lock(tx_, item.namespace_name, item.key); !locked) {
    return std::unexpected(std::move(locked.error()));
  }
  auto values = projection_row_values(item.write);
  if (!values) return std::unexpected(std::move(values.error()));
  const NamedProjectionWrite& write = item.write;
  DatabaseResult<std::uint64_t> affected = 0;
  switch (expectation_of(item)) {
    case Expectation::kOneSided:
      return false;
    case Expectation::kPresent:
      affected = tx_.execute(
          compose_sql("UPDATE {} SET payload_json=$1,last_authoritative_seq=$2,last_materialized_seq=$3,"
                      "projection_schema_version=$4,materialization_status=$5,updated_at_ms=$6 WHERE namespace=$7 AND "
                      "key=$8 AND last_authoritative_seq=$9 AND last_materialized_seq=$10",
                      {tables_->named_projections}),
          {PgParam::text(values->payload_json), PgParam::int8(write.last_authoritative_seq),
           PgParam::int8(write.last_materialized_seq), PgParam::int4(values->schema_version),
           PgParam::text(write.materialization_status), PgParam::int8(values->updated_at_ms),
           PgParam::text(item.namespace_name), PgParam::text(item.key),
           PgParam::int8(*item.expected_last_authoritative_seq), PgParam::int8(*item.expected_last_materialized_seq)});
      break;
    case Expectation::kAbsent:
      affected = tx_.execute(
          compose_sql("INSERT INTO {}(namespace, key, payload_json, last_authoritative_seq, last_materialized_seq, "
                      "projection_schema_version, materialization_status, updated_at_ms) VALUES "
                      "($1,$2,$3,$4,$5,$6,$7,$8) ON CONFLICT(namespace,key) DO NOTHING",
                      {tables_->named_projections}),
          {PgParam::text(item.namespace_name), PgParam::text(item.key), PgParam::text(values->payload_json),
           PgParam::int8(write.last_authoritative_seq), PgParam::int8(write.last_materialized_seq),
           PgParam::int4(values->schema_version), PgParam::text(write.materialization_status),
           PgParam::int8(values->updated_at_ms)});
      break;
  }
  if (!affected) return std::unexpected(std::move(affected.error()));
  return *affected == 1;
}

DatabaseResult<bool> PostgresUnitOfWork::run(const store_op::CompareAndSwapNamedProjections& op) {
  const std::vector<const NamedProjectionCas*> items = cas_batch_order(op.updates);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const NamedProjectionCas& item = *items[i];
    if (item.namespace_name.empty()) return std::unexpected(empty_namespace_error());
    // Sorted: an earlier item with the same pair is the one just before.
    if (i > 0 && same_cas_pair(*items[i - 1], item)) {
      return std::unexpected(backend_error("duplicate named-projection CAS key"));
    }
    if (expectation_of(item) == Expectation::kOneSided) return false;
  }
  for (const NamedProjectionCas* item : items) {
    if (auto locked = advisory_pair_lock(tx_, item->namespace_name, item->key); !locked) {
      return std::unexpected(std::move(locked.error()));
    }
    auto rows = tx_.query_opt(compose_sql("SELECT {} FROM {} WHERE namespace = $1 AND key = $2 FOR UPDATE",
                                          {kProjectionColumns, tables_->named_projections}),
                              {PgParam::text(item->namespace_name), PgParam::text(item->key)});
    if (!rows) return std::unexpected(std::move(rows.error()));
    bool matches = false;
    if (rows->empty()) {
      matches = expectation_of(*item) == Expectation::kAbsent;
    } else {
      auto stored = projection_from_row(rows->row(0));
      if (!stored) return std::unexpected(std::move(stored.error()));
      matches = expectation_of(*item) == Expectation::kPresent &&
                *item->expected_last_authoritative_seq == stored->last_authoritative_seq &&
                *item->expected_last_materialized_seq == stored->last_materialized_seq;
    }
    if (!matches) return false;
  }
  for (const NamedProjectionCas* item : items) {
    if (auto written = replace_named_projection(tx_, *tables_, item->namespace_name, item->key, item->write);
        !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  return true;
}

}  // namespace marnivole
