// A body produced a piece at a time (ApiEffectResponse::body_producer), as
// the connection that sends it asks for the pieces.
//
// produce_body_piece calls the producer once on the given pool (one of the
// server's reader pools, or an executor of theirs) and hands the piece, with
// the producer itself, back to `done` on the connection's executor. The
// connection asks for a piece as the one before goes to the socket (the
// second once the first is out) and keeps at most that one waiting, so a
// body is never made more than a piece ahead
// of its client, and while the client reads nothing is held for it but the
// producer's own state (for the readers of run history: the text made but
// not handed out yet, in pieces), its share of the memory budget (which
// covers those and the pieces the connection holds) and the pieces: no
// thread, no store read, no database connection. An exception that
// escapes the producer is its failure, answered 500 as call_answer answers
// one (handler_outcome.h).
//
// Framing: on HTTP/1.1 each non-empty piece is a chunk ("{size in hex}\r\n",
// the piece, "\r\n") and the body ends with kLastChunk; an HTTP/1.0 client
// gets the pieces as they are and the connection's close as the end. An
// empty piece is not written.
//
// Thread-safety: the producer goes to one thread at a time (the pool's, then
// the connection's); `done` runs on `executor`.
#ifndef MARNIVOLE_API_SERVER_STREAMED_BODY_H_
#define MARNIVOLE_API_SERVER_STREAMED_BODY_H_

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api/routes/api_effect.h"

namespace marnivole {

// One call of a producer, as it comes back to the connection.
struct BodyPiece {
  BodyProducer producer;  // for the next piece
  std::string text;
  std::expected<bool, ApiEffectResponse> more;  // as the producer answered
};

// The producer's call, on any thread: never throws.
BodyPiece next_body_piece(BodyProducer producer);

template <class Pool, class Executor, class Done>
void produce_body_piece(Pool&& pool, const Executor& executor, BodyProducer producer, Done done) {
  // The work guard keeps the connection's I/O threads serving until the
  // piece is back.
  boost::asio::post(pool, [producer = std::move(producer), done = std::move(done),
                           work = boost::asio::make_work_guard(executor)]() mutable {
    boost::asio::post(work.get_executor(),
                      [piece = next_body_piece(std::move(producer)), done = std::move(done)]() mutable {
                        done(std::move(piece));
                      });
  });
}

// "{size in lower-case hex}\r\n".
std::string chunk_head(std::size_t size);
inline constexpr std::string_view kChunkEnd = "\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_STREAMED_BODY_H_
