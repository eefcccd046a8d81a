#include "api/capabilities/audit_text.h"

namespace marnivole {

namespace {

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string audit_text(std::string_view text) {
  if (text.size() <= kAuditTextBytes) return std::string(text);
  // Back off to the start of the character that would be split.
  std::size_t keep = kAuditTextBytes;
  while (keep > 0 && continuation_byte(text[keep])) --keep;
  std::string out(text.substr(0, keep));
  out += "...[cut ";
  out += std::to_string(text.size() - keep);
  out += " bytes]";
  return out;
}

std::string audit_names_cut_marker(std::size_t cut) {
  return "...[cut " + std::to_string(cut) + " names]";
}

}  // namespace marnivole
