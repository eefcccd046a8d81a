#include "api/server/connection_registry.h"

#include <algorithm>
#include <utility>

namespace marnivole {

ConnectionRegistry::ConnectionRegistry(std::size_t limit, std::chrono::steady_clock::duration grace,
                                       std::chrono::steady_clock::duration stall)
    : limit_(std::max<std::size_t>(1, limit)), grace_(grace), stall_(stall) {}

void ConnectionRegistry::add(const std::shared_ptr<RegisteredConnection>& connection) {
  std::lock_guard lock(mutex_);
  open_.push_front(connection);
  connection->open_place_ = open_.begin();
}

void ConnectionRegistry::remove(RegisteredConnection& connection) {
  std::lock_guard lock(mutex_);
  open_.erase(connection.open_place_);
  leave_locked(waiting_, connection.waiting_place_);
  leave_locked(writing_, connection.writing_place_);
  if (connection.closing_to_make_room_) --closing_to_make_room_;
  resume_locked();
}

void ConnectionRegistry::begin_waiting(const std::shared_ptr<RegisteredConnection>& connection) {
  std::lock_guard lock(mutex_);
  if (connection->waiting_place_ || connection->closing_to_make_room_) return;
  connection->waiting_place_ = waiting_.insert(waiting_.end(), connection);
  connection->waiting_since_ = std::chrono::steady_clock::now();
  if (closing_to_make_room_ == 0) resume_locked();
}

bool ConnectionRegistry::end_waiting(RegisteredConnection& connection) {
  std::lock_guard lock(mutex_);
  leave_locked(waiting_, connection.waiting_place_);
  return !connection.closing_to_make_room_;
}

void ConnectionRegistry::begin_writing(const std::shared_ptr<RegisteredConnection>& connection) {
  std::lock_guard lock(mutex_);
  if (connection->writing_place_ || connection->closing_to_make_room_) return;
  connection->writing_place_ = writing_.insert(writing_.end(), connection);
  connection->progress_at_ = std::chrono::steady_clock::now();
  // The accepting side learns when it may stall.
  if (closing_to_make_room_ == 0) resume_locked();
}

void ConnectionRegistry::wrote(RegisteredConnection& connection) {
  std::lock_guard lock(mutex_);
  if (!connection.writing_place_) return;
  writing_.splice(writing_.end(), writing_, *connection.writing_place_);
  connection.progress_at_ = std::chrono::steady_clock::now();
}

void ConnectionRegistry::end_writing(RegisteredConnection& connection) {
  std::lock_guard lock(mutex_);
  leave_locked(writing_, connection.writing_place_);
}

bool ConnectionRegistry::has_room() {
  std::lock_guard lock(mutex_);
  return open_.size() < limit_;
}

ConnectionRegistry::Room ConnectionRegistry::make_room(std::function<void()> resume) {
  // The connections looked at hold a strong reference each until the mutex
  // is let go: the last reference may end its connection, whose destructor
  // takes the mutex (remove), so none may be dropped while it is held. So
  // they are declared before the lock and never reassigned under it.
  std::shared_ptr<RegisteredConnection> oldest_waiting;
  std::shared_ptr<RegisteredConnection> longest_stalled;
  RegisteredConnection* closing = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (open_.size() < limit_) return {.free = true, .ask_again_at = std::nullopt};
    // One at a time: the next client waits for the place this one frees. A
    // connection that can no longer be locked is ending: its place frees up
    // by itself.
    resume_ = std::move(resume);
    if (closing_to_make_room_ != 0) return {};
    // The waiting connection that has waited longest, once past its grace;
    // else the writing one stalled longest. A place may free up meanwhile:
    // ask again within the grace.
    const auto now = std::chrono::steady_clock::now();
    auto ask_again_at = now + grace_;
    if (!waiting_.empty()) {
      oldest_waiting = waiting_.front().lock();
      if (!oldest_waiting) return {};
      if (now - oldest_waiting->waiting_since_ >= grace_) {
        leave_locked(waiting_, oldest_waiting->waiting_place_);
        closing = oldest_waiting.get();
      } else {
        ask_again_at = oldest_waiting->waiting_since_ + grace_;
      }
    }
    if (!closing && !writing_.empty()) {
      longest_stalled = writing_.front().lock();
      if (!longest_stalled) return {};
      if (now - longest_stalled->progress_at_ >= stall_) {
        leave_locked(writing_, longest_stalled->writing_place_);
        closing = longest_stalled.get();
      } else {
        ask_again_at = std::min(ask_again_at, longest_stalled->progress_at_ + stall_);
      }
    }
    if (!closing) {
      if (waiting_.empty() && writing_.empty()) return {};
      resume_ = nullptr;
      return {.ask_again_at = ask_again_at};
    }
    closing->closing_to_make_room_ = true;
    ++closing_to_make_room_;
  }
  closing->close_to_make_room();
  return {};
}

void ConnectionRegistry::stop_resuming() {
  std::lock_guard lock(mutex_);
  resume_ = nullptr;
}

std::vector<std::shared_ptr<RegisteredConnection>> ConnectionRegistry::open_connections() {
  std::vector<std::shared_ptr<RegisteredConnection>> live;
  std::lock_guard lock(mutex_);
  live.reserve(open_.size());
  for (const std::weak_ptr<RegisteredConnection>& weak : open_) {
    if (std::shared_ptr<RegisteredConnection> connection = weak.lock()) live.push_back(std::move(connection));
  }
  return live;
}

void ConnectionRegistry::resume_locked() {
  if (resume_) std::exchange(resume_, nullptr)();
}

void ConnectionRegistry::leave_locked(std::list<std::weak_ptr<RegisteredConnection>>& list,
                                      std::optional<RegisteredConnection::Place>& place) {
  if (place) list.erase(*std::exchange(place, std::nullopt));
}

}  // namespace marnivole
