// The contract mapping: a ContractError raised as a Python exception.
//
// The class follows the variant: MetadataFilterWhereType,
// MetadataFilterLogicalClausesType, StateUpdateStateType, StateUpdateItemType
// and StateUpdatePayloadType raise NativeContractTypeError;
// StateUpdateTargetType raises the built-in AttributeError; every other
// variant raises NativeContractValueError. The instance is built eagerly
// with the display text as its one argument and gets the attribute `code`
// (a failure to set it is discarded). Interpreter lock held.
#pragma once

#include "python_api.h"

#include "contracts/contract_error.h"

namespace marnivole::py {

// Raises the mapped exception; always returns null.
PyObject* raise_contract_error(const ContractError& error);

}  // namespace marnivole::py
