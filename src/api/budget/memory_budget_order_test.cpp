// The budget's index against the plain order it stands for: a reference
// model below weighs every wait by sorting them all on each call, and picks
// the shares to move and to take back by looking at each one, as the header
// comment says in words; random sequences of operations (clients and shares
// of no client; small, large and oversized asks; one client's many small
// asks at once; holds granted and refused, keeps, waits, cancels, releases;
// pieces handed to the writer, answers that wait on their clients, move,
// stop and start being taken, have their clients take bytes, and give way)
// must grant the same waits in the same order, with the same amounts, and
// ask the same shares to move and tell the same to give way in the same
// order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/budget/memory_budget.h"

namespace marnivole {
namespace memory_budget_order_test {

// The reference model: each share by number; what the budget calls (a
// grant, a share told to give way) is written to `log`.
class Reference {
 public:
  Reference(std::size_t limit, std::vector<std::string>& log)
      : limit_(limit),
        small_share_(limit / kSmallShareDivisor),
        reserve_(limit / kSmallReserveDivisor),
        client_part_(limit / kClientPartDivisor),
        log_(log) {}

  // `address`: the share's in the budget, by which it breaks ties among
  // the shares that may move as much.
  void create(int id, const std::string& client, bool may_wait, const void* address) {
    shares_[id].may_wait = may_wait;
    shares_[id].address = address;
    set_client(id, client);
  }
  void set_client(int id, const std::string& client) {
    Share& share = shares_.at(id);
    const std::size_t reading = share.reading;
    const std::size_t writing = share.writing;
    set_parts(id, 0, 0);
    const std::string before = std::exchange(share.client, client);
    close_account_if_idle(before);
    set_parts(id, reading, writing);
  }
  void set_mover(int id) { shares_.at(id).mover = true; }
  void hand_to_writer(int id, std::size_t bytes) {
    Share& share = shares_.at(id);
    const std::size_t handed = std::min(bytes, share.reading);
    if (handed == 0) return;
    share.move_refused = false;
    set_parts(id, share.reading - handed, share.writing + handed);
  }
  void keep_writing(int id, std::size_t bytes) {
    Share& share = shares_.at(id);
    if (bytes >= share.writing) return;
    set_parts(id, share.reading, bytes);
    grant_waits();
  }
  void set_movable(int id, bool writer, bool reader) {
    Share& share = shares_.at(id);
    if (writer == share.writer_movable && reader == share.reader_movable) return;
    share.writer_movable = writer;
    share.reader_movable = reader;
    if (writer || reader) grant_waits();
  }
  void moved(int id, bool stayed) {
    Share& share = shares_.at(id);
    moving_ -= share.moving;
    share.moving = 0;
    share.move_refused = stayed;
    grant_waits();
  }
  void set_taken_at(int id, std::int64_t step) {
    Share& share = shares_.at(id);
    share.taken_step = std::max(share.taken_step, step);
  }
  void set_give_way(int id) {
    shares_.at(id).give_way = true;
    count_taking(id);
  }
  void set_taking(int id, bool taking) {
    Share& share = shares_.at(id);
    if (share.taking == taking) return;
    share.taking = taking;
    if (!taking) share.stopped = ++stops_;
    count_taking(id);
    if (!taking) grant_waits();
  }
  bool hold(int id, std::size_t bytes) {
    Share& share = shares_.at(id);
    if (bytes <= share.reading) {
      share.wanted = 0;
      return true;
    }
    const bool held = grant_waits(id, bytes);
    share.wanted = held || !share.may_wait ? 0 : bytes;
    return held;
  }
  void keep(int id, std::size_t bytes) {
    Share& share = shares_.at(id);
    if (bytes >= share.reading) return;
    set_parts(id, bytes, share.writing);
    grant_waits();
  }
  void wait(int id) {
    Share& share = shares_.at(id);
    const std::size_t wanted = std::max(share.wanted, share.reading);
    count_wait(id, true);
    set_parts(id, 0, 0);
    share.wanted = wanted;
    const std::uint64_t turn = turn_of_new_wait(id);
    take_turn(id, turn);
    waiters_.push_back(Waiter{id, true, turn});
    grant_waits();
  }
  bool cancel(int id) {
    const auto found = std::ranges::find(waiters_, id, &Waiter::id);
    if (found == waiters_.end()) return false;
    shares_.at(id).wanted = 0;
    waiters_.erase(found);
    count_wait(id, false);
    grant_waits();
    return true;
  }
  void release(int id) {
    for (auto waiter = waiters_.begin(); waiter != waiters_.end();) {
      if (waiter->id != id) {
        ++waiter;
        continue;
      }
      waiter = waiters_.erase(waiter);
      count_wait(id, false);
    }
    moving_ -= shares_.at(id).moving;
    shares_.at(id).moving = 0;
    shares_.at(id).mover = false;
    set_parts(id, 0, 0);
    not_taking_.erase(id);
    grant_waits();
    shares_.erase(id);
  }

