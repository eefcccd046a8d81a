/*
 * Pins down the texts and codes that contract errors show to the outside, and the quoted form used
 * inside some of them. The first test walks a table with one row for each variant and compares
 * index, display text and code. The next two look closer at variants with a payload: the reader's
 * error kept inside InvalidJson, and operators shown in quoted form. The last test leaves the
 * errors aside and checks quote_debug directly, character class by character class.
 */
#include "contracts/contract_error.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>

#include "json/quote_debug.h"

namespace marnivole {
namespace contract_error_test {

// The expected strings are written out in full rather than built from the templates, so a change
// to a text, a code or the order of the variants shows up as a failure here.
TEST(ContractErrorTest, EveryVariantHasItsTextAndCode) {
  struct Case {
    ContractError error;
    int index;
    std::string display;
    std::string code;
  };
  const Case cases[] = {
      {ContractError::InvalidJson(parse_json("").error()), 0, "invalid JSON contract payload: EOF while parsing a value at line 1 column 0", "MARNIVOLE_CONTRACT_INVALID_JSON"},
      {ContractError::EvidenceDigestObject(), 1, "evidence-pack digest must be a JSON object", "MARNIVOLE_CONTRACT_EVIDENCE_DIGEST_OBJECT"},
      {ContractError::MetadataFilterRequestType(), 2, "metadata-filter request must be a JSON object", "MARNIVOLE_CONTRACT_METADATA_FILTER_REQUEST_TYPE"},
      {ContractError::MetadataFilterMetadataMissing(), 3, "metadata-filter request requires metadata", "MARNIVOLE_CONTRACT_METADATA_FILTER_METADATA_MISSING"},
      {ContractError::MetadataFilterMetadataType(), 4, "metadata-filter metadata must be a JSON object", "MARNIVOLE_CONTRACT_METADATA_FILTER_METADATA_TYPE"},
      {ContractError::MetadataFilterWhereType("list"), 5, "where must be a dict or None, got list", "MARNIVOLE_CONTRACT_METADATA_FILTER_WHERE_TYPE"},
      {ContractError::MetadataFilterLogicalClausesType("$and", "int"), 6, "logical operator \"$and\" requires an iterable clause list, got int", "MARNIVOLE_CONTRACT_METADATA_FILTER_LOGICAL_CLAUSES_TYPE"},
      {ContractError::MetadataFilterUnsupportedOperator("$regex"), 7, "Unsupported where operator: \"$regex\"", "MARNIVOLE_CONTRACT_METADATA_FILTER_UNSUPPORTED_OPERATOR"},
      {ContractError::ShortIdRequestType(), 8, "short-id request must be a JSON object", "MARNIVOLE_CONTRACT_SHORT_ID_REQUEST_TYPE"},
      {ContractError::ShortIdStateInvalid(), 9, "short-id request has an invalid state", "MARNIVOLE_CONTRACT_SHORT_ID_STATE_INVALID"},
      {ContractError::ShortIdInvalid(), 10, "Only <sid>… is accepted in id fields.", "MARNIVOLE_CONTRACT_SHORT_ID_INVALID"},
      {ContractError::ShortIdUnknown("x3"), 11, "Unknown short id 'x3' for this run.", "MARNIVOLE_CONTRACT_SHORT_ID_UNKNOWN"},
      {ContractError::StateUpdateRequestType(), 12, "state-update request must be a JSON object", "MARNIVOLE_CONTRACT_STATE_UPDATE_REQUEST_TYPE"},
      {ContractError::StateUpdateStateType(), 13, "state-update state must be a JSON object", "MARNIVOLE_CONTRACT_STATE_UPDATE_STATE_TYPE"},
      {ContractError::StateUpdateItemType(), 14, "state-update item must be a two-item array", "MARNIVOLE_CONTRACT_STATE_UPDATE_ITEM_TYPE"},
      {ContractError::StateUpdatePayloadType(), 15, "state-update payload must be a JSON object", "MARNIVOLE_CONTRACT_STATE_UPDATE_PAYLOAD_TYPE"},
      {ContractError::StateUpdateTargetType(), 16, "state-update append target must be a list", "MARNIVOLE_CONTRACT_STATE_UPDATE_TARGET_TYPE"},
      {ContractError::StateUpdateConflict(), 17, "Either update or state_update can be used", "MARNIVOLE_CONTRACT_STATE_UPDATE_CONFLICT"},
      {ContractError::EventEnvelopeType(), 18, "event envelope must be a JSON object", "MARNIVOLE_CONTRACT_EVENT_ENVELOPE_TYPE"},
      {ContractError::EventTypeMissing(), 19, "event envelope requires string type", "MARNIVOLE_CONTRACT_EVENT_TYPE_MISSING"},
      {ContractError::EventTypeUnsupported("entity.exploded"), 20, "unsupported entity event type: entity.exploded", "MARNIVOLE_CONTRACT_EVENT_TYPE_UNSUPPORTED"},
      {ContractError::EventEntityType(), 21, "event envelope requires a JSON object entity", "MARNIVOLE_CONTRACT_EVENT_ENTITY_TYPE"},
      {ContractError::EventEntityIdMissing(), 22, "event envelope entity requires string id", "MARNIVOLE_CONTRACT_EVENT_ENTITY_ID_MISSING"},
      {ContractError::EventSeqInvalid(), 23, "event envelope requires positive integer event_seq", "MARNIVOLE_CONTRACT_EVENT_SEQ_INVALID"},
      {ContractError::EventSequenceOrder(), 24, "event replay sequence must be strictly increasing", "MARNIVOLE_CONTRACT_EVENT_SEQUENCE_ORDER"},
      {ContractError::EventReplayEventsMissing(), 25, "event replay request requires an events array", "MARNIVOLE_CONTRACT_EVENT_REPLAY_EVENTS_MISSING"},
      {ContractError::WorkflowTopologyRequestType(), 26, "workflow topology request must be a JSON object", "MARNIVOLE_CONTRACT_WORKFLOW_TOPOLOGY_REQUEST_TYPE"},
      {ContractError::WorkflowTopologyStringArray("node_ids"), 27, "workflow topology request requires string array node_ids", "MARNIVOLE_CONTRACT_WORKFLOW_TOPOLOGY_STRING_ARRAY"},
      {ContractError::WorkflowTopologyEdgesType(), 28, "workflow topology request requires edge pairs", "MARNIVOLE_CONTRACT_WORKFLOW_TOPOLOGY_EDGES_TYPE"},
      {ContractError::WorkflowTopologyStringType("start"), 29, "workflow topology request requires string start", "MARNIVOLE_CONTRACT_WORKFLOW_TOPOLOGY_STRING_TYPE"},
  };
  // Makes a new variant without a row fail at once. Together with the index check in the loop, it
  // also shows that no variant is listed twice in place of another.
  ASSERT_EQ(std::size(cases), std::variant_size_v<ContractError::Payload>);
  // Collects the codes to show that they are distinct: two variants sharing a code would leave the
  // set smaller than the table.
  std::set<std::string> codes;
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.index(), c.index);
    EXPECT_EQ(c.error.display(), c.display) << c.index;
    EXPECT_EQ(c.error.code(), c.code) << c.index;
    codes.insert(std::string(c.error.code()));
  }
  EXPECT_EQ(codes.size(), std::size(cases));
}

