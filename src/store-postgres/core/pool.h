// PgPool: the connection pool of one store, and the process-wide cache of
// idle connections that lets connections outlive the stores that opened
// them.
//
// Settings: at most max_size connections open at once (a store uses
// default_pool_size(): 2 x the online logical processors, read once per
// process, at least 2); connections open lazily, at a checkout that finds no
// idle one, each within a bound in time (the DSN's connect_timeout, else
// 10 s: core/connect_attempt.h); idle connections are handed out first in, first out; a checkout
// that finds the pool full waits, without time-out, and waiters are served
// in the order in which they began waiting (a returned connection goes
// straight to the longest waiter).
//
// Reuse: a connection goes back to the pool only when it is idle outside a
// transaction and never moved a message of 1 MiB or more
// (PgConnection::worth_keeping: libpq keeps buffers as large as the largest
// message); anything else is closed. An idle
// connection is handed out again only after PgConnection::reusable (no
// server exchange); one that fails it is closed and the checkout goes on.
//
// The process-wide cache: when a pool is destroyed (its store dropped), its
// idle connections, and those checked out at that moment once they come
// back, move into one cache keyed by the exact DSN text; a pool that must
// open a connection takes a cached one for its DSN first. So stores built
// per call do not connect per call. The cache keeps at most
// default_pool_size() connections per DSN. After fork() the child starts
// with an empty cache and never uses, or PQfinish()es, an inherited
// connection.
//
// Prepared statements: every pool on one DSN shares a schema epoch, moved
// by note_schema_change() after DDL through a store; a checkout hands the
// epoch to the connection, which drops its prepared statements when the
// epoch has moved since it last looked (core/connection.h). A connection that
// the pool closes and replaces starts with none.
//
// Errors: a checkout fails only when a new connection cannot be opened:
// Backend "could not open a connection: {text}", with libpq's text or that
// of the bound or the watch (core/connect_attempt.h; secrets masked).
// The failed checkout frees its slot; nothing is retried.
//
// Thread-safety: a pool may be used from any number of threads; a
// PooledConnection by one thread at a time.
#ifndef MARNIVOLE_STORE_POSTGRES_CORE_POOL_H_
#define MARNIVOLE_STORE_POSTGRES_CORE_POOL_H_

#include <cstddef>
#include <memory>
#include <string>

#include "store-postgres/core/connection.h"

namespace marnivole {

class PgPoolState;

// A checked-out connection; goes back to its pool (or, the pool gone, to
// the process-wide cache) when destroyed.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  PgConnection& operator*() const noexcept { return *connection_; }
  PgConnection* operator->() const noexcept { return connection_.get(); }
  PgConnection& get() const noexcept { return *connection_; }

 private:
  friend class PgPoolState;
  PooledConnection(std::shared_ptr<PgPoolState> pool, std::unique_ptr<PgConnection> connection) noexcept
      : pool_(std::move(pool)), connection_(std::move(connection)) {}
  void give_back() noexcept;

  std::shared_ptr<PgPoolState> pool_;
  std::unique_ptr<PgConnection> connection_;
};

class PgPool {
 public:
  PgPool(std::string dsn, std::size_t max_size);
  PgPool(PgPool&&) noexcept = default;
  PgPool& operator=(PgPool&&) noexcept = default;
  ~PgPool();

  // Checks out a connection (see the header comment); one that must be
  // opened is opened within the bound of core/connect_attempt.h, watched as
  // `watch` says.
  DatabaseResult<PooledConnection> checkout(const PgConnectWatch& watch = {}) const;
  // Moves the schema epoch of the pool's DSN (see the header comment).
  void note_schema_change() const noexcept;

  std::size_t max_size() const noexcept;
  // Connections open now: checked out, idle, or being opened.
  std::size_t open_count() const noexcept;
  std::size_t idle_count() const noexcept;
  // Checkouts waiting for a connection now.
  std::size_t waiting_count() const noexcept;

 private:
  std::shared_ptr<PgPoolState> state_;
};

// 2 x the online logical processors (at least 1 processor), read once.
std::size_t default_pool_size() noexcept;

// Idle connections that the process-wide cache holds for a DSN (tests).
std::size_t cached_idle_connections(const std::string& dsn);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_CORE_POOL_H_
