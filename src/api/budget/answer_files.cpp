#include "api/budget/answer_files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "api/budget/memory_budget.h"
#include "api/config/given_setting.h"

namespace marnivole {

namespace {

std::string errno_text(int error) { return std::strerror(error); }

// A descriptor, closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool in_memory(const struct statfs& system) {
  return system.f_type == TMPFS_MAGIC || system.f_type == RAMFS_MAGIC;
}

constexpr const char* kInMemory = "is in memory (tmpfs), where a file saves no memory";

// The directory's parent and its last component ("/a/b/" is "/a" and "b";
// "b" is "." and "b"; "/" is "/" and ".").
struct PathParts {
  std::string parent;
  std::string name;
};

PathParts split_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  std::string_view name = path.substr(slash + 1);
  return {parent.empty() ? "/" : std::string(parent), name.empty() ? "." : std::string(name)};
}

// The directory as `open` accepts it, held, with its parent (and whether
// it was made here, to be removed should it not hold the file after all).
struct HeldDirectory {
  Descriptor parent;
  std::string name;
  Descriptor directory;
  bool made = false;

  // A refusal: the directory made here goes again.
  std::string refused(std::string why) const {
    if (made) ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
    return why;
  }
};

// Made when missing (its parent on disk), then checked, all through
// descriptors: O_PATH reaches a directory that cannot be read, and with
// O_NOFOLLOW a link is held as the link itself, which the checks refuse.
std::expected<HeldDirectory, std::string> private_directory(const std::string& directory) {
  PathParts parts = split_path(directory);
  HeldDirectory held;
  held.name = std::move(parts.name);
  held.parent = Descriptor(::open(parts.parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!held.parent) {
    const std::string parent = shown_path_value(parts.parent);
    if (errno == ENOENT) return std::unexpected("cannot be made: its parent " + parent + " does not exist");
    if (errno == ENOTDIR) return std::unexpected("cannot be made: its parent " + parent + " is not a directory");
    return std::unexpected("cannot be reached: " + errno_text(errno));
  }
  const auto open_held = [&held] {
    return Descriptor(::openat(held.parent.get(), held.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  };
  held.directory = open_held();
  if (!held.directory && errno == ENOENT) {
    struct statfs system {};
    if (::fstatfs(held.parent.get(), &system) != 0) return std::unexpected("cannot be read: " + errno_text(errno));
    if (in_memory(system)) return std::unexpected(kInMemory);
    if (::mkdirat(held.parent.get(), held.name.c_str(), 0700) == 0) {
      held.made = true;
    } else if (errno != EEXIST) {
      return std::unexpected("cannot be made: " + errno_text(errno));
    }
    held.directory = open_held();
  }
  if (!held.directory) return std::unexpected(held.refused("cannot be opened: " + errno_text(errno)));
  struct stat seen {};
  if (::fstat(held.directory.get(), &seen) != 0) {
    return std::unexpected(held.refused("cannot be read: " + errno_text(errno)));
  }
  if (S_ISLNK(seen.st_mode)) return std::unexpected(held.refused("is a link"));
  if (!S_ISDIR(seen.st_mode)) return std::unexpected(held.refused("is not a directory"));
  if (seen.st_uid != ::geteuid()) return std::unexpected(held.refused("is not owned by the server's user"));
  if ((seen.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(seen.st_mode & 07777));
    return std::unexpected(held.refused(std::string("may be entered by others (mode ") + mode + ", wanted 0700)"));
  }
  struct statfs system {};
  if (::fstatfs(held.directory.get(), &system) != 0) {
    return std::unexpected(held.refused("cannot be read: " + errno_text(errno)));
  }
  if (in_memory(system)) return std::unexpected(held.refused(kInMemory));
  return held;
}

// A file in the directory held by `directory` that no name reaches.
std::expected<Descriptor, std::string> unnamed_file(int directory) {
  Descriptor file(::openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (file) return file;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != ENOENT) {
    return std::unexpected("cannot hold a file: " + errno_text(errno));
  }
  // No O_TMPFILE here: a name of its own, unlinked at once (the directory
  // is the server user's alone, so no one else sees it meanwhile).
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "answers-%08x", static_cast<unsigned>(random()));
    file = Descriptor(::openat(directory, name, O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0600));
    if (!file && errno == EEXIST) continue;
    if (!file) break;
    if (::unlinkat(directory, name, 0) != 0) return std::unexpected("cannot hold a file: " + errno_text(errno));
    return file;
  }
  return std::unexpected("cannot hold a file: " + errno_text(errno));
}

// Whether the file system lets the file reserve a block and punch it out
// again (see ONE FILE); the file is left empty.
std::expected<void, std::string> reserves_and_punches(int file) {
  constexpr off_t kBlock = 4096;
  if (const int error = ::posix_fallocate(file, 0, kBlock); error != 0) {
    return std::unexpected("is on a file system that cannot reserve blocks for the files (" + errno_text(error) + ")");
  }
  const bool punched = ::fallocate(file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, kBlock) == 0;
  const int error = errno;
  if (::ftruncate(file, 0) != 0 && punched) {
    return std::unexpected("cannot hold a file: " + errno_text(errno));
  }
  if (!punched) {
    return std::unexpected("is on a file system that cannot punch holes in a file (" + errno_text(error) +
                           "), where the files would keep every block they ever held");
  }
  return {};
}

// A node of `Container` allocated now, to be inserted later without
// allocating.
template <class Container, class... Args>
typename Container::node_type made_node(Args&&... args) {
  Container one;
  one.emplace(std::forward<Args>(args)...);
  return one.extract(one.begin());
}

}  // namespace