TEST(ContractErrorTest, InvalidJsonKeepsReaderError) {
  const ContractError e = ContractError::InvalidJson(parse_json("trux").error());
  // An assertion rather than an expectation, because the next line dereferences the pointer.
  ASSERT_NE(e.get<ContractError::InvalidJson>(), nullptr);
  // "tru" still matches the literal true; the x is the fourth character, and columns of characters
  // count from 1.
  EXPECT_EQ(e.get<ContractError::InvalidJson>()->error.column, 4u);
  EXPECT_EQ(e.display(), "invalid JSON contract payload: expected ident at line 1 column 4");
  // Asking for a variant the error does not hold answers null, so get() also serves as a type
  // test.
  EXPECT_EQ(ContractError(ContractError::ShortIdInvalid()).get<ContractError::InvalidJson>(), nullptr);
}

// Both variants that carry an operator must escape it. A quote in $a"b comes out as \", and a line
// break as the two characters \n, which keeps the message on one line. The type name NoneType
// stays without quotes.
TEST(ContractErrorTest, OperatorUsesQuotedForm) {
  EXPECT_EQ(ContractError(ContractError::MetadataFilterUnsupportedOperator("$a\"b")).display(),
            "Unsupported where operator: \"$a\\\"b\"");
  EXPECT_EQ(ContractError(ContractError::MetadataFilterLogicalClausesType("$or\n", "NoneType")).display(),
            "logical operator \"$or\\n\" requires an iterable clause list, got NoneType");
}

TEST(QuoteDebugTest, Table) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // Inputs are UTF-8 bytes, while the escapes show code points: e3 80 80 decodes to U+3000. The
  // NUL row passes its length, because a plain literal would end at the NUL and give an empty
  // string. A combining mark is escaped even behind its base letter, so "e" stays and U+0301 does
  // not. A byte that is not UTF-8 turns into the replacement character U+FFFD, written as itself
  // and not as an escape.
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"it's", "\"it's\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("\0", 1), "\"\\0\""},
      {"\x1b\x7f\x01", "\"\\u{1b}\\u{7f}\\u{1}\""},
      {"\xc2\x85", "\"\\u{85}\""},                          // Cc
      {"\xc2\xa0", "\"\\u{a0}\""},                          // Zs other than space
      {"\xe3\x80\x80", "\"\\u{3000}\""},                   // Zs
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u{2028}\\u{2029}\""},  // Zl, Zp
      {"\xc2\xad\xe2\x80\x8b", "\"\\u{ad}\\u{200b}\""},    // Cf
      {"\xef\xbf\xbe", "\"\\u{fffe}\""},                   // Cn
      {"\xf3\xb0\x80\x80", "\"\\u{f0000}\""},             // Co
      {"\xee\x80\x80", "\"\\u{e000}\""},                   // Co
      {"e\xcc\x81", "\"e\\u{301}\""},                        // combining mark
      {"\xe2\x80\x8d", "\"\\u{200d}\""},                   // Other_Grapheme_Extend (and Cf)
      {"\xef\xbe\x9e", "\"\\u{ff9e}\""},                   // Other_Grapheme_Extend, Lm
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},  // printable
      {"\xff", "\"\xef\xbf\xbd\""},                         // not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(quote_debug(c.text), c.quoted) << c.text;
}

}  // namespace contract_error_test
}  // namespace marnivole
