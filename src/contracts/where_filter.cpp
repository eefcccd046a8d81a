/*
 * Evaluates a filter against a metadata object by recursion. matches_where walks the entries of a
 * filter dict and sends each to logical_entry, which calls matches_where again for its clauses, or
 * to field_entry, which applies operators or equality to one field. A Result has three outcomes,
 * an error, false or true, and the loops pass the first error or deciding value straight up. The
 * functions taking text parse and check the request first; the values are only read, so nothing is
 * shared between calls but constant nulls.
 */
#include "contracts/where_filter.h"

#include <string.h>

#include "contracts/python_equality_key.h"
#include "json/json_reader.h"
#include "json/json_writer.h"

namespace marnivole {

namespace {

using Result = std::expected<bool, ContractError>;

// Both integer kinds are called "int", since the distinction between them does not exist in
// Python.
const char* type_name(const FilterValue& value) noexcept {
  switch (value.kind()) {
    case JsonKind::kBool:
      return "bool";
    case JsonKind::kU64:
    case JsonKind::kI64:
      return "int";
    case JsonKind::kDouble:
      return "float";
    case JsonKind::kString:
      return "str";
    case JsonKind::kArray:
      return "list";
    case JsonKind::kObject:
      return "dict";
    case JsonKind::kNull:
      break;
  }
  return "NoneType";  // never named: null is always falsy here
}

// One "$" key is enough to make the whole dict an operator dict: in {"$gt": 1, "x": 2}, "x" is
// then taken as an operator name. An empty dict is not one and is compared by equality. The
// empty() test guards front(), which needs at least one character.
bool is_operator_dict(const FilterValue& condition) noexcept {
  const JsonObject* dict = condition.if_object();
  if (dict == nullptr) return false;
  for (const JsonMember& member : *dict) {
    if (!member.key.empty() && member.key.front() == '$') return true;
  }
  return false;
}

// "$in": some item of the field equals some operand item (list/list), or the
// one-sided forms; plain equality when neither is a list. Linear in both
// lists: their items are matched by key (python_equality_key.h).
bool membership(const FilterValue& field, const FilterValue& operand) {
  const JsonArray* field_items = field.if_array();
  const JsonArray* operand_items = operand.if_array();
  if (field_items != nullptr && operand_items != nullptr) return python_lists_share_item(*field_items, *operand_items);
  // A single operand is looked for among the field's items, so the field ["x", "y"] passes {"$in":
  // "y"}. An empty list gives false.
  if (field_items != nullptr) {
    for (const JsonValue& a : *field_items) {
      if (python_equals(a, operand)) return true;
    }
    return false;
  }
  if (operand_items != nullptr) {
    for (const JsonValue& b : *operand_items) {
      if (python_equals(field, b)) return true;
    }
    return false;
  }
  return python_equals(field, operand);
}

// Whether `needle` occurs in `text`, in time linear in both lengths: memmem
// (glibc, musl) falls back to the two-way algorithm where a simple scan
// would compare the needle again at every offset. UTF-8 sequences
// synchronise themselves, so a byte match is a code point match, as
// Python's `in` finds it.
bool contains_text(std::string_view text, std::string_view needle) noexcept {
  // An empty needle occurs in any text, as in Python, so there is nothing to search for.
  if (needle.empty()) return true;
  return ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

bool contains(const FilterValue& field, const FilterValue& operand) {
  // A string field is searched for the operand's text, while a list field is compared item by item
  // by value. So "15" contains 5, but [15] does not.
  if (const std::string* text = field.if_string()) {
    std::string needle;
    push_filter_python_string(needle, operand);
    return contains_text(*text, needle);
  }
  if (const JsonArray* items = field.if_array()) {
    for (const JsonValue& item : *items) {
      if (python_equals(item, operand)) return true;
    }
  }
  // Reached by a list without an equal item and by fields of other kinds. A dict field is not
  // searched by its keys.
  return false;
}

// One (operator, operand) pair of an operator dict applied to a present
// field value.
Result apply_operator(std::string_view name, const FilterValue& field, const FilterValue& operand) {
  if (name == "$eq") return python_equals(field, operand);
  if (name == "$ne") return !python_equals(field, operand);
  if (name == "$gt") return python_compare(field, operand) == PythonOrdering::kGreater;
  // Spelled out as two accepted orderings and not as the negation of "$lt": an incomparable pair
  // must fail both, and a negation would let it pass.
  if (name == "$gte") {
    const PythonOrdering o = python_compare(field, operand);
    return o == PythonOrdering::kGreater || o == PythonOrdering::kEqual;
  }
  if (name == "$lt") return python_compare(field, operand) == PythonOrdering::kLess;
  if (name == "$lte") {
    const PythonOrdering o = python_compare(field, operand);
    return o == PythonOrdering::kLess || o == PythonOrdering::kEqual;
  }
  if (name == "$in") return membership(field, operand);
  if (name == "$nin") {
    // An empty field list has no item equal to anything: it passes.
    return !membership(field, operand);
  }
  if (name == "$contains") return contains(field, operand);
  // Only a name that is reached gets here; field_entry stops at the first operator that fails, so
  // a bad name after it goes unreported.
  return std::unexpected(ContractError::MetadataFilterUnsupportedOperator(std::string(name)));
}

Result logical_entry(const JsonObject& metadata, std::string_view name, const FilterValue& condition) {
  // Stays null for falsy values that are not arrays; they skip the loop and get the same answer as
  // an empty list.
  const JsonArray* clauses = nullptr;
  switch (condition.kind()) {
    case JsonKind::kArray:
      clauses = &condition.as_array();
      break;
    case JsonKind::kBool:
    case JsonKind::kU64:
    case JsonKind::kI64:
    case JsonKind::kDouble:
      if (json_truthy(condition)) {
        return std::unexpected(
            ContractError::MetadataFilterLogicalClausesType(std::string(name), type_name(condition)));
      }
      break;
    case JsonKind::kString:
    case JsonKind::kObject:
      if (json_truthy(condition)) return std::unexpected(ContractError::MetadataFilterWhereType(type_name(condition)));
      break;
    case JsonKind::kNull:
      break;
  }
  const bool is_and = name == "$and";
  if (clauses != nullptr) {
    for (const FilterValue& clause : *clauses) {
      // A clause that decides the result ends the loop, so later clauses are not even checked for
      // their type: {"$or": [{}, 5]} is true, although 5 alone would be an error.
      Result matched = matches_where(metadata, clause);
      if (!matched) return matched;
      if (is_and && !*matched) return false;
      if (!is_and && *matched) return true;
    }
  }
  // With no clauses at all, "$and" is true and "$or" is false, so {"$or": []} rejects every
  // metadata object.
  return is_and;  // every clause matched ($and) / none did ($or)
}

Result field_entry(const JsonObject& metadata, std::string_view name, const FilterValue& condition) {
  const JsonValue* field = metadata.find(name);
  if (is_operator_dict(condition)) {
    // An absent field fails before its operators are looked at, so "$ne" and "$nin" fail on it
    // too, and an unknown operator name is not reported.
    if (field == nullptr) return false;
    for (const JsonMember& op : condition.as_object()) {
      Result passed = apply_operator(op.key, *field, op.value);
      if (!passed || !*passed) return passed;
    }
    return true;
  }
  static const JsonValue kNull;
  return python_equals(field != nullptr ? *field : kNull, condition);
}

}  // namespace

Result matches_where(const JsonObject& metadata, const FilterValue& where) {
  const JsonObject* dict = where.if_object();
  if (dict == nullptr) {
    if (json_truthy(where)) return std::unexpected(ContractError::MetadataFilterWhereType(type_name(where)));
    return true;
  }
  for (const JsonMember& entry : *dict) {
    // Only these two keys are logical at this level. Another name with a "$" is looked up as a
    // field: {"$gt": 1} asks for a metadata field called "$gt" that equals 1.
    Result passed = entry.key == "$and" || entry.key == "$or" ? logical_entry(metadata, entry.key, entry.value)
                                                              : field_entry(metadata, entry.key, entry.value);
    if (!passed || !*passed) return passed;
  }
  return true;
}

// Appends to out without clearing it. Nested strings must be caught before recursing, because the
// default branch writes a string as str() does, without quotes: the string a alone gives a, while
// ["a", ["b"]] gives ['a', ['b']].
void push_filter_python_string(std::string& out, const FilterValue& value) {
  switch (value.kind()) {
    case JsonKind::kArray: {
      out += '[';
      bool first = true;
      for (const JsonValue& item : value.as_array()) {
        if (!first) out += ", ";
        first = false;
        if (item.is_string()) {
          push_python_repr_string(out, item.as_string());
        } else {
          push_filter_python_string(out, item);
        }
      }
      out += ']';
      return;
    }
    case JsonKind::kObject: {
      out += '{';
      bool first = true;
      for (const JsonMember& member : value.as_object()) {
        if (!first) out += ", ";
        first = false;
        push_python_repr_string(out, member.key);
        out += ": ";
        if (member.value.is_string()) {
          push_python_repr_string(out, member.value.as_string());
        } else {
          push_filter_python_string(out, member.value);
        }
      }
      out += '}';
      return;
    }
    default:
      push_python_string(out, value);
      return;
  }
}

std::string filter_python_string(const FilterValue& value) {
  std::string out;
  push_filter_python_string(out, value);
  return out;
}

Result metadata_filter_matches_from_str(std::string_view text) {
  std::expected<JsonValue, JsonError> request = parse_json(text);
  if (!request) return std::unexpected(ContractError::InvalidJson(std::move(request.error())));
  if (!request->is_object()) return std::unexpected(ContractError::MetadataFilterRequestType());
  const JsonValue* metadata = request->find("metadata");
  if (metadata == nullptr) return std::unexpected(ContractError::MetadataFilterMetadataMissing());
  static const JsonValue kNull;
  // A missing "where" is read as null, which is falsy and so matches. Errors inside the filter can
  // only appear once the metadata has passed its checks.
  const JsonValue* where = request->find("where");
  if (!metadata->is_object()) return std::unexpected(ContractError::MetadataFilterMetadataType());
  return matches_where(metadata->as_object(), where != nullptr ? *where : kNull);
}

// Checks the metadata only. The filter is not evaluated, so a request with an unsupported operator
// is still printed, and so are keys that evaluation would ignore.
std::expected<std::string, ContractError> normalize_metadata_filter_from_str(std::string_view text) {
  std::expected<JsonValue, JsonError> request = parse_json(text);
  if (!request) return std::unexpected(ContractError::InvalidJson(std::move(request.error())));
  if (!request->is_object()) return std::unexpected(ContractError::MetadataFilterRequestType());
  const JsonValue* metadata = request->find("metadata");
  if (metadata == nullptr) return std::unexpected(ContractError::MetadataFilterMetadataMissing());
  if (!metadata->is_object()) return std::unexpected(ContractError::MetadataFilterMetadataType());
  return canonical_json(*request, /*ensure_ascii=*/false);
}

}  // namespace marnivole
