/*
 * Hands out database connections under a limit per pool, with one process-wide store of idle
 * connections behind the pools. A checkout ends up with either a connection or a slot, the right
 * to obtain one; a slot is filled from the process-wide cache first and by a newly opened
 * connection otherwise. A PooledConnection shares ownership of the PgPoolState, so the state
 * outlives its PgPool until the last connection is back. Each pool state guards its queues and
 * count with its own mutex and the cache has another; where both are held, the pool's is taken
 * first.
 */
#include "store-postgres/core/pool.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace marnivole {
namespace {

// The process-wide cache of idle connections, keyed by the exact DSN text.
// Never destroyed: connections still cached at exit are left to the
// operating system rather than finished while other threads may run.
class ProcessCache {
 public:
  static ProcessCache& instance() {
    static ProcessCache* cache = [] {
      auto* created = new ProcessCache();
      pthread_atfork(&ProcessCache::before_fork, &ProcessCache::after_fork_parent, &ProcessCache::after_fork_child);
      return created;
    }();
    return *cache;
  }

  // An idle connection for dsn that passed the reuse test, or null.
  std::unique_ptr<PgConnection> take(const std::string& dsn) {
    while (true) {
      std::unique_ptr<PgConnection> connection;
      {
        std::lock_guard lock(mutex_);
        auto found = idle_.find(dsn);
        if (found == idle_.end() || found->second.empty()) return nullptr;
        connection = std::move(found->second.front());
        found->second.pop_front();
      }
      // Tested outside the lock, as is the closing of a connection that fails, so other threads
      // can use the cache meanwhile.
      if (connection->reusable()) return connection;
    }
  }

  void offer(const std::string& dsn, std::unique_ptr<PgConnection> connection) {
    if (!connection->worth_keeping()) return;
    std::lock_guard lock(mutex_);
    auto& queue = idle_[dsn];
    if (queue.size() < default_pool_size()) queue.push_back(std::move(connection));
    // else the parameter closes it on return
  }

  std::size_t count(const std::string& dsn) {
    std::lock_guard lock(mutex_);
    auto found = idle_.find(dsn);
    return found == idle_.end() ? 0 : found->second.size();
  }

  // The schema epoch of dsn, shared by every pool on it.
  std::shared_ptr<std::atomic<std::uint64_t>> schema_epoch(const std::string& dsn) {
    // The entry is not erased when a pool goes, so a later pool on the same DSN text continues the
    // same count; that matters because cached connections remember the epoch they last saw.
    std::lock_guard lock(mutex_);
    auto& epoch = epochs_[dsn];
    if (!epoch) epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
    return epoch;
  }

 private:
  // Holding the mutex across fork() means that the child's copy of the maps is not caught halfway
  // through another thread's change; parent and child each unlock their own copy.
  static void before_fork() { instance_unchecked()->mutex_.lock(); }
  static void after_fork_parent() { instance_unchecked()->mutex_.unlock(); }
  static void after_fork_child() {
    ProcessCache* cache = instance_unchecked();
    cache->mutex_.unlock();
    // The inherited connections belong to the parent: released, never used
    // (PgConnection's destructor does not finish a connection of another
    // process).
    cache->idle_.clear();
  }
  static ProcessCache* instance_unchecked() { return &instance(); }

  std::mutex mutex_;
  std::unordered_map<std::string, std::deque<std::unique_ptr<PgConnection>>> idle_;
  std::unordered_map<std::string, std::shared_ptr<std::atomic<std::uint64_t>>> epochs_;
};

}  // namespace

std::size_t default_pool_size() noexcept {
  static const std::size_t size = [] {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // A failed sysconf answers -1, which counts as one processor: the size is then 2. With 8
    // processors online it is 16.
    return 2 * static_cast<std::size_t>(std::max(online, 1L));
  }();
  return size;
}

std::size_t cached_idle_connections(const std::string& dsn) { return ProcessCache::instance().count(dsn); }

// The state shared by a pool and its checked-out connections. mutex_ guards idle_, waiters_, open_
// and closed_; open_ counts places, so it also includes a connection still being opened.
class PgPoolState {
 public:
  // A max_size of 0 becomes 1, since with no place at all every checkout would wait forever. dsn_
  // is declared before schema_epoch_ and is therefore already set when the epoch is looked up.
  PgPoolState(std::string dsn, std::size_t max_size)
      : dsn_(std::move(dsn)),
        max_size_(std::max<std::size_t>(max_size, 1)),
        schema_epoch_(ProcessCache::instance().schema_epoch(dsn_)) {}

