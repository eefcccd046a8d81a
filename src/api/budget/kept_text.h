// A text that a body producer keeps between its calls (api_effect.h): what
// it made and has not handed out yet, a row it may still replace. It is in
// memory, or, once moved (`move_to`: its request's share was asked to make
// room, memory_budget.h, MOVING), in the answer files (answer_files.h),
// from where it is read back as it is handed out: the same bytes.
//
// Thread-safety: a plain value, used by one thread at a time (the
// producer's call, or the move between two calls); reading it back and
// moving it do disk work.
#ifndef MARNIVOLE_API_BUDGET_KEPT_TEXT_H_
#define MARNIVOLE_API_BUDGET_KEPT_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/budget/answer_files.h"

namespace marnivole {

// The memory a text holds of its own: its buffer, none while it is short
// enough to be kept inside the string itself.
inline std::size_t text_memory(const std::string& text) noexcept {
  return text.capacity() > std::string().capacity() ? text.capacity() : 0;
}

class KeptText {
 public:
  KeptText() = default;
  explicit KeptText(std::string text) : text_(std::move(text)) {}

  bool empty() const noexcept { return size() == 0; }
  // The bytes left, and what of them is in memory (the text's whole
  // buffer while any of it is left there).
  std::uint64_t size() const noexcept { return (file_ ? file_.size() : text_.size()) - at_; }
  std::size_t memory_bytes() const noexcept { return file_ || empty() ? 0 : text_memory(text_); }
  bool in_files() const noexcept { return static_cast<bool>(file_); }

  // Appends up to `most` bytes of what is left to `out` and drops them (the
  // whole text is handed over without a copy when it fits and `out` is
  // empty); false when the files fail (nothing appended).
  bool take(std::string& out, std::size_t most);
  // Moves what is left to `files` for `client`: false when they refuse it
  // (it stays in memory).
  bool move_to(AnswerFiles& files, std::string_view client);

 private:
  void drop_if_empty();

  std::string text_;
  AnswerFiles::Extent file_;
  std::uint64_t at_ = 0;  // handed out before it
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_BUDGET_KEPT_TEXT_H_
