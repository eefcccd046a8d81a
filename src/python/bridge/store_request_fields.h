// The field tables of the store request kinds (store_request.h): for every
// operation struct with fields, its keys in declaration order with their
// presence and codecs, shared by both protocols. The frame (store_request.cpp)
// names each table after its protocol's variant.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_PYTHON_BRIDGE_STORE_REQUEST_FIELDS_H_
#define MARNIVOLE_PYTHON_BRIDGE_STORE_REQUEST_FIELDS_H_

#include <type_traits>
#include <vector>

#include "json/json_record.h"
#include "store/store_operations.h"

namespace marnivole::store_request_detail {

#define MARNIVOLE_DECLARE_KIND_FIELDS(Op) \
  std::vector<JsonFieldDescription> kind_fields(std::type_identity<store_op::Op>);
MARNIVOLE_SHARED_STORE_OPERATIONS(MARNIVOLE_DECLARE_KIND_FIELDS)
MARNIVOLE_SQLITE_STORE_OPERATIONS(MARNIVOLE_DECLARE_KIND_FIELDS)
MARNIVOLE_POSTGRES_STORE_OPERATIONS(MARNIVOLE_DECLARE_KIND_FIELDS)
#undef MARNIVOLE_DECLARE_KIND_FIELDS

}  // namespace marnivole::store_request_detail

#endif  // MARNIVOLE_PYTHON_BRIDGE_STORE_REQUEST_FIELDS_H_
