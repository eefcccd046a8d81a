/*
 * Builds the answers routes give, runs or wraps bodies made in pieces, and reads query values and
 * integers out of request text. An effect carries its text in `body` or a `body_producer` that
 * appends it piece by piece; `well_formed_effect` wraps that producer, and `gathered_effect` calls
 * it until it answers false or fails. The query readers share one walk over the candidates and
 * differ in what ends it. What lasts between calls lives inside a producer, not in this code.
 */
#include "api/routes/api_effect.h"

#include <chrono>
#include <limits>
#include <utility>

#include "api/routes/percent_escapes.h"
#include "json/json_reader.h"
#include "json/json_writer.h"
#include "json/unicode_text.h"

namespace marnivole {

ApiEffectResponse gathered_effect(ApiEffectResponse effect) {
  if (!effect.body_producer) return effect;
  BodyProducer producer = std::move(effect.body_producer);
  // A moved-from `std::function` is left in an unspecified state, so the field is cleared: the
  // returned effect must not offer a producer already run.
  effect.body_producer = nullptr;
  for (;;) {
    std::expected<bool, ApiEffectResponse> more = producer(effect.body);
    // The failure answers with its own status and content type; the pieces gathered so far are
    // dropped with `effect`.
    if (!more) return std::move(more.error());
    if (!*more) return effect;
  }
}

ApiEffectResponse well_formed_effect(ApiEffectResponse effect) {
  effect.body = replace_ill_formed_utf8(std::move(effect.body));
  if (!effect.body_producer) return effect;
  effect.body_producer = [producer = std::move(effect.body_producer),
                          held = std::string()](std::string& out) mutable -> std::expected<bool, ApiEffectResponse> {
    // `out` may already hold earlier pieces, as it does under `gathered_effect`, so only the bytes
    // from here on are checked, cut or replaced.
    const std::size_t from = out.size();
    out += held;
    held.clear();
    std::expected<bool, ApiEffectResponse> more = producer(out);
    if (!more) {
      out.resize(from);
      return std::unexpected(well_formed_effect(std::move(more.error())));
    }
    // Bytes are kept back only while more follows: a piece ending in E2 82 leaves those two to the
    // next call, but in the last piece they stay and are replaced below.
    if (*more) {
      const std::size_t keep = incomplete_utf8_tail(std::string_view(out).substr(from));
      held.assign(out, out.size() - keep);
      out.resize(out.size() - keep);
    }
    if (!is_valid_utf8(std::string_view(out).substr(from))) {
      std::string piece = replace_ill_formed_utf8(out.substr(from));
      out.resize(from);
      out += piece;
    }
    return more;
  };
  return effect;
}

ApiEffectResponse json_effect(std::uint16_t status, const JsonValue& value) {
  return json_text_effect(status, compact_json(value));
}

ApiEffectResponse json_text_effect(std::uint16_t status, std::string text) {
  return ApiEffectResponse{.content_type = "application/json", .body = std::move(text), .status = status};
}

ApiEffectResponse effect_error(std::uint16_t status, std::string_view code, std::string_view message) {
  std::string body = "{\"code\":";
  push_compact_json_string(body, code);
  body += ",\"message\":";
  push_compact_json_string(body, message);
  body += '}';
  return ApiEffectResponse{.content_type = "application/json", .body = std::move(body), .status = status};
}

ApiEffectResponse html_effect(std::string page) {
  return ApiEffectResponse{.content_type = "text/html; charset=utf-8", .body = std::move(page), .status = 200};
}

ApiEffectResponse produced_effect(std::string content_type, BodyProducer producer) {
  ApiEffectResponse effect{.content_type = std::move(content_type), .body = {}, .status = 200};
  effect.body_producer = std::move(producer);
  return effect;
}

ApiEffectResponse unavailable_effect(const ApiEffectRequest& request) {
  std::string body =
      "{\"code\":\"MARNIVOLE_API_CAPABILITY_NOT_CUT_OVER\","
      "\"message\":\"Native application capability is not cut over\",\"method\":";
  push_compact_json_string(body, request.method);
  body += ",\"path\":";
  push_compact_json_string(body, request.path);
  body += ",\"contract_version\":";
  push_u64(body, request.contract_version);
  body += '}';
  return ApiEffectResponse{.content_type = "application/json", .body = std::move(body), .status = 501};
}

std::optional<JsonValue> decoded_json(std::optional<std::string> text) {
  if (!text || text->empty()) return std::nullopt;
  auto value = parse_json(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative number: its range holds the magnitude of the
  // smallest value.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tested before multiplying, since signed overflow is undefined. Division truncates toward
    // zero, which gives the exact bound: after the prefix 922337203685477580 a digit 8 passes and
    // lands on `kMin`, while for 9 the bound is -922337203685477579 and the text is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // "9223372036854775808" without a minus accumulates to `kMin`, whose negation does not fit the
  // type.
  if (value == kMin) return std::nullopt;
  return -value;
}

namespace {

// Calls `visit(value)` for each candidate of `name` in order until it
// answers true.
template <class Visit>
void visit_query_candidates(std::string_view path, std::string_view name, Visit&& visit) {
  const std::size_t question = path.find('?');
  if (question == std::string_view::npos) return;
  std::string_view query = path.substr(question + 1);
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t equals = piece.find('=');
    // The key must match byte for byte, case included.
    if (equals != std::string_view::npos && piece.substr(0, equals) == name && equals + 1 < piece.size()) {
      if (visit(piece.substr(equals + 1))) return;
    }
    if (amp == std::string_view::npos) return;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

// The view points into `path`, so it must not outlive that text.
std::optional<std::string_view> query_string(std::string_view path, std::string_view name) {
  std::optional<std::string_view> found;
  visit_query_candidates(path, name, [&](std::string_view value) {
    found = value;
    return true;
  });
  return found;
}

std::optional<std::string> query_value(const ApiEffectRequest& request, std::string_view name) {
  const std::optional<std::string_view> value = query_string(request.path, name);
  if (!value) return std::nullopt;
  // Decoding comes after the split, so an encoded "&" inside a value cannot end it.
  return request.encoded_values ? percent_decoded(*value) : std::string(*value);
}

std::int64_t query_integer(std::string_view path, std::string_view name, std::int64_t default_value) {
  std::int64_t result = default_value;
  visit_query_candidates(path, name, [&](std::string_view value) {
    const std::optional<std::int64_t> parsed = parse_decimal_i64(value);
    // A candidate that does not parse leaves the default in place and the walk goes on.
    if (parsed) result = *parsed;
    return parsed.has_value();
  });
  return result;
}

std::int64_t now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return millis < 0 ? 0 : millis;
}

}  // namespace marnivole