AnswerFiles::Extent& AnswerFiles::Extent::operator=(Extent&& other) noexcept {
  if (this != &other) {
    reset();
    files_ = std::move(other.files_);
    stretch_ = std::move(other.stretch_);
    other.files_.reset();
    other.stretch_.clear();
  }
  return *this;
}

void AnswerFiles::Extent::reset() noexcept {
  if (!files_) return;
  files_->give_back(stretch_);
  stretch_.clear();  // what is left of it, its entries taken
  files_.reset();
}

std::expected<std::shared_ptr<AnswerFiles>, std::string> AnswerFiles::open(const std::string& directory,
                                                                           std::uint64_t limit) {
  if (directory.empty()) return std::unexpected("is not set");
  auto held = private_directory(directory);
  if (!held) return std::unexpected(std::move(held.error()));
  auto file = unnamed_file(held->directory.get());
  if (!file) return std::unexpected(held->refused(std::move(file.error())));
  if (auto tried = reserves_and_punches(file->get()); !tried) {
    return std::unexpected(held->refused(std::move(tried.error())));
  }
  return std::shared_ptr<AnswerFiles>(new AnswerFiles(file->release(), directory, limit, held->made));
}

AnswerFiles::AnswerFiles(int fd, std::string directory, std::uint64_t limit, bool made_directory)
    : fd_(fd),
      directory_(std::move(directory)),
      limit_(limit),
      client_part_(limit / kClientPartDivisor),
      made_directory_(made_directory) {}

AnswerFiles::~AnswerFiles() { ::close(fd_); }

void AnswerFiles::remove_made_directory() const noexcept {
  if (made_directory_) ::rmdir(directory_.c_str());
}

std::uint64_t AnswerFiles::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::uint64_t AnswerFiles::used_by(std::string_view client) const {
  std::lock_guard lock(mutex_);
  const auto found = clients_.find(client);
  return found == clients_.end() ? 0 : found->second;
}

