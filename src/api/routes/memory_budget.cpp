#include "api/routes/memory_budget.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace marnivole {

namespace {

void call_all(std::vector<std::move_only_function<void()>>& calls) {
  for (auto& call : calls) call();
}

}  // namespace

MemoryShare::MemoryShare(std::shared_ptr<MemoryBudget> budget, bool may_wait)
    : budget_(std::move(budget)), may_wait_(may_wait) {}

MemoryShare::~MemoryShare() { budget_->release(*this); }

bool MemoryShare::hold(std::size_t bytes) {
  MemoryBudget::Granted ready;
  bool held = false;
  {
    std::lock_guard lock(budget_->mutex_);
    if (bytes <= held_) {
      wanted_ = 0;
      return true;
    }
    held = budget_->grant_waits(ready, this, bytes);
    wanted_ = held || !may_wait_ ? 0 : bytes;
  }
  call_all(ready);
  return held;
}

void MemoryShare::keep(std::size_t bytes) {
  MemoryBudget::Granted ready;
  {
    std::lock_guard lock(budget_->mutex_);
    if (bytes >= held_) return;
    budget_->set_held(*this, bytes);
    budget_->grant_waits(ready);
  }
  call_all(ready);
}

std::size_t MemoryShare::held() const {
  std::lock_guard lock(budget_->mutex_);
  return held_;
}

std::size_t MemoryShare::wanted() const {
  std::lock_guard lock(budget_->mutex_);
  return wanted_;
}

std::shared_ptr<MemoryShare> MemoryShare::gathering() {
  may_wait_ = false;
  return shared_from_this();
}

void MemoryShare::set_principal(std::string principal) {
  std::lock_guard lock(budget_->mutex_);
  const std::size_t held = held_;
  budget_->set_held(*this, 0);
  principal_ = std::move(principal);
  budget_->set_held(*this, held);
}

MemoryBudget::MemoryBudget(std::size_t limit)
    : limit_(limit),
      small_share_(limit / kSmallShareDivisor),
      reserve_(limit / kSmallReserveDivisor),
      client_part_(limit / kClientPartDivisor) {}

std::size_t MemoryBudget::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

std::size_t MemoryBudget::waits() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void MemoryBudget::set_held(MemoryShare& share, std::size_t bytes) {
  // Nothing changes (a request that reads no history holds nothing
  // throughout): the principal's entry is not touched.
  if (share.held_ == bytes) return;
  taken_ = taken_ - share.held_ + bytes;
  if (share.large_) large_taken_ -= share.held_;
  if (bytes > small_share_) share.large_ = true;
  if (share.large_) large_taken_ += bytes;
  if (!share.principal_.empty()) {
    auto found = principal_taken_.try_emplace(share.principal_, 0).first;
    found->second = found->second - share.held_ + bytes;
    if (found->second == 0) principal_taken_.erase(found);
  }
  share.held_ = bytes;
}

bool MemoryBudget::principal_fits(const MemoryShare& share, std::size_t bytes) const {
  if (share.principal_.empty()) return true;
  const auto found = principal_taken_.find(share.principal_);
  const std::size_t others = found == principal_taken_.end() ? 0 : found->second - share.held_;
  return others == 0 || (bytes <= client_part_ && others <= client_part_ - bytes);
}

bool MemoryBudget::fits_reserve(const MemoryShare& share, std::size_t bytes) const {
  if (share.large_ || bytes > small_share_) return false;
  const std::size_t small_others = taken_ - large_taken_ - share.held_;
  return small_others + bytes <= reserve_;
}

bool MemoryBudget::fits(const MemoryShare& share, std::size_t bytes, bool large_waits) const {
  const std::size_t others = taken_ - share.held_;
  const std::size_t large_others = large_taken_ - (share.large_ ? share.held_ : 0);
  const std::size_t small_others = others - large_others;
  const bool fits_whole = bytes <= limit_ && others <= limit_ - bytes;
  if (!share.large_ && bytes <= small_share_) {
    // The reserve is the small shares' own; beyond it, free room as long as
    // no large share waits before this one.
    return fits_reserve(share, bytes) || (fits_whole && !large_waits);
  }
  const std::size_t large_part = limit_ - reserve_;
  // Larger than the large shares' part: no other large share beside it.
  if (bytes > large_part) return large_others == 0 && small_others <= reserve_;
  return fits_whole && large_others + bytes <= large_part;
}

