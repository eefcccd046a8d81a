// PassedText: a text handed over to be read once, front to back, whose
// memory is let go as its reader passes it, so that the text and what is
// written from it are not both held whole (a large event's payload and the
// frame written of it).
//
// pass(end) says that no byte before `end` (a place in the text; any other
// says nothing) is read again: the whole
// pages of the text's buffer before it go back to the system, a megabyte
// or more at a time (so that a long text costs a system call a megabyte at
// most). Their bytes read as zero afterwards; the string stays valid, its
// size unchanged, and is freed as any string is. A short text (within the
// string object itself) is never touched.
//
// Thread-safety: belongs to one thread at a time, as the text does.
#ifndef MARNIVOLE_JSON_PASSED_TEXT_H_
#define MARNIVOLE_JSON_PASSED_TEXT_H_

#include <cstddef>
#include <string>

namespace marnivole {

class PassedText {
 public:
  explicit PassedText(std::string& text) noexcept;
  PassedText(const PassedText&) = delete;
  PassedText& operator=(const PassedText&) = delete;

  void pass(const char* end) noexcept;
  // Bytes of the text given back so far (whole pages).
  std::size_t released() const noexcept { return released_ - first_page_; }

 private:
  static constexpr std::size_t kStep = std::size_t{1} << 20;

  std::string& text_;
  std::size_t page_;
  // Offsets in the text: its first page boundary, and the end of what was
  // given back.
  std::size_t first_page_;
  std::size_t released_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_JSON_PASSED_TEXT_H_