  std::size_t held(int id) const { return shares_.at(id).held; }
  std::size_t reading(int id) const { return shares_.at(id).reading; }
  std::size_t writing(int id) const { return shares_.at(id).writing; }
  std::size_t wanted(int id) const { return shares_.at(id).wanted; }
  std::size_t taken() const { return taken_; }
  std::size_t waits() const { return waiters_.size(); }

 private:
  struct Share {
    std::size_t held = 0;  // reading + writing
    std::size_t reading = 0;
    std::size_t writing = 0;
    std::size_t wanted = 0;
    const void* address = nullptr;
    bool mover = false;
    bool writer_movable = false;
    bool reader_movable = false;
    bool move_refused = false;
    std::size_t moving = 0;
    bool large = false;
    std::string client;
    bool may_wait = true;
    bool give_way = false;
    bool taking = true;
    std::uint64_t stopped = 0;
    std::int64_t taken_step = 0;
    bool giving_way = false;
  };
  struct Waiter {
    int id;
    bool real;  // false: a `hold` weighed as a wait
    std::uint64_t turn;
  };
  struct Account {
    std::size_t taken = 0;
    std::size_t waits = 0;
    std::uint64_t next_turn = 0;
  };

  const Account* account(const Share& share) const {
    if (share.client.empty()) return nullptr;
    const auto found = accounts_.find(share.client);
    return found == accounts_.end() ? nullptr : &found->second;
  }
  void close_account_if_idle(const std::string& client) {
    const auto found = accounts_.find(client);
    if (found != accounts_.end() && found->second.taken == 0 && found->second.waits == 0) accounts_.erase(found);
  }
  void count_wait(int id, bool waits) {
    const Share& share = shares_.at(id);
    if (share.client.empty()) return;
    Account& client = accounts_[share.client];
    if (waits) {
      ++client.waits;
    } else {
      --client.waits;
      close_account_if_idle(share.client);
    }
  }
  std::uint64_t turn_of_new_wait(int id) const {
    const Account* client = account(shares_.at(id));
    return client == nullptr ? turn_ : std::max(turn_, client->next_turn);
  }
  void take_turn(int id, std::uint64_t turn) {
    const Share& share = shares_.at(id);
    if (share.client.empty()) return;
    Account& client = accounts_[share.client];
    client.next_turn = std::max(client.next_turn, turn + 1);
  }
  void count_taking(int id) {
    const Share& share = shares_.at(id);
    if (!share.taking && share.give_way && !share.giving_way) {
      not_taking_.insert(id);
    } else {
      not_taking_.erase(id);
    }
  }
  void set_held(int id, std::size_t bytes) {
    Share& share = shares_.at(id);
    if (share.held == bytes) return;
    if (share.giving_way) freeing_ = freeing_ - share.held + bytes;
    taken_ = taken_ - share.held + bytes;
    if (share.large) large_taken_ -= share.held;
    if (bytes > small_share_) share.large = true;
    if (share.large) large_taken_ += bytes;
    if (!share.client.empty()) {
      Account& client = accounts_[share.client];
      client.taken = client.taken - share.held + bytes;
      close_account_if_idle(share.client);
    }
    share.held = bytes;
  }
  void set_parts(int id, std::size_t reading, std::size_t writing) {
    Share& share = shares_.at(id);
    share.reading = reading;
    share.writing = writing;
    set_held(id, reading + writing);
  }
  static std::size_t asked(const Share& share) { return std::max(share.wanted, share.reading) + share.writing; }
  static std::size_t movable(const Share& share) {
    if (!share.mover || share.move_refused || share.moving != 0 || share.giving_way) return 0;
    return (share.writer_movable ? share.writing : 0) + (share.reader_movable ? share.reading : 0);
  }
  bool client_fits(const Share& share, std::size_t bytes) const {
    const Account* client = account(share);
    if (client == nullptr) return true;
    const std::size_t others = client->taken - share.held;
    return others == 0 || (bytes <= client_part_ && others <= client_part_ - bytes);
  }
  bool fits_reserve(const Share& share, std::size_t bytes) const {
    if (share.large || bytes > small_share_) return false;
    return taken_ - large_taken_ - share.held + bytes <= reserve_;
  }
  bool fits(const Share& share, std::size_t bytes, bool large_waits) const {
    const std::size_t others = taken_ - share.held;
    const std::size_t large_others = large_taken_ - (share.large ? share.held : 0);
    const std::size_t small_others = others - large_others;
    const bool fits_whole = bytes <= limit_ && others <= limit_ - bytes;
    if (!share.large && bytes <= small_share_) return fits_reserve(share, bytes) || (fits_whole && !large_waits);
    const std::size_t large_part = limit_ - reserve_;
    if (bytes > large_part) return large_others == 0 && small_others <= reserve_;
    return fits_whole && large_others + bytes <= large_part;
  }

