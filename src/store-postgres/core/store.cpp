#include "store-postgres/core/store.h"

#include "store-postgres/core/config.h"
#include "store-postgres/core/schema.h"
#include "store-postgres/core/transaction.h"
#include "store-postgres/graph/reads.h"
#include "store-postgres/graph/tables.h"

namespace marnivole {

DatabaseResult<PostgresStore> PostgresStore::from_dsn(std::string_view dsn, std::string_view schema) {
  auto config = PgConfig::parse(dsn);
  if (!config) return std::unexpected(std::move(config.error()));
  auto tables = Tables::create(schema);
  if (!tables) return std::unexpected(std::move(tables.error()));
  return PostgresStore(std::make_shared<const Tables>(std::move(*tables)),
                       PgPool(std::move(config->dsn), default_pool_size()));
}

DatabaseResult<void> PostgresStore::ensure_schema() const {
  auto connection = client();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto done = (*connection)->batch(schema_batch(*tables_));
  pool_.note_schema_change();
  return done;
}

DatabaseResult<void> PostgresStore::run(const store_op::CreateGraphSchema& op) {
  auto connection = client();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto done = create_graph_schema(**connection, *tables_, op.table_names(), op.embedding_dim);
  pool_.note_schema_change();
  return done;
}

DatabaseResult<std::vector<GraphRecord>> PostgresStore::run(const store_op::GraphProjectionRecords& op) {
  auto connection = client();
  if (!connection) return std::unexpected(std::move(connection.error()));
  return graph_projection_records(**connection, *tables_, op.read);
}

DatabaseResult<std::vector<VectorMatch>> PostgresStore::run(const store_op::GraphProjectionVectorQuery& op) {
  auto connection = client();
  if (!connection) return std::unexpected(std::move(connection.error()));
  return graph_projection_vector_query(**connection, *tables_, op.query);
}

DatabaseResult<void> PostgresUnitOfWork::savepoint(FunctionRef<DatabaseResult<void>()> body) {
  return run_in_savepoint(tx_, body);
}

DatabaseResult<void> PostgresStore::run_transaction(
    FunctionRef<DatabaseResult<void>(PostgresUnitOfWork&)> body) const {
  auto connection = client();
  if (!connection) return std::unexpected(std::move(connection.error()));
  PostgresUnitOfWork uow(tables_, **connection);
  return run_in_transaction(**connection, [&] { return body(uow); });
}

DatabaseResult<void> PostgresStore::run_one_statement(
    FunctionRef<DatabaseResult<void>(PostgresUnitOfWork&)> body) const {
  auto connection = client();
  if (!connection) return std::unexpected(std::move(connection.error()));
  PgConnection& tx = **connection;
  tx.begin_one_statement();
  // A body left by an exception, or one whose statement failed, leaves the
  // transaction open; it is rolled back before the connection goes back.
  struct Ending {
    PgConnection& tx;
    ~Ending() {
      tx.end_one_statement();
      if (tx.in_transaction()) (void)tx.rollback();
    }
  } ending{tx};
  PostgresUnitOfWork uow(tables_, tx);
  DatabaseResult<void> outcome = body(uow);
  if (outcome || !tx.in_transaction()) return outcome;
  if (auto rolled_back = tx.rollback(); !rolled_back) {
    return std::unexpected(backend_error(
        error_text("{}; rollback failed: {}", {outcome.error().display(), describe(rolled_back.error())})));
  }
  return outcome;
}

DatabaseResult<void> PostgresStore::run_read(FunctionRef<DatabaseResult<void>(PostgresUnitOfWork&)> body) const {
  auto connection = client();
  if (!connection) return std::unexpected(std::move(connection.error()));
  PostgresUnitOfWork uow(tables_, **connection);
  return body(uow);
}

DatabaseResult<void> PostgresStore::write_transaction(FunctionRef<DatabaseResult<void>(UnitOfWork&)> body) {
  return run_transaction([&](PostgresUnitOfWork& uow) { return body(uow); });
}

DatabaseResult<void> PostgresStore::read(FunctionRef<DatabaseResult<void>(UnitOfWork&)> body) {
  return run_read([&](PostgresUnitOfWork& uow) { return body(uow); });
}

}  // namespace marnivole
