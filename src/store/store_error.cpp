#include "store/store_error.h"

#include <charconv>

#include "json/quote_debug.h"

namespace marnivole {
namespace {

void push_unsigned(std::string& out, std::uint64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void push_signed(std::string& out, std::int64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace

std::string_view recovery_identifier_label(RecoveryIdentifier identifier) noexcept {
  switch (identifier) {
    case RecoveryIdentifier::Namespace:
      return "namespace";
    case RecoveryIdentifier::Consumer:
      return "consumer";
    case RecoveryIdentifier::ProjectionNamespace:
      return "projection namespace";
    case RecoveryIdentifier::ProjectionKey:
      return "projection key";
  }
  return "namespace";
}

StoreError StoreError::VectorDimensionMismatch(std::uint64_t expected, std::uint64_t actual) {
  StoreError error(StoreErrorKind::VectorDimensionMismatch);
  error.first_ = expected;
  error.second_ = actual;
  return error;
}

StoreError StoreError::CursorOutOfRange(std::int64_t requested, std::int64_t latest) {
  StoreError error(StoreErrorKind::CursorOutOfRange);
  error.first_ = static_cast<std::uint64_t>(requested);
  error.second_ = static_cast<std::uint64_t>(latest);
  return error;
}

StoreError StoreError::CursorRegresses(std::int64_t stored, std::int64_t requested) {
  StoreError error(StoreErrorKind::CursorRegresses);
  error.first_ = static_cast<std::uint64_t>(stored);
  error.second_ = static_cast<std::uint64_t>(requested);
  return error;
}

StoreError StoreError::RestoredSequenceInvalid(std::string namespace_name, std::int64_t seq) {
  StoreError error(StoreErrorKind::RestoredSequenceInvalid);
  error.text1_ = std::move(namespace_name);
  error.first_ = static_cast<std::uint64_t>(seq);
  return error;
}

StoreError StoreError::RestoredEventIdDuplicated(std::string event_id, std::string namespace_name) {
  StoreError error(StoreErrorKind::RestoredEventIdDuplicated);
  error.text1_ = std::move(event_id);
  error.text2_ = std::move(namespace_name);
  return error;
}

StoreError StoreError::EventIdNamespaceCollision(std::string event_id, std::string owner_namespace,
                                                 std::string request_namespace) {
  StoreError error(StoreErrorKind::EventIdNamespaceCollision);
  error.text1_ = std::move(event_id);
  error.text2_ = std::move(owner_namespace);
  error.text3_ = std::move(request_namespace);
  return error;
}

StoreError StoreError::RestoredProjectionKeyDuplicated(std::string key, std::string namespace_name) {
  StoreError error(StoreErrorKind::RestoredProjectionKeyDuplicated);
  error.text1_ = std::move(key);
  error.text2_ = std::move(namespace_name);
  return error;
}

StoreError StoreError::InvalidRecoveryIdentifier(RecoveryIdentifier identifier) {
  StoreError error(StoreErrorKind::InvalidRecoveryIdentifier);
  error.first_ = static_cast<std::uint64_t>(identifier);
  return error;
}

StoreError StoreError::InvalidEntityEventPayload(std::string detail) {
  StoreError error(StoreErrorKind::InvalidEntityEventPayload);
  error.text1_ = std::move(detail);
  return error;
}

StoreError StoreError::UnsupportedEntityEventOperation(std::string operation) {
  StoreError error(StoreErrorKind::UnsupportedEntityEventOperation);
  error.text1_ = std::move(operation);
  return error;
}

StoreError StoreError::Backend(std::string backend, std::string message) {
  StoreError error(StoreErrorKind::Backend);
  error.text1_ = std::move(backend);
  error.text2_ = std::move(message);
  return error;
}

std::string StoreError::display() const {
  std::string out;
  switch (kind_) {
    case StoreErrorKind::EmptyNamespace:
      return "namespace must not be empty";
    case StoreErrorKind::EmptyGraphRecordId:
      return "graph record id must not be empty";
    case StoreErrorKind::VectorDimensionMismatch:
      out = "vector dimension mismatch: expected ";
      push_unsigned(out, first_);
      out += ", got ";
      push_unsigned(out, second_);
      return out;
    case StoreErrorKind::NonFiniteVector:
      return "vector contains a non-finite value";
    case StoreErrorKind::ZeroVectorCosine:
      return "cosine distance is undefined for a zero vector";
    case StoreErrorKind::CursorOutOfRange:
      out = "replay cursor ";
      push_signed(out, signed_first());
      out += " exceeds latest event sequence ";
      push_signed(out, signed_second());
      return out;
    case StoreErrorKind::CursorRegresses:
      out = "replay cursor cannot regress from ";
      push_signed(out, signed_first());
      out += " to ";
      push_signed(out, signed_second());
      return out;
    case StoreErrorKind::RestoredSequenceInvalid:
      out = "restored event sequence for namespace ";
      push_quote_debug(out, text1_);
      out += " must be positive and strictly increasing; got ";
      push_signed(out, signed_first());
      return out;
    case StoreErrorKind::RestoredEventIdDuplicated:
      out = "restored event id ";
      push_quote_debug(out, text1_);
      out += " is duplicated in namespace ";
      push_quote_debug(out, text2_);
      return out;
    case StoreErrorKind::EventIdNamespaceCollision:
      out = "event id ";
      push_quote_debug(out, text1_);
      out += " belongs to namespace ";
      push_quote_debug(out, text2_);
      out += ", not ";
      push_quote_debug(out, text3_);
      return out;
    case StoreErrorKind::RestoredProjectionKeyDuplicated:
      out = "restored named projection key ";
      push_quote_debug(out, text1_);
      out += " is duplicated in namespace ";
      push_quote_debug(out, text2_);
      return out;
    case StoreErrorKind::InvalidRecoveryIdentifier:
      out = recovery_identifier_label(identifier());
      out += " must not be empty or contain a NUL byte";
      return out;
    case StoreErrorKind::InvalidRecoveryBatchLimit:
      return "recovery batch limit must be positive";
    case StoreErrorKind::InvalidEntityEventPayload:
      out = "invalid entity event payload: ";
      out += text1_;
      return out;
    case StoreErrorKind::UnsupportedEntityEventOperation:
      out = "unsupported entity event operation ";
      push_quote_debug(out, text1_);
      return out;
    case StoreErrorKind::Backend:
      out = text1_;
      out += " store failure: ";
      out += text2_;
      return out;
  }
  return out;
}

}  // namespace marnivole