  // Every wait sorted by (turn, what its client holds, arrival), then met
  // in that order.
  std::optional<std::size_t> first_that_may_go(std::optional<std::size_t>& held_back_by_room) const {
    std::vector<std::tuple<std::uint64_t, std::size_t, std::size_t>> order;
    for (std::size_t i = 0; i < waiters_.size(); ++i) {
      const Share& share = shares_.at(waiters_[i].id);
      const Account* client = account(share);
      order.emplace_back(waiters_[i].turn, client == nullptr ? share.held : client->taken, i);
    }
    std::sort(order.begin(), order.end());
    bool large_held_back = false;
    bool small_held_back = false;
    std::vector<std::string_view> clients_held_back;
    for (const auto& [turn, client_taken, index] : order) {
      const Share& share = shares_.at(waiters_[index].id);
      const std::size_t asked = Reference::asked(share);
      const bool small = !share.large && asked <= small_share_;
      bool& class_held_back = small ? small_held_back : large_held_back;
      if (small && !class_held_back && fits_reserve(share, asked)) return index;
      const bool behind_own =
          !share.client.empty() && std::ranges::find(clients_held_back, share.client) != clients_held_back.end();
      if (behind_own || !client_fits(share, asked)) {
        if (!behind_own && !share.client.empty()) clients_held_back.push_back(share.client);
        continue;
      }
      if (!class_held_back && fits(share, asked, large_held_back)) return index;
      if (!held_back_by_room && !class_held_back) held_back_by_room = index;
      class_held_back = true;
    }
    return std::nullopt;
  }

