#include "api/server/streamed_body.h"

#include <utility>

namespace marnivole {

bool StreamedBodyChannel::write(std::string piece) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !in_flight_ || closed_; });
    if (closed_) return false;
    in_flight_ = true;
  }
  deliver_(std::move(piece));
  return true;
}

void StreamedBodyChannel::wait_written() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !in_flight_ || closed_; });
}

void StreamedBodyChannel::piece_written(bool ok) {
  {
    std::lock_guard lock(mutex_);
    in_flight_ = false;
    if (!ok) closed_ = true;
  }
  changed_.notify_all();
}

void StreamedBodyChannel::close() { piece_written(false); }

std::string chunk_head(std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char digits[2 * sizeof(std::size_t)];
  std::size_t n = 0;
  do {
    digits[n++] = kDigits[size % 16];
    size /= 16;
  } while (size != 0);
  std::string head;
  head.reserve(n + 2);
  while (n > 0) head += digits[--n];
  head += "\r\n";
  return head;
}

}  // namespace marnivole
