#include "api/routes/memory_budget.h"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <utility>

namespace marnivole {

namespace {

void call_all(std::vector<std::move_only_function<void()>>& calls) {
  for (auto& call : calls) call();
}

}  // namespace

MemoryShare::MemoryShare(std::shared_ptr<MemoryBudget> budget, bool may_wait)
    : budget_(std::move(budget)), may_wait_(may_wait) {}

MemoryShare::~MemoryShare() { budget_->release(*this); }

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
  const std::size_t reading = reading_;
  const std::size_t writing = writing_;
  budget_->set_parts(*this, 0, 0);
  const std::string before = std::exchange(client_, std::move(client));
  budget_->close_account_if_idle(before);
  budget_->set_parts(*this, reading, writing);
}

void MemoryShare::set_give_way(std::function<void()> give_way) {
  std::lock_guard lock(budget_->mutex_);
  give_way_ = std::move(give_way);
  budget_->count_taking(*this);
}

void MemoryShare::set_taking(bool taking) {
  MemoryBudget::Granted ready;
  {
    std::lock_guard lock(budget_->mutex_);
    if (taking_ == taking) return;
    taking_ = taking;
    if (!taking) stopped_taking_ = ++budget_->stops_;
    budget_->count_taking(*this);
    // No longer taken, it may make room for a wait held back.
    if (!taking) budget_->grant_waits(ready);
  }
  call_all(ready);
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
  return waiters_.size();
}

const MemoryBudget::Account* MemoryBudget::account(const MemoryShare& share) const {
  if (share.client_.empty()) return nullptr;
  const auto found = accounts_.find(share.client_);
  return found == accounts_.end() ? nullptr : &found->second;
}

MemoryBudget::Account& MemoryBudget::open_account(const MemoryShare& share) {
  return accounts_.try_emplace(share.client_).first->second;
}