void AnswerFiles::place(Stretch& stretch) {
  const auto fit = free_by_size_.lower_bound({stretch.size, 0});
  if (fit == free_by_size_.end()) {
    // None fits: past the end (a free stretch never ends there: `release`
    // moves the end back over it).
    stretch.offset = end_;
    end_ += stretch.size;
    return;
  }
  const auto [free_size, offset] = *fit;
  stretch.offset = offset;
  // The free stretch's entries: the rest of it, if any, keeps them.
  FreeBySize::node_type by_size = free_by_size_.extract(fit);
  FreeByOffset::node_type by_offset = free_by_offset_.extract(offset);
  if (free_size == stretch.size) return;
  by_offset.key() = offset + stretch.size;
  by_offset.mapped() = free_size - stretch.size;
  by_size.value() = {free_size - stretch.size, offset + stretch.size};
  free_by_offset_.insert(std::move(by_offset));
  free_by_size_.insert(std::move(by_size));
}

void AnswerFiles::release(Stretch& stretch) noexcept {
  std::uint64_t offset = stretch.offset;
  std::uint64_t size = stretch.size;
  // Free neighbours join it; their entries go.
  auto next = free_by_offset_.lower_bound(offset);
  if (next != free_by_offset_.end() && offset + size == next->first) {
    size += next->second;
    free_by_size_.erase({next->second, next->first});
    next = free_by_offset_.erase(next);
  }
  if (next != free_by_offset_.begin()) {
    const auto before = std::prev(next);
    if (before->first + before->second == offset) {
      offset = before->first;
      size += before->second;
      free_by_size_.erase({before->second, before->first});
      free_by_offset_.erase(before);
    }
  }
  if (offset + size == end_) {
    end_ = offset;  // the file's end comes back
    return;
  }
  stretch.by_offset.key() = offset;
  stretch.by_offset.mapped() = size;
  stretch.by_size.value() = {size, offset};
  free_by_offset_.insert(std::move(stretch.by_offset));
  free_by_size_.insert(std::move(stretch.by_size));
}

std::expected<AnswerFiles::Extent, std::string> AnswerFiles::write(std::string_view client,
                                                                   std::span<const std::string_view> texts) {
  std::uint64_t size = 0;
  for (std::string_view text : texts) size += text.size();
  Extent extent;
  if (size == 0) return extent;
  // What giving the stretch back takes, made now (see GIVING BACK): its
  // list node, and its entries among the free stretches.
  Stretches made(1);
  Stretch& stretch = made.front();
  stretch.size = size;
  stretch.client = std::string(client);
  stretch.by_offset = made_node<FreeByOffset>(0, 0);
  stretch.by_size = made_node<FreeBySize>(0, 0);
  {
    std::unique_lock lock(mutex_);
    if (size > limit_ - used_ && !not_punched_.empty()) {
      // Room the disk may give back now (see HOLES NOT PUNCHED).
      lock.unlock();
      punch_refused();
      lock.lock();
    }
    if (size > limit_ - used_) return std::unexpected("the answer files' bound is reached");
    const auto found = clients_.find(client);
    const std::uint64_t others = found == clients_.end() ? 0 : found->second;
    if (!client.empty() && others != 0 && (size > client_part_ || others > client_part_ - size)) {
      return std::unexpected("its client's part of the answer files is taken");
    }
    clients_[stretch.client] += size;
    place(stretch);
    used_ += size;
    extent.stretch_ = std::move(made);
    extent.files_ = shared_from_this();
  }
  // From here the extent gives its stretch back should a step fail.
  if (const int error = ::posix_fallocate(fd_, static_cast<off_t>(stretch.offset), static_cast<off_t>(size));
      error != 0) {
    return std::unexpected("the answer files cannot grow: " + errno_text(error));
  }
  std::uint64_t at = stretch.offset;
  for (std::string_view text : texts) {
    while (!text.empty()) {
      const ssize_t wrote = ::pwrite(fd_, text.data(), text.size(), static_cast<off_t>(at));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return std::unexpected("the answer files cannot be written: " + errno_text(wrote < 0 ? errno : EIO));
      text.remove_prefix(static_cast<std::size_t>(wrote));
      at += static_cast<std::uint64_t>(wrote);
    }
  }
  return extent;
}

