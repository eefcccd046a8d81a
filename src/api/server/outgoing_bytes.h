// The bytes of one write of an answer, exactly as they go on the wire (the
// head, the body or a piece with its chunk framing), in order: texts the
// write owns, views of texts that outlive the server, and stretches of the
// answer files (api/budget/answer_files.h) that owned texts moved to.
//
// The writer sends what is at the front, memory through the socket as it
// is, a file stretch a slice at a time, and drops what was sent (an owned
// text goes as soon as all of it is); `move_to_files` moves each run of
// owned texts not sent yet to one stretch of the files, so that the bytes
// stay the same and their memory goes.
//
// Thread-safety: a plain value; `move_to_files` does disk work (call it
// off the I/O threads, the value moved there and back).
#ifndef MARNIVOLE_API_SERVER_OUTGOING_BYTES_H_
#define MARNIVOLE_API_SERVER_OUTGOING_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "api/budget/answer_files.h"
#include "api/budget/kept_text.h"

namespace marnivole {

class OutgoingBytes {
 public:
  // A stretch of the answer files, shared with a read of it under way.
  using FileStretch = std::shared_ptr<const AnswerFiles::Extent>;

  void add(std::string text);
  void add_view(std::string_view text);

  bool empty() const noexcept { return segments_.empty(); }
  // The bytes not sent yet.
  std::uint64_t size() const noexcept { return size_; }
  // The memory its owned texts hold.
  std::size_t memory_bytes() const noexcept;
  // Whether any of it is in the files.
  bool in_files() const noexcept;

  // The memory at the front, up to the first file stretch (empty when the
  // front is one); the buffers name the texts held here.
  std::vector<boost::asio::const_buffer> memory_front() const;
  // The file stretch at the front (null when the front is memory), and
  // where in it the bytes not sent begin, and how many are left of it.
  FileStretch file_front() const;
  std::uint64_t file_front_at() const;
  std::uint64_t file_front_left() const;

  // `bytes` of the front were sent: they go.
  void sent(std::uint64_t bytes);

  // Moves each run of owned texts to one stretch of `files` for `client`:
  // true when none is left in memory; on a refusal, the texts not moved
  // stay, and `refusal` says why.
  bool move_to_files(AnswerFiles& files, std::string_view client, std::string* refusal = nullptr);

 private:
  struct Segment {
    enum class Kind : std::uint8_t { kOwned, kView, kFile } kind = Kind::kOwned;
    std::string owned;
    std::string_view view;
    FileStretch file;
    std::uint64_t at = 0;  // sent of it
    std::uint64_t whole() const noexcept {
      return kind == Kind::kOwned ? owned.size() : kind == Kind::kView ? view.size() : file->size();
    }
    std::uint64_t left() const noexcept { return whole() - at; }
  };

  std::deque<Segment> segments_;
  std::uint64_t size_ = 0;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_OUTGOING_BYTES_H_
