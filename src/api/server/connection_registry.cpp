#include "api/server/connection_registry.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace marnivole {

using registry_detail::Connections;
using registry_detail::Key;

namespace {

std::optional<Key> first_key(const Connections& connections) {
  if (connections.empty()) return std::nullopt;
  return connections.begin()->first;
}

std::optional<Key> last_key(const Connections& connections) {
  if (connections.empty()) return std::nullopt;
  return connections.rbegin()->first;
}

}  // namespace

// What one choice knows and has found so far.
struct ConnectionRegistry::Look {
  Clock::time_point now{};
  std::size_t part = 1;
  bool some_beyond = false;
  // The client to be placed stays within its part once placed: the last
  // resort may be taken for it.
  bool last_resort = false;
  // A connection will pass its grace: the last resort waits for it.
  bool graced_soon = false;
  // No further way is tried (a candidate is ending, or waited for).
  bool stop = false;
  std::optional<Clock::time_point> ask_again_at;
  // The connections looked at closely, each referenced until the mutex is
  // let go: the last reference may end its connection, whose destructor
  // takes the mutex (remove).
  std::vector<std::shared_ptr<RegisteredConnection>> held;

  void later(Clock::time_point when) { ask_again_at = std::min(ask_again_at.value_or(Clock::time_point::max()), when); }
};

ConnectionRegistry::ConnectionRegistry(std::size_t limit, Clock::duration grace, Clock::duration idle_grace,
                                       Clock::duration fresh_idle_grace, Clock::duration stall,
                                       std::function<Clock::time_point()> now)
    : limit_(std::max<std::size_t>(1, limit)),
      grace_(grace),
      idle_grace_(idle_grace),
      fresh_idle_grace_(fresh_idle_grace),
      stall_(stall),
      now_(std::move(now)) {}

void ConnectionRegistry::add(const std::shared_ptr<RegisteredConnection>& connection, std::string client,
                             bool received) {
  std::lock_guard lock(mutex_);
  open_.push_front(connection);
  connection->open_place_ = open_.begin();
  connection->self_ = connection;
  connection->serial_ = ++serials_;
  connection->received_ = received;
  connection->client_ = &client_locked(client);
  hold_locked(*connection->client_);
  move_locked(*connection, ConnectionStage::kWaiting);
}

void ConnectionRegistry::add_turned_away(const std::shared_ptr<RegisteredConnection>& connection) {
  std::lock_guard lock(mutex_);
  open_.push_front(connection);
  connection->open_place_ = open_.begin();
  connection->self_ = connection;
  connection->serial_ = ++serials_;
  connection->stage_ = ConnectionStage::kGivingWay;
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
  if (connection.client_ != nullptr) unlist_locked(connection);
  if (connection.turned_away_) {
    --turned_away_;
  } else if (connection.stage_ == ConnectionStage::kGivingWay) {
    --giving_way_;
  } else if (connection.client_ != nullptr) {
    let_go_locked(*connection.client_);
  }
  connection.client_ = nullptr;
  connection.stage_ = ConnectionStage::kGivingWay;
  resume_on_end_ = false;
  resume_locked();
}

