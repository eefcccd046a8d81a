/*
 * Keeps the bytes still to be sent as a queue of segments, each with the offset `at` of what has
 * gone out of it, and `size_` as the sum of what is left in them. Texts join at the back; the
 * writer takes memory buffers or a file stretch from the front, sends them and reports the count
 * to `sent`. Moving to files swaps segments in place, so neither the order nor `size_` changes.
 */
#include "api/server/outgoing_bytes.h"

#include <algorithm>
#include <utility>

namespace marnivole {

void OutgoingBytes::add(std::string text) {
  // An empty text gets no segment, or empty() would be false with nothing left to send.
  if (text.empty()) return;
  size_ += text.size();
  Segment& segment = segments_.emplace_back();
  segment.kind = Segment::Kind::kOwned;
  segment.owned = std::move(text);
}

void OutgoingBytes::add_view(std::string_view text) {
  if (text.empty()) return;
  size_ += text.size();
  Segment& segment = segments_.emplace_back();
  segment.kind = Segment::Kind::kView;
  segment.view = text;
}

std::size_t OutgoingBytes::memory_bytes() const noexcept {
  std::size_t bytes = 0;
  for (const Segment& segment : segments_) {
    if (segment.kind == Segment::Kind::kOwned) bytes += text_memory(segment.owned);
  }
  return bytes;
}

bool OutgoingBytes::in_files() const noexcept {
  for (const Segment& segment : segments_) {
    if (segment.kind == Segment::Kind::kFile) return true;
  }
  return false;
}

// The buffers point into the segments' texts, so use them before `sent` or `move_to_files` lets
// those texts go.
std::vector<boost::asio::const_buffer> OutgoingBytes::memory_front() const {
  std::vector<boost::asio::const_buffer> buffers;
  for (const Segment& segment : segments_) {
    if (segment.kind == Segment::Kind::kFile) break;
    const std::string_view text = segment.kind == Segment::Kind::kOwned ? std::string_view(segment.owned) : segment.view;
    buffers.push_back(boost::asio::buffer(text.substr(segment.at)));
  }
  return buffers;
}

OutgoingBytes::FileStretch OutgoingBytes::file_front() const {
  if (segments_.empty() || segments_.front().kind != Segment::Kind::kFile) return nullptr;
  return segments_.front().file;
}

std::uint64_t OutgoingBytes::file_front_at() const { return segments_.empty() ? 0 : segments_.front().at; }

std::uint64_t OutgoingBytes::file_front_left() const { return segments_.empty() ? 0 : segments_.front().left(); }

void OutgoingBytes::sent(std::uint64_t bytes) {
  size_ -= std::min(bytes, size_);
  while (bytes > 0 && !segments_.empty()) {
    Segment& front = segments_.front();
    // One count may span segments: with texts of 10 and 5 bytes, sent(12) pops the first and
    // leaves the second at 2.
    const std::uint64_t taken = std::min(bytes, front.left());
    front.at += taken;
    bytes -= taken;
    // Popped, not kept empty: its text's memory goes now.
    if (front.left() == 0) segments_.pop_front();
  }
}

bool OutgoingBytes::move_to_files(AnswerFiles& files, std::string_view client, std::string* refusal) {
  bool all_moved = true;
  for (auto run = segments_.begin(); run != segments_.end();) {
    if (run->kind != Segment::Kind::kOwned) {
      ++run;
      continue;
    }
    auto end = run;
    std::vector<std::string_view> texts;
    for (; end != segments_.end() && end->kind == Segment::Kind::kOwned; ++end) {
      // Only the unsent tail is written, which is why the new segment starts at 0.
      texts.push_back(std::string_view(end->owned).substr(end->at));
    }
    auto extent = files.write(client, texts);
    if (!extent) {
      if (refusal != nullptr) *refusal = std::move(extent.error());
      all_moved = false;
      // A refused run stays whole and later runs are still tried; `refusal` ends up with the last
      // reason.
      run = end;
      continue;
    }
    Segment moved;
    moved.kind = Segment::Kind::kFile;
    moved.file = std::make_shared<const AnswerFiles::Extent>(std::move(*extent));
    run = segments_.erase(run, end);
    // Changing the deque invalidates its iterators, so the walk goes on from the ones erase and
    // insert return.
    run = std::next(segments_.insert(run, std::move(moved)));
  }
  return all_moved;
}

}  // namespace marnivole
