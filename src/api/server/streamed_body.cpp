/*
 * Runs a producer's call so that a throw becomes a 500 answer in the piece, and writes the size
 * lines of HTTP chunks.
 */
#include "api/server/streamed_body.h"

#include <utility>

namespace marnivole {

BodyPiece next_body_piece(BodyProducer producer) {
  BodyPiece piece{.producer = std::move(producer), .text = {}, .more = false};
  try {
    piece.more = piece.producer(piece.text);
  } catch (...) {
    piece.more = std::unexpected(ApiEffectResponse{"text/plain; charset=utf-8", "Internal Server Error", 500});
  }
  return piece;
}

std::string chunk_head(std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char digits[2 * sizeof(std::size_t)];
  std::size_t n = 0;
  // Digits come out lowest first and are reversed below: 26 stores 'a' then '1' and yields "1a".
  // The do-while gives size 0 its one digit.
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
