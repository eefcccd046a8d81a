// The form-urlencoded reader of query strings (application/x-www-form-
// urlencoded as the URL Standard parses it): pieces split at "&", empty
// pieces skipped, name and value split at the first "=", "+" read as a
// space, percent-escapes decoded (a "%" not followed by two hex digits stays
// as it is), then the bytes decoded as UTF-8 with every ill-formed sequence
// replaced by U+FFFD.
//
// `read_form_fields` reads a record of text fields: names it does not list
// are ignored, an empty value is kept, a listed name given twice makes the
// query unreadable. Its error text is the plain-text body of the frame's 400
// answer.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_API_SERVER_FORM_QUERY_H_
#define MARNIVOLE_API_SERVER_FORM_QUERY_H_

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marnivole {

// Every (name, value) pair of `query` in order.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

// One value per name of `fields` (nullopt when absent), or the text
// "Failed to deserialize query string: duplicate field `{name}`".
std::expected<std::vector<std::optional<std::string>>, std::string> read_form_fields(
    std::string_view query, std::initializer_list<std::string_view> fields);

// The query of a request target: the text after its first "?" (empty
// without one).
std::string_view target_query(std::string_view target);

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_FORM_QUERY_H_
