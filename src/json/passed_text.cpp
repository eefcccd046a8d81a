#include "json/passed_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace marnivole {

void PassedText::pass(std::size_t offset) noexcept {
  offset = std::min(offset, text_.size());
  if (offset < kStep) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<std::uintptr_t>(text_.data());
  if (!started_) {
    started_ = true;
    first_page_ = static_cast<std::size_t>((base + page - 1) / page * page - base);
    released_ = first_page_;
  }
  if (offset < released_ + kStep) return;
  // Whole pages only: the page the offset falls in may still be read, and
  // the bytes past the text belong to the allocator.
  const std::size_t to = static_cast<std::size_t>((base + offset) / page * page - base);
  if (to <= released_) return;
  // Anonymous private memory reads as zero pages afterwards; a failure
  // leaves the pages where they are, which costs memory, not correctness.
  if (madvise(text_.data() + released_, to - released_, MADV_DONTNEED) == 0) released_ = to;
}

}  // namespace marnivole
