// DesignAnswer: the answer of a design route, an HTTP status and a JSON body
// that the HTTP layer sends with the JSON content type (compact
// text, members in the order built). Refusals carry the error body
// {"code": ..., "message": ...}, keys in this order. A refusal made from a
// store error (design_store_error) keeps whether the store refused a
// request text it cannot hold, as the route answers do (route_errors.h).
//
// Thread-safety: plain value.
#ifndef MARNIVOLE_WORKFLOW_DESIGN_DESIGN_ANSWER_H_
#define MARNIVOLE_WORKFLOW_DESIGN_DESIGN_ANSWER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json_value.h"
#include "store/database_error.h"

namespace marnivole {

struct DesignAnswer {
  std::uint16_t status = 200;
  JsonValue body;
  UnstorableText refused_text = UnstorableText::kNone;  // as ApiEffectResponse::refused_text

  friend bool operator==(const DesignAnswer&, const DesignAnswer&) = default;
};

// The error answer {"code": code, "message": message} with that status.
DesignAnswer design_error(std::uint16_t status, std::string_view code, std::string message);
// The error answer of a store error: its display text as the message.
DesignAnswer design_store_error(std::uint16_t status, std::string_view code, const DatabaseError& error);

// The code of an error answer, empty when the body has none.
std::string_view design_error_code(const DesignAnswer& answer) noexcept;

}  // namespace marnivole

#endif  // MARNIVOLE_WORKFLOW_DESIGN_DESIGN_ANSWER_H_
