/*
 * Finds U+0000 in a JSON tree with a breadth-first walk. Its queue pairs each path with a pointer
 * into the caller's tree, so no value is copied. The text form parses only after finding the
 * escape, then runs the same walk.
 */
#include "json/nul_text_path.h"

#include <deque>
#include <utility>

#include "json/json_reader.h"

namespace marnivole {
namespace {

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

std::optional<std::string> nul_text_path(const JsonValue& document, std::string_view whole, std::string_view prefix) {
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

std::optional<std::string> nul_text_path_in_text(std::string_view json_text, std::string_view whole,
                                                 std::string_view prefix) {
  // A hit can also be an escaped backslash followed by u0000, so it only earns a parse; the walk
  // decides.
  if (json_text.find("\\u0000") == std::string_view::npos) return std::nullopt;
  auto document = parse_json(json_text);
  if (!document) return std::nullopt;
  return nul_text_path(*document, whole, prefix);
}

}  // namespace marnivole
