#include "api/budget/kept_text.h"

#include <algorithm>
#include <utility>

namespace marnivole {

bool KeptText::take(std::string& out, std::size_t most) {
  const std::uint64_t bytes = std::min<std::uint64_t>(size(), most);
  if (bytes == 0) return true;
  if (file_) {
    if (!file_.read(at_, static_cast<std::size_t>(bytes), out)) return false;
  } else if (out.empty() && at_ == 0 && bytes == text_.size()) {
    out = std::exchange(text_, std::string());
    return true;
  } else {
    out.append(text_, static_cast<std::size_t>(at_), static_cast<std::size_t>(bytes));
  }
  at_ += bytes;
  drop_if_empty();
  return true;
}

bool KeptText::move_to(AnswerFiles& files, std::string_view client) {
  if (file_ || empty()) return true;
  const std::string_view left[] = {std::string_view(text_).substr(static_cast<std::size_t>(at_))};
  auto extent = files.write(client, left);
  if (!extent) return false;
  file_ = std::move(*extent);
  at_ = 0;
  // Moved out, not cleared: a cleared string keeps its buffer.
  std::exchange(text_, std::string());
  return true;
}

void KeptText::drop_if_empty() {
  if (size() != 0) return;
  // Moved out, not assigned over: a string given a short one keeps its
  // buffer, which the share no longer covers.
  std::exchange(text_, std::string());
  file_.reset();
  at_ = 0;
}

}  // namespace marnivole