void MemoryBudget::close_account_if_idle(const std::string& client) {
  const auto found = accounts_.find(client);
  if (found != accounts_.end() && found->second.taken == 0 && found->second.waits == 0) accounts_.erase(found);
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

void MemoryBudget::count_taking(MemoryShare& share) {
  if (!share.taking_ && share.give_way_ && !share.giving_way_) {
    not_taking_.insert(&share);
  } else {
    not_taking_.erase(&share);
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
    close_account_if_idle(share.client_);
  }
  share.held_ = bytes;
}

void MemoryBudget::set_parts(MemoryShare& share, std::size_t reading, std::size_t writing) {
  share.reading_ = reading;
  share.writing_ = writing;
  set_held(share, reading + writing);
  count_movable(share);
}

std::size_t MemoryBudget::asked(const MemoryShare& share) noexcept {
  return std::max(share.wanted_, share.reading_) + share.writing_;
}

std::size_t MemoryBudget::movable(const MemoryShare& share) noexcept {
  if (!share.mover_ || share.move_refused_ || share.moving_ != 0 || share.giving_way_) return 0;
  return (share.writer_movable_ ? share.writing_ : 0) + (share.reader_movable_ ? share.reading_ : 0);
}

void MemoryBudget::count_movable(MemoryShare& share) {
  const std::size_t bytes = movable(share);
  if (bytes == share.movable_listed_ && share.large_ == share.movable_listed_large_) return;
  if (share.movable_listed_ != 0) {
    (share.movable_listed_large_ ? movable_large_ : movable_small_).erase({share.movable_listed_, &share});
  }
  if (bytes != 0) (share.large_ ? movable_large_ : movable_small_).emplace(bytes, &share);
  share.movable_listed_ = bytes;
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

std::optional<std::size_t> MemoryBudget::first_that_may_go(std::optional<std::size_t>* held_back_by_room) const {
  // The order: the client that holds least first, then the wait of the
  // earliest turn, then arrival (a share of no client: what it holds
  // itself).
  std::vector<std::tuple<std::size_t, std::uint64_t, std::size_t>> order;
  order.reserve(waiters_.size());
  for (std::size_t i = 0; i < waiters_.size(); ++i) {
    const MemoryShare& share = *waiters_[i].share;
    const Account* client = account(share);
    order.emplace_back(waiters_[i].turn, client == nullptr ? share.held_ : client->taken, i);
  }
  std::sort(order.begin(), order.end());
  // What keeps the waits after a held-back one: a large one holds back the
  // later large ones (and bounds the small ones to their reserve), a small
  // one the later small ones, and one held back by its client's part the
  // later waits of that client beyond the reserve.
  bool large_held_back = false;
  bool small_held_back = false;
  std::vector<std::string_view> clients_held_back;
  for (const auto& [turn, client_taken, index] : order) {
    const MemoryShare& share = *waiters_[index].share;
    const std::size_t asked = MemoryBudget::asked(share);
    const bool small = !share.large_ && asked <= small_share_;
    bool& class_held_back = small ? small_held_back : large_held_back;
    // The reserve is the small reads' own: one it has room for goes,
    // whatever its client holds or waits for.
    if (small && !class_held_back && fits_reserve(share, asked)) return index;
    const bool behind_own = !share.client_.empty() && std::ranges::find(clients_held_back, std::string_view(
                                                                            share.client_)) != clients_held_back.end();
    if (behind_own || !client_fits(share, asked)) {
      // Held back by its client's part, it keeps no other client waiting,
      // only its client's later waits.
      if (!behind_own && !share.client_.empty()) clients_held_back.push_back(share.client_);
      continue;
    }
    if (!class_held_back && fits(share, asked, large_held_back)) return index;
    if (held_back_by_room != nullptr && !*held_back_by_room && !class_held_back) *held_back_by_room = index;
    class_held_back = true;
  }
  return std::nullopt;
}

std::size_t MemoryBudget::lacking(const MemoryShare& wait) const {
  const std::size_t asked = MemoryBudget::asked(wait);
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
  const std::size_t lacking = this->lacking(wait);
  // What waits on its client moves out of memory, the largest first. A
  // large wait is held back by the large shares' part, which only large
  // shares free, unless the whole budget is what it lacks.
  const std::size_t large_part = limit_ - reserve_;
  const bool large_wait = wait.large_ || asked(wait) > small_share_;
  while (freeing_ + moving_ < lacking) {
    const bool whole_binds = limit_ - taken_ < large_part - std::min(large_taken_, large_part);
    const Movable* from = nullptr;
    if (!movable_large_.empty()) from = &movable_large_;
    if (!movable_small_.empty() && (!large_wait || (movable_large_.empty() && whole_binds)) &&
        (from == nullptr || std::prev(movable_small_.end())->first > std::prev(from->end())->first)) {
      from = &movable_small_;
    }
    if (from == nullptr) break;
    MemoryShare& chosen = *std::prev(from->end())->second;
    chosen.moving_ = chosen.movable_listed_;
    moving_ += chosen.moving_;
    count_movable(chosen);
    calls.push_back(chosen.mover_);
  }
  if (freeing_ + moving_ < lacking) take_back_for(wait, lacking, calls);
}

void MemoryBudget::take_back_for(const MemoryShare& wait, std::size_t lacking, Granted& calls) {
  while (freeing_ + moving_ < lacking) {
    // The client that holds most, its largest share, the one that stopped
    // being taken first.
    MemoryShare* chosen = nullptr;
    std::tuple<std::size_t, std::size_t, std::uint64_t> chosen_order{};
    for (MemoryShare* share : not_taking_) {
      if (share->held_ == 0 || share == &wait || share->moving_ != 0) continue;
      const Account* client = account(*share);
      const std::tuple order(client == nullptr ? share->held_ : client->taken, share->held_, ~share->stopped_taking_);
      if (chosen == nullptr || order > chosen_order) {
        chosen = share;
        chosen_order = order;
      }
    }
    if (chosen == nullptr) return;
    not_taking_.erase(chosen);
    chosen->giving_way_ = true;
    count_movable(*chosen);
    freeing_ += chosen->held_;
    calls.push_back(std::move(chosen->give_way_));
    chosen->give_way_ = nullptr;
  }
}

bool MemoryBudget::grant_waits(Granted& granted, MemoryShare* newcomer, std::size_t bytes) {
  if (newcomer != nullptr) {
    // Its client takes the turn only if it is granted: a `hold` refused
    // costs it nothing.
    newcomer->wanted_ = bytes;
    waiters_.push_back(Waiter{newcomer, nullptr, turn_of_new_wait(*newcomer)});
  }
  bool newcomer_granted = false;
  // One at a time: each grant changes what its client holds, and so the
  // order of the rest; then the first held back by room may take room back.
  std::optional<std::size_t> held_back;
  while (const std::optional<std::size_t> index = first_that_may_go(&held_back)) {
    held_back.reset();
    Waiter& waiter = waiters_[*index];
    MemoryShare& share = *waiter.share;
    set_parts(share, std::max(share.wanted_, share.reading_), share.writing_);
    share.wanted_ = 0;
    turn_ = std::max(turn_, waiter.turn + 1);
    if (&share == newcomer) {
      take_turn(share, waiter.turn);
      newcomer_granted = true;
    } else {
      granted.push_back(std::move(waiter.granted));
      count_wait(share, false);
    }
    waiters_.erase(waiters_.begin() + static_cast<std::ptrdiff_t>(*index));
  }
  // A `hold` weighed as a wait takes nothing back: the wait it becomes does.
  if (held_back && waiters_[*held_back].share != newcomer) make_room_for(*waiters_[*held_back].share, granted);
  if (newcomer != nullptr && !newcomer_granted) {
    const auto found = std::find_if(waiters_.begin(), waiters_.end(),
                                    [&](const Waiter& waiter) { return waiter.share == newcomer; });
    waiters_.erase(found);
    newcomer->wanted_ = 0;
  }
  if (newcomer != nullptr) close_account_if_idle(newcomer->client_);
  return newcomer_granted;
}

void MemoryBudget::wait(MemoryShare& share, std::move_only_function<void()> granted) {
  Granted ready;
  {
    std::lock_guard lock(mutex_);
    // The reader's part goes (the frame waits once its writes are done).
    const std::size_t wanted = std::max(share.wanted_, share.reading_);
    count_wait(share, true);
    set_parts(share, 0, share.writing_);
    share.wanted_ = wanted;
    const std::uint64_t turn = turn_of_new_wait(share);
    take_turn(share, turn);
    waiters_.push_back(Waiter{&share, std::move(granted), turn});
    grant_waits(ready);
  }
  call_all(ready);
}

bool MemoryBudget::cancel(MemoryShare& share) {
  Granted ready;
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
    count_wait(share, false);
    // With it gone, those it held back may go now.
    grant_waits(ready);
  }
  call_all(ready);
  return true;
}

void MemoryBudget::cancel_all() {
  std::deque<Waiter> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(waiters_);
    for (Waiter& waiter : dropped) {
      waiter.share->wanted_ = 0;
      count_wait(*waiter.share, false);
    }
  }
}

void MemoryBudget::release(MemoryShare& share) {
  Granted ready;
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
      count_wait(share, false);
    }
    moving_ -= share.moving_;
    share.moving_ = 0;
    share.mover_ = nullptr;
    set_parts(share, 0, 0);
    not_taking_.erase(&share);
    grant_waits(ready);
  }
  call_all(ready);
}

std::shared_ptr<MemoryShare> request_share(const std::shared_ptr<MemoryBudget>& budget, std::string client) {
  if (!budget) return nullptr;
  auto share = std::make_shared<MemoryShare>(budget, /*may_wait=*/true);
  share->set_client(std::move(client));
  return share;
}

ApiEffectResponse busy_effect() {
  return effect_error(503, "MARNIVOLE_SERVER_BUSY",
                      "the server's memory budget for reading run history is taken; retry later");
}

}  // namespace marnivole
