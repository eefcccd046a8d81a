#include "api/server/connection_registry.h"

#include <algorithm>
#include <utility>

namespace marnivole {

ConnectionRegistry::ConnectionRegistry(std::size_t limit) : limit_(std::max<std::size_t>(1, limit)) {}

void ConnectionRegistry::add(const std::shared_ptr<RegisteredConnection>& connection, bool unread) {
  std::lock_guard lock(mutex_);
  open_.push_front(connection);
  connection->open_place_ = open_.begin();
  connection->unread_ = unread;
  if (unread) ++unread_;
}

void ConnectionRegistry::caught_up(RegisteredConnection& connection) {
  std::lock_guard lock(mutex_);
  if (!std::exchange(connection.unread_, false)) return;
  --unread_;
  if (closing_to_make_room_ == 0 && unread_ == 0) resume_locked();
}

void ConnectionRegistry::remove(RegisteredConnection& connection) {
  std::lock_guard lock(mutex_);
  open_.erase(connection.open_place_);
  if (connection.waiting_place_) waiting_.erase(*std::exchange(connection.waiting_place_, std::nullopt));
  if (connection.closing_to_make_room_) --closing_to_make_room_;
  if (connection.unread_) --unread_;
  resume_locked();
}

void ConnectionRegistry::begin_waiting(const std::shared_ptr<RegisteredConnection>& connection) {
  std::lock_guard lock(mutex_);
  if (connection->waiting_place_ || connection->closing_to_make_room_) return;
  connection->waiting_place_ = waiting_.insert(waiting_.end(), connection);
  if (closing_to_make_room_ == 0 && unread_ == 0) resume_locked();
}

bool ConnectionRegistry::end_waiting(RegisteredConnection& connection) {
  std::lock_guard lock(mutex_);
  if (connection.waiting_place_) waiting_.erase(*std::exchange(connection.waiting_place_, std::nullopt));
  return !connection.closing_to_make_room_;
}

bool ConnectionRegistry::has_room() {
  std::lock_guard lock(mutex_);
  return open_.size() < limit_;
}

bool ConnectionRegistry::make_room(std::function<void()> resume) {
  std::shared_ptr<RegisteredConnection> closing;
  {
    std::lock_guard lock(mutex_);
    if (open_.size() < limit_) return true;
    resume_ = std::move(resume);
    // One at a time: the next client waits for the place this one frees,
    // and for the connections accepted before it to be read. A connection
    // that can no longer be locked is ending: its place frees up by itself.
    if (closing_to_make_room_ != 0 || unread_ != 0 || waiting_.empty()) return false;
    closing = waiting_.front().lock();
    if (!closing) return false;
    waiting_.pop_front();
    closing->waiting_place_.reset();
    closing->closing_to_make_room_ = true;
    ++closing_to_make_room_;
  }
  // Outside the mutex: dropping this reference may end the connection,
  // whose destructor takes the mutex.
  closing->close_to_make_room();
  return false;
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

}  // namespace marnivole
