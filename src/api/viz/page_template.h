// Filling the template expressions of the Cytoscape and D3 pages.
//
// The stored pages hold eleven fixed expression texts (the kExpressions
// table, byte for byte). `fill_page_template` makes ONE pass over the stored
// text: each expression is replaced where it stands and the inserted text is
// never scanned again, so a query value that holds an expression text stays
// that text (and, holding "{{", makes the page drift; see below).
//
// What replaces each expression, by the context it stands in:
//   1-3  doc_id, mode, insertion_method, `html_escape`d. The templates use
//        them only in HTML text and in double-quoted attributes (the scripts
//        read them from data- attributes), where that escaping is right.
//   4,5  insertion_method as a JSON string literal that is safe inside a
//        script element ("<", ">", "&", U+2028 and U+2029 as \u escapes),
//        or null when absent.
//   6    nothing (the served pages are never bundles).
//   7-11 the constants null, null, null, false, null.
//
// DRIFT: a filled page that still contains "{{" or "{%" anywhere (an
// expression the table does not know, or a query value holding one) must
// not be served; `has_template_drift` tells.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_API_VIZ_PAGE_TEMPLATE_H_
#define MARNIVOLE_API_VIZ_PAGE_TEMPLATE_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace marnivole {

// The query values a page is filled from, read raw from the request path.
struct PageQuery {
  std::string doc_id;                           // "" when absent
  std::string mode;                             // "reify" when absent
  std::optional<std::string> insertion_method;  // none when absent
};

// doc_id, mode and insertion_method of the path's query, each the first
// non-empty value of its name (`query_string`: no percent-decoding).
PageQuery page_query(std::string_view path);

// The eleven expression texts, in replacement order.
inline constexpr std::array<std::string_view, 11> kTemplateExpressions = {
    "{{ doc_id or '' }}",
    "{{ mode }}",
    "{{ insertion_method or '' }}",
    "{{ (insertion_method or none) | tojson }}",
    "{{ insertion_method | tojson if insertion_method is not none else 'null' }}",
    "{% if is_bundle %}&nbsp;|&nbsp;<b>bundle</b>=<code>true</code>{% endif %}",
    "{{ embedded_data | safe if embedded_data is defined else \"null\" }}",
    "{{ bundle_meta | safe if bundle_meta is defined else \"null\" }}",
    "{{ bundle_graph_type | safe if bundle_graph_type is defined else \"null\" }}",
    "{{ cdc_enabled | safe if cdc_enabled is defined else \"false\" }}",
    "{{ cdc_ws_url | safe if cdc_ws_url is defined else \"null\" }}",
};

// The stored page with every expression replaced (one pass).
std::string fill_page_template(std::string_view stored, const PageQuery& query);

// True when the text contains "{{" or "{%".
bool has_template_drift(std::string_view page);

// & < > " ' as entities (the ampersand first).
std::string html_escape(std::string_view text);

// The text as a JSON string literal (the compact writer's escaping) with
// "<", ">", "&", U+2028 and U+2029 further written as \u escapes, so that it
// can stand inside a script element and still reads back as the text.
std::string script_json_string(std::string_view text);

}  // namespace marnivole

#endif  // MARNIVOLE_API_VIZ_PAGE_TEMPLATE_H_
