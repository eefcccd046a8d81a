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
  leave_locked(waiting_, connection.in_waiting_);
  leave_locked(writing_, connection.in_writing_);
  leave_locked(parked_, connection.in_parked_);
  if (connection.closing_to_make_room_) --closing_to_make_room_;
  resume_locked();
}

// A connection that begins to wait, write or be parked wakes the accepting
// side, which learns when it may give way.
void ConnectionRegistry::begin_waiting(const std::shared_ptr<RegisteredConnection>& connection) {
  std::lock_guard lock(mutex_);
  join_locked(waiting_, &RegisteredConnection::in_waiting_, connection);
}

bool ConnectionRegistry::end_waiting(RegisteredConnection& connection) {
  std::lock_guard lock(mutex_);
  leave_locked(waiting_, connection.in_waiting_);
  return !connection.closing_to_make_room_;
}

void ConnectionRegistry::begin_writing(const std::shared_ptr<RegisteredConnection>& connection) {
  std::lock_guard lock(mutex_);
  join_locked(writing_, &RegisteredConnection::in_writing_, connection);
}

void ConnectionRegistry::wrote(RegisteredConnection& connection) {
  std::lock_guard lock(mutex_);
  if (!connection.in_writing_.place) return;
  writing_.splice(writing_.end(), writing_, *connection.in_writing_.place);
  connection.in_writing_.since = std::chrono::steady_clock::now();
}

void ConnectionRegistry::end_writing(RegisteredConnection& connection) {
  std::lock_guard lock(mutex_);
  leave_locked(writing_, connection.in_writing_);
}

void ConnectionRegistry::begin_parking(const std::shared_ptr<RegisteredConnection>& connection) {
  std::lock_guard lock(mutex_);
  join_locked(parked_, &RegisteredConnection::in_parked_, connection);
}

void ConnectionRegistry::end_parking(RegisteredConnection& connection) {
  std::lock_guard lock(mutex_);
  leave_locked(parked_, connection.in_parked_);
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
  std::shared_ptr<RegisteredConnection> longest_parked;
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
    // else the writing one stalled longest; else the one parked longest. A
    // place may free up meanwhile: ask again within the grace.
    const auto now = std::chrono::steady_clock::now();
    auto ask_again_at = now + grace_;
    // The front of `list` (its oldest) when it has been there for `least`;
    // else none, and the time to ask again is brought forward to when it
    // will have been. False when the front is ending.
    auto take_front = [&](Connections& list, Membership RegisteredConnection::*membership,
                          std::chrono::steady_clock::duration least, std::shared_ptr<RegisteredConnection>& front) {
      if (closing != nullptr || list.empty()) return true;
      front = list.front().lock();
      if (!front) return false;
      Membership& member = (*front).*membership;
      if (now - member.since >= least) {
        leave_locked(list, member);
        closing = front.get();
      } else {
        ask_again_at = std::min(ask_again_at, member.since + least);
      }
      return true;
    };
    if (!take_front(waiting_, &RegisteredConnection::in_waiting_, grace_, oldest_waiting) ||
        !take_front(writing_, &RegisteredConnection::in_writing_, stall_, longest_stalled) ||
        !take_front(parked_, &RegisteredConnection::in_parked_, grace_, longest_parked)) {
      return {};
    }
    if (!closing) {
      if (waiting_.empty() && writing_.empty() && parked_.empty()) return {};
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

void ConnectionRegistry::join_locked(Connections& list, Membership RegisteredConnection::*membership,
                                     const std::shared_ptr<RegisteredConnection>& connection) {
  Membership& member = (*connection).*membership;
  if (member.place || connection->closing_to_make_room_) return;
  member.place = list.insert(list.end(), connection);
  member.since = std::chrono::steady_clock::now();
  if (closing_to_make_room_ == 0) resume_locked();
}

void ConnectionRegistry::leave_locked(Connections& list, Membership& membership) {
  if (membership.place) list.erase(*std::exchange(membership.place, std::nullopt));
}

}  // namespace marnivole
