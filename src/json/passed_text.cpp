#include "json/passed_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace marnivole {

PassedText::PassedText(std::string& text) noexcept
    : text_(text), page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
  const auto base = reinterpret_cast<std::uintptr_t>(text_.data());
  first_page_ = static_cast<std::size_t>((base + page_ - 1) / page_ * page_ - base);
  released_ = first_page_;
}

void PassedText::pass(const char* end) noexcept {
  // (Compared as addresses: `end` may be in another buffer.)
  const auto base = reinterpret_cast<std::uintptr_t>(text_.data());
  const auto at = reinterpret_cast<std::uintptr_t>(end);
  if (at < base || at > base + text_.size()) return;
  const auto offset = static_cast<std::size_t>(at - base);
  if (offset < released_ + kStep) return;
  // Whole pages only: the page the offset falls in may still be read, and
  // the bytes past the text belong to the allocator.
  const std::size_t to = static_cast<std::size_t>((base + offset) / page_ * page_ - base);
  // Anonymous private memory reads as zero pages afterwards; a failure
  // leaves the pages where they are, which costs memory, not correctness.
  if (madvise(text_.data() + released_, to - released_, MADV_DONTNEED) == 0) released_ = to;
}

}  // namespace marnivole
