// Shared operations that the PostgreSQL store does not have yet: each
// answers Backend "store operation "{kind}" is not available on PostgreSQL
// yet" and sends nothing. An operation leaves this list when it is built.
#include "json/error_text.h"
#include "store-postgres/core/error.h"
#include "store-postgres/core/unit_of_work.h"

namespace marnivole {

DatabaseError not_available_error(std::string_view kind) {
  return backend_error(error_text("store operation {} is not available on PostgreSQL yet", {Quoted{kind}}));
}

#define MARNIVOLE_POSTGRES_PENDING(Op)                                                       \
  DatabaseResult<store_op::Op::Result> PostgresUnitOfWork::run(const store_op::Op&) {       \
    return std::unexpected(not_available_error(store_op::Op::kKind));                              \
  }


#undef MARNIVOLE_POSTGRES_PENDING

}  // namespace marnivole
