// What an audit record keeps of the texts it copies from a request or a
// principal. A record outlives its request for as long as its ring keeps it
// (audit_ring.h), and some of its texts are the caller's own choice (a
// syscall's version, an approved capability name in every later "granted"
// list), so each is kept to a few kilobytes:
//
//   audit_text   the text whole when it has at most kAuditTextBytes bytes;
//                else its longest prefix of whole UTF-8 characters within
//                kAuditTextBytes bytes, followed by the marker
//                "...[cut N bytes]", N being the bytes left out
//   audit_names  each name through audit_text, in order, while the kept
//                names' bytes total at most kAuditNamesBytes; when one would
//                pass that, it and the rest are replaced by the one item
//                "...[cut N names]"
//
// Texts within the bounds are kept unchanged, so ordinary records read as
// before. A decision is always taken on the whole texts; only the record is
// cut.
//
// Thread-safety: pure functions.
#ifndef MARNIVOLE_API_CAPABILITIES_AUDIT_TEXT_H_
#define MARNIVOLE_API_CAPABILITIES_AUDIT_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace marnivole {

inline constexpr std::size_t kAuditTextBytes = 4096;
inline constexpr std::size_t kAuditNamesBytes = 16384;

std::string audit_text(std::string_view text);

// `Names` is any range of texts (string, string_view).
template <class Names>
std::vector<std::string> audit_names(const Names& names);

// The list marker of audit_names (exposed for the template below).
std::string audit_names_cut_marker(std::size_t cut);

template <class Names>
std::vector<std::string> audit_names(const Names& names) {
  std::vector<std::string> out;
  std::size_t total = 0;
  std::size_t cut = 0;
  for (const auto& name : names) {
    if (cut == 0) {
      std::string kept = audit_text(name);
      if (total + kept.size() <= kAuditNamesBytes) {
        total += kept.size();
        out.push_back(std::move(kept));
        continue;
      }
    }
    ++cut;
  }
  if (cut > 0) out.push_back(audit_names_cut_marker(cut));
  return out;
}

}  // namespace marnivole

#endif  // MARNIVOLE_API_CAPABILITIES_AUDIT_TEXT_H_
