// The clients waiting to be accepted while no place can be made for them
// (connection_registry.h, MAKING ROOM), taken out of the listen backlog.
//
// The backlog is one queue in the order connections came: a client that
// opens connections faster than places turn over fills it, and every other
// client's first connection waits behind all of them, unseen. So while no
// place is free, every connection that comes is taken into this room while
// it has room, where connections wait by client instead: each client
// (client_key.h, of its peer's address) has a queue of its own, and places
// go to the clients by turns, one connection of a client a turn, the
// clients in the order they came (a client placed goes to the end of the
// turns while it has more waiting), each client's connections in the order
// they came. A turn may pass over clients: the accepting side places first
// the first client in turn order that stays within its equal part of the
// places once placed (`next_client`), for whom a place may be made that
// others give way for (MAKING ROOM, the last resort), and only when none
// does, the first in turn. So a client's first connection waits for at most
// one of each other client's, and a client beyond its part waits behind
// every client within it.
//
// Every wait ends: a connection that has waited kLongestRoomWait is turned
// away (`expired`, the oldest first; connection_registry.h, TURNED AWAY: a
// request whole by then is answered 503 with Retry-After, anything less
// closed), whatever holds the places (a crowd of clients each within its
// part, whose answers only the write rule ends).
//
// The room holds at most `capacity` connections. In a full room, a
// connection that comes makes room: of the client that holds most in all
// (the places it holds and its connections waiting here; of two such
// clients, the one whose newest came last), its newest connection that has
// sent nothing gives way, else its newest (it may be the one that came: it
// has done nothing yet, and its client keeps the ones that came before it).
// So a client alone in a full room loses only its own newest connections,
// one that floods loses its own, a client that holds nothing never loses
// its only connection while another holds more, and a request that came is
// not turned away for one that has sent nothing.
//
// Thread-safety: none; the accepting strand owns the room.
#ifndef MARNIVOLE_API_SERVER_WAITING_ROOM_H_
#define MARNIVOLE_API_SERVER_WAITING_ROOM_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace marnivole {

// The server's room holds at most this many connections (their descriptors
// are in its reserve, connection_cap.h).
inline constexpr std::size_t kWaitingRoomCapacity = 64;
// The longest a connection waits in the room before it is turned away: its
// client, which may have waited in the listen backlog a moment before, has
// its answer (or the close) within 10 s of its coming.
inline constexpr std::chrono::seconds kLongestRoomWait{9};

// When the accepting loop, left at `now` with clients in the room and no
// place made for them, looks again (none: only when resumed): the earlier
// of when a place may be made (`ask_again_at`, the registry's) and when the
// room's oldest wait ends (`oldest_ends`). A wait that has ended by `now`
// is one the loop did not turn away, as many turned away as may be were
// open: `now` when one may be now (`may_turn_away`, asked after the loop
// left the registry its resume, so that one turned away that ends after
// the look resumes the loop), else that end resumes it. The loop reads the
// clock once a turn, for the waits it turns away and for this, so that
// every wait that has not ended by the turn's `now` has a time here.
inline std::optional<std::chrono::steady_clock::time_point> room_look_again_at(
    std::chrono::steady_clock::time_point now, std::optional<std::chrono::steady_clock::time_point> ask_again_at,
    std::chrono::steady_clock::time_point oldest_ends, bool may_turn_away) {
  std::optional<std::chrono::steady_clock::time_point> again = ask_again_at;
  if (oldest_ends > now) return std::min(again.value_or(oldest_ends), oldest_ends);
  if (may_turn_away) return now;
  return again;
}

