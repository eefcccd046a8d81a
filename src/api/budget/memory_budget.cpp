#include "api/budget/memory_budget.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

namespace marnivole {

namespace {

void call_all(std::vector<std::move_only_function<void()>>& calls) {
  for (auto& call : calls) call();
}

}  // namespace

MemoryShare::MemoryShare(std::shared_ptr<MemoryBudget> budget, bool may_wait)
    : budget_(std::move(budget)), may_wait_(may_wait) {}

bool MemoryShare::hold(std::size_t bytes) {
  MemoryBudget::Granted ready;
  bool held = false;
  {
    std::lock_guard lock(budget_->mutex_);
    if (bytes <= reading_) {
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
    if (bytes >= reading_) return;
    budget_->set_parts(*this, bytes, writing_);
    budget_->grant_waits(ready);
  }
  call_all(ready);
}

void MemoryShare::hand_to_writer(std::size_t bytes) {
  std::lock_guard lock(budget_->mutex_);
  const std::size_t handed = std::min(bytes, reading_);
  if (handed == 0) return;
  // What may move of it changes: asked again, should it have stayed.
  move_refused_ = false;
  budget_->set_parts(*this, reading_ - handed, writing_ + handed);
}

void MemoryShare::keep_writing(std::size_t bytes) {
  MemoryBudget::Granted ready;
  {
    std::lock_guard lock(budget_->mutex_);
    if (bytes >= writing_) return;
    budget_->set_parts(*this, reading_, bytes);
    budget_->grant_waits(ready);
  }
  call_all(ready);
}

std::size_t MemoryShare::reading() const {
  std::lock_guard lock(budget_->mutex_);
  return reading_;
}

std::size_t MemoryShare::writing() const {
  std::lock_guard lock(budget_->mutex_);
  return writing_;
}

void MemoryShare::set_mover(std::function<void()> mover) {
  std::lock_guard lock(budget_->mutex_);
  mover_ = std::move(mover);
  budget_->count_movable(*this);
}

void MemoryShare::set_movable(bool writer, bool reader) {
  MemoryBudget::Granted ready;
  {
    std::lock_guard lock(budget_->mutex_);
    if (writer == writer_movable_ && reader == reader_movable_) return;
    writer_movable_ = writer;
    reader_movable_ = reader;
    budget_->count_movable(*this);
    // It may make room for a wait held back.
    if (writer || reader) budget_->grant_waits(ready);
  }
  call_all(ready);
}

void MemoryShare::moved(bool stayed) {
  MemoryBudget::Granted ready;
  {
    std::lock_guard lock(budget_->mutex_);
    budget_->moving_ -= moving_;
    moving_ = 0;
    move_refused_ = stayed;
    budget_->count_movable(*this);
    budget_->share_changed(*this);
    budget_->grant_waits(ready);
  }
  call_all(ready);
}

void MemoryShare::set_kept_mover(KeptMover mover) {
  std::lock_guard lock(budget_->mutex_);
  kept_mover_ = std::move(mover);
}

MemoryShare::KeptMover MemoryShare::kept_mover() const {
  std::lock_guard lock(budget_->mutex_);
  return kept_mover_;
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

void MemoryShare::set_client(std::string client) {
  std::lock_guard lock(budget_->mutex_);
  // Its client is set before its first hold; a wait, if any, moves with it.
  const auto waiting = budget_->waits_.find(this);
  if (waiting != budget_->waits_.end()) {
    budget_->unindex_wait(waiting->second);
    budget_->count_wait(*this, false);
  }
  const std::size_t reading = reading_;
  const std::size_t writing = writing_;
  budget_->set_parts(*this, 0, 0);
  const std::string before = std::exchange(client_, std::move(client));
  budget_->close_account_if_idle(before);
  budget_->set_parts(*this, reading, writing);
  if (waiting != budget_->waits_.end()) {
    budget_->count_wait(*this, true);
    budget_->index_wait(waiting->second);
  }
}

void MemoryShare::set_give_way(std::function<void()> give_way) {
  std::lock_guard lock(budget_->mutex_);
  give_way_ = std::move(give_way);
  budget_->share_changed(*this);
}

void MemoryShare::set_taking(bool taking) {
  MemoryBudget::Granted ready;
  {
    std::lock_guard lock(budget_->mutex_);
    if (taking_ == taking) return;
    taking_ = taking;
    if (!taking) stopped_taking_ = ++budget_->stops_;
    budget_->share_changed(*this);
    // No longer taken, it may make room for a wait held back.
    if (!taking) budget_->grant_waits(ready);
  }
  call_all(ready);
}

void MemoryShare::set_taken_at(std::chrono::steady_clock::time_point at) {
  // Its owner's thread alone writes the step: it reads it without the lock.
  const std::int64_t step = at.time_since_epoch() / kTakenStep;
  if (step <= taken_step_) return;
  std::lock_guard lock(budget_->mutex_);
  taken_step_ = step;
  budget_->count_movable(*this);
}

std::string MemoryShare::client() const {
  std::lock_guard lock(budget_->mutex_);
  return client_;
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
  return waits_.size();
}

std::size_t MemoryBudget::moving() const {
  std::lock_guard lock(mutex_);
  return moving_;
}

MemoryBudget::QueueSummary MemoryBudget::QueueTraits::of(const QueuedWait& wait) {
  return QueueSummary{wait.asked, wait.small ? wait.asked : SIZE_MAX, !wait.small};
}

MemoryBudget::QueueSummary MemoryBudget::QueueTraits::join(const QueueSummary& low, const QueueSummary& high) {
  return QueueSummary{std::max(low.most_asked, high.most_asked), std::min(low.least_small, high.least_small),
                      low.has_large || high.has_large};
}

const MemoryBudget::Account* MemoryBudget::account(const MemoryShare& share) const {
  if (share.client_.empty()) return nullptr;
  const auto found = accounts_.find(share.client_);
  return found == accounts_.end() ? nullptr : &found->second;
}

MemoryBudget::Account* MemoryBudget::account(const MemoryShare& share) {
  return const_cast<Account*>(std::as_const(*this).account(share));
}

MemoryBudget::Account& MemoryBudget::open_account(const MemoryShare& share) {
  return accounts_.try_emplace(share.client_).first->second;
}

void MemoryBudget::close_account_if_idle(const std::string& client) {
  const auto found = accounts_.find(client);
  if (found == accounts_.end() || found->second.taken != 0 || found->second.waits != 0) return;
  // Holding nothing and waiting for nothing, it is in no order.
  Account& idle = found->second;
  if (idle.small_head) small_heads_.erase(*idle.small_head);
  if (idle.large_head) large_heads_.erase(*idle.large_head);
  if (idle.take_back_entry) take_back_.erase(*idle.take_back_entry);
  accounts_.erase(found);
}

void MemoryBudget::count_wait(const MemoryShare& share, bool waits) {
  if (share.client_.empty()) return;
  Account& client = open_account(share);
  if (waits) {
    ++client.waits;
  } else {
    --client.waits;
    close_account_if_idle(share.client_);
  }
}

std::uint64_t MemoryBudget::turn_of_new_wait(const MemoryShare& share) const {
  // A forgotten client (none) had no wait or grant of the budget's turn or
  // later.
  const Account* client = account(share);
  return client == nullptr ? turn_ : std::max(turn_, client->next_turn);
}

void MemoryBudget::take_turn(const MemoryShare& share, std::uint64_t turn) {
  if (share.client_.empty()) return;
  Account& client = open_account(share);
  client.next_turn = std::max(client.next_turn, turn + 1);
}

void MemoryBudget::share_changed(MemoryShare& share) {
  if (rank_for_take_back(share) && !share.client_.empty()) client_changed(share.client_);
}

bool MemoryBudget::rank_for_take_back(MemoryShare& share) {
  // The take-back's order: for each client, its shares by what they hold
  // and when they stopped being taken, and its first among the others'.
  std::optional<std::pair<std::size_t, std::uint64_t>> rank;
  if (!share.taking_ && share.give_way_ && !share.giving_way_ && share.moving_ == 0 && share.held_ > 0) {
    rank.emplace(share.held_, ~share.stopped_taking_);
  }
  if (rank == share.take_back_rank_) return false;
  if (Account* client = account(share)) {
    if (share.take_back_rank_) client->not_taking.erase(*share.take_back_rank_);
    if (rank) client->not_taking.emplace(*rank, &share);
  } else {
    if (const auto& was = share.take_back_rank_) {
      take_back_.erase(TakeBackKey{was->first, was->first, was->second, &share});
    }
    if (rank) take_back_.insert(TakeBackKey{rank->first, rank->first, rank->second, &share});
  }
  share.take_back_rank_ = rank;
  return true;
}

void MemoryBudget::client_changed(const std::string& name) {
  const auto found = accounts_.find(name);
  if (found == accounts_.end()) return;
  Account& client = found->second;
  // Its place in every turn moves with what it holds: its heads' and its
  // first record's keys say so (its later records are weighed by it).
  place_first_record(client);
  place_heads(client);
  if (client.take_back_entry) take_back_.erase(*client.take_back_entry);
  client.take_back_entry.reset();
  if (!client.not_taking.empty()) {
    const auto& [rank, share] = *client.not_taking.rbegin();
    client.take_back_entry = TakeBackKey{client.taken, rank.first, rank.second, share};
    take_back_.insert(*client.take_back_entry);
  }
}

void MemoryBudget::set_held(MemoryShare& share, std::size_t bytes) {
  // Nothing changes (a request that reads no history holds nothing
  // throughout): the client's account is not touched.
  if (share.held_ == bytes) return;
  if (share.giving_way_) freeing_ = freeing_ - share.held_ + bytes;
  taken_ = taken_ - share.held_ + bytes;
  if (share.large_) large_taken_ -= share.held_;
  if (bytes > small_share_) share.large_ = true;
  if (share.large_) large_taken_ += bytes;
  if (!share.client_.empty()) {
    Account& client = open_account(share);
    client.taken = client.taken - share.held_ + bytes;
  }
  share.held_ = bytes;
  rank_for_take_back(share);
  if (!share.client_.empty()) {
    client_changed(share.client_);
    close_account_if_idle(share.client_);
  }
}

void MemoryBudget::set_parts(MemoryShare& share, std::size_t reading, std::size_t writing) {
  share.reading_ = reading;
  share.writing_ = writing;
  set_held(share, reading + writing);
  count_movable(share);
}

std::size_t MemoryBudget::asked(const MemoryShare& share, std::size_t wanted) noexcept {
  return std::max(wanted, share.reading_) + share.writing_;
}

std::size_t MemoryBudget::movable(const MemoryShare& share) noexcept {
  if (!share.mover_ || share.move_refused_ || share.moving_ != 0 || share.giving_way_) return 0;
  return (share.writer_movable_ ? share.writing_ : 0) + (share.reader_movable_ ? share.reading_ : 0);
}

void MemoryBudget::count_movable(MemoryShare& share) {
  const std::size_t bytes = movable(share);
  if (bytes == share.movable_listed_ && share.large_ == share.movable_listed_large_ &&
      (bytes == 0 || share.taken_step_ == share.movable_listed_step_)) {
    return;
  }
  if (share.movable_listed_ != 0) {
    (share.movable_listed_large_ ? movable_large_ : movable_small_)
        .erase(MovableKey{share.movable_listed_step_, share.movable_listed_, &share});
  }
  if (bytes != 0) (share.large_ ? movable_large_ : movable_small_).insert(MovableKey{share.taken_step_, bytes, &share});
  share.movable_listed_ = bytes;
  share.movable_listed_step_ = share.taken_step_;
  share.movable_listed_large_ = share.large_;
}

bool MemoryBudget::client_fits(const MemoryShare& share, std::size_t bytes) const {
  const Account* client = account(share);
  if (client == nullptr) return true;
  const std::size_t others = client->taken - share.held_;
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

MemoryBudget::OrderKey MemoryBudget::key_of(const Wait& wait) const {
  const Account* client = account(*wait.share);
  return OrderKey{wait.turn, client == nullptr ? wait.share->held_ : client->taken, wait.arrival};
}

MemoryBudget::OrderKey MemoryBudget::key_of(const Newcomer& newcomer) const {
  const Account* client = account(*newcomer.share);
  return OrderKey{newcomer.turn, client == nullptr ? newcomer.share->held_ : client->taken, newcomer.arrival};
}

void MemoryBudget::add_record(Account& client, Wait& wait) {
  wait.record = true;
  client.records.emplace(wait.turn, &wait);
  later_insert(client, wait);
}

void MemoryBudget::later_insert(const Account& client, Wait& wait) {
  later_records_.insert({wait.turn, wait.arrival}, &wait);
  if (wait.turn == tied_turn_) tied_.insert(OrderKey{wait.turn, client.keyed_taken, wait.arrival}, &wait);
}

void MemoryBudget::later_erase(const Account& client, const Wait& wait) {
  later_records_.erase({wait.turn, wait.arrival});
  if (wait.turn == tied_turn_) tied_.erase(OrderKey{wait.turn, client.keyed_taken, wait.arrival});
}

MemoryBudget::Wait* MemoryBudget::tied_record(const Account& client) const {
  const auto found = client.records.find(tied_turn_);
  return found == client.records.end() || found->second == client.first_record ? nullptr : found->second;
}

void MemoryBudget::place_first_record(Account& client) {
  Wait* const first = client.records.empty() ? nullptr : client.records.begin()->second;
  if (first == client.first_record && client.keyed_taken == client.taken) return;
  // Its keys by its holding go: its first record's, and that of its later
  // one of the turn weighed (tied_), if any; the first record that is no
  // longer first becomes a later one, and the later one that is first now
  // leaves them.
  Wait* const was = client.first_record;
  if (was != nullptr) first_records_.erase(OrderKey{was->turn, client.keyed_taken, was->arrival});
  if (first != nullptr && first != was) later_erase(client, *first);
  if (const Wait* tied = tied_record(client); tied != nullptr && tied != first) {
    tied_.erase(OrderKey{tied->turn, client.keyed_taken, tied->arrival});
  }
  client.first_record = first;
  client.keyed_taken = client.taken;
  if (was != nullptr && was != first) later_records_.insert({was->turn, was->arrival}, was);
  if (first != nullptr) first_records_.insert(OrderKey{first->turn, client.taken, first->arrival}, first);
  if (Wait* const tied = tied_record(client)) tied_.insert(OrderKey{tied->turn, client.taken, tied->arrival}, tied);
}

MemoryBudget::Wait* MemoryBudget::first_in_reserve(std::size_t room) const {
  const auto fits = [room](std::size_t least) { return least <= room; };
  const ReserveOrder::Entry* first = first_records_.first(fits);
  const LaterRecords::Entry* later = later_records_.first(fits);
  if (later == nullptr || (first != nullptr && first->key.turn < later->key.first)) {
    return first == nullptr ? nullptr : first->value;
  }
  // The first is of the turn of the earliest later record the reserve has
  // room for (no wait of an earlier turn fits): of that turn's waits that
  // fit, one a client, the one whose client holds least, then the one that
  // began first. That turn's later records are keyed by their clients'
  // holdings in tied_, made anew when the turn weighed changes.
  const std::uint64_t turn = later->key.first;
  if (turn != tied_turn_) {
    tied_.clear();
    tied_turn_ = turn;
    const auto any = [](std::size_t) { return true; };
    const std::pair<std::uint64_t, std::uint64_t> before_turn(turn - 1, UINT64_MAX);
    for (const LaterRecords::Entry* of_turn = later_records_.first(any, turn == 0 ? nullptr : &before_turn);
         of_turn != nullptr && of_turn->key.first == turn; of_turn = later_records_.first(any, &of_turn->key)) {
      Wait& record = *of_turn->value;
      tied_.insert(OrderKey{turn, account(*record.share)->keyed_taken, record.arrival}, &record);
    }
  }
  // The later record found is one of them.
  const ReserveOrder::Entry* tied = tied_.first(fits);
  if (first != nullptr && first->key.turn == turn && (tied == nullptr || first->key < tied->key)) return first->value;
  return tied == nullptr ? later->value : tied->value;
}

const MemoryBudget::Wait* MemoryBudget::first_held_back_by_part(const Account& client) const {
  // A wait (holding nothing) is held back by its client's part when the
  // client holds something and it would take the client past its part.
  const ClientQueue::Entry* first = nullptr;
  if (client.taken == 0) return nullptr;
  if (client.taken > client_part_) {
    first = client.queue.first([](const QueueSummary&) { return true; });
  } else {
    const std::size_t most = client_part_ - client.taken;
    first = client.queue.first([most](const QueueSummary& summary) { return summary.most_asked > most; });
  }
  return first == nullptr ? nullptr : first->value.wait;
}

void MemoryBudget::place_heads(Account& client) {
  const Wait* held_back = first_held_back_by_part(client);
  const auto place = [&](const ClientQueue::Entry* head, std::optional<OrderKey>& key,
                         std::map<OrderKey, Wait*>& heads) {
    // Its first wait of a class, unless its part holds back it or an
    // earlier wait of the client.
    std::optional<OrderKey> now;
    if (head != nullptr && (held_back == nullptr || head->key < held_back->turn)) {
      now = OrderKey{head->key, client.taken, head->value.wait->arrival};
    }
    if (now == key) return;
    if (key) heads.erase(*key);
    if (now) heads.emplace(*now, head->value.wait);
    key = now;
  };
  place(client.queue.first([](const QueueSummary& summary) { return summary.least_small != SIZE_MAX; }),
        client.small_head, small_heads_);
  place(client.queue.first([](const QueueSummary& summary) { return summary.has_large; }), client.large_head,
        large_heads_);
}

void MemoryBudget::index_wait(Wait& wait) {
  Account* client = account(*wait.share);
  if (client == nullptr) {
    // A share of no client is a client of its own, with one wait.
    const OrderKey key = key_of(wait);
    (wait.small ? small_heads_ : large_heads_).emplace(key, &wait);
    if (wait.small) {
      wait.record = true;
      first_records_.insert(key, &wait);
    }
    return;
  }
  client->queue.insert(wait.turn, QueuedWait{wait.asked, wait.small, &wait});
  // Its latest wait: one of the records when it asks less than every
  // earlier small one.
  if (wait.small && (client->records.empty() || wait.asked < client->records.rbegin()->second->asked)) {
    add_record(*client, wait);
    place_first_record(*client);
  }
  place_heads(*client);
}

void MemoryBudget::unindex_wait(Wait& wait) {
  Account* client = account(*wait.share);
  if (client == nullptr) {
    const OrderKey key = key_of(wait);
    (wait.small ? small_heads_ : large_heads_).erase(key);
    if (wait.record) first_records_.erase(key);
    wait.record = false;
    return;
  }
  client->queue.erase(wait.turn);
  if (wait.record) {
    if (&wait == client->first_record) {
      first_records_.erase(OrderKey{wait.turn, client->keyed_taken, wait.arrival});
      client->first_record = nullptr;
    } else {
      later_erase(*client, wait);
    }
    wait.record = false;
    const auto at = client->records.find(wait.turn);
    const std::size_t before = at == client->records.begin() ? SIZE_MAX : std::prev(at)->second->asked;
    const auto next = client->records.erase(at);
    // The small waits between it and the next record that now ask less
    // than every earlier one (each becomes a record once, while it waits).
    std::uint64_t after = wait.turn;
    std::size_t least = before;
    while (const ClientQueue::Entry* found = client->queue.first(
               [least](const QueueSummary& summary) { return summary.least_small < least; }, &after)) {
      if (next != client->records.end() && found->key >= next->first) break;
      Wait& record = *found->value.wait;
      add_record(*client, record);
      after = found->key;
      least = record.asked;
    }
    place_first_record(*client);
  }
  place_heads(*client);
}

MemoryBudget::Scan MemoryBudget::first_that_may_go(const Newcomer* newcomer) const {
  // The waits in order, as the header comment says, meeting only those that
  // may go or hold others back: the first small wait the reserve has room
  // for, which goes; each class's first wait that its client's part does not
  // hold back, which goes or holds back its class (so each class is held
  // back once, and the first held back by room is the first met that does
  // not go); and the newcomer. A wait held back by its client's part holds
  // back the later waits of that client alone (but for small ones the
  // reserve has room for): beyond its first wait of each class that its part
  // does not hold back, a client's waits are met only through the reserve.
  Scan scan;
  bool large_held_back = false;
  bool small_held_back = false;
  bool newcomer_met = newcomer == nullptr;
  std::optional<OrderKey> after;
  const std::size_t small_taken = taken_ - large_taken_;
  // The first small wait in order that the reserve has room for (none when
  // the small shares hold more than it) goes when it is met: the walk meets
  // the waits in order, and none met before it changes the room (each
  // either goes, which ends the walk, or holds back its class).
  Wait* const in_reserve = small_taken <= reserve_ ? first_in_reserve(reserve_ - small_taken) : nullptr;
  const std::optional<OrderKey> in_reserve_key =
      in_reserve == nullptr ? std::nullopt : std::optional(key_of(*in_reserve));
  enum class Source { kReserve, kSmallHead, kLargeHead, kNewcomer };
  while (!(small_held_back && large_held_back)) {
    std::optional<OrderKey> next;
    Source source = Source::kReserve;
    Wait* wait = nullptr;
    const auto consider = [&](const OrderKey& key, Source from, Wait* of) {
      if (!next || key < *next) {
        next = key;
        source = from;
        wait = of;
      }
    };
    if (!small_held_back && in_reserve != nullptr) {
      consider(*in_reserve_key, Source::kReserve, in_reserve);
    }
    const auto first_after = [&](const std::map<OrderKey, Wait*>& heads, Source from) {
      const auto found = after ? heads.upper_bound(*after) : heads.begin();
      if (found != heads.end()) consider(found->first, from, found->second);
    };
    if (!small_held_back) first_after(small_heads_, Source::kSmallHead);
    if (!large_held_back) first_after(large_heads_, Source::kLargeHead);
    if (!newcomer_met) consider(key_of(*newcomer), Source::kNewcomer, nullptr);
    if (!next) return scan;
    after = next;
    // What the wait met asks, and whether it may go.
    MemoryShare& share = wait == nullptr ? *newcomer->share : *wait->share;
    const std::size_t asked = wait == nullptr ? newcomer->bytes : wait->asked;
    const bool small = !share.large_ && asked <= small_share_;
    bool& class_held_back = small ? small_held_back : large_held_back;
    bool goes = false;
    switch (source) {
      case Source::kReserve:
        goes = true;
        break;
      case Source::kSmallHead:
      case Source::kLargeHead:
        goes = fits(share, asked, large_held_back);
        break;
      case Source::kNewcomer: {
        newcomer_met = true;
        if (small && !class_held_back && fits_reserve(share, asked)) {
          goes = true;
          break;
        }
        // The latest wait of its client: held back by its part when any of
        // its client's waits is.
        const Account* client = account(share);
        if ((client != nullptr && first_held_back_by_part(*client) != nullptr) || !client_fits(share, asked)) {
          continue;
        }
        if (class_held_back) continue;
        goes = fits(share, asked, large_held_back);
        break;
      }
    }
    if (goes) {
      scan.goes = true;
      scan.wait = wait;
      return scan;
    }
    if (scan.held_back == nullptr) scan.held_back = &share;
    class_held_back = true;
  }
  return scan;
}

std::size_t MemoryBudget::lacking(const MemoryShare& wait) const {
  const std::size_t asked = MemoryBudget::asked(wait, wait.wanted_);
  const std::size_t large_part = limit_ - reserve_;
  if ((wait.large_ || asked > small_share_) && asked > large_part) {
    // Larger than the large shares' part: every other large share, and the
    // small ones beyond their reserve.
    const std::size_t large_others = large_taken_ - (wait.large_ ? wait.held_ : 0);
    const std::size_t small_others = taken_ - large_taken_ - (wait.large_ ? 0 : wait.held_);
    return large_others + (small_others > reserve_ ? small_others - reserve_ : 0);
  }
  std::size_t free = limit_ - taken_;
  if (wait.large_ || asked > small_share_) free = std::min(free, large_part - std::min(large_taken_, large_part));
  return asked > free ? asked - free : 0;
}

void MemoryBudget::make_room_for(const MemoryShare& wait, Granted& calls) {
  // A small share and a large one that may move as much, their clients
  // alike: the large one first.
  const auto first_of = [](const MovableKey& key) { return std::pair(key.taken_step, ~key.bytes); };
  const std::size_t lacking = this->lacking(wait);
  // What waits on its client moves out of memory, first that of the client
  // that took its last byte the longest ago (MOVING). A large wait is held
  // back by the large shares' part, which only large shares free, unless
  // the whole budget is what it lacks.
  const std::size_t large_part = limit_ - reserve_;
  const bool large_wait = wait.large_ || asked(wait, wait.wanted_) > small_share_;
  while (freeing_ + moving_ < lacking) {
    const bool whole_binds = limit_ - taken_ < large_part - std::min(large_taken_, large_part);
    const Movable* from = nullptr;
    if (!movable_large_.empty()) from = &movable_large_;
    if (!movable_small_.empty() && (!large_wait || (movable_large_.empty() && whole_binds)) &&
        (from == nullptr || first_of(*movable_small_.begin()) < first_of(*from->begin()))) {
      from = &movable_small_;
    }
    if (from == nullptr) break;
    MemoryShare& chosen = *from->begin()->share;
    chosen.moving_ = chosen.movable_listed_;
    moving_ += chosen.moving_;
    count_movable(chosen);
    // Moving, it is no candidate to give way.
    share_changed(chosen);
    calls.push_back(chosen.mover_);
  }
  if (freeing_ + moving_ < lacking) take_back_for(lacking, calls);
}

void MemoryBudget::take_back_for(std::size_t lacking, Granted& calls) {
  // The client that holds most, its largest share, the one that stopped
  // being taken first: the last in take_back_'s order.
  while (freeing_ + moving_ < lacking && !take_back_.empty()) {
    MemoryShare& chosen = *take_back_.rbegin()->share;
    chosen.giving_way_ = true;
    freeing_ += chosen.held_;
    calls.push_back(std::move(chosen.give_way_));
    chosen.give_way_ = nullptr;
    share_changed(chosen);
    count_movable(chosen);
  }
}

bool MemoryBudget::grant_waits(Granted& granted, MemoryShare* newcomer, std::size_t bytes) {
  std::optional<Newcomer> weighed;
  if (newcomer != nullptr) {
    // Its client takes the turn only if it is granted: a `hold` refused
    // costs it nothing.
    newcomer->wanted_ = bytes;
    weighed = Newcomer{newcomer, asked(*newcomer, bytes), turn_of_new_wait(*newcomer), arrivals_++};
  }
  bool newcomer_granted = false;
  // One at a time: each grant changes what its client holds, and so the
  // order of the rest; then the first held back by room may take room back.
  Scan scan;
  while ((scan = first_that_may_go(weighed && !newcomer_granted ? &*weighed : nullptr)).goes) {
    if (scan.wait == nullptr) {
      set_parts(*newcomer, std::max(newcomer->wanted_, newcomer->reading_), newcomer->writing_);
      newcomer->wanted_ = 0;
      turn_ = std::max(turn_, weighed->turn + 1);
      take_turn(*newcomer, weighed->turn);
      newcomer_granted = true;
      continue;
    }
    MemoryShare& share = *scan.wait->share;
    const std::uint64_t turn = scan.wait->turn;
    unindex_wait(*scan.wait);
    granted.push_back(std::move(scan.wait->granted));
    waits_.erase(&share);
    set_parts(share, std::max(share.wanted_, share.reading_), share.writing_);
    share.wanted_ = 0;
    turn_ = std::max(turn_, turn + 1);
    count_wait(share, false);
  }
  // A `hold` weighed as a wait takes nothing back: the wait it becomes does.
  if (scan.held_back != nullptr && scan.held_back != newcomer) make_room_for(*scan.held_back, granted);
  if (newcomer != nullptr && !newcomer_granted) newcomer->wanted_ = 0;
  if (newcomer != nullptr) close_account_if_idle(newcomer->client_);
  return newcomer_granted;
}

void MemoryBudget::wait(MemoryShare& share, std::move_only_function<void()> granted) {
  Granted ready;
  // A share waits once at a time: a wait before this one ends unanswered.
  std::move_only_function<void()> dropped;
  {
    std::lock_guard lock(mutex_);
    drop_wait(share, &dropped);
    // It waits holding nothing: its reader's part goes, and its writer's
    // is empty (the frame waits once its writes are done).
    const std::size_t wanted = std::max(share.wanted_, share.reading_);
    count_wait(share, true);
    set_parts(share, 0, 0);
    share.wanted_ = wanted;
    const std::size_t asked = wanted;
    const std::uint64_t turn = turn_of_new_wait(share);
    take_turn(share, turn);
    Wait& wait = waits_[&share];
    wait = Wait{&share, std::move(granted), turn, arrivals_++, asked, !share.large_ && asked <= small_share_};
    index_wait(wait);
    grant_waits(ready);
  }
  call_all(ready);
}

bool MemoryBudget::drop_wait(MemoryShare& share, std::move_only_function<void()>* dropped) {
  const auto found = waits_.find(&share);
  if (found == waits_.end()) return false;
  unindex_wait(found->second);
  if (dropped != nullptr) *dropped = std::move(found->second.granted);
  waits_.erase(found);
  count_wait(share, false);
  return true;
}

bool MemoryBudget::cancel(MemoryShare& share) {
  Granted ready;
  // Let go after the lock: a callback may own its share's holder.
  std::move_only_function<void()> dropped;
  {
    std::lock_guard lock(mutex_);
    if (!drop_wait(share, &dropped)) return false;
    share.wanted_ = 0;
    // With it gone, those it held back may go now.
    grant_waits(ready);
  }
  call_all(ready);
  return true;
}

void MemoryBudget::cancel_all() {
  std::vector<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    while (!waits_.empty()) {
      MemoryShare& share = *waits_.begin()->second.share;
      share.wanted_ = 0;
      drop_wait(share, &dropped.emplace_back());
    }
  }
}

void MemoryBudget::release(MemoryShare& share) {
  Granted ready;
  // A share that goes while it waits leaves the queue (its callback is let
  // go after the lock).
  std::move_only_function<void()> dropped;
  {
    std::lock_guard lock(mutex_);
    drop_wait(share, &dropped);
    moving_ -= share.moving_;
    share.moving_ = 0;
    share.mover_ = nullptr;
    set_parts(share, 0, 0);
    grant_waits(ready);
  }
  call_all(ready);
}

bool MemoryBudget::nothing_to_release(const MemoryShare& share) const {
  return share.held_ == 0 && share.moving_ == 0 && share.movable_listed_ == 0 && !share.take_back_rank_ &&
         waits_.empty();
}

void MemoryBudget::let_go(MemoryShare* share) noexcept {
  // The share holds the budget: it lives until the share is deleted.
  MemoryBudget& budget = *share->budget_;
  bool release = false;
  {
    std::lock_guard lock(budget.mutex_);
    if (!budget.nothing_to_release(*share)) {
      if (budget.wake_) {
        (budget.let_go_last_ == nullptr ? budget.let_go_first_ : budget.let_go_last_->next_let_go_) = share;
        budget.let_go_last_ = share;
        budget.wake_();
        return;
      }
      release = true;
    }
  }
  if (release) budget.release(*share);
  delete share;
}

void MemoryBudget::release_elsewhere(std::move_only_function<void() noexcept> wake) {
  {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
    if (wake_) return;
  }
  release_let_go();
}

void MemoryBudget::release_let_go() {
  for (;;) {
    MemoryShare* share = nullptr;
    {
      std::lock_guard lock(mutex_);
      share = std::exchange(let_go_first_, nullptr);
      if (share == nullptr) return;
      let_go_first_ = std::exchange(share->next_let_go_, nullptr);
      if (let_go_first_ == nullptr) let_go_last_ = nullptr;
    }
    const std::unique_ptr<MemoryShare> gone(share);
    release(*share);
  }
}

std::shared_ptr<MemoryShare> request_share(const std::shared_ptr<MemoryBudget>& budget, std::string client) {
  if (!budget) return nullptr;
  std::shared_ptr<MemoryShare> share(new MemoryShare(budget, /*may_wait=*/true),
                                     [](MemoryShare* gone) noexcept { MemoryBudget::let_go(gone); });
  share->set_client(std::move(client));
  return share;
}

ApiEffectResponse busy_effect() {
  return effect_error(503, "MARNIVOLE_SERVER_BUSY",
                      "the server's memory budget for reading run history is taken; retry later");
}

}  // namespace marnivole