  DatabaseResult<PooledConnection> checkout(const std::shared_ptr<PgPoolState>& self, const PgConnectWatch& watch) {
    std::unique_ptr<PgConnection> connection;
    bool slot = false;
    {
      std::unique_lock lock(mutex_);
      // Both quick ways require that nobody waits; otherwise a newcomer could overtake a checkout
      // already queued.
      if (waiters_.empty() && !idle_.empty()) {
        connection = std::move(idle_.front());
        idle_.pop_front();
      } else if (waiters_.empty() && open_ < max_size_) {
        // The place is taken before the connection exists, because the lock is released while
        // opening and other checkouts must already see it as used.
        ++open_;
        slot = true;
      } else {
        // Lives on this thread's stack. Whoever serves it removes it from the queue and notifies
        // while holding mutex_, so it cannot go out of scope before notify_one has returned.
        Waiter waiter;
        waiters_.push_back(&waiter);
        waiter.ready.wait(lock, [&] { return waiter.served; });
        connection = std::move(waiter.connection);
        slot = waiter.slot;
      }
    }
    // Example with two dead idle connections and open_ 2: the first is closed, the second taken
    // and open_ drops to 1; the second is closed too, idle_ is empty, and the remaining 1 is this
    // checkout's slot.
    while (connection && !connection->reusable()) {
      connection.reset();  // closed; its place in the count is now this checkout's slot
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        // Idle connections exist only while nobody waits: taking one here
        // overtakes no one.
        connection = std::move(idle_.front());
        idle_.pop_front();
        // The connection taken brings its own place in the count, so that of the closed one is
        // given up.
        --open_;
      } else {
        slot = true;
      }
    }
    if (slot) {
      connection = ProcessCache::instance().take(dsn_);
      if (!connection) {
        auto opened = PgConnection::open(dsn_, watch);
        if (!opened) {
          // Without this the failed attempt would keep its place, and a pool of size 1 would block
          // every later checkout.
          release_slot();
          return std::unexpected(backend_error("could not open a connection: " + describe(opened.error())));
        }
        connection = std::move(*opened);
      }
    }
    connection->follow_schema_epoch(schema_epoch_->load(std::memory_order_acquire));
    return PooledConnection(self, std::move(connection));
  }

  void give_back(std::unique_ptr<PgConnection> connection) {
    if (!connection->worth_keeping()) {
      // Closed before its place is passed on, so that a waiter does not open a replacement while
      // the old connection still exists.
      connection.reset();
      release_slot();
      return;
    }
    std::lock_guard lock(mutex_);
    if (closed_) {
      --open_;
      ProcessCache::instance().offer(dsn_, std::move(connection));
      return;
    }
    // open_ stays as it is: the connection only changes hands and does not pass through idle_,
    // which is what keeps idle_ empty while anyone waits.
    if (!waiters_.empty()) {
      Waiter* waiter = waiters_.front();
      waiters_.pop_front();
      waiter->connection = std::move(connection);
      waiter->served = true;
      waiter->ready.notify_one();
      return;
    }
    idle_.push_back(std::move(connection));
  }

  // The pool's owner is gone: idle connections move to the process-wide
  // cache now, checked-out ones when they come back.
  void close() {
    std::deque<std::unique_ptr<PgConnection>> idle;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      idle.swap(idle_);
      // Checked-out connections stay counted; give_back() subtracts each as it returns.
      open_ -= idle.size();
    }
    for (auto& connection : idle) ProcessCache::instance().offer(dsn_, std::move(connection));
  }

  void note_schema_change() noexcept { schema_epoch_->fetch_add(1, std::memory_order_acq_rel); }

  std::size_t max_size() const noexcept { return max_size_; }
  std::size_t open_count() {
    std::lock_guard lock(mutex_);
    return open_;
  }
  std::size_t idle_count() {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }
  std::size_t waiting_count() {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  // One queued checkout. Before served is set it receives either a connection or a slot, not both;
  // served is also what tells a real wake-up from a spurious one.
  struct Waiter {
    std::condition_variable ready;
    std::unique_ptr<PgConnection> connection;
    bool slot = false;
    bool served = false;
  };

  // A connection was closed or could not be opened: its place goes to the
  // longest waiter, who then opens one.
  void release_slot() {
    std::lock_guard lock(mutex_);
    // Handing the place to a waiter leaves open_ unchanged, since that waiter will fill it; only a
    // place nobody takes is subtracted.
    if (!waiters_.empty() && !closed_) {
      Waiter* waiter = waiters_.front();
      waiters_.pop_front();
      waiter->slot = true;
      waiter->served = true;
      waiter->ready.notify_one();
      return;
    }
    --open_;
  }

  const std::string dsn_;
  const std::size_t max_size_;
  const std::shared_ptr<std::atomic<std::uint64_t>> schema_epoch_;
  std::mutex mutex_;
  std::deque<std::unique_ptr<PgConnection>> idle_;
  std::deque<Waiter*> waiters_;
  std::size_t open_ = 0;
  bool closed_ = false;
};

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back to its own pool first; the self-assignment test above
    // keeps an object from giving away the connection it should retain.
    give_back();
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() noexcept {
  // A moved-from object holds neither pointer, so nothing is returned twice. pool_ is released
  // last because it may be the final owner of the state whose give_back() is running.
  if (connection_ && pool_) pool_->give_back(std::move(connection_));
  connection_.reset();
  pool_.reset();
}

PgPool::PgPool(std::string dsn, std::size_t max_size)
    : state_(std::make_shared<PgPoolState>(std::move(dsn), max_size)) {}

PgPool::~PgPool() {
  // A moved-from pool has no state and closes nothing; the pool it was moved into does so.
  if (state_) state_->close();
}

DatabaseResult<PooledConnection> PgPool::checkout(const PgConnectWatch& watch) const {
  return state_->checkout(state_, watch);
}

void PgPool::note_schema_change() const noexcept { state_->note_schema_change(); }

std::size_t PgPool::max_size() const noexcept { return state_->max_size(); }

std::size_t PgPool::open_count() const noexcept { return state_->open_count(); }

std::size_t PgPool::idle_count() const noexcept { return state_->idle_count(); }

std::size_t PgPool::waiting_count() const noexcept { return state_->waiting_count(); }

}  // namespace marnivole
