/*
 * Builds the contract text from the tool table, then parses that text back to cut out one compact
 * array for each surface. The compact answers therefore keep the member order of the stored text.
 * The text, the parsed value and the list of surface arrays are function-local statics, each built
 * on first use from the one before, so callers need no set-up step.
 */
#include "api/mcp/mcp_tool_contract.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "api/mcp/mcp_tool_table.h"
#include "json/indented_json.h"
#include "json/json_reader.h"
#include "json/json_writer.h"

namespace marnivole {

namespace {

JsonValue tool_entry(const McpTool& tool) {
  JsonObject entry;
  entry.insert_or_assign("description", JsonValue());
  entry.insert_or_assign("inputSchema", tool.input);
  entry.insert_or_assign("name", JsonValue(tool.name));
  entry.insert_or_assign("outputSchema", tool.output);
  entry.insert_or_assign("title", JsonValue());
  return JsonValue(std::move(entry));
}

JsonValue contract_value() {
  JsonObject surfaces;
  // Seeded before the tools go in, so a surface with no rows would still appear as an empty array.
  for (std::string_view surface : {"conversation", "root", "workflow"}) surfaces.insert_or_assign(std::string(surface), JsonValue(JsonArray()));
  std::vector<const McpTool*> all;
  for (const McpTool& tool : mcp_tools()) all.push_back(&tool);
  std::sort(all.begin(), all.end(), [](const McpTool* a, const McpTool* b) { return a->name < b->name; });
  // A tool's surface has to be one of the names seeded above, because the lookup result is used
  // untested. Filling in overall name order leaves every array sorted.
  for (const McpTool* tool : all) surfaces.find(tool->surface)->if_array()->push_back(tool_entry(*tool));
  JsonObject contract;
  contract.insert_or_assign("contract_version", JsonValue("1.0.0"));
  contract.insert_or_assign("surfaces", JsonValue(std::move(surfaces)));
  return JsonValue(std::move(contract));
}

// The stored text read back: every object in byte order of its keys, as a
// JSON reader that keeps the text's order holds it.
const JsonValue& parsed_contract() {
  static const JsonValue parsed = *parse_json(mcp_tool_contract_text());
  return parsed;
}

}  // namespace

const std::string& mcp_tool_contract_text() {
  static const std::string text = sorted_indented_json(contract_value()) + "\n";
  return text;
}

const std::string& mcp_surface_tools_json(std::string_view surface) {
  static const std::string kNull = "null";
  static const std::vector<std::pair<std::string, std::string>> surfaces = [] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const JsonMember& member : *parsed_contract().if_object()->find("surfaces")->if_object()) {
      out.emplace_back(member.key, compact_json(member.value));
    }
    return out;
  }();
  for (const auto& [name, tools] : surfaces) {
    // The reference points into the static list and stays valid after the call.
    if (name == surface) return tools;
  }
  return kNull;
}

}  // namespace marnivole
