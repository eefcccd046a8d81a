/*
 * Turns a stored failure into its display text and sorts failures by whether the data is to blame.
 * The display path visits the payload with a visitor that knows only whether the backend is
 * SQLite, so one payload can read differently per store. The classifying functions look at the
 * variant and the engine fault, never at the text, so rewording a message cannot change how an
 * error is handled.
 */
#include "store/database_error.h"

#include "json/error_text.h"
#include "store/text_parameter_refusal.h"

namespace marnivole {
namespace {

// std::visit needs a call operator for every alternative of the payload, so a variant added to
// DatabaseErrorVariants without one here does not compile.
struct DisplayVisitor {
  bool sqlite;
  std::string operator()(const DatabaseError::Engine& v) const {
    return error_text(sqlite ? "SQLite operation failed: {}" : "PostgreSQL operation failed: {}", {v.message});
  }
  std::string operator()(const DatabaseError::Io& v) const {
    return error_text("filesystem operation failed: {}", {v.message});
  }
  std::string operator()(const DatabaseError::EmptyNamespace&) const { return "namespace must not be empty"; }
  std::string operator()(const DatabaseError::EventNamespaceConflict& v) const {
    return error_text("event_id {} already belongs to namespace {}, not {}",
                      {Quoted{v.event_id}, Quoted{v.holder_namespace}, Quoted{v.requested_namespace}});
  }
  std::string operator()(const DatabaseError::InvalidPayload& v) const {
    return error_text("event payload is not valid JSON: {}", {v.message});
  }
  std::string operator()(const DatabaseError::NegativeSequence& v) const {
    return error_text("sequence value must not be negative: {}", {v.value});
  }
  std::string operator()(const DatabaseError::InvalidIdentifier& v) const {
    return error_text("invalid PostgreSQL schema identifier {}", {Quoted{v.identifier}});
  }
  std::string operator()(const DatabaseError::TransactionAborted& v) const {
    return error_text("transaction aborted: {}", {v.reason});
  }
  std::string operator()(const DatabaseError::ContextMismatch&) const {
    return "SQLite cached session belongs to another execution context";
  }
  std::string operator()(const DatabaseError::RecordedRuntime& v) const {
    // Only SQLite puts a prefix before the wrapped error's text; PostgreSQL shows that text alone.
    return sqlite ? error_text("invalid recorded runtime transition: {}", {v.error.display()}) : v.error.display();
  }
  std::string operator()(const DatabaseError::RecordedRuntimeConflict& v) const {
    return error_text(sqlite ? "recorded runtime transition conflict: {}" : "recorded runtime conflict: {}", {v.detail});
  }
  std::string operator()(const DatabaseError::Store& v) const { return v.error.display(); }
  std::string operator()(const DatabaseError::NulTextParameter& v) const {
    // Wrapping the refusal in a temporary Engine reuses that overload's backend prefix: position 2
    // on PostgreSQL gives "PostgreSQL operation failed: text parameter $2 contains a NUL byte".
    // The temporary's default fault is never read, as classification works on the stored payload.
    return (*this)(DatabaseError::Engine{nul_text_parameter_refusal(v.position)});
  }
  std::string operator()(const DatabaseError::InvalidTextParameter& v) const {
    return (*this)(DatabaseError::Engine{invalid_text_parameter_refusal(v.position)});
  }
  std::string operator()(const DatabaseError::LimitExceeded& v) const {
    return (*this)(DatabaseError::Engine{v.message});
  }
  std::string operator()(const DatabaseError::StepMessagesTooLarge& v) const {
    return error_text("worker result would write {} bytes of step messages, more than {}", {v.bytes, v.bound});
  }
};

}  // namespace

std::string DatabaseError::display() const {
  return std::visit(DisplayVisitor{backend_ == DatabaseBackend::kSqlite}, payload());
}

UnstorableText unstorable_text(const DatabaseError& error) noexcept {
  if (error.is<DatabaseError::NulTextParameter>()) return UnstorableText::kNul;
  if (error.is<DatabaseError::InvalidTextParameter>()) return UnstorableText::kNotUtf8;
  if (error.is<DatabaseError::LimitExceeded>()) return UnstorableText::kTooLong;
  return UnstorableText::kNone;
}

// Refused texts are tested first because they are variants of their own and carry no EngineFault.
// A LimitExceeded, for example, maps to kTooLong and returns true before the engine lookup.
bool refuses_data(const DatabaseError& error) noexcept {
  if (unstorable_text(error) != UnstorableText::kNone) return true;
  const auto* engine = error.get<DatabaseError::Engine>();
  // The pointer is null when the payload is another variant, such as Io, which therefore counts as
  // no refusal of data.
  return engine != nullptr && engine->fault == EngineFault::kData;
}

}  // namespace marnivole
