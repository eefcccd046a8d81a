#include "api/application/nul_text_refusal.h"

#include <deque>
#include <string_view>
#include <utility>

#include "api/routes/route_errors.h"
#include "json/json_reader.h"

namespace marnivole {

namespace {

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The name of the shallowest string (or member name) holding U+0000 in
// `document`: `whole` for the document itself, `prefix` + its path below.
std::optional<std::string> shallowest_nul(const JsonValue& document, std::string_view whole,
                                          std::string_view prefix) {
  struct Item {
    std::string path;
    const JsonValue* value;
  };
  std::deque<Item> level{{std::string(), &document}};
  while (!level.empty()) {
    Item item = std::move(level.front());
    level.pop_front();
    const JsonValue& value = *item.value;
    const std::string name = item.path.empty() ? std::string(whole) : std::string(prefix) + item.path;
    if (value.is_string() && holds_nul(value.as_string())) return name;
    if (const JsonObject* object = value.if_object()) {
      for (const JsonMember& member : *object) {
        if (holds_nul(member.key)) return "a key of " + name;
        std::string path = item.path.empty() ? member.key : item.path + "." + member.key;
        level.push_back({std::move(path), &member.value});
      }
    } else if (value.is_array()) {
      const JsonArray& items = value.as_array();
      for (std::size_t i = 0; i < items.size(); ++i) {
        level.push_back({item.path + "[" + std::to_string(i) + "]", &items[i]});
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> nul_text_field(const ApiEffectRequest& request) {
  // U+0000 can only come as the escape \u0000 in JSON text.
  if (request.body.find("\\u0000") != std::string::npos) {
    if (std::expected<JsonValue, JsonError> body = parse_json(request.body)) {
      if (std::optional<std::string> field = shallowest_nul(*body, "the body", "")) return field;
    }
  }
  return shallowest_nul(request.principal, "the token claims", "token claim ");
}

ApiEffectResponse refuse_nul_text(const ApiEffectRequest& request, ApiEffectResponse answer) {
  if (!answer.refused_nul_text) return answer;
  std::optional<std::string> field = nul_text_field(request);
  if (!field) return answer;
  return invalid_request_effect(*field + " must not contain U+0000 (a PostgreSQL text cannot hold it)");
}

}  // namespace marnivole
