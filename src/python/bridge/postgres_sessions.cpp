#include "python/bridge/postgres_sessions.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "python/bridge/postgres_operation_json.h"
#include "store-postgres/core/error.h"
#include "store-postgres/core/store.h"

namespace marnivole {
// The session threads and the channels they share with their callers. A
// named namespace: the sessions' entries, a class of the header, hold them.
namespace postgres_session_threads {

constexpr std::string_view kRollbackRequested = "external PostgreSQL transaction rollback requested";
constexpr std::string_view kFaultKindVariable = "MARNIVOLE_TEST_PG_SESSION_FAULT_KIND";

using OperationAnswer = DatabaseResult<std::string>;

struct OperationCommand {
  PostgresStoreOperation operation;
  std::promise<OperationAnswer> reply;
};
struct FinishCommand {
  bool commit = false;
};
using Command = std::variant<OperationCommand, FinishCommand>;

// The state one session's callers and its worker share.
struct SessionChannel {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Command> commands;
  int senders = 0;            // live Sender handles
  bool receiving = true;      // the worker still takes commands
  bool ready = false;         // BEGIN succeeded
  bool ended = false;         // the worker's body is over
  bool panicked = false;      // ... by an exception
  DatabaseResult<void> outcome;  // the worker's result once ended (not panicked)
};

// A handle that may queue commands; the worker sees the owner gone when the
// last one is dropped.
class Sender {
 public:
  explicit Sender(std::shared_ptr<SessionChannel> channel) : channel_(std::move(channel)) {
    std::lock_guard lock(channel_->mutex);
    ++channel_->senders;
  }
  Sender(const Sender& other) : Sender(other.channel_) {}
  Sender& operator=(const Sender&) = delete;
  ~Sender() {
    std::lock_guard lock(channel_->mutex);
    if (--channel_->senders == 0) channel_->changed.notify_all();
  }

  // False when the worker takes no more commands.
  bool send(Command command) const {
    std::lock_guard lock(channel_->mutex);
    if (!channel_->receiving) return false;
    channel_->commands.push_back(std::move(command));
    channel_->changed.notify_all();
    return true;
  }