void ConnectionRegistry::name_client(RegisteredConnection& connection, std::string client) {
  std::lock_guard lock(mutex_);
  if (connection.stage_ == ConnectionStage::kGivingWay || connection.client_ == nullptr ||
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

bool ConnectionRegistry::room_in_part(const std::string& client) {
  std::lock_guard lock(mutex_);
  const auto found = clients_.find(client);
  return found == clients_.end() || found->second->held < part_locked();
}

std::size_t ConnectionRegistry::places_held(const std::string& client) {
  std::lock_guard lock(mutex_);
  const auto found = clients_.find(client);
  return found == clients_.end() ? 0 : found->second->held;
}

std::size_t ConnectionRegistry::part_locked() const {
  return std::max<std::size_t>(1, limit_ / std::max<std::size_t>(1, clients_.size()));
}

// A connection that begins to wait, arrive, write or be parked wakes the
// accepting side, which learns whether (or when) it may give way.
void ConnectionRegistry::begin_waiting(RegisteredConnection& connection, bool received) {
  std::lock_guard lock(mutex_);
  if (connection.stage_ == ConnectionStage::kWaiting || connection.stage_ == ConnectionStage::kGivingWay) return;
  unlist_locked(connection);
  connection.received_ = received;
  connection.kept_ = true;
  move_locked(connection, ConnectionStage::kWaiting);
}

// Its request arriving counts from its first bytes.
void ConnectionRegistry::begin_arriving(RegisteredConnection& connection) {
  std::lock_guard lock(mutex_);
  if (connection.stage_ != ConnectionStage::kWaiting || connection.received_) return;
  unlist_locked(connection);
  connection.received_ = true;
  connection.since_ = now_();
  list_locked(connection);
  resume_locked();
}

bool ConnectionRegistry::end_waiting(RegisteredConnection& connection) {
  std::lock_guard lock(mutex_);
  if (connection.stage_ == ConnectionStage::kGivingWay) return false;
  move_locked(connection, ConnectionStage::kServing);
  return true;
}

void ConnectionRegistry::begin_writing(RegisteredConnection& connection, AnswerTaking taking) {
  std::lock_guard lock(mutex_);
  if (connection.stage_ == ConnectionStage::kGivingWay) return;
  unlist_locked(connection);
  if (connection.answer_begun_ == 0) connection.answer_begun_ = ++answers_begun_;
  connection.taking_until_ = taking.until;
  connection.last_took_ = taking.last_took;
  move_locked(connection, ConnectionStage::kWriting);
}

// Only the lists whose keys changed are touched: a writer tells this as
// often as its client takes bytes.
void ConnectionRegistry::taking(RegisteredConnection& connection, AnswerTaking taking) {
  std::lock_guard lock(mutex_);
  if (connection.taking_until_ == taking.until && connection.last_took_ == taking.last_took) return;
  const bool sooner = taking.until < connection.taking_until_;
  registry_detail::Listing& listing = connection.listing_;
  RegisteredConnection* self = &connection;
  if (listing.answering && connection.taking_until_ != taking.until) {
    RegistryClient& client = *connection.client_;
    client.answering.erase(*listing.answering);
    listing.answering = client.answering.emplace(Key{taking.until, connection.serial_}, self).first;
  }
  if (listing.taken && connection.last_took_ != taking.last_took) {
    RegistryClient& client = *connection.client_;
    client.taken.erase(*listing.taken);
    listing.taken = client.taken.emplace(Key{taking.last_took, ~connection.answer_begun_}, self).first;
  }
  connection.taking_until_ = taking.until;
  connection.last_took_ = taking.last_took;
  if (connection.client_ != nullptr) rekey_locked(*connection.client_);
  if (sooner) resume_locked();
}

void ConnectionRegistry::end_writing(RegisteredConnection& connection) {
  std::lock_guard lock(mutex_);
  if (connection.stage_ == ConnectionStage::kWriting) move_locked(connection, ConnectionStage::kServing);
}

void ConnectionRegistry::begin_parking(RegisteredConnection& connection, std::optional<AnswerTaking> answer) {
  std::lock_guard lock(mutex_);
  if (connection.stage_ == ConnectionStage::kGivingWay) return;
  unlist_locked(connection);
  connection.begun_ = answer.has_value();
  if (answer) {
    connection.taking_until_ = answer->until;
    connection.last_took_ = answer->last_took;
    if (connection.answer_begun_ == 0) connection.answer_begun_ = ++answers_begun_;
  }
  move_locked(connection, ConnectionStage::kParked);
}

bool ConnectionRegistry::end_parking(RegisteredConnection& connection) {
  std::lock_guard lock(mutex_);
  if (connection.stage_ == ConnectionStage::kGivingWay) return false;
  if (connection.stage_ == ConnectionStage::kParked) move_locked(connection, ConnectionStage::kServing);
  return true;
}

ConnectionStage ConnectionRegistry::stage(RegisteredConnection& connection) {
  std::lock_guard lock(mutex_);
  return connection.stage_;
}

bool ConnectionRegistry::has_room() {
  std::lock_guard lock(mutex_);
  return held_ < limit_;
}

ConnectionRegistry::Room ConnectionRegistry::make_room(std::function<void()> resume, bool short_of_descriptors,
                                                       const std::string* for_client) {
  // Declared before the lock: the references it holds go once the mutex is
  // let go.
  Look look;
  RegisteredConnection* found = nullptr;
  ConnectionStage stage = ConnectionStage::kWaiting;
  {
    std::lock_guard lock(mutex_);
    if (!short_of_descriptors && held_ < limit_) return {.free = true, .ask_again_at = std::nullopt};
    resume_ = std::move(resume);
    resume_on_end_ = false;
    if (giving_way_ >= kMostGivingWay) return {};
    look.now = now_();
    look.part = part_locked();
    look.some_beyond = !groups_.empty() && groups_.begin()->first > look.part;
    if (for_client != nullptr) {
      const auto client = clients_.find(*for_client);
      look.last_resort = client == clients_.end() || client->second->held < look.part;
    }
    found = choose_locked(look);
    if (found == nullptr) return {.ask_again_at = look.ask_again_at};
    stage = found->stage_;
    unlist_locked(*found);
    let_go_locked(*std::exchange(found->client_, nullptr));
    found->stage_ = ConnectionStage::kGivingWay;
    ++giving_way_;
    // Short of descriptors, the new client is accepted once one is free:
    // when the chosen connection (or another) has ended.
    if (short_of_descriptors) {
      resume_on_end_ = true;
    } else {
      resume_ = nullptr;
    }
  }
  found->close_to_make_room(stage);
  return {.free = true, .ask_again_at = std::nullopt};
}

RegisteredConnection* ConnectionRegistry::choose_locked(Look& look) {
  for (const GivingWay& way : kGivingWayOrder) {
    RegisteredConnection* found = (this->*way.look_for)(way.whose, look);
    if (found != nullptr || look.stop) return found;
  }
  return nullptr;
}

ConnectionRegistry::Groups::iterator ConnectionRegistry::groups_end(GivingWayWhose whose, const Look& look) {
  if (whose == GivingWayWhose::kAny || (whose == GivingWayWhose::kBeyondElseAll && !look.some_beyond)) {
    return groups_.end();
  }
  // The groups holding more than the part: in this order, those before the
  // first holding at most it.
  return groups_.lower_bound(look.part);
}

RegisteredConnection* ConnectionRegistry::chosen(RegisteredConnection* connection, Look& look) {
  std::shared_ptr<RegisteredConnection> strong = connection->self_.lock();
  if (!strong) {
    look.stop = true;
    return nullptr;
  }
  look.held.push_back(std::move(strong));
  return connection;
}

RegisteredConnection* ConnectionRegistry::idle_candidate(RegisteredConnection* idle, Look& look) {
  RegisteredConnection* connection = chosen(idle, look);
  if (connection == nullptr || !connection->request_came()) return connection;
  unlist_locked(*connection);
  connection->received_ = true;
  connection->since_ = look.now;
  list_locked(*connection);
  return nullptr;
}

// Of the clients beyond their part (every client when none is), an idle
// connection once it has idled `grace`: of the group holding most that has
// one, the one idle longest.
RegisteredConnection* ConnectionRegistry::idle_beyond(GivingWayWhose whose, Look& look) {
  const auto end = groups_end(whose, look);
  for (auto group = groups_.begin(); group != end; ++group) {
    const registry_detail::Clients& clients = group->second.by[registry_detail::kByOldestIdle];
    while (!clients.empty()) {
      const auto [key, client] = *clients.begin();
      if (look.now - key.first < grace_) {
        look.later(key.first + grace_);
        look.graced_soon = true;
        break;
      }
      RegisteredConnection* found = idle_candidate(client->idle.begin()->second, look);
      if (found != nullptr || look.stop) return found;
    }
  }
  return nullptr;
}

// Of the clients beyond their part, an answer whose client is no longer
// taking it: of the group holding most that has one, the one that stopped
// first. A client within its part never loses an answer so.
RegisteredConnection* ConnectionRegistry::stopped_answer_beyond(GivingWayWhose whose, Look& look) {
  const auto end = groups_end(whose, look);
  for (auto group = groups_.begin(); group != end; ++group) {
    const registry_detail::Clients& clients = group->second.by[registry_detail::kBySoonestStopping];
    if (clients.empty()) continue;
    const auto [key, client] = *clients.begin();
    if (key.first <= look.now) return chosen(client->answering.begin()->second, look);
    look.later(key.first);
  }
  return nullptr;
}

// Of any client, a kept connection idle `idle_grace`, the one idle longest;
// else a new one that has sent nothing for `fresh_idle_grace`, or for
// `idle_grace` when its client holds its whole part: the one that has
// waited longest of those past their grace.
RegisteredConnection* ConnectionRegistry::idle_any(GivingWayWhose whose, Look& look) {
  while (!kept_idle_.empty()) {
    const auto [key, kept] = *kept_idle_.begin();
    if (look.now - key.first < idle_grace_) {
      look.later(key.first + idle_grace_);
      look.graced_soon = true;
      break;
    }
    RegisteredConnection* found = idle_candidate(kept, look);
    if (found != nullptr || look.stop) return found;
  }
  for (;;) {
    RegistryClient* oldest = nullptr;
    std::optional<Key> oldest_key;
    const auto end = groups_end(whose, look);
    for (auto group = groups_.begin(); group != end; ++group) {
      const registry_detail::Clients& clients = group->second.by[registry_detail::kByOldestFresh];
      if (clients.empty()) continue;
      const Clock::duration grace = group->first >= look.part ? idle_grace_ : fresh_idle_grace_;
      const auto [key, client] = *clients.begin();
      if (look.now - key.first < grace) {
        look.later(key.first + grace);
        look.graced_soon = true;
      } else if (!oldest_key || key < *oldest_key) {
        oldest = client;
        oldest_key = key;
      }
    }
    if (oldest == nullptr) return nullptr;
    RegisteredConnection* found = idle_candidate(oldest->fresh.begin()->second, look);
    if (found != nullptr || look.stop) return found;
  }
}

// Of the clients beyond their part (every client when none is), a request
// arriving once it has for `grace`: of the group holding most that has
// one, the one arriving longest.
RegisteredConnection* ConnectionRegistry::arriving_beyond(GivingWayWhose whose, Look& look) {
  const auto end = groups_end(whose, look);
  for (auto group = groups_.begin(); group != end; ++group) {
    const registry_detail::Clients& clients = group->second.by[registry_detail::kByOldestArriving];
    if (clients.empty()) continue;
    const auto [key, client] = *clients.begin();
    if (look.now - key.first >= grace_) return chosen(client->arriving.begin()->second, look);
    look.later(key.first + grace_);
    look.graced_soon = true;
  }
  return nullptr;
}

// Of the clients beyond their part (every client when none is), a request
// parked before its answer began: of the group holding most that has one,
// the newest.
RegisteredConnection* ConnectionRegistry::parked_beyond(GivingWayWhose whose, Look& look) {
  const auto end = groups_end(whose, look);
  for (auto group = groups_.begin(); group != end; ++group) {
    const registry_detail::Clients& clients = group->second.by[registry_detail::kByNewestParked];
    if (!clients.empty()) return chosen(clients.rbegin()->second->queued.rbegin()->second, look);
  }
  return nullptr;
}

// The last resort: of the group holding most beyond its part that has an
// answer begun, the client whose answer has gone longest without a byte
// taken, and of it that answer; when each of its answers was taken alike
// (within `stall`, or all it was sent), its newest, unless a request of
// its client's being served since will be newer (it is waited for). An
// answer whose next piece is being made is waited for, never passed over:
// it begins to write soon, which resumes the accepting side.
RegisteredConnection* ConnectionRegistry::last_resort(GivingWayWhose whose, Look& look) {
  if (!look.last_resort || look.graced_soon) return nullptr;
  const auto end = groups_end(whose, look);
  for (auto group = groups_.begin(); group != end; ++group) {
    const registry_detail::Clients& clients = group->second.by[registry_detail::kByOldestTaken];
    if (clients.empty()) continue;
    RegistryClient& client = *clients.begin()->second;
    const auto [key, oldest] = *client.taken.begin();
    RegisteredConnection* answer = oldest;
    if (key.first >= look.now - stall_) {
      const auto [begun, newest] = *client.begun.rbegin();
      answer = newest;
      if (client.served.upper_bound({begun, nullptr}) != client.served.end()) {
        look.stop = true;
        return nullptr;
      }
    }
    if (answer->stage_ == ConnectionStage::kServing) {
      look.stop = true;
      return nullptr;
    }
    return chosen(answer, look);
  }
  return nullptr;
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

void ConnectionRegistry::move_locked(RegisteredConnection& connection, ConnectionStage stage) {
  if (connection.stage_ == ConnectionStage::kGivingWay) return;
  unlist_locked(connection);
  connection.stage_ = stage;
  connection.since_ = now_();
  if (stage == ConnectionStage::kWaiting) {
    connection.answer_begun_ = 0;
    connection.served_from_ = 0;
  } else if (stage == ConnectionStage::kServing && connection.served_from_ == 0) {
    connection.served_from_ = ++answers_begun_;
  }
  list_locked(connection);
  if (stage != ConnectionStage::kServing) resume_locked();
}

void ConnectionRegistry::list_locked(RegisteredConnection& connection) {
  if (connection.stage_ == ConnectionStage::kGivingWay || connection.client_ == nullptr) return;
  RegistryClient& client = *connection.client_;
  registry_detail::Listing& listing = connection.listing_;
  RegisteredConnection* self = &connection;
  const Key since{connection.since_, connection.serial_};
  if (connection.stage_ == ConnectionStage::kWaiting) {
    listing.waiting_in = connection.received_ ? &client.arriving : &client.idle;
  } else if (connection.stage_ == ConnectionStage::kParked && !connection.begun_) {
    listing.waiting_in = &client.queued;
  }
  if (listing.waiting_in != nullptr) listing.waiting = listing.waiting_in->emplace(since, self).first;
  if (listing.waiting_in == &client.idle) {
    if (connection.kept_) {
      listing.kept = kept_idle_.emplace(since, self).first;
    } else {
      listing.fresh = client.fresh.emplace(since, self).first;
    }
  }
  // Its request is being served, no answer begun yet: the last resort may
  // wait for it rather than take an older answer of its client's.
  if (connection.stage_ == ConnectionStage::kServing && connection.answer_begun_ == 0) {
    listing.served = client.served.emplace(connection.served_from_, self).first;
  }
  // Its answer began (and is being written, made or waited for) until its
  // next request: the last resort looks at it.
  if (connection.answer_begun_ != 0 && connection.stage_ != ConnectionStage::kWaiting) {
    listing.begun = client.begun.emplace(connection.answer_begun_, self).first;
    listing.taken = client.taken.emplace(Key{connection.last_took_, ~connection.answer_begun_}, self).first;
  }
  if (connection.stage_ == ConnectionStage::kWriting ||
      (connection.stage_ == ConnectionStage::kParked && connection.begun_)) {
    listing.answering = client.answering.emplace(Key{connection.taking_until_, connection.serial_}, self).first;
  }
  rekey_locked(client);
}

void ConnectionRegistry::unlist_locked(RegisteredConnection& connection) {
  if (connection.client_ == nullptr) return;
  RegistryClient& client = *connection.client_;
  registry_detail::Listing& listing = connection.listing_;
  if (listing.waiting) listing.waiting_in->erase(*std::exchange(listing.waiting, std::nullopt));
  listing.waiting_in = nullptr;
  if (listing.kept) kept_idle_.erase(*std::exchange(listing.kept, std::nullopt));
  if (listing.fresh) client.fresh.erase(*std::exchange(listing.fresh, std::nullopt));
  if (listing.answering) client.answering.erase(*std::exchange(listing.answering, std::nullopt));
  if (listing.taken) client.taken.erase(*std::exchange(listing.taken, std::nullopt));
  if (listing.begun) client.begun.erase(*std::exchange(listing.begun, std::nullopt));
  if (listing.served) client.served.erase(*std::exchange(listing.served, std::nullopt));
  rekey_locked(client);
}

void ConnectionRegistry::rekey_locked(RegistryClient& client) {
  const std::array<std::optional<Key>, registry_detail::kClientOrders> keys{
      first_key(client.idle),      first_key(client.fresh),  first_key(client.arriving),
      first_key(client.answering), last_key(client.queued), first_key(client.taken),
  };
  if (client.held == 0) {
    client.keys = keys;
    return;
  }
  HeldGroup& group = groups_.at(client.held);
  for (std::size_t order = 0; order < keys.size(); ++order) {
    if (keys[order] == client.keys[order]) continue;
    if (client.keys[order]) group.by[order].erase({*client.keys[order], &client});
    if (keys[order]) group.by[order].emplace(*keys[order], &client);
    client.keys[order] = keys[order];
  }
}

void ConnectionRegistry::ungroup_locked(RegistryClient& client) {
  const auto group = groups_.find(client.held);
  for (std::size_t order = 0; order < client.keys.size(); ++order) {
    if (client.keys[order]) group->second.by[order].erase({*client.keys[order], &client});
  }
  if (--group->second.clients == 0) groups_.erase(group);
}

void ConnectionRegistry::group_locked(RegistryClient& client) {
  HeldGroup& group = groups_[client.held];
  ++group.clients;
  for (std::size_t order = 0; order < client.keys.size(); ++order) {
    if (client.keys[order]) group.by[order].emplace(*client.keys[order], &client);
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
  if (client.held != 0) ungroup_locked(client);
  ++client.held;
  ++held_;
  group_locked(client);
}

void ConnectionRegistry::let_go_locked(RegistryClient& client) {
  ungroup_locked(client);
  --client.held;
  --held_;
  if (client.held != 0) {
    group_locked(client);
    return;
  }
  forget_if_idle_locked(client);
}

// A client with no connection and none waiting holds no list either.
void ConnectionRegistry::forget_if_idle_locked(RegistryClient& client) {
  if (client.held == 0 && client.waiting == 0) clients_.erase(client.key);
}

}  // namespace marnivole
