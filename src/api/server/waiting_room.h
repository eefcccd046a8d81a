// The clients waiting to be accepted while no place can be made for them
// (connection_registry.h, MAKING ROOM), taken out of the listen backlog.
//
// The backlog is one queue in the order connections came: a client that
// opens connections faster than places turn over fills it, and every other
// client's first connection waits behind all of them, unseen. So while no
// place is free, every connection that comes is taken into this room, where
// connections wait by client instead: each client (client_key.h, of its
// peer's address) has a queue of its own, and places go to the clients by
// turns, one connection of a client a turn, the clients in the order they
// came (a client placed goes to the end of the turns while it has more
// waiting), each client's connections in the order they came. A turn may
// pass over clients: the accepting side places first the first client in
// turn order that is within its equal part of the places (`next_client`),
// for whom a place may be made that others give way for (MAKING ROOM, 6),
// and only when none is, the first in turn. So a client's first connection
// waits for at most one of each other client's, and a client beyond its
// part waits behind every client within it.
//
// The room holds at most `capacity` connections, shared by client as the
// places are. In a full room, a connection that comes makes room by the
// rule of the places: the client that has most waiting gives way its
// newest (of two such clients, the one whose newest came last), which may
// be the one that came: it has done nothing yet, and its client keeps the
// ones that came before it. So a client alone in a full room loses only its
// own newest connections, and one that floods loses its own, not another
// client's first.
//
// Thread-safety: none; the accepting strand owns the room.
#ifndef MARNIVOLE_API_SERVER_WAITING_ROOM_H_
#define MARNIVOLE_API_SERVER_WAITING_ROOM_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

namespace marnivole {

// The server's room holds at most this many connections (their descriptors
// are in its reserve, connection_cap.h).
inline constexpr std::size_t kWaitingRoomCapacity = 64;

template <typename Item>
class WaitingRoom {
 public:
  explicit WaitingRoom(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  bool empty() const noexcept { return size_ == 0; }
  bool full() const noexcept { return size_ >= capacity_; }
  std::size_t size() const noexcept { return size_; }

  // `item` of `client` waits from now; answers the one that gives way for
  // it in a full room (see above), if any.
  std::optional<Item> take(const std::string& client, Item item) {
    auto [found, added] = clients_.try_emplace(client);
    Client& joined = found->second;
    if (added) {
      joined.key = client;
      joined.turn = turns_.insert(turns_.end(), &joined);
    } else {
      by_waiting_.erase(ranked(joined));
    }
    joined.items.emplace_back(++arrivals_, std::move(item));
    by_waiting_.insert(ranked(joined));
    if (++size_ <= capacity_) return std::nullopt;
    Client& most = *std::get<2>(*by_waiting_.begin());
    by_waiting_.erase(by_waiting_.begin());
    Item given_way = std::move(most.items.back().second);
    most.items.pop_back();
    --size_;
    settle(most);
    return given_way;
  }

  // The client whose connection is placed next: the first in turn order
  // for which `within(client)` holds (it is within its part of the
  // places), else the first in turn; none when the room is empty. Costs
  // one call of `within` for each client passed over.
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

  // Every connection waiting leaves (the server stops).
  void clear() {
    by_waiting_.clear();
    turns_.clear();
    clients_.clear();
    size_ = 0;
  }

 private:
  struct Client {
    std::string key;
    std::deque<std::pair<std::uint64_t, Item>> items;  // with the order of their arrival
    typename std::list<Client*>::iterator turn;
  };
  // The clients by how many they have waiting, most first; of those alike,
  // the one whose newest came last first.
  using Rank = std::tuple<std::size_t, std::uint64_t, Client*>;

  // `client`'s oldest leaves, placed: the client goes to the end of the
  // turns.
  std::optional<Item> place(Client& first) {
    by_waiting_.erase(ranked(first));
    Item placed = std::move(first.items.front().second);
    first.items.pop_front();
    --size_;
    turns_.splice(turns_.end(), turns_, first.turn);
    settle(first);
    return placed;
  }

  static Rank ranked(const Client& client) {
    return {client.items.size(), client.items.back().first, const_cast<Client*>(&client)};
  }

  // After `client` (unranked) let one go: ranked again, or gone when it
  // has none left.
  void settle(Client& client) {
    if (!client.items.empty()) {
      by_waiting_.insert(ranked(client));
      return;
    }
    turns_.erase(client.turn);
    const std::string key = std::move(client.key);
    clients_.erase(key);
  }

  const std::size_t capacity_;
  std::size_t size_ = 0;
  std::uint64_t arrivals_ = 0;
  std::map<std::string, Client> clients_;
  std::list<Client*> turns_;
  std::set<Rank, std::greater<>> by_waiting_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_WAITING_ROOM_H_
