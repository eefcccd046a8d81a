// A body written as it is read (ApiEffectResponse::body_writer), between the
// blocking thread that runs the writer and the connection that sends it.
//
// StreamedBodyChannel is the writer's sink. `write` hands a piece to the
// connection through `deliver` (which posts it to the connection's strand)
// and first waits until the piece before it is written, so at most one piece
// is in flight and one is being made: a slow reader slows the writer, and
// the server never holds more of the body than that. The connection reports
// each piece with `piece_written`; a failed write or a closed connection
// (`close`) makes every later `write` answer false at once, so the writer
// stops. `wait_written` waits for the piece in flight, so that the
// writer's end reaches the connection after its last piece.
//
// Chunked framing (HTTP/1.1): each piece is "{size in hex}\r\n", the piece,
// "\r\n"; the body ends with kLastChunk. An HTTP/1.0 client gets the pieces
// as they are and the connection's close as the end.
//
// Thread-safety: `write` and `wait_written` on the writer's thread,
// `piece_written` and `close` on the connection's; the channel guards its own
// state.
#ifndef MARNIVOLE_API_SERVER_STREAMED_BODY_H_
#define MARNIVOLE_API_SERVER_STREAMED_BODY_H_

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "api/routes/api_effect.h"

namespace marnivole {

class StreamedBodyChannel final : public BodySink {
 public:
  explicit StreamedBodyChannel(std::function<void(std::string)> deliver) : deliver_(std::move(deliver)) {}

  bool write(std::string piece) override;
  void wait_written();
  // `ok` false: the write failed, the connection is cut.
  void piece_written(bool ok);
  void close();

 private:
  std::function<void(std::string)> deliver_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool in_flight_ = false;  // guarded by mutex_
  bool closed_ = false;     // guarded by mutex_
};

// "{size in lower-case hex}\r\n".
std::string chunk_head(std::size_t size);
inline constexpr std::string_view kChunkEnd = "\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_STREAMED_BODY_H_
