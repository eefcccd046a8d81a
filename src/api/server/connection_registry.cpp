#include "api/server/connection_registry.h"

#include <algorithm>
#include <utility>

namespace marnivole {

// The connection chosen to give way, and the place it was chosen in.
struct ConnectionRegistry::Candidate {
  RegisteredConnection* connection = nullptr;
  ConnectionPlace place = ConnectionPlace::kWaiting;
};

ConnectionRegistry::ConnectionRegistry(std::size_t limit, Clock::duration grace, Clock::duration idle_grace,
                                       Clock::duration fresh_idle_grace, std::function<Clock::time_point()> now)
    : limit_(std::max<std::size_t>(1, limit)),
      grace_(grace),
      idle_grace_(idle_grace),
      fresh_idle_grace_(fresh_idle_grace),
      now_(std::move(now)) {}

void ConnectionRegistry::add(const std::shared_ptr<RegisteredConnection>& connection, std::string client,
                             bool received) {
  std::lock_guard lock(mutex_);
  open_.push_front(connection);
  connection->open_place_ = open_.begin();
  connection->self_ = connection;
  connection->received_ = received;
  connection->client_ = &client_locked(client);
  hold_locked(*connection->client_);
  move_locked(*connection, ConnectionPlace::kWaiting);
}

void ConnectionRegistry::add_turned_away(const std::shared_ptr<RegisteredConnection>& connection) {
  std::lock_guard lock(mutex_);
  open_.push_front(connection);
  connection->open_place_ = open_.begin();
  connection->self_ = connection;
  connection->place_ = ConnectionPlace::kGivingWay;
  connection->turned_away_ = true;
  ++turned_away_;
}

bool ConnectionRegistry::may_turn_away() {
  std::lock_guard lock(mutex_);
  return turned_away_ < kMostTurnedAway;
}

void ConnectionRegistry::closed(RegisteredConnection& connection) {
  std::lock_guard lock(mutex_);
  end_locked(connection);
}

void ConnectionRegistry::remove(RegisteredConnection& connection) {
  std::lock_guard lock(mutex_);
  open_.erase(connection.open_place_);
  end_locked(connection);
}

// Its place frees once: as giving way, it stays so (every other call about
// it then does nothing), holding no client.
void ConnectionRegistry::end_locked(RegisteredConnection& connection) {
  if (std::exchange(connection.ended_, true)) return;
  unlist_locked(connection);
  if (connection.turned_away_) {
    --turned_away_;
  } else if (connection.place_ == ConnectionPlace::kGivingWay) {
    --giving_way_;
  } else if (connection.client_ != nullptr) {
    let_go_locked(*connection.client_);
  }
  connection.client_ = nullptr;
  connection.place_ = ConnectionPlace::kGivingWay;
  resume_on_end_ = false;
  resume_locked();
}

void ConnectionRegistry::name_client(RegisteredConnection& connection, std::string client) {
  std::lock_guard lock(mutex_);
  if (connection.place_ == ConnectionPlace::kGivingWay || connection.client_ == nullptr ||
      connection.client_->key == client) {
    return;
  }
  unlist_locked(connection);
  RegistryClient& named = client_locked(client);
  hold_locked(named);
  let_go_locked(*std::exchange(connection.client_, &named));
  list_locked(connection);
  resume_locked();
}

void ConnectionRegistry::wait_for_place(const std::string& client) {
  std::lock_guard lock(mutex_);
  ++client_locked(client).waiting;
}

void ConnectionRegistry::stop_waiting_for_place(const std::string& client) {
  std::lock_guard lock(mutex_);
  const auto found = clients_.find(client);
  if (found == clients_.end() || found->second->waiting == 0) return;
  --found->second->waiting;
  forget_if_idle_locked(*found->second);
}

bool ConnectionRegistry::within_part(const std::string& client) {
  std::lock_guard lock(mutex_);
  const auto found = clients_.find(client);
  return found == clients_.end() || found->second->held < part_locked();
}

std::size_t ConnectionRegistry::part_locked() const {
  return std::max<std::size_t>(1, limit_ / std::max<std::size_t>(1, clients_.size()));
}

// A connection that begins to wait, write or be parked wakes the accepting
// side, which learns whether (or when) it may give way.
void ConnectionRegistry::begin_waiting(RegisteredConnection& connection, bool received) {
  std::lock_guard lock(mutex_);
  if (connection.place_ == ConnectionPlace::kWaiting) return;
  unlist_locked(connection);
  connection.received_ = received;
  connection.kept_ = true;
  move_locked(connection, ConnectionPlace::kWaiting);
}

void ConnectionRegistry::begin_arriving(RegisteredConnection& connection) {
  std::lock_guard lock(mutex_);
  if (connection.place_ != ConnectionPlace::kWaiting || connection.received_) return;
  unlist_locked(connection);
  connection.received_ = true;
  list_locked(connection);
}

bool ConnectionRegistry::end_waiting(RegisteredConnection& connection) {
  std::lock_guard lock(mutex_);
  if (connection.place_ == ConnectionPlace::kGivingWay) return false;
  move_locked(connection, ConnectionPlace::kServing);
  return true;
}

void ConnectionRegistry::begin_writing(RegisteredConnection& connection, Clock::time_point until) {
  std::lock_guard lock(mutex_);
  unlist_locked(connection);
  if (connection.answer_begun_ == 0) connection.answer_begun_ = ++answers_begun_;
  connection.taking_until_ = until;
  move_locked(connection, ConnectionPlace::kWriting);
}

void ConnectionRegistry::taking(RegisteredConnection& connection, Clock::time_point until) {
  std::lock_guard lock(mutex_);
  if (connection.taking_until_ == until) return;
  const bool sooner = until < connection.taking_until_;
  connection.taking_until_ = until;
  if (!connection.listing_.own_taking) return;
  unlist_locked(connection);
  list_locked(connection);
  if (sooner) resume_locked();
}

void ConnectionRegistry::end_writing(RegisteredConnection& connection) {
  std::lock_guard lock(mutex_);
  if (connection.place_ == ConnectionPlace::kWriting) move_locked(connection, ConnectionPlace::kServing);
}

void ConnectionRegistry::begin_parking(RegisteredConnection& connection,
                                       std::optional<Clock::time_point> answer_taking_until) {
  std::lock_guard lock(mutex_);
  unlist_locked(connection);
  connection.begun_ = answer_taking_until.has_value();
  if (answer_taking_until) {
    connection.taking_until_ = *answer_taking_until;
    if (connection.answer_begun_ == 0) connection.answer_begun_ = ++answers_begun_;
  }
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

ConnectionRegistry::Room ConnectionRegistry::make_room(std::function<void()> resume, bool short_of_descriptors,
                                                       const std::string* for_client) {
  // The connections looked at hold a strong reference each until the mutex
  // is let go: the last reference may end its connection, whose destructor
  // takes the mutex (remove), so none may be dropped while it is held; so
  // they are kept in `looked_at`, declared before the lock. A connection
  // that can no longer be locked is ending: its place frees up by itself.
  std::vector<std::shared_ptr<RegisteredConnection>> looked_at;
  Candidate chosen;
  {
    std::lock_guard lock(mutex_);
    if (!short_of_descriptors && held_ < limit_) return {.free = true, .ask_again_at = std::nullopt};
    resume_ = std::move(resume);
    resume_on_end_ = false;
    if (giving_way_ >= kMostGivingWay) return {};
    std::optional<Clock::time_point> ask_again_at;
    bool last_resort = false;
    if (for_client != nullptr) {
      const auto found = clients_.find(*for_client);
      last_resort = found == clients_.end() || found->second->held < part_locked();
    }
    chosen = choose_locked(now_(), last_resort, looked_at, ask_again_at);
    if (chosen.connection == nullptr) return {.ask_again_at = ask_again_at};
    unlist_locked(*chosen.connection);
    let_go_locked(*std::exchange(chosen.connection->client_, nullptr));
    chosen.connection->place_ = ConnectionPlace::kGivingWay;
    ++giving_way_;
    // Short of descriptors, the new client is accepted once one is free:
    // when the chosen connection (or another) has ended.
    if (short_of_descriptors) {
      resume_on_end_ = true;
    } else {
      resume_ = nullptr;
    }
  }
  chosen.connection->close_to_make_room(chosen.place);
  return {.free = true, .ask_again_at = std::nullopt};
}

ConnectionRegistry::Candidate ConnectionRegistry::choose_locked(
    Clock::time_point now, bool last_resort, std::vector<std::shared_ptr<RegisteredConnection>>& looked_at,
    std::optional<Clock::time_point>& ask_again_at) {
  auto live = [&](RegisteredConnection* connection) {
    std::shared_ptr<RegisteredConnection> strong = connection->self_.lock();
    if (!strong) return false;
    looked_at.push_back(std::move(strong));
    return true;
  };
  auto later = [&](Clock::time_point when) {
    ask_again_at = std::min(ask_again_at.value_or(Clock::time_point::max()), when);
  };
  // Some connection will pass its grace: the last resort waits for it.
  bool graced_soon = false;
  // The first of `queue` (the longest there) once it has been there the
  // grace `grace_of` gives it (at least `shortest`); those that have not
  // tell when they will have, until none after them can pass one sooner.
  auto first_graced = [&](const Queue& queue, auto grace_of, Clock::duration shortest) -> RegisteredConnection* {
    std::optional<Clock::time_point> soonest;
    for (RegisteredConnection* connection : queue) {
      if (!live(connection)) continue;
      if (soonest && connection->since_ + shortest >= *soonest) break;
      const Clock::duration least = grace_of(*connection);
      if (now - connection->since_ >= least) return connection;
      soonest = std::min(soonest.value_or(Clock::time_point::max()), connection->since_ + least);
      later(connection->since_ + least);
      graced_soon = true;
    }
    return nullptr;
  };
  // The same with one grace for all: only the first is looked at.
  auto longest = [&](const Queue& queue, Clock::duration least) -> RegisteredConnection* {
    return first_graced(queue, [least](const RegisteredConnection&) { return least; }, least);
  };
  // The first of `answering` that no longer takes its answer.
  auto not_taking = [&](const ByTakingUntil& answering) -> RegisteredConnection* {
    for (const auto& [until, connection] : answering) {
      if (!live(connection)) continue;
      if (until <= now) return connection;
      later(until);
      return nullptr;
    }
    return nullptr;
  };
  // The last of `queue` (parked last), at any age.
  auto newest = [&](const Queue& queue) -> RegisteredConnection* {
    for (auto connection = queue.rbegin(); connection != queue.rend(); ++connection) {
      if (live(*connection)) return *connection;
    }
    return nullptr;
  };
  auto candidate = [](RegisteredConnection* connection) {
    return Candidate{connection, connection == nullptr ? ConnectionPlace::kWaiting : connection->place_};
  };

  const std::size_t part = part_locked();
  const bool some_beyond = !by_held_.empty() && by_held_.begin()->first > part;
  // The last resort (class 6): of the client that holds most beyond its
  // part, its newest answer (the one that began last) once it is being
  // written or waits between two pieces; of clients holding alike, the one
  // whose newest began last. While that newest is having its next piece
  // made, it is waited for (it begins to write soon, which resumes the
  // accepting side), not passed over for an older one, and so is a request
  // of the client's served since after it began (its answer, once begun,
  // is the newest; parked first, it gives way as 5); a client none of
  // whose answers began gives nothing, and the next holding less is looked
  // at.
  // Whether `client` has a request being served since `order` (in the
  // count of answers begun).
  auto served_since = [&](const RegistryClient& client, std::uint64_t order) {
    for (auto served = client.served.rbegin(); served != client.served.rend() && served->first > order; ++served) {
      if (live(served->second)) return true;
    }
    return false;
  };
  auto newest_answer = [&]() -> RegisteredConnection* {
    if (!last_resort || graced_soon) return nullptr;
    for (auto group = by_held_.begin(); group != by_held_.end() && group->first > part;) {
      const std::size_t held = group->first;
      RegisteredConnection* best = nullptr;
      bool any_begun = false;
      for (; group != by_held_.end() && group->first == held; ++group) {
        const registry_detail::ByBegun& answers = group->second->answers;
        for (auto answer = answers.rbegin(); answer != answers.rend(); ++answer) {
          RegisteredConnection* newest = answer->second;
          if (!live(newest)) continue;
          any_begun = true;
          const bool taken = (newest->place_ == ConnectionPlace::kWriting ||
                              (newest->place_ == ConnectionPlace::kParked && newest->begun_)) &&
                             !served_since(*group->second, answer->first);
          if (taken && (best == nullptr || answer->first > best->answer_begun_)) best = newest;
          break;
        }
      }
      if (best != nullptr || any_begun) return best;
    }
    return nullptr;
  };
  if (!some_beyond) {
    // Every client holds alike: the server's own lists, in the order of
    // MAKING ROOM (3 is within 1 here; none is beyond its part for 6).
    if (RegisteredConnection* found = longest(idle_, grace_)) return candidate(found);
    if (RegisteredConnection* found = not_taking(answering_)) return candidate(found);
    if (RegisteredConnection* found = longest(arriving_, grace_)) return candidate(found);
    return candidate(newest(queued_));
  }
  // The clients beyond their part, a group holding alike at a time from the
  // one that holds most: in each, the candidate of the class that has been
  // so longest (`better`).
  auto among_beyond = [&](auto&& pick, auto&& better) -> RegisteredConnection* {
    for (auto group = by_held_.begin(); group != by_held_.end() && group->first > part;) {
      const std::size_t held = group->first;
      RegisteredConnection* best = nullptr;
      for (; group != by_held_.end() && group->first == held; ++group) {
        RegisteredConnection* found = pick(*group->second);
        if (found != nullptr && (best == nullptr || better(*found, *best))) best = found;
      }
      if (best != nullptr) return best;
    }
    return nullptr;
  };
  auto waited_longer = [](const RegisteredConnection& a, const RegisteredConnection& b) { return a.since_ < b.since_; };
  if (RegisteredConnection* found = among_beyond(
          [&](const RegistryClient& client) { return longest(client.idle, grace_); }, waited_longer)) {
    return candidate(found);
  }
  if (RegisteredConnection* found = among_beyond(
          [&](const RegistryClient& client) { return not_taking(client.answering); },
          [](const RegisteredConnection& a, const RegisteredConnection& b) {
            return a.taking_until_ < b.taking_until_;
          })) {
    return candidate(found);
  }
  if (RegisteredConnection* found = longest(kept_idle_, idle_grace_)) return candidate(found);
  // A new connection that has sent nothing, of a client that holds its
  // whole part (a place or less: the clients are as many as the places, or
  // more), goes as a kept one does: else a crowd of clients each keeping a
  // socket idle turns the places over once a second, and a newcomer waits
  // behind their turns (or, while one of them is away, for a second). Of a
  // client within its part, it stays `fresh_idle_grace`. The oldest that
  // has passed its grace goes.
  auto fresh_grace = [&](const RegisteredConnection& connection) {
    return connection.client_->held >= part ? idle_grace_ : fresh_idle_grace_;
  };
  if (RegisteredConnection* found = first_graced(fresh_idle_, fresh_grace, std::min(idle_grace_, fresh_idle_grace_))) {
    return candidate(found);
  }
  if (RegisteredConnection* found = among_beyond(
          [&](const RegistryClient& client) { return longest(client.arriving, grace_); }, waited_longer)) {
    return candidate(found);
  }
  if (RegisteredConnection* found = among_beyond([&](const RegistryClient& client) { return newest(client.queued); },
                                                 [](const RegisteredConnection& a, const RegisteredConnection& b) {
                                                   return a.since_ > b.since_;
                                                 })) {
    return candidate(found);
  }
  return candidate(newest_answer());
}

void ConnectionRegistry::stop_resuming() {
  std::lock_guard lock(mutex_);
  resume_ = nullptr;
  resume_on_end_ = false;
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
  if (resume_ && !resume_on_end_ && giving_way_ < kMostGivingWay) std::exchange(resume_, nullptr)();
}

void ConnectionRegistry::move_locked(RegisteredConnection& connection, ConnectionPlace place) {
  if (connection.place_ == ConnectionPlace::kGivingWay) return;
  unlist_locked(connection);
  connection.place_ = place;
  connection.since_ = now_();
  if (place == ConnectionPlace::kWaiting) {
    connection.answer_begun_ = 0;
    connection.served_from_ = 0;
  } else if (place == ConnectionPlace::kServing && connection.served_from_ == 0) {
    connection.served_from_ = ++answers_begun_;
  }
  list_locked(connection);
  if (place != ConnectionPlace::kServing) resume_locked();
}

std::pair<ConnectionRegistry::Queue*, ConnectionRegistry::Queue*> ConnectionRegistry::queues_of(
    RegisteredConnection& connection) {
  RegistryClient& client = *connection.client_;
  if (connection.place_ == ConnectionPlace::kWaiting) {
    return connection.received_ ? std::pair(&client.arriving, &arriving_) : std::pair(&client.idle, &idle_);
  }
  if (connection.place_ == ConnectionPlace::kParked && !connection.begun_) return {&client.queued, &queued_};
  return {nullptr, nullptr};
}

void ConnectionRegistry::list_locked(RegisteredConnection& connection) {
  registry_detail::Listing& listing = connection.listing_;
  RegisteredConnection* self = &connection;
  if (const auto [own, all] = queues_of(connection); own != nullptr) {
    listing.own = own->insert(own->end(), self);
    listing.all = all->insert(all->end(), self);
    if (all == &idle_) {
      Queue& idle = connection.kept_ ? kept_idle_ : fresh_idle_;
      listing.kept_or_fresh = idle.insert(idle.end(), self);
    }
    return;
  }
  // Its request is being served, no answer begun yet: the last resort waits
  // for it rather than take an older answer of its client's.
  if (connection.place_ == ConnectionPlace::kServing && connection.answer_begun_ == 0) {
    listing.own_served = connection.client_->served.emplace(connection.served_from_, self).first;
  }
  // Its answer began (and is being written, made or waited for) until its
  // next request: the last resort looks at the newest of them.
  if (connection.answer_begun_ != 0 && connection.place_ != ConnectionPlace::kGivingWay) {
    listing.own_begun = connection.client_->answers.emplace(connection.answer_begun_, self).first;
  }
  const bool answering = connection.place_ == ConnectionPlace::kWriting ||
                         (connection.place_ == ConnectionPlace::kParked && connection.begun_);
  if (!answering) return;
  listing.own_taking = connection.client_->answering.emplace(connection.taking_until_, self).first;
  listing.all_taking = answering_.emplace(connection.taking_until_, self).first;
}

void ConnectionRegistry::unlist_locked(RegisteredConnection& connection) {
  registry_detail::Listing& listing = connection.listing_;
  if (listing.own_begun) connection.client_->answers.erase(*std::exchange(listing.own_begun, std::nullopt));
  if (listing.own_served) connection.client_->served.erase(*std::exchange(listing.own_served, std::nullopt));
  if (listing.own_taking) {
    connection.client_->answering.erase(*std::exchange(listing.own_taking, std::nullopt));
    answering_.erase(*std::exchange(listing.all_taking, std::nullopt));
  }
  if (!listing.own) return;
  const auto [own, all] = queues_of(connection);
  own->erase(*std::exchange(listing.own, std::nullopt));
  all->erase(*std::exchange(listing.all, std::nullopt));
  if (listing.kept_or_fresh) {
    (connection.kept_ ? kept_idle_ : fresh_idle_).erase(*std::exchange(listing.kept_or_fresh, std::nullopt));
  }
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
  forget_if_idle_locked(client);
}

// A client with no connection and none waiting holds no list either.
void ConnectionRegistry::forget_if_idle_locked(RegistryClient& client) {
  if (client.held == 0 && client.waiting == 0) clients_.erase(client.key);
}

}  // namespace marnivole
