#include "api/auth/compact_jws.h"

#include <array>
#include <expected>

#include "api/auth/base64url.h"
#include "json/json_reader.h"

namespace marnivole {

namespace {

constexpr std::array<std::string_view, 16> kRegisteredAlgorithms = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256", "PS384",
    "PS512", "ES256", "ES384", "ES512", "EdDSA", "none",
};

bool registered_algorithm(std::string_view alg) {
  for (std::string_view known : kRegisteredAlgorithms) {
    if (alg == known) return true;
  }
  return false;
}

}  // namespace

std::optional<CompactJws> split_compact_jws(std::string_view token) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return CompactJws{token.substr(0, first), token.substr(first + 1, second - first - 1), token.substr(second + 1),
                    token.substr(0, second)};
}

std::optional<JsonObject> decode_jws_object(std::string_view part) {
  std::optional<std::string> bytes = base64url_decode(part);
  if (!bytes) return std::nullopt;
  std::expected<JsonValue, JsonError> value = parse_json(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(value->as_object());
}

std::optional<JoseHeader> decode_jose_header(std::string_view part) {
  std::optional<JsonObject> header = decode_jws_object(part);
  if (!header || header->find("crit") != nullptr) return std::nullopt;
  const JsonValue* alg = header->find("alg");
  if (alg == nullptr || !alg->is_string() || !registered_algorithm(alg->as_string())) return std::nullopt;
  JoseHeader out{alg->as_string(), std::nullopt};
  if (const JsonValue* kid = header->find("kid"); kid != nullptr && !kid->is_null()) {
    if (!kid->is_string()) return std::nullopt;
    out.kid = kid->as_string();
  }
  return out;
}

bool jwt_expiry_holds(const JsonValue* exp, std::int64_t now) {
  if (exp == nullptr) return false;
  const std::int64_t oldest = now - kJwtExpiryLeewaySeconds;
  if (exp->is_u64()) return oldest < 0 || exp->as_u64() >= static_cast<std::uint64_t>(oldest);
  if (exp->is_i64()) return exp->as_i64() >= oldest;
  if (exp->is_double()) return exp->as_double() >= static_cast<double>(oldest);
  return false;
}

}  // namespace marnivole