  // What the wait lacks of free room: of its class's part (the large
  // shares' for a large one), or, larger than that part, all the other
  // large shares hold and the small ones beyond their reserve.
  std::size_t lacking(const Share& wait) const {
    const std::size_t asked = Reference::asked(wait);
    const std::size_t large_part = limit_ - reserve_;
    if ((wait.large || asked > small_share_) && asked > large_part) {
      const std::size_t large_others = large_taken_ - (wait.large ? wait.held : 0);
      const std::size_t small_others = taken_ - large_taken_ - (wait.large ? 0 : wait.held);
      return large_others + (small_others > reserve_ ? small_others - reserve_ : 0);
    }
    std::size_t free = limit_ - taken_;
    if (wait.large || asked > small_share_) free = std::min(free, large_part - std::min(large_taken_, large_part));
    return asked > free ? asked - free : 0;
  }

  // Each share looked at for each one moved or taken back: the one whose
  // client took its last byte in the earliest step, of those the one that
  // may move most first (of the large ones for a large wait, unless the
  // whole budget binds), then, once none may, the client holding most, its
  // largest share, the one that stopped being taken first.
  void make_room_for(int wait_id) {
    const Share& wait = shares_.at(wait_id);
    const std::size_t lacking = this->lacking(wait);
    const std::size_t large_part = limit_ - reserve_;
    const bool large_wait = wait.large || asked(wait) > small_share_;
    while (freeing_ + moving_ < lacking) {
      const bool whole_binds = limit_ - taken_ < large_part - std::min(large_taken_, large_part);
      // The best of the large ones and the best of the small ones, by the
      // step (the earliest), by what may move (the most), then by address
      // (the highest).
      std::optional<int> best[2];
      std::tuple<std::int64_t, std::size_t, const void*> best_order[2]{};
      const auto before = [](const auto& one, const auto& other) {
        if (std::get<0>(one) != std::get<0>(other)) return std::get<0>(one) < std::get<0>(other);
        if (std::get<1>(one) != std::get<1>(other)) return std::get<1>(one) > std::get<1>(other);
        return std::get<2>(one) > std::get<2>(other);
      };
      for (const auto& [id, share] : shares_) {
        const std::size_t bytes = movable(share);
        if (bytes == 0) continue;
        const std::tuple order(share.taken_step, bytes, share.address);
        if (!best[share.large] || before(order, best_order[share.large])) {
          best[share.large] = id;
          best_order[share.large] = order;
        }
      }
      // A small one and a large one alike but for their addresses: the
      // large one.
      const auto& [small_step, small_bytes, small_address] = best_order[false];
      const auto& [large_step, large_bytes, large_address] = best_order[true];
      std::optional<int> chosen = best[true];
      if (best[false] && (!large_wait || (!best[true] && whole_binds)) &&
          (!chosen || small_step < large_step || (small_step == large_step && small_bytes > large_bytes))) {
        chosen = best[false];
      }
      if (!chosen) break;
      Share& share = shares_.at(*chosen);
      share.moving = movable(share);
      moving_ += share.moving;
      log_.push_back("move " + std::to_string(*chosen));
    }
    while (freeing_ + moving_ < lacking) {
      std::optional<int> chosen;
      std::tuple<std::size_t, std::size_t, std::uint64_t> chosen_order{};
      for (const int id : not_taking_) {
        const Share& share = shares_.at(id);
        if (share.held == 0 || share.moving != 0) continue;
        const Account* client = account(share);
        const std::tuple order(client == nullptr ? share.held : client->taken, share.held, ~share.stopped);
        if (!chosen || order > chosen_order) {
          chosen = id;
          chosen_order = order;
        }
      }
      if (!chosen) return;
      not_taking_.erase(*chosen);
      Share& share = shares_.at(*chosen);
      share.giving_way = true;
      share.give_way = false;
      freeing_ += share.held;
      log_.push_back("told " + std::to_string(*chosen));
    }
  }

