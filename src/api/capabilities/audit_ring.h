// AuditRing: an append-only list that keeps only its newest `capacity`
// entries; each append past the bound drops the oldest one. Iteration runs
// oldest first. The capability registry keeps its two audit lists in rings
// so that a server that checks capabilities on every request does not grow
// without end.
//
// Thread-safety: none of its own; the registry's mutex guards it.
#ifndef MARNIVOLE_API_CAPABILITIES_AUDIT_RING_H_
#define MARNIVOLE_API_CAPABILITIES_AUDIT_RING_H_

#include <cstddef>
#include <deque>
#include <utility>

namespace marnivole {

// The bound of each audit list of a capability registry.
inline constexpr std::size_t kAuditRingCapacity = 10'000;

template <class T>
class AuditRing {
 public:
  using const_iterator = typename std::deque<T>::const_iterator;

  explicit AuditRing(std::size_t capacity = kAuditRingCapacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  void push_back(T entry) {
    if (entries_.size() == capacity_) entries_.pop_front();
    entries_.push_back(std::move(entry));
  }

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  std::size_t capacity() const noexcept { return capacity_; }
  const T& back() const { return entries_.back(); }
  const T& front() const { return entries_.front(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }

 private:
  std::size_t capacity_;
  std::deque<T> entries_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_CAPABILITIES_AUDIT_RING_H_
