/*
 * Walks a value recursively and appends its text to one shared string. Containers are laid out
 * here, while keys and scalars go to the compact writer, so escaping and number format stay the
 * same as in compact output.
 */
#include "json/indented_json.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "json/json_writer.h"

namespace marnivole {
namespace {

void push_json_indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// Writes no indent before the value: the caller has already put it after the item's indent or the
// key's ": ".
void push_sorted_indented(std::string& out, const JsonValue& value, int depth) {
  if (const JsonObject* object = value.if_object()) {
    if (object->empty()) {
      out += "{}";
      return;
    }
    std::vector<const JsonMember*> members;
    for (const JsonMember& member : *object) members.push_back(&member);
    // Sorts pointers, so the const object keeps its own member order and no value is copied.
    std::sort(members.begin(), members.end(), [](const JsonMember* a, const JsonMember* b) { return a->key < b->key; });
    out += "{\n";
    for (std::size_t i = 0; i < members.size(); ++i) {
      push_json_indent(out, depth + 1);
      push_compact_json_string(out, members[i]->key);
      out += ": ";
      push_sorted_indented(out, members[i]->value, depth + 1);
      // With two members, i = 0 adds ",\n" and i = 1 only "\n".
      out += i + 1 < members.size() ? ",\n" : "\n";
    }
    push_json_indent(out, depth);
    out += '}';
    return;
  }
  if (const JsonArray* array = value.if_array()) {
    if (array->empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < array->size(); ++i) {
      push_json_indent(out, depth + 1);
      push_sorted_indented(out, (*array)[i], depth + 1);
      out += i + 1 < array->size() ? ",\n" : "\n";
    }
    push_json_indent(out, depth);
    out += ']';
    return;
  }
  push_compact_json(out, value);
}

}  // namespace

std::string sorted_indented_json(const JsonValue& value) {
  std::string out;
  push_sorted_indented(out, value, 0);
  return out;
}

}  // namespace marnivole