  bool grant_waits(std::optional<int> newcomer = std::nullopt, std::size_t bytes = 0) {
    if (newcomer) {
      shares_.at(*newcomer).wanted = bytes;
      waiters_.push_back(Waiter{*newcomer, false, turn_of_new_wait(*newcomer)});
    }
    bool newcomer_granted = false;
    std::optional<std::size_t> held_back;
    while (const std::optional<std::size_t> index = first_that_may_go(held_back)) {
      held_back.reset();
      const Waiter waiter = waiters_[*index];
      Share& share = shares_.at(waiter.id);
      set_parts(waiter.id, std::max(share.wanted, share.reading), share.writing);
      share.wanted = 0;
      turn_ = std::max(turn_, waiter.turn + 1);
      if (!waiter.real) {
        take_turn(waiter.id, waiter.turn);
        newcomer_granted = true;
      } else {
        log_.push_back("granted " + std::to_string(waiter.id));
        count_wait(waiter.id, false);
      }
      waiters_.erase(waiters_.begin() + static_cast<std::ptrdiff_t>(*index));
    }
    if (held_back && waiters_[*held_back].real) make_room_for(waiters_[*held_back].id);
    if (newcomer && !newcomer_granted) {
      waiters_.erase(std::ranges::find(waiters_, false, &Waiter::real));
      shares_.at(*newcomer).wanted = 0;
    }
    if (newcomer) close_account_if_idle(shares_.at(*newcomer).client);
    return newcomer_granted;
  }

  const std::size_t limit_;
  const std::size_t small_share_;
  const std::size_t reserve_;
  const std::size_t client_part_;
  std::vector<std::string>& log_;
  std::map<int, Share> shares_;
  std::map<std::string, Account> accounts_;
  std::size_t taken_ = 0;
  std::size_t large_taken_ = 0;
  std::uint64_t turn_ = 0;
  std::deque<Waiter> waiters_;
  std::set<int> not_taking_;
  std::size_t freeing_ = 0;
  std::size_t moving_ = 0;
  std::uint64_t stops_ = 0;
};

// A budget of 6,400 bytes: a small share is at most 100, the reserve 800,
// a client's part 3,200, the large shares' part 5,600.
constexpr std::size_t kLimit = 6400;

// How a sequence goes: the weight of each operation, how many shares live
// at most, and how often a share asks for a small, large, past its client's
// part, past the large part or past the whole budget. Each seed draws its
// own, so that some sequences let waits pile up and others let them go.
struct Profile {
  unsigned create, burst, flood, hold, keep, wait, cancel, release, taking, client, write, move, still, took;
  std::size_t most_shares;
  unsigned ask_weights[5];

