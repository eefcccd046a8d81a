#include "api/server/connection_registry.h"

#include <algorithm>
#include <cmath>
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

// What one choice knows, and the connections it looked at closely, each
// referenced until the mutex is let go: the last reference may end its
// connection, whose destructor takes the mutex (remove).
struct ConnectionRegistry::Look {
  Clock::time_point now{};
  std::size_t part = 1;
  bool some_beyond = false;
  // The client to be placed stays within its part once placed: the last
  // resort may be taken for it.
  bool newcomer_within_part = false;
  std::vector<std::shared_ptr<RegisteredConnection>> held;
};

// What one way found, and what it saw.
struct ConnectionRegistry::Seen {
  RegisteredConnection* candidate = nullptr;
  // When one of its connections may pass its grace or stop taking its
  // answer; whether one will pass its grace.
  std::optional<Clock::time_point> ask_again_at;
  bool graced_soon = false;
  // No way after it is tried: a candidate is ending, or waited for.
  bool stop = false;

  void later(Clock::time_point when, bool grace) {
    ask_again_at = std::min(ask_again_at.value_or(Clock::time_point::max()), when);
    graced_soon = graced_soon || grace;
  }
};

namespace {

// The most groups of clients holding alike that `held` places make: d
// groups hold d(d+1)/2 places at least.
std::size_t most_groups(std::size_t held) {
  auto groups = static_cast<std::size_t>((std::sqrt(8.0 * static_cast<double>(held) + 1.0) - 1.0) / 2.0);
  while (groups * (groups + 1) / 2 > held) --groups;
  while ((groups + 1) * (groups + 2) / 2 <= held) ++groups;
  return groups;
}

}  // namespace

ConnectionRegistry::ConnectionRegistry(std::size_t limit, const GivingWayOrder& order,
                                       std::function<Clock::time_point()> now)
    : limit_(std::max<std::size_t>(1, limit)), order_(order), now_(std::move(now)) {}

