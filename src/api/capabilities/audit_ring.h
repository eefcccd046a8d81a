// AuditRing: an append-only list bounded both in count and in bytes. It
// keeps the newest entries such that there are at most `capacity` of them
// and their bytes total at most `byte_budget`; each append drops the oldest
// entries until the new one fits. The newest entry is always kept, even
// when it alone is larger than the budget (the callers cut their records
// first, audit_text.h, so none comes near it). Iteration runs oldest first.
// The capability registry keeps its two audit lists in rings so that a
// server that checks capabilities on every request, with texts its callers
// choose, does not grow without end.
//
// An entry's bytes are `audit_record_bytes(entry)`, found by argument-
// dependent lookup (capability_state.h defines it for both audit records);
// entries never change, so an entry counts the same when it leaves.
//
// Thread-safety: none of its own; the registry's mutex guards it.
#ifndef MARNIVOLE_API_CAPABILITIES_AUDIT_RING_H_
#define MARNIVOLE_API_CAPABILITIES_AUDIT_RING_H_

#include <cstddef>
#include <deque>
#include <utility>

namespace marnivole {

// The count bound of each audit list of a capability registry.
inline constexpr std::size_t kAuditRingCapacity = 10'000;
// The byte bounds of the two lists: room for a full ring of ordinary
// records (a capability record of a principal with all 15 catalogue names is
// about 2 KB, a syscall record about 130 bytes), while records carrying
// cut texts of several kilobytes make the oldest leave earlier.
inline constexpr std::size_t kCapabilityAuditRingBytes = 32u << 20;
inline constexpr std::size_t kSyscallAuditRingBytes = 4u << 20;

template <class T>
class AuditRing {
 public:
  using const_iterator = typename std::deque<T>::const_iterator;

  explicit AuditRing(std::size_t capacity = kAuditRingCapacity, std::size_t byte_budget = kCapabilityAuditRingBytes)
      : capacity_(capacity == 0 ? 1 : capacity), byte_budget_(byte_budget) {}

  void push_back(T entry) {
    const std::size_t added = audit_record_bytes(entry);
    while (!entries_.empty() && (entries_.size() >= capacity_ || bytes_ + added > byte_budget_)) {
      bytes_ -= audit_record_bytes(entries_.front());
      entries_.pop_front();
    }
    entries_.push_back(std::move(entry));
    bytes_ += added;
  }

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t byte_budget() const noexcept { return byte_budget_; }
  // The bytes of the kept entries.
  std::size_t bytes() const noexcept { return bytes_; }
  const T& back() const { return entries_.back(); }
  const T& front() const { return entries_.front(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }

 private:
  std::size_t capacity_;
  std::size_t byte_budget_;
  std::size_t bytes_ = 0;
  std::deque<T> entries_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_CAPABILITIES_AUDIT_RING_H_