  static Profile random(std::mt19937_64& random) {
    const auto weight = [&](unsigned low, unsigned high) {
      return low + static_cast<unsigned>(random() % (high - low + 1));
    };
    return Profile{.create = weight(1, 4),
                   .burst = weight(0, 2),
                   .flood = weight(0, 3),
                   .hold = weight(2, 8),
                   .keep = weight(1, 4),
                   .wait = weight(0, 3),
                   .cancel = weight(0, 2),
                   .release = weight(1, 5),
                   .taking = weight(0, 5),
                   .client = weight(0, 2),
                   .write = weight(0, 5),
                   .move = weight(0, 4),
                   .still = weight(0, 2),
                   .took = weight(0, 4),
                   .most_shares = 8 + random() % 32,
                   .ask_weights = {weight(1, 8), weight(0, 5), weight(0, 3), weight(0, 2), weight(0, 1)}};
  }
  unsigned total() const {
    return create + burst + flood + hold + keep + wait + cancel + release + taking + client + write + move + still +
           took;
  }
  unsigned last_release() const { return create + burst + flood + hold + keep + wait + cancel + release - 1; }
};

std::size_t random_ask(std::mt19937_64& random, const Profile& profile) {
  const auto between = [&](std::size_t low, std::size_t high) { return low + random() % (high - low + 1); };
  unsigned total = 0;
  for (const unsigned weight : profile.ask_weights) total += weight;
  unsigned pick = static_cast<unsigned>(random() % total);
  const std::pair<std::size_t, std::size_t> ranges[] = {
      {0, 100}, {101, 1600}, {1601, 3300}, {3301, 5700}, {5701, 7200}};
  for (std::size_t i = 0; i < std::size(ranges); ++i) {
    if (pick < profile.ask_weights[i]) return between(ranges[i].first, ranges[i].second);
    pick -= profile.ask_weights[i];
  }
  return 0;
}

// One random sequence; the first difference is reported with the seed
// that repeats it.
void run_sequence(std::uint64_t seed, int operations) {
  std::mt19937_64 random(seed);
  std::vector<std::string> expected_log;
  std::vector<std::string> log;
  Reference reference(kLimit, expected_log);
  auto budget = std::make_shared<MemoryBudget>(kLimit);
  // What the callbacks write to outlives the shares, which may call them
  // as they go.
  std::set<int> waiting;
  std::set<int> asked_to_move;
  std::map<int, std::shared_ptr<MemoryShare>> shares;
  const Profile profile = Profile::random(random);
  // Shares of no client, and one to five clients.
  std::vector<std::string> clients = {"", ""};
  for (std::uint64_t i = 0, n = 1 + random() % 5; i < n; ++i) {
    clients.push_back(std::string(1, static_cast<char>('a' + i)));
  }
  int next_id = 0;
  std::string last_step;
  // The step (kTakenStep) of a clock that the clients' takes follow.
  std::int64_t now_step = 1;

  const auto pick = [&](auto&& admits) -> std::optional<int> {
    std::vector<int> ids;
    for (const auto& [id, share] : shares) {
      if (admits(id)) ids.push_back(id);
    }
    if (ids.empty()) return std::nullopt;
    return ids[random() % ids.size()];
  };
  const auto not_waiting = [&](int id) { return !waiting.contains(id); };
  const auto wait = [&](int id) {
    waiting.insert(id);
    reference.wait(id);
    budget->wait(*shares.at(id), [&log, &waiting, id] {
      waiting.erase(id);
      log.push_back("granted " + std::to_string(id));
    });
  };

  for (int step = 0; step < operations; ++step) {
    const std::size_t log_before = log.size();
    std::optional<bool> answer;
    std::optional<bool> expected_answer;
    const Profile& p = profile;
    unsigned kind = static_cast<unsigned>(random() % p.total());
    if (shares.size() < 2) kind = 0;
    // At the most shares, a release instead of a new share.
    if (shares.size() >= p.most_shares && kind < p.create + p.burst + p.flood) kind = p.last_release();
    if (kind < p.create + p.burst) {
      // A new share, or a burst of them from several clients, each asking
      // at once (the waits of a burst take the same turn).
      const std::size_t count = kind < p.create ? 1 : 2 + random() % 5;
      last_step = "create";
      for (std::size_t i = 0; i < count; ++i) {
        const int id = next_id++;
        const std::string& client = clients[(random() % clients.size() + i) % clients.size()];
        const bool gathering = random() % 8 == 0;
        auto share = request_share(budget, client);
        if (gathering) share->gathering();
        reference.create(id, client, !gathering, share.get());
        if (random() % 3 != 0) {
          share->set_give_way([&log, id] { log.push_back("told " + std::to_string(id)); });
          reference.set_give_way(id);
        }
        if (random() % 3 != 0) {
          share->set_mover([&log, &asked_to_move, id] {
            log.push_back("move " + std::to_string(id));
            asked_to_move.insert(id);
          });
          reference.set_mover(id);
        }
        shares[id] = std::move(share);
        last_step += " " + std::to_string(id) + " of '" + client + "'";
        if (count == 1) break;
        const std::size_t bytes = random_ask(random, p);
        const bool held = shares.at(id)->hold(bytes);
        if (held != reference.hold(id, bytes)) answer = held, expected_answer = !held;
        last_step += " holds " + std::to_string(bytes);
        if (!held && !gathering) wait(id);
      }
    } else if ((kind -= p.create + p.burst) < p.flood) {
      // One client's many small reads at once, each asking less than the
      // one before, mostly (each that asks less than every earlier one may
      // be the first the reserve has room for): the waits of one client in
      // turns after turns, whose holding the others' steps keep changing.
      const std::string& client = clients[2 + random() % (clients.size() - 2)];
      std::size_t bytes = 60 + random() % 41;
      last_step = "flood of '" + client + "':";
      for (std::size_t i = 0, n = 3 + random() % 8; i < n && shares.size() < p.most_shares + 8; ++i) {
        const int id = next_id++;
        auto share = request_share(budget, client);
        reference.create(id, client, true, share.get());
        shares[id] = std::move(share);
        bytes = random() % 4 == 0 ? bytes + random() % 20 : bytes - std::min<std::size_t>(bytes, random() % 12);
        const bool held = shares.at(id)->hold(bytes);
        if (held != reference.hold(id, bytes)) answer = held, expected_answer = !held;
        last_step += " " + std::to_string(id) + " holds " + std::to_string(bytes);
        if (!held) wait(id);
      }
    } else if ((kind -= p.flood) < p.hold) {
      // A hold, refused or not; a refused one that may wait mostly waits.
      if (const auto id = pick(not_waiting)) {
        const std::size_t bytes = random_ask(random, p);
        answer = shares.at(*id)->hold(bytes);
        expected_answer = reference.hold(*id, bytes);
        last_step = "hold " + std::to_string(*id) + " " + std::to_string(bytes);
        if (!*answer && *expected_answer == *answer && shares.at(*id)->may_wait() && random() % 4 != 0) wait(*id);
      }
    } else if ((kind -= p.hold) < p.keep) {
      if (const auto id = pick(not_waiting)) {
        const std::size_t held = shares.at(*id)->held();
        const std::size_t bytes = held == 0 ? 0 : random() % (held + 1);
        shares.at(*id)->keep(bytes);
        reference.keep(*id, bytes);
        last_step = "keep " + std::to_string(*id) + " " + std::to_string(bytes);
      }
    } else if ((kind -= p.keep) < p.wait) {
      // A wait for what the share holds or wanted (a stream's next piece).
      if (const auto id = pick([&](int id) { return not_waiting(id) && shares.at(id)->may_wait(); })) {
        last_step = "wait " + std::to_string(*id);
        wait(*id);
      }
    } else if ((kind -= p.wait) < p.cancel) {
      if (const auto id = pick([&](int id) { return waiting.contains(id) || random() % 8 == 0; })) {
        answer = budget->cancel(*shares.at(*id));
        expected_answer = reference.cancel(*id);
        waiting.erase(*id);
        last_step = "cancel " + std::to_string(*id);
      }
    } else if ((kind -= p.cancel) < p.release) {
      if (const auto id = pick([](int) { return true; })) {
        shares.erase(*id);
        reference.release(*id);
        waiting.erase(*id);
        asked_to_move.erase(*id);
        last_step = "release " + std::to_string(*id);
      }
    } else if ((kind -= p.release) < p.taking) {
      if (const auto id = pick([](int) { return true; })) {
        const bool taking = random() % 3 == 0;
        shares.at(*id)->set_taking(taking);
        reference.set_taking(*id, taking);
        last_step = "set_taking " + std::to_string(*id) + (taking ? " true" : " false");
      }
    } else if ((kind -= p.taking) < p.client) {
      if (const auto id = pick(not_waiting)) {
        const std::string& client = clients[random() % clients.size()];
        shares.at(*id)->set_client(client);
        reference.set_client(*id, client);
        last_step = "set_client " + std::to_string(*id) + " '" + client + "'";
      }
    } else if ((kind -= p.client) < p.write) {
      // A piece handed to the writer, and the answer waiting on its client
      // (its reader's part movable too, or not: a call of it runs).
      if (const auto id = pick(not_waiting)) {
        MemoryShare& share = *shares.at(*id);
        const std::size_t reading = share.reading();
        const std::size_t bytes = reading == 0 ? 0 : random() % (reading + 1);
        const bool reader = random() % 2 == 0;
        share.hand_to_writer(bytes);
        reference.hand_to_writer(*id, bytes);
        share.set_movable(true, reader);
        reference.set_movable(*id, true, reader);
        last_step = "write " + std::to_string(*id) + " " + std::to_string(bytes) + (reader ? " with reader" : "");
      }
    } else if ((kind -= p.write) < p.move) {
      // A share asked to move has moved: what stayed in memory, if any.
      if (const auto id = pick([&](int id) { return asked_to_move.contains(id); })) {
        MemoryShare& share = *shares.at(*id);
        const bool stays = random() % 4 == 0;
        const std::size_t writing = stays ? share.writing() : 0;
        const std::size_t reading = stays || random() % 2 == 0 ? share.reading() : 0;
        share.keep_writing(writing);
        reference.keep_writing(*id, writing);
        share.keep(reading);
        reference.keep(*id, reading);
        const bool stayed = writing + reading != 0;
        share.moved(stayed);
        reference.moved(*id, stayed);
        asked_to_move.erase(*id);
        last_step = "moved " + std::to_string(*id) + (stayed ? " stayed" : "");
      }
    } else if ((kind -= p.move) < p.still) {
      // The answer no longer waits on its client (written, or being made).
      if (const auto id = pick(not_waiting)) {
        shares.at(*id)->set_movable(false, false);
        reference.set_movable(*id, false, false);
        last_step = "still " + std::to_string(*id);
      }
    } else {
      // A client takes bytes, now or a few steps ago as its writer saw;
      // the clock moves on now and then.
      now_step += static_cast<std::int64_t>(random() % 3);
      if (const auto id = pick([](int) { return true; })) {
        const std::int64_t step = std::max<std::int64_t>(1, now_step - static_cast<std::int64_t>(random() % 4));
        shares.at(*id)->set_taken_at(std::chrono::steady_clock::time_point(kTakenStep * step));
        reference.set_taken_at(*id, step);
        last_step = "took " + std::to_string(*id) + " at " + std::to_string(step);
      }
    }
    const auto where = [&] {
      return "seed " + std::to_string(seed) + ", step " + std::to_string(step) + ": " + last_step;
    };
    ASSERT_EQ(answer, expected_answer) << where();
    const auto since = [&](const std::vector<std::string>& all) {
      return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(log_before), all.end());
    };
    ASSERT_EQ(since(log), since(expected_log)) << where();
    ASSERT_EQ(budget->taken(), reference.taken()) << where();
    ASSERT_EQ(budget->waits(), reference.waits()) << where();
    // What each share holds and wants: the sums above each step, each share
    // every few steps (a difference stays until the share goes).
    if (step % 8 != 0 && step + 1 != operations) continue;
    for (const auto& [id, share] : shares) {
      ASSERT_EQ(share->held(), reference.held(id)) << where() << ", share " << id;
      ASSERT_EQ(share->writing(), reference.writing(id)) << where() << ", share " << id;
      ASSERT_EQ(share->wanted(), reference.wanted(id)) << where() << ", share " << id;
    }
  }
  shares.clear();
  EXPECT_EQ(budget->taken(), 0u) << "seed " << seed;
  EXPECT_EQ(budget->waits(), 0u) << "seed " << seed;
}

TEST(MemoryBudgetOrder, GrantsMovesAndTakesBackAsTheSortedOrderDoes) {
  for (std::uint64_t seed = 1; seed <= 100; ++seed) {
    run_sequence(seed, 1000);
    if (HasFatalFailure()) return;
  }
}

}  // namespace memory_budget_order_test
}  // namespace marnivole
