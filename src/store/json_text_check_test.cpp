#include "store/json_text_check.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json_reader.h"

namespace marnivole {
namespace json_text_check_test {

// The check accepts exactly the texts the reader accepts, and refuses the
// others with the reader's own message.
TEST(RequireJsonText, AgreesWithTheReader) {
  const std::string texts[] = {
      "{}", " [1,2.5,-3e2,\"x\",true,false,null] ", "\"\\u00e9\"", "0", "{\"a\":{\"a\":1},\"a\":2}",
      "", "{", "[1,]", "{\"a\" 1}", "01", "nul", "\"\\ud800\"", "[] []", std::string("\"a\0b\"", 5),
      "\"\xff\"", "1e999", "[" + std::string(2000, '[') + std::string(2001, ']'),
  };
  for (const std::string& text : texts) {
    const auto parsed = parse_json(text);
    for (const DatabaseBackend backend : {DatabaseBackend::kSqlite, DatabaseBackend::kPostgres}) {
      const DatabaseResult<void> checked = require_json_text(text, backend);
      ASSERT_EQ(checked.has_value(), parsed.has_value()) << text;
      if (parsed) continue;
      EXPECT_EQ(checked.error(), DatabaseError(backend, DatabaseError::InvalidPayload{parsed.error().to_string()}))
          << text;
    }
  }
}

}  // namespace json_text_check_test
}  // namespace marnivole