 private:
  std::shared_ptr<SessionChannel> channel_;
};

// The worker takes no more commands; those queued are discarded (their
// callers hear that the answer was dropped).
void stop_receiving(SessionChannel& channel) {
  std::deque<Command> discarded;
  std::lock_guard lock(channel.mutex);
  channel.receiving = false;
  discarded.swap(channel.commands);
}

// The command loop: the body of the session's transaction.
DatabaseResult<void> serve(SessionChannel& channel, PostgresUnitOfWork& uow) {
  {
    std::lock_guard lock(channel.mutex);
    channel.ready = true;
    channel.changed.notify_all();
  }
  for (;;) {
    std::optional<Command> command;
    {
      std::unique_lock lock(channel.mutex);
      channel.changed.wait(lock, [&] { return !channel.commands.empty() || channel.senders == 0; });
      if (channel.commands.empty()) {
        return std::unexpected(postgres_session_error("PostgreSQL transaction owner disconnected before commit or rollback"));
      }
      command.emplace(std::move(channel.commands.front()));
      channel.commands.pop_front();
    }
    if (auto* finish = std::get_if<FinishCommand>(&*command)) {
      if (finish->commit) return {};
      return std::unexpected(postgres_session_error(kRollbackRequested));
    }
    auto& op = std::get<OperationCommand>(*command);
    try {
      if (const char* fault = std::getenv(kFaultKindVariable.data());
          fault != nullptr && store_operation_kind(op.operation) == fault) {
        throw std::runtime_error("session fault hook");
      }
      std::string out;
      DatabaseResult<void> done = postgres_uow_operation_json(uow, std::move(op.operation), out);
      if (done) {
        op.reply.set_value(std::move(out));
      } else {
        op.reply.set_value(std::unexpected(std::move(done.error())));
      }
    } catch (...) {
      // The worker ends: it takes no further command, and only then does
      // this caller hear that its answer was dropped (the reply goes with
      // the unwinding), so later callers find the worker unavailable.
      stop_receiving(channel);
      throw;
    }
  }
}

// The worker's body: the store, then the transaction around the loop.
DatabaseResult<void> run_session(SessionChannel& channel, const std::string& dsn, const std::string& schema) {
  auto store = PostgresStore::from_dsn(dsn, schema);
  if (!store) return std::unexpected(std::move(store.error()));
  DatabaseResult<void> result =
      store->run_transaction([&](PostgresUnitOfWork& uow) { return serve(channel, uow); });
  if (!result) {
    const auto* aborted = result.error().get<DatabaseError::TransactionAborted>();
    if (aborted != nullptr && aborted->reason == kRollbackRequested) return {};
  }
  return result;
}

// The thread: no exception leaves it. When the loop is left, queued
// commands are discarded (their callers hear that the answer was dropped).
void session_worker(std::shared_ptr<SessionChannel> channel, std::string dsn, std::string schema) {
  DatabaseResult<void> outcome;
  bool panicked = false;
  try {
    outcome = run_session(*channel, dsn, schema);
  } catch (...) {
    panicked = true;
  }
  stop_receiving(*channel);
  {
    std::lock_guard lock(channel->mutex);
    channel->ended = true;
    channel->panicked = panicked;
    if (!panicked) channel->outcome = std::move(outcome);
    channel->changed.notify_all();
  }
}

std::string system_text(const std::system_error& error) { return error.code().message(); }

}  // namespace postgres_session_threads

using namespace postgres_session_threads;

struct PostgresSessions::Entry {
  Sender sender;
  std::shared_ptr<SessionChannel> channel;
  std::optional<std::thread> handle;
  std::string dsn;
  std::string schema;
  bool finishing = false;
};

DatabaseError postgres_session_error(std::string_view text) {
  return postgres_error(DatabaseError::TransactionAborted{std::string(text)});
}

PostgresSessions::PostgresSessions() = default;
PostgresSessions::~PostgresSessions() = default;

PostgresSessions& PostgresSessions::process() {
  // Never destroyed. A forked child starts a registry of its own and leaves
  // the parent's (its workers do not exist in the child) untouched.
  static std::mutex guard;
  static PostgresSessions* registry = nullptr;
  static pid_t owner = 0;
  std::lock_guard lock(guard);
  if (registry == nullptr || owner != getpid()) {
    registry = new PostgresSessions();
    owner = getpid();
  }
  return *registry;
}

DatabaseResult<void> PostgresSessions::begin(std::string_view transaction_id, std::string_view dsn,
                                             std::string_view schema) {
  std::lock_guard lock(mutex_);
  if (entries_.contains(transaction_id)) {
    return std::unexpected(postgres_session_error("PostgreSQL transaction_id is already active"));
  }
  for (const auto& [id, entry] : entries_) {
    if (entry->dsn == dsn && entry->schema == schema) {
      return std::unexpected(postgres_session_error("PostgreSQL external transaction is already active for this store"));
    }
  }
  auto channel = std::make_shared<SessionChannel>();
  auto entry = std::unique_ptr<Entry>(new Entry{Sender(channel), channel, std::nullopt, std::string(dsn),
                                                std::string(schema), false});
  try {
    entry->handle.emplace(session_worker, channel, entry->dsn, entry->schema);
  } catch (const std::system_error& error) {
    return std::unexpected(
        postgres_session_error("PostgreSQL transaction worker could not be started: " + system_text(error)));
  }
  bool ready = false;
  {
    std::unique_lock wait(channel->mutex);
    channel->changed.wait(wait, [&] { return channel->ready || channel->ended; });
    ready = channel->ready;
  }
  if (!ready) {
    entry->handle->join();
    if (channel->panicked) {
      return std::unexpected(postgres_session_error("PostgreSQL transaction worker panicked during startup"));
    }
    if (!channel->outcome) return std::unexpected(std::move(channel->outcome.error()));
    return std::unexpected(postgres_session_error("PostgreSQL transaction worker exited before startup"));
  }
  entries_.emplace(std::string(transaction_id), std::move(entry));
  return {};
}

DatabaseResult<std::string> PostgresSessions::run(std::string_view transaction_id,
                                                  PostgresStoreOperation&& operation) {
  std::optional<Sender> sender;
  {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(transaction_id);
    if (found == entries_.end()) return std::unexpected(postgres_session_error("PostgreSQL transaction_id is stale"));
    sender.emplace(found->second->sender);
  }
  std::promise<OperationAnswer> reply;
  std::future<OperationAnswer> answer = reply.get_future();
  if (!sender->send(OperationCommand{std::move(operation), std::move(reply)})) {
    return std::unexpected(postgres_session_error("PostgreSQL transaction worker is unavailable"));
  }
  sender.reset();
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(postgres_session_error("PostgreSQL transaction worker dropped its response"));
  }
}

DatabaseResult<void> PostgresSessions::finish(std::string_view transaction_id, bool commit) {
  std::optional<Sender> sender;
  std::optional<std::thread> handle;
  std::shared_ptr<SessionChannel> channel;
  {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(transaction_id);
    if (found == entries_.end()) return std::unexpected(postgres_session_error("PostgreSQL transaction_id is stale"));
    Entry& entry = *found->second;
    if (entry.finishing) {
      return std::unexpected(postgres_session_error("PostgreSQL transaction is already finishing"));
    }
    entry.finishing = true;
    handle = std::move(entry.handle);
    entry.handle.reset();
    sender.emplace(entry.sender);
    channel = entry.channel;
  }
  auto remove = [&] {
    std::lock_guard lock(mutex_);
    if (auto found = entries_.find(transaction_id); found != entries_.end()) entries_.erase(found);
  };
  const bool sent = sender->send(FinishCommand{commit});
  sender.reset();
  if (!sent) {
    // The worker has ended (an orphaned session): its thread is left to
    // finish on its own, and the entry goes, freeing the id and the pair.
    if (handle) handle->detach();
    remove();
    return std::unexpected(postgres_session_error("PostgreSQL transaction worker is unavailable"));
  }
  if (handle) handle->join();
  remove();
  if (channel->panicked) return std::unexpected(postgres_session_error("PostgreSQL transaction worker panicked"));
  return std::move(channel->outcome);
}

DatabaseResult<void> PostgresSessions::check_store_owner(std::string_view dsn, std::string_view schema) {
  std::lock_guard lock(mutex_);
  for (const auto& [id, entry] : entries_) {
    if (entry->dsn == dsn && entry->schema == schema) {
      return std::unexpected(postgres_session_error("PostgreSQL operation does not own the active transaction"));
    }
  }
  return {};
}

}  // namespace marnivole
