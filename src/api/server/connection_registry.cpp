#include "api/server/connection_registry.h"

#include <algorithm>
#include <utility>

namespace marnivole {

ConnectionRegistry::ConnectionRegistry(std::size_t limit, Clock::duration grace, Clock::duration stall,
                                       std::function<Clock::time_point()> now)
    : limit_(std::max<std::size_t>(1, limit)), grace_(grace), stall_(stall), now_(std::move(now)) {}

void ConnectionRegistry::add(const std::shared_ptr<RegisteredConnection>& connection, std::string client) {
  std::lock_guard lock(mutex_);
  open_.push_front(connection);
  connection->open_place_ = open_.begin();
  connection->self_ = connection;
  connection->client_ = &client_locked(client);
  hold_locked(*connection->client_);
  move_locked(*connection, ConnectionPlace::kWaiting);
}

void ConnectionRegistry::remove(RegisteredConnection& connection) {
  std::lock_guard lock(mutex_);
  open_.erase(connection.open_place_);
  unlist_locked(connection);
  if (connection.place_ == ConnectionPlace::kGivingWay) {
    --giving_way_;
  } else if (connection.client_ != nullptr) {
    let_go_locked(*connection.client_);
  }
  connection.client_ = nullptr;
  resume_locked();
}

void ConnectionRegistry::name_client(RegisteredConnection& connection, std::string client) {
  std::lock_guard lock(mutex_);
  if (connection.place_ == ConnectionPlace::kGivingWay || connection.client_ == nullptr ||
      connection.client_->key == client) {
    return;
  }
  const ConnectionPlace place = connection.place_;
  const Clock::time_point since = connection.since_;
  unlist_locked(connection);
  RegistryClient& named = client_locked(client);
  hold_locked(named);
  let_go_locked(*std::exchange(connection.client_, &named));
  connection.place_ = ConnectionPlace::kServing;
  if (place != ConnectionPlace::kServing) {
    move_locked(connection, place);
    connection.since_ = since;
  }
  resume_locked();
}

// A connection that begins to wait, write or be parked wakes the accepting
// side, which learns whether (or when) it may give way.
void ConnectionRegistry::begin_waiting(RegisteredConnection& connection) {
  std::lock_guard lock(mutex_);
  if (connection.place_ == ConnectionPlace::kWaiting) return;
  move_locked(connection, ConnectionPlace::kWaiting);
}

bool ConnectionRegistry::end_waiting(RegisteredConnection& connection) {
  std::lock_guard lock(mutex_);
  if (connection.place_ == ConnectionPlace::kGivingWay) return false;
  move_locked(connection, ConnectionPlace::kServing);
  return true;
}

void ConnectionRegistry::begin_writing(RegisteredConnection& connection) {
  std::lock_guard lock(mutex_);
  move_locked(connection, ConnectionPlace::kWriting);
}

void ConnectionRegistry::wrote(RegisteredConnection& connection) {
  std::lock_guard lock(mutex_);
  if (connection.place_ != ConnectionPlace::kWriting || !connection.listed_) return;
  Connections& writing = connection.client_->writing;
  writing.splice(writing.end(), writing, *connection.listed_);
  connection.since_ = now_();
}

void ConnectionRegistry::end_writing(RegisteredConnection& connection) {
  std::lock_guard lock(mutex_);
  if (connection.place_ == ConnectionPlace::kWriting) move_locked(connection, ConnectionPlace::kServing);
}

void ConnectionRegistry::begin_parking(RegisteredConnection& connection) {
  std::lock_guard lock(mutex_);
  move_locked(connection, ConnectionPlace::kParked);
}

bool ConnectionRegistry::end_parking(RegisteredConnection& connection) {
  std::lock_guard lock(mutex_);
  if (connection.place_ == ConnectionPlace::kGivingWay) return false;
  if (connection.place_ == ConnectionPlace::kParked) move_locked(connection, ConnectionPlace::kServing);
  return true;
}

ConnectionPlace ConnectionRegistry::place(RegisteredConnection& connection) {
  std::lock_guard lock(mutex_);
  return connection.place_;
}

bool ConnectionRegistry::has_room() {
  std::lock_guard lock(mutex_);
  return held_ < limit_;
}

ConnectionRegistry::Room ConnectionRegistry::make_room(std::function<void()> resume) {
  // The connections looked at hold a strong reference each until the mutex
  // is let go: the last reference may end its connection, whose destructor
  // takes the mutex (remove), so none may be dropped while it is held; so
  // they are kept in `looked_at`, declared before the lock. A connection
  // that can no longer be locked is ending: its place frees up by itself.
  std::vector<std::shared_ptr<RegisteredConnection>> looked_at;
  RegisteredConnection* chosen = nullptr;
  ConnectionPlace chosen_in = ConnectionPlace::kWaiting;
  {
    std::lock_guard lock(mutex_);
    if (held_ < limit_) return {.free = true, .ask_again_at = std::nullopt};
    resume_ = std::move(resume);
    if (giving_way_ >= kMostGivingWay) return {};
    const Clock::time_point now = now_();
    std::optional<Clock::time_point> ask_again_at;
    // The candidate of a client: its connection waiting longest (past its
    // grace), else its write stalled longest, else its request parked
    // longest; ranked so between clients that hold alike.
    struct Candidate {
      int rank = 3;
      Clock::time_point since{};
      RegisteredConnection* connection = nullptr;
      ConnectionPlace place = ConnectionPlace::kWaiting;
    };
    auto candidate_of = [&](const RegistryClient& client) {
      Candidate found;
      auto consider = [&](const Connections& list, int rank, ConnectionPlace place) {
        if (list.empty() || found.rank <= rank) return;
        RegisteredConnection* front = looked_at.emplace_back(list.front().lock()).get();
        if (front == nullptr) return;
        const Clock::duration least = place == ConnectionPlace::kWaiting   ? grace_
                                      : place == ConnectionPlace::kWriting ? stall_
                                                                           : Clock::duration::zero();
        if (now - front->since_ < least) {
          ask_again_at = std::min(ask_again_at.value_or(Clock::time_point::max()), front->since_ + least);
          return;
        }
        found = {rank, front->since_, front, place};
      };
      consider(client.waiting, 0, ConnectionPlace::kWaiting);
      consider(client.writing, 1, ConnectionPlace::kWriting);
      consider(client.parked, 2, ConnectionPlace::kParked);
      return found;
    };
    // From the client that holds most, down to the last that holds more
    // than its part (all of them, when none does), a group of clients that
    // hold alike at a time.
    const std::size_t holders = by_held_.size();
    const bool some_beyond = !by_held_.empty() && by_held_.begin()->first * holders > held_;
    Candidate best;
    for (auto group = by_held_.begin(); group != by_held_.end() && best.connection == nullptr;) {
      const std::size_t held = group->first;
      if (some_beyond && held * holders <= held_) break;
      for (; group != by_held_.end() && group->first == held; ++group) {
        const Candidate candidate = candidate_of(*group->second);
        if (candidate.connection == nullptr) continue;
        if (best.connection == nullptr ||
            std::pair(candidate.rank, candidate.since) < std::pair(best.rank, best.since)) {
          best = candidate;
        }
      }
    }
    if (best.connection == nullptr) return {.ask_again_at = ask_again_at};
    chosen = best.connection;
    chosen_in = best.place;
    unlist_locked(*chosen);
    let_go_locked(*std::exchange(chosen->client_, nullptr));
    chosen->place_ = ConnectionPlace::kGivingWay;
    ++giving_way_;
    resume_ = nullptr;
  }
  chosen->close_to_make_room(chosen_in);
  return {.free = true, .ask_again_at = std::nullopt};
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
  if (resume_ && giving_way_ < kMostGivingWay) std::exchange(resume_, nullptr)();
}

RegistryClient::Connections* ConnectionRegistry::list_of(RegistryClient& client, ConnectionPlace place) {
  switch (place) {
    case ConnectionPlace::kWaiting:
      return &client.waiting;
    case ConnectionPlace::kWriting:
      return &client.writing;
    case ConnectionPlace::kParked:
      return &client.parked;
    case ConnectionPlace::kServing:
    case ConnectionPlace::kGivingWay:
      break;
  }
  return nullptr;
}

void ConnectionRegistry::move_locked(RegisteredConnection& connection, ConnectionPlace place) {
  if (connection.place_ == ConnectionPlace::kGivingWay) return;
  unlist_locked(connection);
  connection.place_ = place;
  connection.since_ = now_();
  if (Connections* list = list_of(*connection.client_, place)) {
    connection.listed_ = list->insert(list->end(), connection.self_);
    resume_locked();
  }
}

void ConnectionRegistry::unlist_locked(RegisteredConnection& connection) {
  if (!connection.listed_) return;
  list_of(*connection.client_, connection.place_)->erase(*std::exchange(connection.listed_, std::nullopt));
}

RegistryClient& ConnectionRegistry::client_locked(const std::string& key) {
  auto [found, added] = clients_.try_emplace(key);
  if (added) {
    found->second = std::make_unique<RegistryClient>();
    found->second->key = key;
  }
  return *found->second;
}

void ConnectionRegistry::hold_locked(RegistryClient& client) {
  if (client.held != 0) by_held_.erase({client.held, &client});
  ++client.held;
  by_held_.insert({client.held, &client});
  ++held_;
}

void ConnectionRegistry::let_go_locked(RegistryClient& client) {
  by_held_.erase({client.held, &client});
  --client.held;
  --held_;
  if (client.held != 0) {
    by_held_.insert({client.held, &client});
    return;
  }
  // A client with no connection holds no list either.
  clients_.erase(client.key);
}

}  // namespace marnivole
