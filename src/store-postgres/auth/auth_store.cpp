/*
 * Keeps users and their external identities in PostgreSQL and maps an issuer and subject pair to a
 * user at sign-in. A store is built from a connection string or a config and draws a pooled
 * connection for each call. ensure_schema has to have run on the database before identities can be
 * resolved. Resolving runs as one transaction: take a lock, look up the link, create or find the
 * user if there is none, then record the login. Database errors are passed up unchanged inside
 * this code and turned into a StoreError only at the public edge.
 */
#include "store-postgres/auth/auth_store.h"

#include "store-postgres/core/advisory_lock.h"
#include "store-postgres/core/row_reader.h"
#include "store-postgres/core/transaction.h"
#include "store/auth_user_row.h"

namespace marnivole {
namespace {

// The five schema statements, after the lock that serialises them.
constexpr const char* kAuthSchema =
    "SELECT pg_advisory_xact_lock(hashtextextended('marnivole auth schema creation', 74));"
    "CREATE TABLE IF NOT EXISTS users ("
    "user_id VARCHAR(64) NOT NULL PRIMARY KEY, "
    "email VARCHAR(255) NOT NULL UNIQUE, "
    "display_name VARCHAR(255), "
    "is_active BOOLEAN NOT NULL, "
    "global_role VARCHAR(32), "
    "global_ns VARCHAR(255), "
    "created_at TIMESTAMP WITHOUT TIME ZONE NOT NULL, "
    "last_login_at TIMESTAMP WITHOUT TIME ZONE);"
    "CREATE INDEX IF NOT EXISTS ix_users_email ON users (email);"
    "CREATE TABLE IF NOT EXISTS external_identities ("
    "issuer VARCHAR(255) NOT NULL, "
    "subject VARCHAR(255) NOT NULL, "
    "user_id VARCHAR(64) NOT NULL REFERENCES users(user_id), "
    "email VARCHAR(255), "
    "PRIMARY KEY (issuer, subject));"
    "CREATE INDEX IF NOT EXISTS ix_external_identities_user_id ON external_identities (user_id);"
    "CREATE TABLE IF NOT EXISTS workflow_acl ("
    "workflow_id VARCHAR(255) NOT NULL, "
    "user_id VARCHAR(64) NOT NULL REFERENCES users(user_id), "
    "role VARCHAR(32) NOT NULL, "
    "PRIMARY KEY (workflow_id, user_id))";

// Takes the query result directly so that a failed query and an unreadable column come out through
// the same error path. The result must hold at least one row, because row 0 is read without a
// check.
DatabaseResult<std::string> first_text(const DatabaseResult<PgRows>& rows) {
  if (!rows) return std::unexpected(rows.error());
  auto text = rows->row(0).text(0);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::string(*text);
}

// Steps 1-4 on the open transaction tx.
DatabaseResult<IdentityResolution> resolve(PgConnection& tx, const ResolveExternalIdentity& request) {
  // Taken before the lookup because FOR UPDATE can lock only a row that exists. On a first sign-in
  // there is none, and two requests for the same identity could otherwise both go on to create it.
  if (auto locked = advisory_pair_lock(tx, request.issuer, request.subject); !locked) {
    return std::unexpected(std::move(locked.error()));
  }
  const PgParam issuer = PgParam::text(request.issuer);
  const PgParam subject = PgParam::text(request.subject);
  auto linked =
      tx.query_opt("SELECT user_id FROM external_identities WHERE issuer = $1 AND subject = $2 FOR UPDATE",
                   {issuer, subject});
  if (!linked) return std::unexpected(std::move(linked.error()));
  std::string user_id;
  if (!linked->empty()) {
    auto known = first_text(linked);
    if (!known) return std::unexpected(std::move(known.error()));
    user_id = std::move(*known);
  } else {
    const PgParam email = PgParam::text(request.email);
    // An email already in use leaves the existing user untouched, including its display name and
    // role. The clause covers email alone, so a clash on user_id still comes back as an error.
    auto inserted = tx.execute(
        "INSERT INTO users (user_id, email, display_name, is_active, global_role, global_ns, created_at) "
        "VALUES ($1, $2, $3, TRUE, $4, $5, CURRENT_TIMESTAMP) ON CONFLICT (email) DO NOTHING",
        {PgParam::text(request.user_id), email, PgParam::optional_text(request.display_name),
         PgParam::text(request.global_role), PgParam::text(request.global_ns)});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    // The insert does not tell who owns the address, so it is read back: the id is the requested
    // one if the row is new, and otherwise that of the user who had the email before.
    auto owner = first_text(tx.query_one("SELECT user_id FROM users WHERE email = $1", {email}));
    if (!owner) return std::unexpected(std::move(owner.error()));
    // Binding to another user's address needs a verified address.
    if (*owner != request.user_id && !request.email_verified) return IdentityResolution(UnverifiedEmailLink{});
    // The link goes to the owner of the address, which may differ from the requested id. If the
    // requested id is u2 but the email belongs to u1 and is verified, the identity is bound to u1.
    auto bound = tx.execute(
        "INSERT INTO external_identities (issuer, subject, user_id, email) VALUES ($1, $2, $3, $4) "
        "ON CONFLICT (issuer, subject) DO NOTHING",
        {issuer, subject, PgParam::text(*owner), email});
    if (!bound) return std::unexpected(std::move(bound.error()));
    // Reads the stored link instead of assuming the insert took effect, since DO NOTHING also
    // succeeds when a link is already there.
    auto identity = first_text(
        tx.query_one("SELECT user_id FROM external_identities WHERE issuer = $1 AND subject = $2", {issuer, subject}));
    if (!identity) return std::unexpected(std::move(identity.error()));
    user_id = std::move(*identity);
  }
  // Shared by both paths, so a first sign-in counts as a login too. The row exists because
  // external_identities references users, and RETURNING delivers its state after the update
  // without a second query.
  auto row = tx.query_one(
      "UPDATE users SET last_login_at = CURRENT_TIMESTAMP WHERE user_id = $1 "
      "RETURNING user_id, email, display_name, is_active, global_role, global_ns",
      {PgParam::text(user_id)});
  if (!row) return std::unexpected(std::move(row.error()));
  auto user = postgres_auth_user(row->row(0));
  if (!user) return std::unexpected(std::move(user.error()));
  return IdentityResolution(std::move(*user));
}

}  // namespace

DatabaseResult<PostgresAuthStore> PostgresAuthStore::from_dsn(std::string_view dsn) {
  auto config = PgConfig::parse(dsn);
  if (!config) return std::unexpected(std::move(config.error()));
  return from_config(std::move(*config));
}

// Nothing here can fail; the result type matches from_dsn, which can fail while parsing.
DatabaseResult<PostgresAuthStore> PostgresAuthStore::from_config(PgConfig config) {
  return PostgresAuthStore(PgPool(std::move(config.dsn), default_pool_size()));
}

DatabaseResult<void> PostgresAuthStore::ensure_schema() const {
  auto connection = client();
  if (!connection) return std::unexpected(std::move(connection.error()));
  // The lock leads the batch because IF NOT EXISTS alone does not stop two sessions that create
  // the same table at once from colliding. users comes before the tables whose foreign keys refer
  // to it.
  auto done = (*connection)->batch(kAuthSchema);
  // Called whether or not the batch succeeded, so done is kept and returned afterwards.
  pool_.note_schema_change();
  return done;
}

std::expected<IdentityResolution, StoreError> PostgresAuthStore::resolve_external_identity(
    const ResolveExternalIdentity& request) {
  auto connection = client();
  if (!connection) return std::unexpected(postgres_auth_store_error(std::move(connection.error())));
  // The transaction body can return only success or an error, so the resolution leaves it through
  // this variable. It is optional because there is no value until the body has run.
  std::optional<IdentityResolution> outcome;
  auto done = run_in_transaction(**connection, [&]() -> DatabaseResult<void> {
    auto resolved = resolve(**connection, request);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    // An unverified email link arrives here as an ordinary outcome, not as an error. By then
    // nothing has been written, since the user insert met a conflict and the identity was not yet
    // bound.
    outcome = std::move(*resolved);
    return {};
  });
  if (!done) return std::unexpected(postgres_auth_store_error(std::move(done.error())));
  // Set whenever done holds success, because the body assigns it on its only successful path.
  return std::move(*outcome);
}

DatabaseResult<AuthUser> postgres_auth_user(const PgRow& row) { return read_auth_user(row); }

// Only the display text survives the conversion, so code that must tell database errors apart has
// to do so before this call.
StoreError postgres_auth_store_error(DatabaseError error) { return StoreError::Backend("postgres", error.display()); }

}  // namespace marnivole