bool MemoryBudget::grant_waits(Granted& granted, MemoryShare* newcomer, std::size_t bytes) {
  // What keeps the waits after a held-back one: a large one holds back the
  // later large ones (and bounds the small ones to their reserve), a small
  // one the later small ones, and one held back by its principal's part the
  // later waits of that principal beyond the reserve.
  bool large_held_back = false;
  bool small_held_back = false;
  std::vector<std::string_view> principals_held_back;
  auto may_go = [&](const MemoryShare& share, std::size_t asked) {
    const bool small = !share.large_ && asked <= small_share_;
    bool& class_held_back = small ? small_held_back : large_held_back;
    // The reserve is the small reads' own: one it has room for goes,
    // whatever its principal holds or waits for.
    if (small && !class_held_back && fits_reserve(share, asked)) return true;
    const bool behind_own =
        !share.principal_.empty() &&
        std::ranges::find(principals_held_back, std::string_view(share.principal_)) != principals_held_back.end();
    if (behind_own || !principal_fits(share, asked)) {
      // Held back by its principal's part, it keeps no other client
      // waiting, only its principal's later waits.
      if (!behind_own && !share.principal_.empty()) principals_held_back.push_back(share.principal_);
      return false;
    }
    if (!class_held_back && fits(share, asked, large_held_back)) return true;
    class_held_back = true;
    return false;
  };
  for (auto waiter = waiters_.begin(); waiter != waiters_.end();) {
    MemoryShare& share = *waiter->share;
    const std::size_t asked = std::max(share.wanted_, share.held_);
    if (!may_go(share, asked)) {
      ++waiter;
      continue;
    }
    set_held(share, asked);
    share.wanted_ = 0;
    granted.push_back(std::move(waiter->granted));
    waiter = waiters_.erase(waiter);
  }
  if (newcomer == nullptr || !may_go(*newcomer, bytes)) return false;
  set_held(*newcomer, bytes);
  return true;
}

void MemoryBudget::wait(MemoryShare& share, std::move_only_function<void()> granted) {
  Granted ready;
  {
    std::lock_guard lock(mutex_);
    const std::size_t asked = std::max(share.wanted_, share.held_);
    set_held(share, 0);
    share.wanted_ = asked;
    waiters_.push_back(Waiter{&share, std::move(granted)});
    grant_waits(ready);
  }
  call_all(ready);
}

bool MemoryBudget::cancel(MemoryShare& share) {
  Granted ready;
  // Let go after the lock: a callback may own its share's holder.
  std::move_only_function<void()> dropped;
  {
    std::lock_guard lock(mutex_);
    const auto found =
        std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& waiter) { return waiter.share == &share; });
    if (found == waiters_.end()) return false;
    share.wanted_ = 0;
    dropped = std::move(found->granted);
    waiters_.erase(found);
    // With it gone, those it held back may go now.
    grant_waits(ready);
  }
  call_all(ready);
  return true;
}

void MemoryBudget::cancel_all() {
  std::deque<Waiter> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(waiters_);
    for (Waiter& waiter : dropped) waiter.share->wanted_ = 0;
  }
}

void MemoryBudget::release(MemoryShare& share) {
  Granted ready;
  std::deque<Waiter> dropped;
  {
    std::lock_guard lock(mutex_);
    // A share that goes while it waits leaves the queue (its callback is let
    // go after the lock).
    for (auto waiter = waiters_.begin(); waiter != waiters_.end();) {
      if (waiter->share != &share) {
        ++waiter;
        continue;
      }
      dropped.push_back(std::move(*waiter));
      waiter = waiters_.erase(waiter);
    }
    set_held(share, 0);
    grant_waits(ready);
  }
  call_all(ready);
}

std::shared_ptr<MemoryShare> request_share(const std::shared_ptr<MemoryBudget>& budget) {
  if (!budget) return nullptr;
  return std::make_shared<MemoryShare>(budget, /*may_wait=*/true);
}

ApiEffectResponse busy_effect() {
  return effect_error(503, "MARNIVOLE_SERVER_BUSY",
                      "the server's memory budget for reading run history is taken; retry later");
}

}  // namespace marnivole