bool AnswerFiles::read(const Extent& extent, std::uint64_t offset, std::size_t size, std::string& out) const {
  if (offset > extent.size() || size > extent.size() - offset) return false;
  if (size == 0) return true;
  const std::uint64_t start = extent.stretch_.front().offset + offset;
  const std::size_t from = out.size();
  out.resize(from + size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd_, out.data() + from + done, size - done, static_cast<off_t>(start + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      out.resize(from);
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

void AnswerFiles::punch_elsewhere(Poster post) {
  {
    std::lock_guard lock(mutex_);
    post_punches_ = std::move(post);
    if (post_punches_) return;
  }
  punch_waiting();
}

// Under mutex_, the stretch is queued and a function posted for it at
// once, so that once `punch_elsewhere` has taken a poster away, nothing more
// is posted to it. Each function punches the hole that waits longest, one
// hole each, so that the work queued behind it waits for one punch at most;
// one that finds none (punched meanwhile by `punch_waiting`) does nothing.
// A poster that throws (its queue could not grow) leaves one hole more
// queued than functions posted: this thread punches one at once.
void AnswerFiles::give_back(Stretches& given) noexcept {
  bool punch_here = true;
  {
    std::lock_guard lock(mutex_);
    if (post_punches_) {
      waiting_punch_.splice(waiting_punch_.end(), given);
      try {
        post_punches_([files = shared_from_this()] { files->punch_next(); });
        punch_here = false;
      } catch (...) {
      }
    }
  }
  if (!punch_here) return;
  if (given.empty()) {
    punch_next();
  } else {
    punch(given);
  }
}

bool AnswerFiles::punch_next() noexcept {
  Stretches given;
  {
    std::lock_guard lock(mutex_);
    if (waiting_punch_.empty()) return false;
    given.splice(given.end(), waiting_punch_, waiting_punch_.begin());
  }
  punch(given);
  return true;
}

void AnswerFiles::punch_waiting() noexcept {
  while (punch_next()) {
  }
}

int AnswerFiles::punch_hole(const Stretch& stretch) const noexcept {
  const bool punched = ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(stretch.offset),
                                   static_cast<off_t>(stretch.size)) == 0;
  return punched ? 0 : errno;
}

void AnswerFiles::punch(Stretches& given) noexcept {
  // The disk blocks go back to the file system; then the stretch to the
  // free ones (a hole reads as zeros, should a later stretch not fill it).
  Stretch& stretch = given.front();
  const bool punched = punch_hole(stretch) == 0;
  {
    std::lock_guard lock(mutex_);
    const auto client = clients_.find(stretch.client);
    if (client != clients_.end() && (client->second -= stretch.size) == 0) clients_.erase(client);
    if (!punched) {
      // Its blocks stay held, and counted (see HOLES NOT PUNCHED).
      not_punched_.splice(not_punched_.end(), given);
      return;
    }
    used_ -= stretch.size;
    release(stretch);
  }
  punch_refused();
}

void AnswerFiles::punch_refused() noexcept {
  // Each one tried once: a refusal again ends the round, the rest waiting
  // for the next punch that succeeds.
  std::size_t left = 0;
  {
    std::lock_guard lock(mutex_);
    left = not_punched_.size();
  }
  for (; left > 0; --left) {
    Stretches refused;
    {
      std::lock_guard lock(mutex_);
      if (not_punched_.empty()) return;
      refused.splice(refused.end(), not_punched_, not_punched_.begin());
    }
    const bool punched = punch_hole(refused.front()) == 0;
    std::lock_guard lock(mutex_);
    if (!punched) {
      not_punched_.splice(not_punched_.begin(), refused);
      return;
    }
    used_ -= refused.front().size;
    release(refused.front());
  }
}

}  // namespace marnivole