void ConnectionRegistry::add(const std::shared_ptr<RegisteredConnection>& connection, std::string client,
                             bool received) {
  std::lock_guard lock(mutex_);
  open_.push_front(connection);
  connection->open_place_ = open_.begin();
  connection->self_ = connection;
  connection->serial_ = ++serials_;
  connection->received_ = received;
  RegistryClient* named = nullptr;
  bool held = false;
  try {
    named = &client_locked(client);
    hold_locked(*named);
    held = true;
    connection->client_ = named;
    move_locked(*connection, ConnectionStage::kWaiting);
  } catch (...) {
    // Undone (allocating nothing: ENDS), as if it had never been added.
    unlist_locked(*connection);
    connection->client_ = nullptr;
    if (held) {
      let_go_locked(*named);
    } else if (named != nullptr) {
      forget_if_idle_locked(*named);
    }
    connection->stage_ = ConnectionStage::kGivingWay;
    connection->ended_ = true;
    open_.erase(*std::exchange(connection->open_place_, std::nullopt));
    throw;
  }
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

void ConnectionRegistry::closed(RegisteredConnection& connection) noexcept {
  std::lock_guard lock(mutex_);
  end_locked(connection);
}

void ConnectionRegistry::remove(RegisteredConnection& connection) noexcept {
  std::lock_guard lock(mutex_);
  if (!connection.open_place_) return;
  open_.erase(*std::exchange(connection.open_place_, std::nullopt));
  end_locked(connection);
}

// Its place frees once: as giving way, it stays so (every other call about
// it then does nothing), holding no client.
void ConnectionRegistry::end_locked(RegisteredConnection& connection) noexcept {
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
  RegistryClient& named = client_locked(client);
  try {
    hold_locked(named);
  } catch (...) {
    forget_if_idle_locked(named);
    throw;
  }
  unlist_locked(connection);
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

ConnectionRegistry::Room ConnectionRegistry::make_room(Resume resume, bool short_of_descriptors,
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
      look.newcomer_within_part = client == clients_.end() || client->second->held < look.part;
    }
    std::optional<Clock::time_point> ask_again_at;
    found = choose_locked(look, ask_again_at);
    if (found == nullptr) return {.ask_again_at = ask_again_at};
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

// The ways in order, each seeing what it sees alone; a way that waits for
// the graces of the ways before it is passed over once one of them saw a
// connection that will pass its grace.
RegisteredConnection* ConnectionRegistry::choose_locked(Look& look, std::optional<Clock::time_point>& ask_again_at) {
  bool graced_soon = false;
  for (const GivingWay& way : order_) {
    if (way.after_graces && graced_soon) continue;
    const Seen seen = (this->*way.look_for)(way, look);
    if (seen.ask_again_at) ask_again_at = std::min(ask_again_at.value_or(Clock::time_point::max()), *seen.ask_again_at);
    graced_soon = graced_soon || seen.graced_soon;
    if (seen.candidate != nullptr || seen.stop) return seen.candidate;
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

ConnectionRegistry::Clock::duration ConnectionRegistry::grace_of(const GivingWay& way, std::size_t held,
                                                                const Look& look) {
  return held >= look.part && way.whole_part_grace ? *way.whole_part_grace : way.grace;
}

void ConnectionRegistry::chosen(RegisteredConnection* connection, Look& look, Seen& seen) {
  std::shared_ptr<RegisteredConnection> strong = connection->self_.lock();
  if (!strong) {
    seen.stop = true;
    return;
  }
  look.held.push_back(std::move(strong));
  seen.candidate = connection;
}

void ConnectionRegistry::idle_candidate(RegisteredConnection* idle, Look& look, Seen& seen) {
  chosen(idle, look, seen);
  if (seen.candidate == nullptr || !idle->request_came()) return;
  seen.candidate = nullptr;
  unlist_locked(*idle);
  idle->received_ = true;
  idle->since_ = look.now;
  list_locked(*idle);
}

// An idle connection once it has idled its grace: of the group holding
// most that has one, the one idle longest.
ConnectionRegistry::Seen ConnectionRegistry::idle_beyond(const GivingWay& way, Look& look) {
  Seen seen;
  const auto end = groups_end(way.whose, look);
  for (auto group = groups_.begin(); group != end; ++group) {
    const registry_detail::Clients& clients = group->second.by[registry_detail::kByOldestIdle];
    const Clock::duration grace = grace_of(way, group->first, look);
    while (!clients.empty()) {
      const auto [key, client] = *clients.begin();
      if (look.now - key.first < grace) {
        seen.later(key.first + grace, /*grace=*/true);
        break;
      }
      idle_candidate(client->idle.begin()->second, look, seen);
      if (seen.candidate != nullptr || seen.stop) return seen;
    }
  }
  return seen;
}

// An answer whose client has not been taking it for the grace: of the
// group holding most that has one, the one that stopped first. (Looked for
// among the clients beyond their part: a client within it never loses an
// answer so.)
ConnectionRegistry::Seen ConnectionRegistry::stopped_answer_beyond(const GivingWay& way, Look& look) {
  Seen seen;
  const auto end = groups_end(way.whose, look);
  for (auto group = groups_.begin(); group != end; ++group) {
    const registry_detail::Clients& clients = group->second.by[registry_detail::kBySoonestStopping];
    if (clients.empty()) continue;
    const Clock::duration grace = grace_of(way, group->first, look);
    const auto [key, client] = *clients.begin();
    if (look.now - key.first >= grace) {
      chosen(client->answering.begin()->second, look, seen);
      return seen;
    }
    // Taken until then (perhaps for as long as nothing more is sent: the
    // greatest time), it gives way its grace after.
    const bool stopped = key.first <= look.now;
    seen.later(key.first > Clock::time_point::max() - grace ? Clock::time_point::max() : key.first + grace,
               /*grace=*/stopped && grace.count() != 0);
  }
  return seen;
}

ConnectionRegistry::Seen ConnectionRegistry::kept_idle_any(const GivingWay& way, Look& look) {
  return oldest_idle_across(way, look, registry_detail::kByOldestKept, &RegistryClient::kept);
}

ConnectionRegistry::Seen ConnectionRegistry::fresh_idle_any(const GivingWay& way, Look& look) {
  return oldest_idle_across(way, look, registry_detail::kByOldestFresh, &RegistryClient::fresh);
}

// Of the connections past their grace, the one that has idled longest,
// whichever its group.
ConnectionRegistry::Seen ConnectionRegistry::oldest_idle_across(const GivingWay& way, Look& look,
                                                                registry_detail::ClientOrder order,
                                                                Connections RegistryClient::*of) {
  Seen seen;
  for (;;) {
    RegistryClient* oldest = nullptr;
    std::optional<Key> oldest_key;
    const auto end = groups_end(way.whose, look);
    for (auto group = groups_.begin(); group != end; ++group) {
      const registry_detail::Clients& clients = group->second.by[order];
      if (clients.empty()) continue;
      const Clock::duration grace = grace_of(way, group->first, look);
      const auto [key, client] = *clients.begin();
      if (look.now - key.first < grace) {
        seen.later(key.first + grace, /*grace=*/true);
      } else if (!oldest_key || key < *oldest_key) {
        oldest = client;
        oldest_key = key;
      }
    }
    if (oldest == nullptr) return seen;
    idle_candidate((oldest->*of).begin()->second, look, seen);
    if (seen.candidate != nullptr || seen.stop) return seen;
  }
}

// A request arriving once it has for its grace: of the group holding most
// that has one, the one arriving longest.
ConnectionRegistry::Seen ConnectionRegistry::arriving_beyond(const GivingWay& way, Look& look) {
  return first_past_grace(way, look, registry_detail::kByOldestArriving, &RegistryClient::arriving, false);
}

// A request parked before its answer began: of the group holding most that
// has one, the newest, once it has been parked for the grace.
ConnectionRegistry::Seen ConnectionRegistry::parked_beyond(const GivingWay& way, Look& look) {
  return first_past_grace(way, look, registry_detail::kByNewestParked, &RegistryClient::queued, true);
}

ConnectionRegistry::Seen ConnectionRegistry::first_past_grace(const GivingWay& way, Look& look,
                                                              registry_detail::ClientOrder order,
                                                              Connections RegistryClient::*of, bool newest) {
  Seen seen;
  const auto end = groups_end(way.whose, look);
  for (auto group = groups_.begin(); group != end; ++group) {
    const registry_detail::Clients& clients = group->second.by[order];
    if (clients.empty()) continue;
    const Clock::duration grace = grace_of(way, group->first, look);
    const auto [key, client] = newest ? *clients.rbegin() : *clients.begin();
    if (look.now - key.first >= grace) {
      const Connections& listed = client->*of;
      chosen(newest ? listed.rbegin()->second : listed.begin()->second, look, seen);
      return seen;
    }
    seen.later(key.first + grace, /*grace=*/true);
  }
  return seen;
}

// The last resort: of the group holding most that has an answer begun, the
// client whose answer has gone longest without a byte taken, and of it
// that answer; when each of its answers was taken alike (within the grace,
// or all it was sent), its newest, unless a request of its client's being
// served since will be newer (it is waited for). An answer whose next piece
// is being made is waited for, never passed over: it begins to write soon,
// which resumes the accepting side.
ConnectionRegistry::Seen ConnectionRegistry::last_resort(const GivingWay& way, Look& look) {
  Seen seen;
  if (!look.newcomer_within_part) return seen;
  const auto end = groups_end(way.whose, look);
  for (auto group = groups_.begin(); group != end; ++group) {
    const registry_detail::Clients& clients = group->second.by[registry_detail::kByOldestTaken];
    if (clients.empty()) continue;
    RegistryClient& client = *clients.begin()->second;
    const auto [key, oldest] = *client.taken.begin();
    RegisteredConnection* answer = oldest;
    if (key.first >= look.now - grace_of(way, group->first, look)) {
      const auto [begun, newest] = *client.begun.rbegin();
      answer = newest;
      if (client.served.upper_bound({begun, nullptr}) != client.served.end()) {
        seen.stop = true;
        return seen;
      }
    }
    if (answer->stage_ == ConnectionStage::kServing) {
      seen.stop = true;
      return seen;
    }
    chosen(answer, look, seen);
    return seen;
  }
  return seen;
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

void ConnectionRegistry::resume_locked() noexcept {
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
      listing.kept = client.kept.emplace(since, self).first;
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

// Erasing only, and rekeying a client whose lists only shrank: no key
// appears, so none is made.
void ConnectionRegistry::unlist_locked(RegisteredConnection& connection) noexcept {
  if (connection.client_ == nullptr) return;
  RegistryClient& client = *connection.client_;
  registry_detail::Listing& listing = connection.listing_;
  if (listing.waiting) listing.waiting_in->erase(*std::exchange(listing.waiting, std::nullopt));
  listing.waiting_in = nullptr;
  if (listing.kept) client.kept.erase(*std::exchange(listing.kept, std::nullopt));
  if (listing.fresh) client.fresh.erase(*std::exchange(listing.fresh, std::nullopt));
  if (listing.answering) client.answering.erase(*std::exchange(listing.answering, std::nullopt));
  if (listing.taken) client.taken.erase(*std::exchange(listing.taken, std::nullopt));
  if (listing.begun) client.begun.erase(*std::exchange(listing.begun, std::nullopt));
  if (listing.served) client.served.erase(*std::exchange(listing.served, std::nullopt));
  rekey_locked(client);
}

// A key that changes moves its own entry; only one that appears makes one
// (and the client's keys say so once it is made).
void ConnectionRegistry::rekey_locked(RegistryClient& client) {
  const std::array<std::optional<Key>, registry_detail::kClientOrders> keys{
      first_key(client.idle),      first_key(client.fresh),  first_key(client.kept),  first_key(client.arriving),
      first_key(client.answering), last_key(client.queued), first_key(client.taken),
  };
  if (client.held == 0) {
    client.keys = keys;
    return;
  }
  HeldGroup& group = groups_.find(client.held)->second;
  for (std::size_t order = 0; order < keys.size(); ++order) {
    if (keys[order] == client.keys[order]) continue;
    registry_detail::Clients& in = group.by[order];
    registry_detail::Clients::node_type entry;
    if (client.keys[order]) entry = in.extract({*client.keys[order], &client});
    if (keys[order]) {
      if (entry) {
        entry.value() = {*keys[order], &client};
        in.insert(std::move(entry));
      } else {
        in.emplace(*keys[order], &client);
      }
    }
    client.keys[order] = keys[order];
  }
}

void ConnectionRegistry::regroup_locked(RegistryClient& client, std::size_t from, std::size_t to) noexcept {
  std::array<registry_detail::Clients::node_type, registry_detail::kClientOrders> entries;
  if (from != 0) {
    const auto left = groups_.find(from);
    for (std::size_t order = 0; order < entries.size(); ++order) {
      if (client.keys[order]) entries[order] = left->second.by[order].extract({*client.keys[order], &client});
    }
    if (--left->second.clients == 0) {
      Groups::node_type empty = groups_.extract(left);
      empty.key() = spare_groups_.size() + 1;
      spare_groups_.insert(std::move(empty));
    }
  }
  if (to == 0) return;
  auto joined = groups_.find(to);
  if (joined == groups_.end()) {
    // The spare of the highest key: those left are keyed 1 to their number.
    Groups::node_type spare = spare_groups_.extract(spare_groups_.begin());
    spare.key() = to;
    joined = groups_.insert(std::move(spare)).position;
  }
  ++joined->second.clients;
  for (std::size_t order = 0; order < entries.size(); ++order) {
    if (entries[order]) joined->second.by[order].insert(std::move(entries[order]));
  }
}

// Enough spares that every group the places may come to be held in is
// there or spare (see ENDS): an end takes one only while the groups are
// fewer than the most its places make.
void ConnectionRegistry::top_up_spares_locked(std::size_t held) {
  while (groups_.size() + spare_groups_.size() < most_groups(held)) {
    spare_groups_.emplace_hint(spare_groups_.begin(), spare_groups_.size() + 1, HeldGroup{});
  }
}

void ConnectionRegistry::trim_spares_locked() noexcept {
  const std::size_t most = most_groups(held_);
  while (!spare_groups_.empty() && groups_.size() + spare_groups_.size() > most) {
    spare_groups_.erase(spare_groups_.begin());
  }
}

RegistryClient& ConnectionRegistry::client_locked(const std::string& key) {
  if (const auto found = clients_.find(key); found != clients_.end()) return *found->second;
  auto made = std::make_unique<RegistryClient>();
  made->key = key;
  return *clients_.emplace(key, std::move(made)).first->second;
}

// Whatever may fail comes before anything changes.
void ConnectionRegistry::hold_locked(RegistryClient& client) {
  top_up_spares_locked(held_ + 1);
  regroup_locked(client, client.held, client.held + 1);
  ++client.held;
  ++held_;
}

void ConnectionRegistry::let_go_locked(RegistryClient& client) noexcept {
  regroup_locked(client, client.held, client.held - 1);
  --client.held;
  --held_;
  trim_spares_locked();
  forget_if_idle_locked(client);
}

// A client with no connection and none waiting holds no list either.
void ConnectionRegistry::forget_if_idle_locked(RegistryClient& client) noexcept {
  if (client.held == 0 && client.waiting == 0) clients_.erase(client.key);
}

}  // namespace marnivole
