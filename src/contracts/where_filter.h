// The `where` metadata filter language.
//
// A request is the JSON object {"metadata": object, "where": filter} ("where"
// optional, other keys ignored). The filter has nine comparison operators
// ($eq $ne $gt $gte $lt $lte $in $nin $contains), two logical operators
// ($and $or) and implicit equality, evaluated with Python value semantics
// (python_value.h):
//
//  - a filter or clause that is falsy (null, false, zero, "", [], {})
//    matches; a truthy non-dict is MetadataFilterWhereType naming its type;
//  - a dict's entries are evaluated in order as an implicit "and"; the first
//    failing entry stops evaluation (later errors are not reported);
//  - "$and"/"$or" take a clause list: falsy scalars and {} are the empty
//    list, a list its items; true or a non-zero number is
//    MetadataFilterLogicalClausesType, a non-empty string or dict
//    MetadataFilterWhereType;
//  - any other key names a field. A dict condition with some non-empty key
//    starting with "$" is an operator dict: an absent field fails it, else
//    each operator is applied in order, an unknown name (reached) being
//    MetadataFilterUnsupportedOperator. Anything else is implicit equality
//    with an absent field read as null;
//  - ordering operators fail on incomparable pairs; $contains on a string
//    field looks for the operand's Python str() text (filter_python_string);
//    $in and $nin between two lists look items up by their keys
//    (python_equality_key.h) rather than comparing every pair.
//
// Metadata and operator lookups answer what a scan for the first pair with
// the key would answer; objects hold each key once and index wide objects,
// so a lookup does not scan.
//
// Pure functions; reentrant.
#ifndef MARNIVOLE_CONTRACTS_WHERE_FILTER_H_
#define MARNIVOLE_CONTRACTS_WHERE_FILTER_H_

#include <expected>
#include <string>
#include <string_view>

#include "contracts/contract_error.h"
#include "contracts/python_value.h"

namespace marnivole {

std::expected<bool, ContractError> metadata_filter_matches_from_str(std::string_view text);
std::expected<std::string, ContractError> normalize_metadata_filter_from_str(std::string_view text);

// The evaluator; `metadata` is the request's metadata dict.
std::expected<bool, ContractError> matches_where(const JsonObject& metadata, const FilterValue& where);

// Python's str() of a filter value: lists and dicts in Python's own form
// ("[1, 'a']", "{'k': None}"), strings inside them repr-quoted.
std::string filter_python_string(const FilterValue& value);
void push_filter_python_string(std::string& out, const FilterValue& value);

}  // namespace marnivole

#endif  // MARNIVOLE_CONTRACTS_WHERE_FILTER_H_
