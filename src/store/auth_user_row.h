// The row of an auth user, read once for both auth stores: the first 6
// columns, in this order, of every statement that answers a user (later
// columns are not read):
//
//   user_id email display_name is_active global_role global_ns
//
// is_active is a yes/no value (store/row_reader.h says how each backend
// keeps it); the optional texts are absent only for NULL. The first column
// that cannot be read fails the row with the backend's error for it.
//
// Thread-safety: a pure function over a borrowed row.
#ifndef MARNIVOLE_STORE_AUTH_USER_ROW_H_
#define MARNIVOLE_STORE_AUTH_USER_ROW_H_

#include "store/auth_records.h"
#include "store/database_error.h"
#include "store/row_reader.h"

namespace marnivole {

template <class Row>
DatabaseResult<AuthUser> read_auth_user(const Row& row) {
  AuthUser user;
  RowReader read(row);
  read.text(user.user_id);
  read.text(user.email);
  read.optional_text(user.display_name);
  read.yes_no(user.is_active);
  read.optional_text(user.global_role);
  read.optional_text(user.global_ns);
  if (read.failed()) return std::unexpected(read.take_error());
  return user;
}

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_AUTH_USER_ROW_H_
