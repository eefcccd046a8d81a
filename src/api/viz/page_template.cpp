/*
 * Turns a stored page and the query of a request path into a filled page. page_query picks the raw
 * values, the two escaping functions fit them to HTML or to a script, and fill_page_template puts
 * them in place. Filling reports nothing about expressions it leaves alone, so has_template_drift
 * has to be run on the result before the page is served.
 */
#include "api/viz/page_template.h"

#include "api/routes/api_effect.h"
#include "json/json_writer.h"

namespace marnivole {

PageQuery page_query(std::string_view path) {
  PageQuery query;
  if (auto doc_id = query_string(path, "doc_id")) query.doc_id = *doc_id;
  auto mode = query_string(path, "mode");
  query.mode = mode ? std::string(*mode) : std::string("reify");
  if (auto method = query_string(path, "insertion_method")) query.insertion_method = std::string(*method);
  return query;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string script_json_string(std::string_view text) {
  std::string literal;
  push_compact_json_string(literal, text);
  std::string out;
  out.reserve(literal.size());
  for (std::size_t i = 0; i < literal.size(); ++i) {
    const char c = literal[i];
    // Inside the switch, continue moves on to the next byte of the loop, so a replaced character
    // is not appended a second time below.
    switch (c) {
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      default: break;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9: line terminators in
    // older JavaScript string literals.
    if (c == '\xE2' && i + 2 < literal.size() && literal[i + 1] == '\x80' &&
        (literal[i + 2] == '\xA8' || literal[i + 2] == '\xA9')) {
      out += literal[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

std::string fill_page_template(std::string_view stored, const PageQuery& query) {
  const std::string insertion_json =
      query.insertion_method ? script_json_string(*query.insertion_method) : std::string("null");
  // Matched to kTemplateExpressions by index, so both tables must change together. An expression
  // added there without an entry here would still compile and be replaced by an empty string.
  const std::array<std::string, kTemplateExpressions.size()> replacements = {
      html_escape(query.doc_id),
      html_escape(query.mode),
      html_escape(query.insertion_method.value_or("")),
      insertion_json,
      insertion_json,
      "",
      "null",
      "null",
      "null",
      "false",
      "null",
  };
  std::string out;
  out.reserve(stored.size() + 256);
  std::size_t copied = 0;  // stored[copied, ...) is not yet in out
  std::size_t at = stored.find('{');
  while (at != std::string_view::npos) {
    std::size_t matched = kTemplateExpressions.size();
    for (std::size_t k = 0; k < kTemplateExpressions.size(); ++k) {
      if (stored.substr(at).starts_with(kTemplateExpressions[k])) {
        matched = k;
        break;
      }
    }
    if (matched == kTemplateExpressions.size()) {
      // Moves on by one byte only, because an expression may start at the next brace: "{{{ mode
      // }}}" misses at 0, matches at 1 and gives "{m}" for mode "m".
      at = stored.find('{', at + 1);
      continue;
    }
    out.append(stored, copied, at - copied);
    out += replacements[matched];
    copied = at + kTemplateExpressions[matched].size();
    at = stored.find('{', copied);
  }
  // When the page ends with an expression, copied equals stored.size() and this appends nothing.
  out.append(stored, copied);
  return out;
}

bool has_template_drift(std::string_view page) {
  return page.find("{{") != std::string_view::npos || page.find("{%") != std::string_view::npos;
}

}  // namespace marnivole
