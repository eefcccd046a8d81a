#include "contract_errors.h"

#include "exceptions.h"

namespace marnivole::py {

PyObject* raise_contract_error(const ContractError& error) {
  PyObject* type = nullptr;
  switch (error.kind()) {
    case ContractErrorKind::MetadataFilterWhereType:
    case ContractErrorKind::MetadataFilterLogicalClausesType:
    case ContractErrorKind::StateUpdateStateType:
    case ContractErrorKind::StateUpdateItemType:
    case ContractErrorKind::StateUpdatePayloadType:
      type = native_contract_type_error();
      break;
    case ContractErrorKind::StateUpdateTargetType:
      type = PyExc_AttributeError;
      break;
    default:
      type = native_contract_value_error();
      break;
  }
  return raise_with_code(type, error.display(), error.code());
}

}  // namespace marnivole::py
