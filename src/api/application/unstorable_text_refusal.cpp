#include "api/application/unstorable_text_refusal.h"

#include <deque>
#include <string_view>
#include <utility>

#include "api/routes/route_errors.h"
#include "json/json_reader.h"
#include "json/unicode_text.h"

namespace marnivole {

namespace {

struct FoundText {
  std::string name;
  std::size_t size = 0;
};

// The search for the text a refusal of `kind` meant, over the texts offered
// in the order of the header comment.
class UnstorableTextSearch {
 public:
  explicit UnstorableTextSearch(UnstorableText kind) : kind_(kind) {}

  // Offers `text`, named by `name()` (called only when the text is kept);
  // true once the search is settled.
  template <class Name>
  bool offer(std::string_view text, Name&& name) {
    if (kind_ == UnstorableText::kTooLong) {
      if (text.size() > (found_ ? found_->size : 0)) found_ = FoundText{name(), text.size()};
      return false;
    }
    if (!refused(text)) return false;
    found_ = FoundText{name(), text.size()};
    return true;
  }

  std::optional<FoundText> take() && { return std::move(found_); }

 private:
  bool refused(std::string_view text) const {
    if (kind_ == UnstorableText::kNul) return text.find('\0') != std::string_view::npos;
    return kind_ == UnstorableText::kNotUtf8 && !is_valid_utf8(text);
  }

  UnstorableText kind_;
  std::optional<FoundText> found_;
};

// Offers the strings and member names of `document`, shallowest first:
// `whole` names the document itself, `prefix` + its path what lies below.
bool offer_json_texts(const JsonValue& document, std::string_view whole, std::string_view prefix,
                 UnstorableTextSearch& search) {
  struct Item {
    std::string path;
    const JsonValue* value;
  };
  std::deque<Item> level{{std::string(), &document}};
  while (!level.empty()) {
    Item item = std::move(level.front());
    level.pop_front();
    const JsonValue& value = *item.value;
    const auto name = [&] { return item.path.empty() ? std::string(whole) : std::string(prefix) + item.path; };
    if (value.is_string() && search.offer(value.as_string(), name)) return true;
    if (const JsonObject* object = value.if_object()) {
      for (const JsonMember& member : *object) {
        if (search.offer(member.key, [&] { return "a key of " + name(); })) return true;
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
  return false;
}

// Offers the query's values, by their key; a key that is not plain text is
// none a route reads.
bool offer_query_values(std::string_view path, UnstorableTextSearch& search) {
  const std::size_t question = path.find('?');
  if (question == std::string_view::npos) return false;
  std::string_view query = path.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = piece.substr(0, equals);
    if (key.find('\0') != std::string_view::npos || !is_valid_utf8(key)) continue;
    if (search.offer(piece.substr(equals + 1), [&] { return std::string(key); })) return true;
  }
  return false;
}

// Offers the texts of the request, in the order of the header comment; true
// once the search is settled.
bool offer_request_texts(const ApiEffectRequest& request, const RouteMatch& route, UnstorableTextSearch& search) {
  if (!request.body.empty()) {
    if (std::expected<JsonValue, JsonError> body = parse_json(request.body)) {
      if (offer_json_texts(*body, "the body", "", search)) return true;
    }
  }
  for (std::size_t i = 0; i < route.capture_count; ++i) {
    if (search.offer(route.capture(request, i), [&] { return std::string(route.capture_name(i)); })) return true;
  }
  return offer_query_values(request.path, search) ||
         offer_json_texts(request.principal, "the token claims", "token claim ", search);
}

std::optional<FoundText> find_unstorable_text(const ApiEffectRequest& request, const RouteMatch& route,
                                              UnstorableText kind) {
  UnstorableTextSearch search(kind);
  offer_request_texts(request, route, search);
  return std::move(search).take();
}

}  // namespace

std::optional<std::string> unstorable_text_field(const ApiEffectRequest& request, const RouteMatch& route,
                                                 UnstorableText kind) {
  if (kind == UnstorableText::kNone) return std::nullopt;
  std::optional<FoundText> text = find_unstorable_text(request, route, kind);
  if (!text) return std::nullopt;
  return std::move(text->name);
}

ApiEffectResponse refuse_unstorable_text(const ApiEffectRequest& request, const RouteMatch& route,
                                         ApiEffectResponse answer) {
  if (answer.refused_text == UnstorableText::kNone) return answer;
  std::optional<FoundText> text = find_unstorable_text(request, route, answer.refused_text);
  if (!text) return answer;
  return unstorable_text_effect(answer.refused_text, text->name, text->size);
}

}  // namespace marnivole
