// Transaction-scoped advisory locks: how writers of the store that must not
// interleave serialise, across connections and processes.
//
// A lock is a key text and a lock class. advisory_lock() runs
//   SELECT pg_advisory_xact_lock(hashtextextended($1, $2))
// ($1 the key as TEXT, $2 the class as BIGINT) on an open transaction and
// returns once the lock is held; the database releases it when that
// transaction commits or rolls back (the program never does). The class
// seeds the hash: one key under two classes names two locks. A transaction
// that holds a lock is granted it again at once: advisory_lock() and
// advisory_lock_with_next() do not ask again for an exclusive lock the open
// transaction has already asked for through them (PgConnection::holds_lock),
// nor does advisory_locks_in_order_with_next() ask again for a pair it holds
// both of (a projection of many messages into one inbox and conversation
// sends its pair once).
// There is no try-lock and no time-out of our own.
//
// The shared form, advisory_lock_shared(), runs
//   SELECT pg_advisory_xact_lock_shared(hashtextextended($1, $2))
// on the same key space: shared holders exclude only an exclusive holder.
//
// The forms "with the next statement" send the lock statement with the
// next statement of the transaction, in the same round trip and before it
// (PgConnection::defer): the server takes the lock first, so that statement
// and every later one run under it; a failure to take it (a deadlock, say)
// is that statement's failure. advisory_lock_with_next() is advisory_lock()
// so; advisory_locks_in_order_with_next() takes two exclusive locks in one
// statement,
//   SELECT pg_advisory_xact_lock(hashtextextended($1, $2)),
//          pg_advisory_xact_lock(hashtextextended($3, $4))
// the first before the second (the select list is evaluated in order), as
// two advisory_lock() calls in that order would. Outside a transaction they
// run at once.
//
// The pair form, advisory_pair_lock(), runs
//   SELECT pg_advisory_xact_lock(hashtextextended($1::text, hashtextextended($2::text, 0)))
// (named projections; external identities of the auth store).
//
// Composite keys join their parts with U+001F and nothing else (no
// escaping); lock_key() joins, cursor_lock_key() is the two-part form.
//
// The classes, keys and the statements are shared with every process that
// uses the same database: they never change.
//
//   class  name                     key
//   0      event id                 the event id
//   1      replay cursor            namespace, consumer
//   2      recovery cursor          namespace, consumer
//   2      index job                "index-job", namespace, coalesce key
//   3      recovery projection      projection namespace, projection key
//   23     workflow design          "workflow-design", qualified entity_events
//                                   table, workflow id
//   25     service registry         "service-registry", qualified projection table
//                                   (shared by writers of one service's row,
//                                   exclusive for a rewrite of every row)
//   25     service                  "service", qualified projection table, service id
//   31     lane inbox               "lane-inbox", namespace, inbox id
//   32     lane conversation        "lane-conversation", namespace, conversation id
//   41     recorded transition      "recorded-transition", transition id
//   42     recorded run             "recorded-run", run id
//   73     runtime queue admission  "runtime-queue-admission", qualified lane table
//   74     schema creation          "marnivole schema creation" (core/schema.h)
//   pair   named projection         (namespace, key)
//   pair   external identity        (issuer, subject)
//
// Advisory locks belong to the whole database, not to a schema.
//
// Thread-safety: the functions use the transaction they are given.
#ifndef MARNIVOLE_STORE_POSTGRES_CORE_ADVISORY_LOCK_H_
#define MARNIVOLE_STORE_POSTGRES_CORE_ADVISORY_LOCK_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "store-postgres/core/connection.h"

namespace marnivole {

namespace lock_class {
inline constexpr std::int64_t kEventId = 0;
inline constexpr std::int64_t kReplayCursor = 1;
inline constexpr std::int64_t kRecoveryCursor = 2;
inline constexpr std::int64_t kIndexJob = 2;
inline constexpr std::int64_t kRecoveryProjection = 3;
inline constexpr std::int64_t kWorkflowDesign = 23;
inline constexpr std::int64_t kServiceRegistry = 25;
inline constexpr std::int64_t kLaneInbox = 31;
inline constexpr std::int64_t kLaneConversation = 32;
inline constexpr std::int64_t kRecordedTransition = 41;
inline constexpr std::int64_t kRecordedRun = 42;
inline constexpr std::int64_t kRuntimeQueueAdmission = 73;
inline constexpr std::int64_t kSchemaCreation = 74;
}  // namespace lock_class

// The unit separator that joins the parts of a composite key.
inline constexpr char kLockKeySeparator = '\x1f';

// The parts joined by U+001F.
std::string lock_key(std::initializer_list<std::string_view> parts);

// first, U+001F, second.
std::string cursor_lock_key(std::string_view first, std::string_view second);

// Takes the lock (key, class) in the open transaction tx.
DatabaseResult<void> advisory_lock(PgConnection& tx, std::string_view key, std::int64_t lock_class);

// Takes the lock (key, class) in shared mode in the open transaction tx.
DatabaseResult<void> advisory_lock_with_next(PgConnection& tx, std::string_view key, std::int64_t lock_class);
DatabaseResult<void> advisory_locks_in_order_with_next(PgConnection& tx, std::string_view first_key,
                                                       std::int64_t first_class, std::string_view second_key,
                                                       std::int64_t second_class);
DatabaseResult<void> advisory_lock_shared(PgConnection& tx, std::string_view key, std::int64_t lock_class);

// Takes the pair lock (first, second) in the open transaction tx.
DatabaseResult<void> advisory_pair_lock(PgConnection& tx, std::string_view first, std::string_view second);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_POSTGRES_CORE_ADVISORY_LOCK_H_
