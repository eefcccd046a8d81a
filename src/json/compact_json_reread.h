// CompactJsonReread: a JSON text that the compact writer wrote, written
// again, a piece at a time and without building its value, as reading it
// (parse_json) and writing the value compact (compact_json) would write it.
//
// For such a text (its strings made well-formed UTF-8, unicode_text.h, where
// a stored text was not) the two differ only in numbers: the writer writes a
// double's shortest digits, and the reader, which is not correctly rounded
// past 15 significant digits or decimal exponents past +-22
// (json_number_reader.h), may read them as a neighbouring double
// (0.9185810067829513 reads back as 0.9185810067829512). So each number is
// read and written again, but for a plain integer of at most 18 digits,
// which reads back as it is; white space between tokens is dropped (the
// writer writes none); strings, literals and punctuation pass as they are.
// The text is not checked otherwise. `refused` tells whether the reader
// would refuse the text as far as it went, in the two ways it refuses what
// the writer wrote: nesting deeper than kJsonMaxDepth, or a number it
// reads as out of range; a caller that needs the reader's verdict on the
// whole text asks after `finish`.
//
// A number may be cut by the end of a piece: its start is kept back until
// the next piece completes it (or `finish`). A string's state goes on from
// piece to piece.
//
// Linear in the text; a piece whose numbers change is made again beside
// itself, any other is left in place.
//
// Thread-safety: one object belongs to one thread at a time.
#ifndef MARNIVOLE_JSON_COMPACT_JSON_REREAD_H_
#define MARNIVOLE_JSON_COMPACT_JSON_REREAD_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace marnivole {

class CompactJsonReread {
 public:
  // The next piece of the text is out[from..]: it is replaced there by what
  // the text writes again so far (a number it ends in is kept back).
  void rewrite(std::string& out, std::size_t from);
  // The text's end: appends the number kept back, written again.
  void finish(std::string& out);
  bool refused() const noexcept { return refused_; }

 private:
  // Appends `number`, read and written again, to `out`.
  void push_number(std::string_view number, std::string& out);

  std::string kept_;  // the start of a number a piece ended in
  bool in_string_ = false;
  bool escaped_ = false;  // in a string, after a backslash
  int depth_ = 0;
  bool refused_ = false;
};

}  // namespace marnivole

#endif  // MARNIVOLE_JSON_COMPACT_JSON_REREAD_H_
