// The application-effect envelope: the one request form through which every
// API operation reaches the application service, the effect it answers, and
// the helpers with which services build effects and read requests.
//
// An effect is never an error: refusals are effects with a status outside
// 200..299 and a JSON body {"code","message"} (`effect_error`).
//
// Thread-safety: plain values; the helpers are pure apart from `now_ms`,
// which reads the wall clock.
#ifndef MARNIVOLE_API_ROUTES_API_EFFECT_H_
#define MARNIVOLE_API_ROUTES_API_EFFECT_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_value.h"
#include "store/text_parameter_refusal.h"

namespace marnivole {

// Version of the envelope; every request the frame builds carries it.
inline constexpr std::uint32_t kApiContractVersion = 1;

class MemoryShare;

struct ApiEffectRequest {
  std::string method;  // as received: "GET", "POST", ...
  std::string path;    // the request target, path and query, as received
  std::string body;    // the body bytes; empty when there is none
  JsonValue principal;  // the caller (an object)
  std::uint32_t contract_version = kApiContractVersion;
  // True when `principal` stands for the trusted roles header, which names
  // no one (its subject is "anonymous"); false for a verified token's
  // claims, whatever their subject.
  bool principal_from_roles_header = false;
  // The request's share of the server's memory budget (memory_budget.h),
  // which the reads of run history hold; null (no budget) inside the
  // process and in tests.
  std::shared_ptr<MemoryShare> memory = nullptr;
  // True for a request made inside the server (an MCP tool call): its path
  // carries each value it names percent-encoded (percent_escapes.h), "%",
  // "/", "?" and "#" in a path segment, "%", "&", "#" and "+" in a query
  // value, so that any id fits one segment or value; routes read such
  // values decoded (RouteMatch::capture and `query_value` of the request).
  // False: the target as a client sent it, read as it stands, never
  // decoded.
  bool encoded_values = false;
};

struct ApiEffectResponse;

// A body made a piece at a time, on demand (ApiEffectResponse::body_producer).
// Each call appends the next piece to `out` (possibly nothing) and answers
// whether more pieces follow; or the answer of a failure (a store error),
// sent instead of the body when nothing of it went out yet, after which the
// body ends incomplete (never as an answer that looks whole). Between two
// calls a producer holds only its own small state, no store read, database
// connection or thread: whoever takes the pieces may wait as long as it
// likes before asking for the next. A call that makes nothing answers true:
// the frame calls again, once the request's share of the memory budget is
// held when the call ended because it was not (memory_budget.h; the share
// also tells on which reader pool, MemoryShare::heavy). A copy is a
// producer of its own.
using BodyProducer = std::function<std::expected<bool, ApiEffectResponse>(std::string& out)>;

// The size from which a piece is worth sending alone: a producer's call
// ends once its piece has reached it (or sooner, to bound its own work).
inline constexpr std::size_t kBodyPieceSize = 65536;

struct ApiEffectResponse {
  std::string content_type;
  std::string body;
  std::uint16_t status = 200;
  // Set on the answer to a request text the database cannot hold, to its
  // kind: a store error that refused one (unstorable_text of the error,
  // mapped in route_errors.h), or a route's refusal of a text holding U+0000
  // at its door (api/runs/storable_run_text.h); the service answering the
  // request then names the field within the whole request
  // (application/unstorable_text_refusal.h). Never sent.
  UnstorableText refused_text = UnstorableText::kNone;
  // When set, the body is what it produces instead of `body` (an answer
  // too large to gather: the run inspection lists, the event stream). The
  // HTTP frame asks for each piece on a reader thread as the one before is
  // sent (streamed_body.h); a caller inside the process takes the whole body
  // with `gathered_effect`, or streams it (an MCP tool call).
  BodyProducer body_producer = nullptr;
};

// The body of a refusal by the role gate (and its parts).
inline constexpr std::string_view kAuthForbiddenCode = "MARNIVOLE_AUTH_FORBIDDEN";
inline constexpr std::string_view kAuthForbiddenMessage = "required role missing";
inline constexpr std::string_view kAuthForbiddenBody =
    R"({"code":"MARNIVOLE_AUTH_FORBIDDEN","message":"required role missing"})";

// The effect with its body gathered: a body producer is run to the end into
// `body` (its failure answers instead). Effects without one are returned as
// they are.
ApiEffectResponse gathered_effect(ApiEffectResponse effect);

// The effect as it is answered: its body UTF-8 text whatever the texts it was
// made of, every ill-formed sequence replaced by U+FFFD (unicode_text.h).
// The door refuses such bytes, so they come from texts a store kept before
// it did (an id a raw path segment named, in a SQLite file written then);
// an answer must never carry them raw: a JSON text that is not UTF-8 is no
// JSON text, and a reader that refuses it refuses the whole answer, the
// other records with it. Replacing them keeps every well-formed byte, so a
// body that was UTF-8 already comes back unchanged. A body producer is
// wrapped to do the same to each piece, keeping back a sequence that a
// piece ends before completing for the next one; its failure answer is made
// well-formed too. Applied where effects become answers (the HTTP frame,
// the calls made inside the server), never to stored texts, digests or ids.
ApiEffectResponse well_formed_effect(ApiEffectResponse effect);

// `status`, "application/json", the compact text of `value`.
ApiEffectResponse json_effect(std::uint16_t status, const JsonValue& value);
// The same for a JSON text written beforehand (moved in).
ApiEffectResponse json_text_effect(std::uint16_t status, std::string text);
// `json_effect` of {"code": code, "message": message}.
ApiEffectResponse effect_error(std::uint16_t status, std::string_view code, std::string_view message);
// 200, "text/html; charset=utf-8", the page (moved in).
ApiEffectResponse html_effect(std::string page);
// 200, `content_type`, the body `producer` makes.
ApiEffectResponse produced_effect(std::string content_type, BodyProducer producer);
// 501 {"code":"MARNIVOLE_API_CAPABILITY_NOT_CUT_OVER","message":...,
// "method","path","contract_version"} of the request.
ApiEffectResponse unavailable_effect(const ApiEffectRequest& request);

// The text read as one JSON document; none when it is missing, empty or not
// JSON.
std::optional<JsonValue> decoded_json(std::optional<std::string> text);

// Query parameters of an effect path, read raw: the query is everything
// after the first "?", split at "&"; a piece without "=" is skipped; a piece
// is a candidate when its key (before the first "=") is `name` and its value
// is not empty. `query_string` answers the first candidate's value
// undecoded; `query_integer` the first candidate that is a signed 64-bit
// decimal integer ("+" or "-", then digits), else `default_value`.
std::optional<std::string_view> query_string(std::string_view path, std::string_view name);
std::int64_t query_integer(std::string_view path, std::string_view name, std::int64_t default_value);
// `query_string` of the request's path, decoded when the request's values
// are encoded (ApiEffectRequest::encoded_values).
std::optional<std::string> query_value(const ApiEffectRequest& request, std::string_view name);

// The text as a signed 64-bit decimal integer: an optional sign, then one or
// more digits and nothing else, in range. Shared by the query reader and the
// resume suffix of the effect handler.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text);

// Milliseconds since the Unix epoch (0 for a clock set before it).
std::int64_t now_ms();

}  // namespace marnivole

#endif  // MARNIVOLE_API_ROUTES_API_EFFECT_H_
