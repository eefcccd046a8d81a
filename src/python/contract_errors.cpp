/*
 * Chooses a Python exception class by the error's variant index, then has raise_with_code raise it
 * with the display text and code.
 */
#include "contract_errors.h"

#include "exceptions.h"

namespace marnivole::py {

PyObject* raise_contract_error(const ContractError& error) {
  using E = ContractError;
  PyObject* type = nullptr;
  switch (error.index()) {
    case E::index_of<E::MetadataFilterWhereType>:
    case E::index_of<E::MetadataFilterLogicalClausesType>:
    case E::index_of<E::StateUpdateStateType>:
    case E::index_of<E::StateUpdateItemType>:
    case E::index_of<E::StateUpdatePayloadType>:
      type = native_contract_type_error();
      break;
    case E::index_of<E::StateUpdateTargetType>:
      type = PyExc_AttributeError;
      break;
    default:
      type = native_contract_value_error();
      break;
  }
  // The type is null if its class could not be created; raise_with_code then returns null at once,
  // leaving that earlier exception pending.
  return raise_with_code(type, error.display(), error.code());
}

}  // namespace marnivole::py
