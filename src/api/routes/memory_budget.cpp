#include "api/routes/memory_budget.h"

#include <algorithm>
#include <utility>

namespace marnivole {

MemoryShare::MemoryShare(std::shared_ptr<MemoryBudget> budget, bool may_wait)
    : budget_(std::move(budget)), may_wait_(may_wait) {}

MemoryShare::~MemoryShare() { budget_->release(*this); }

bool MemoryShare::hold(std::size_t bytes) {
  std::lock_guard lock(budget_->mutex_);
  if (bytes <= held_) {
    wanted_ = 0;
    return true;
  }
  if (budget_->waiters_.empty() && budget_->fits(*this, bytes)) {
    budget_->taken_ += bytes - held_;
    held_ = bytes;
    wanted_ = 0;
    return true;
  }
  wanted_ = bytes;
  return false;
}

std::size_t MemoryShare::held() const {
  std::lock_guard lock(budget_->mutex_);
  return held_;
}

std::size_t MemoryShare::wanted() const {
  std::lock_guard lock(budget_->mutex_);
  return wanted_;
}

std::shared_ptr<MemoryShare> MemoryShare::gathering() const {
  return std::make_shared<MemoryShare>(budget_, /*may_wait=*/false);
}

std::size_t MemoryBudget::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

std::size_t MemoryBudget::waits() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

// Beside what is taken, or alone: everything taken is its own.
bool MemoryBudget::fits(const MemoryShare& share, std::size_t bytes) const {
  const std::size_t others = taken_ - share.held_;
  return others == 0 || (bytes <= limit_ && others <= limit_ - bytes);
}

std::deque<std::move_only_function<void()>> MemoryBudget::grant_waits() {
  std::deque<std::move_only_function<void()>> granted;
  while (!waiters_.empty()) {
    Waiter& head = waiters_.front();
    MemoryShare& share = *head.share;
    const std::size_t bytes = std::max(share.wanted_, share.held_);
    if (!fits(share, bytes)) break;
    taken_ += bytes - share.held_;
    share.held_ = bytes;
    share.wanted_ = 0;
    granted.push_back(std::move(head.granted));
    waiters_.pop_front();
  }
  return granted;
}

void MemoryBudget::wait(MemoryShare& share, std::move_only_function<void()> granted) {
  std::deque<std::move_only_function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
    waiters_.push_back(Waiter{&share, std::move(granted)});
    ready = grant_waits();
  }
  for (auto& call : ready) call();
}

bool MemoryBudget::cancel(MemoryShare& share) {
  std::deque<std::move_only_function<void()>> ready;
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
    // With it gone from the head, those behind it may fit now.
    ready = grant_waits();
  }
  for (auto& call : ready) call();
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
  std::deque<std::move_only_function<void()>> ready;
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
    taken_ -= share.held_;
    share.held_ = 0;
    ready = grant_waits();
  }
  for (auto& call : ready) call();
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
