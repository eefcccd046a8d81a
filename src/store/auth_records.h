// Records of the auth stores: a user and the request that resolves an
// external login identity to a user.
//
// Thread-safety: plain values.
#ifndef MARNIVOLE_STORE_AUTH_RECORDS_H_
#define MARNIVOLE_STORE_AUTH_RECORDS_H_

#include <optional>
#include <string>
#include <variant>

namespace marnivole {

struct AuthUser {
  std::string user_id;
  std::string email;  // unique among users
  std::optional<std::string> display_name;
  bool is_active = false;
  std::optional<std::string> global_role;
  std::optional<std::string> global_ns;

  friend bool operator==(const AuthUser&, const AuthUser&) = default;
};

// Resolve (issuer, subject): a bound identity gives its user; otherwise the
// user with the same email, else a new active user from user_id, email,
// display_name, global_role and global_ns; the identity is then bound.
// Binding a new identity to the existing user of its e-mail address needs
// email_verified (the provider vouches for the address): without it the
// resolution answers UnverifiedEmailLink and writes nothing, so that whoever
// controls an account at some provider cannot claim the user of an address
// they do not own.
struct ResolveExternalIdentity {
  std::string issuer;
  std::string subject;
  std::string email;
  std::optional<std::string> display_name;
  std::string user_id;
  std::string global_role;
  std::string global_ns;
  bool email_verified = false;

  friend bool operator==(const ResolveExternalIdentity&, const ResolveExternalIdentity&) = default;
};

// The refusal of a resolution that would bind a new identity to the existing
// user of an unverified e-mail address.
struct UnverifiedEmailLink {
  friend bool operator==(const UnverifiedEmailLink&, const UnverifiedEmailLink&) = default;
};

// What a resolution that did not fail answers: the user (read after its
// login time was written), or the refusal.
using IdentityResolution = std::variant<AuthUser, UnverifiedEmailLink>;

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_AUTH_RECORDS_H_
