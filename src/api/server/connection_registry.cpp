#include "api/server/connection_registry.h"

#include <algorithm>
#include <utility>

namespace marnivole {

ConnectionRegistry::ConnectionRegistry(std::size_t limit, std::chrono::steady_clock::duration grace)
    : limit_(std::max<std::size_t>(1, limit)), grace_(grace) {}

void ConnectionRegistry::add(const std::shared_ptr<RegisteredConnection>& connection) {
  std::lock_guard lock(mutex_);
  open_.push_front(connection);
  connection->open_place_ = open_.begin();
}

void ConnectionRegistry::remove(RegisteredConnection& connection) {
  std::lock_guard lock(mutex_);
  open_.erase(connection.open_place_);
  if (connection.waiting_place_) waiting_.erase(*std::exchange(connection.waiting_place_, std::nullopt));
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
  if (connection.waiting_place_) waiting_.erase(*std::exchange(connection.waiting_place_, std::nullopt));
  return !connection.closing_to_make_room_;
}

bool ConnectionRegistry::has_room() {
  std::lock_guard lock(mutex_);
  return open_.size() < limit_;
}

ConnectionRegistry::Room ConnectionRegistry::make_room(std::function<void()> resume) {
  std::shared_ptr<RegisteredConnection> closing;
  {
    std::lock_guard lock(mutex_);
    if (open_.size() < limit_) return {.free = true};
    // One at a time: the next client waits for the place this one frees. A
    // connection that can no longer be locked is ending: its place frees up
    // by itself.
    resume_ = std::move(resume);
    if (closing_to_make_room_ != 0 || waiting_.empty()) return {};
    closing = waiting_.front().lock();
    if (!closing) return {};
    const auto since = closing->waiting_since_;
    if (std::chrono::steady_clock::now() - since < grace_) {
      resume_ = nullptr;
      return {.ask_again_at = since + grace_};
    }
    waiting_.pop_front();
    closing->waiting_place_.reset();
    closing->closing_to_make_room_ = true;
    ++closing_to_make_room_;
  }
  // Outside the mutex: dropping this reference may end the connection,
  // whose destructor takes the mutex.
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

}  // namespace marnivole
