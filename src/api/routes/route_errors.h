// The error answers of the application routes around the store: how a store
// failure, a refused body and a refused check become effects. Every route
// maps its store errors through these, so both database services answer
// alike (only the display texts differ, as their stores word them).
//
//   database_error_effect    {status} {code}, the display text: the one
//                            mapping of a store error to an answer, which
//                            marks a refused request text with its kind
//                            (refused_text in api_effect.h)
//   store_error_effect       500 MARNIVOLE_STORE_ERROR, the display text
//   conflict_effect          409 {code}, the display text (a writing route's
//                            single error code)
//   worker_conflict_effect   the worker endpoints' conflict_effect, which
//                            never sends the database's own text (an engine
//                            failure's, a file system's, a database limit's:
//                            it may name the server's tables, indexes,
//                            files or hosts): such an error answers 409
//                            {code} with `database_failure`, the endpoint's
//                            fixed text (still marked with a refused text's
//                            kind, so that the service names the field)
//   service_error_effect     a route that can meet an unknown service id:
//                            404 MARNIVOLE_SERVICE_NOT_FOUND "Unknown
//                            service_id: {id}" (the id from the path) when
//                            the display text contains that code, else
//                            conflict_effect
//   invalid_request_effect   422 MARNIVOLE_INVALID_REQUEST, the message (a
//                            body reader's text or a check's)
//   unstorable_text_effect   invalid_request_effect naming `field`, a request
//                            text the PostgreSQL store cannot hold, by its
//                            kind (store/text_parameter_refusal.h):
//       kNul      "{field} must not contain U+0000 (a PostgreSQL text cannot hold it)"
//       kNotUtf8  "{field} must be UTF-8 (a PostgreSQL text cannot hold other bytes)"
//       kTooLong  "{field} is too long for the PostgreSQL store ({size} bytes)", or, when
//                 the bound is known, "... ({size} bytes, at most {limit})"
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_API_ROUTES_ROUTE_ERRORS_H_
#define MARNIVOLE_API_ROUTES_ROUTE_ERRORS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "api/routes/api_effect.h"
#include "store/database_error.h"

namespace marnivole {

ApiEffectResponse database_error_effect(std::uint16_t status, std::string_view code, const DatabaseError& error);
ApiEffectResponse store_error_effect(const DatabaseError& error);
ApiEffectResponse conflict_effect(std::string_view code, const DatabaseError& error);
ApiEffectResponse worker_conflict_effect(std::string_view code, const DatabaseError& error,
                                         std::string_view database_failure);
ApiEffectResponse service_error_effect(const DatabaseError& error, std::string_view service_id,
                                       std::string_view conflict_code);
ApiEffectResponse invalid_request_effect(std::string_view message);
ApiEffectResponse unstorable_text_effect(UnstorableText kind, std::string_view field, std::size_t size,
                                         std::optional<std::size_t> limit = std::nullopt);

}  // namespace marnivole

#endif  // MARNIVOLE_API_ROUTES_ROUTE_ERRORS_H_
