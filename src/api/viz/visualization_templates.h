// The stored texts of the visualization pages, built into the server from
// the files in templates/ (embed_templates.cmake writes their bytes into a
// generated source at build time; the texts are exactly the files' bytes).
//
// Thread-safety: constants.
#ifndef MARNIVOLE_API_VIZ_VISUALIZATION_TEMPLATES_H_
#define MARNIVOLE_API_VIZ_VISUALIZATION_TEMPLATES_H_

#include <string_view>

namespace marnivole {

extern const std::string_view kCytoscapePageTemplate;  // templates/cytoscape.html
extern const std::string_view kD3PageTemplate;         // templates/d3.html
extern const std::string_view kGoPage;                 // templates/go.html, served as stored

}  // namespace marnivole

#endif  // MARNIVOLE_API_VIZ_VISUALIZATION_TEMPLATES_H_