template <typename Item>
class WaitingRoom {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WaitingRoom(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  bool empty() const noexcept { return size_ == 0; }
  bool full() const noexcept { return size_ >= capacity_; }
  std::size_t size() const noexcept { return size_; }

  // `item` of `client` waits from `now`; answers the one that gives way for
  // it in a full room (see above), if any: `held(client)` says the places a
  // client holds, `sent(item)` whether the request of a connection came.
  // Costs a call of `held` for each client waiting, and of `sent` for each
  // of the chosen client's connections looked at that was not seen to have
  // sent before (a request that came stays come: a flood of requests costs
  // one look each).
  template <typename Held, typename Sent>
  std::optional<Item> take(const std::string& client, Item item, Clock::time_point now, Held&& held, Sent&& sent) {
    auto [found, added] = clients_.try_emplace(client);
    Client& joined = found->second;
    if (added) {
      joined.key = client;
      joined.turn = turns_.insert(turns_.end(), &joined);
    }
    joined.entries.push_back({++arrivals_, now, std::move(item)});
    if (++size_ <= capacity_) return std::nullopt;
    Client* most = nullptr;
    std::size_t most_holds = 0;
    for (Client* waiting : turns_) {
      const std::size_t holds = held(waiting->key) + waiting->entries.size();
      if (most == nullptr || holds > most_holds ||
          (holds == most_holds && waiting->entries.back().arrival > most->entries.back().arrival)) {
        most = waiting;
        most_holds = holds;
      }
    }
    auto gone = std::prev(most->entries.end());
    for (auto entry = most->entries.rbegin(); entry != most->entries.rend(); ++entry) {
      if (!entry->sent) entry->sent = sent(entry->item);
      if (!entry->sent) {
        gone = std::prev(entry.base());
        break;
      }
    }
    Item given_way = std::move(gone->item);
    most->entries.erase(gone);
    --size_;
    settle(*most);
    return given_way;
  }

  // The client whose connection is placed next: the first in turn order
  // for which `within(client)` holds (a place keeps it within its part),
  // else the first in turn; none when the room is empty. Costs one call of
  // `within` for each client passed over.
  template <typename Within>
  std::optional<std::string> next_client(Within&& within) const {
    if (turns_.empty()) return std::nullopt;
    for (const Client* client : turns_) {
      if (within(client->key)) return client->key;
    }
    return turns_.front()->key;
  }

  // The oldest connection of `client` (one that waits: from next_client),
  // leaving the room; the client goes to the end of the turns.
  std::optional<Item> next_of(const std::string& client) {
    const auto found = clients_.find(client);
    if (found == clients_.end()) return std::nullopt;
    return place(found->second);
  }

  // The connection of the first in turn, leaving the room; none when the
  // room is empty.
  std::optional<Item> next() {
    if (turns_.empty()) return std::nullopt;
    return place(*turns_.front());
  }

  // When the connection that has waited longest came; none when the room is
  // empty.
  std::optional<Clock::time_point> oldest_came() const {
    const Client* oldest = oldest_client();
    if (oldest == nullptr) return std::nullopt;
    return oldest->entries.front().came;
  }

  // The connection that has waited longest, leaving the room, once it has
  // waited `wait` by `now` (its client keeps its turn); none before.
  std::optional<Item> expired(Clock::time_point now, Clock::duration wait) {
    Client* oldest = oldest_client();
    if (oldest == nullptr || now - oldest->entries.front().came < wait) return std::nullopt;
    Item gone = std::move(oldest->entries.front().item);
    oldest->entries.pop_front();
    --size_;
    settle(*oldest);
    return gone;
  }

  // Every connection waiting leaves, each handed to `leave` (the server
  // stops).
  template <typename Leave>
  void clear(Leave&& leave) {
    for (Client* client : turns_) {
      for (Entry& entry : client->entries) leave(std::move(entry.item));
    }
    turns_.clear();
    clients_.clear();
    size_ = 0;
  }

 private:
  struct Entry {
    std::uint64_t arrival;  // in the order of arrival
    Clock::time_point came;
    Item item;
    bool sent = false;  // its request was seen to have come
  };
  struct Client {
    std::string key;
    std::deque<Entry> entries;  // in the order they came
    typename std::list<Client*>::iterator turn;
  };

  Client* oldest_client() const {
    Client* oldest = nullptr;
    for (Client* client : turns_) {
      if (oldest == nullptr || client->entries.front().arrival < oldest->entries.front().arrival) oldest = client;
    }
    return oldest;
  }

  // `client`'s oldest leaves, placed: the client goes to the end of the
  // turns.
  std::optional<Item> place(Client& first) {
    Item placed = std::move(first.entries.front().item);
    first.entries.pop_front();
    --size_;
    turns_.splice(turns_.end(), turns_, first.turn);
    settle(first);
    return placed;
  }

  // After `client` let one go: gone when it has none left.
  void settle(Client& client) {
    if (!client.entries.empty()) return;
    turns_.erase(client.turn);
    const std::string key = std::move(client.key);
    clients_.erase(key);
  }

  const std::size_t capacity_;
  std::size_t size_ = 0;
  std::uint64_t arrivals_ = 0;
  std::map<std::string, Client> clients_;
  std::list<Client*> turns_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_WAITING_ROOM_H_
