// The answer files: where the text of answers waiting for their clients
// moves out of memory when another read needs the room (memory_budget.h,
// MOVING), and is written from.
//
// ONE FILE. `open` makes one file in a directory that only the server's
// user may enter. The directory is held by a descriptor from the start
// (opened without following a link), checked through it and the file made
// in it, so that what was checked is where the file is, whatever is done
// to its name meanwhile. It is made (mode 0700) when missing, its last
// component only (a missing parent is named, never made), and only when it
// will hold the file: never where its parent is in memory. It is refused
// unless it is a directory, not a link, owned by that user, with no access
// for group or others, and not in memory (tmpfs or ramfs, where a file
// would save no memory); a directory made and then refused is removed. The
// file is unlinked from the start (O_TMPFILE; where the file system has
// none, created and unlinked at once), so that nothing of it is left after
// an end, a crash or kill -9. It is one descriptor, opened at the start,
// whatever moves. A file system on which the file cannot reserve blocks
// and punch a hole (both tried at the start) is refused too: there the
// file would keep every block it ever held, its disk use its high-water
// mark rather than `limit`.
//
// STRETCHES. Each text moved is one stretch of the file (an Extent, which
// gives its stretch back when it goes), placed best fit among the free
// stretches (free neighbours join; each placing and giving back costs
// O(log n) in the stretches). Its disk blocks are reserved before it is
// written (fallocate), so that a full disk refuses a text at once rather
// than mid-way, and handed back to the file system when the stretch goes
// (a hole punched). The stretches held stay within `limit` bytes in all,
// shared by client as the memory budget is (client_key.h): a client holds
// at most limit / kClientPartDivisor of them, but for one text that alone
// needs more. A text refused (its client's part, the bound, the disk)
// stays where it was: in memory.
//
// PUNCHES. A hole takes a while to punch (some 14 ms for 256 MiB on ext4,
// longer where dirty pages are written back first), and a stretch is given
// back wherever its last holder lets it go, a connection's thread among
// them. So `punch_elsewhere` may hand the punches to other threads (the
// server's disk work, api/server/disk_work_queue.h): a stretch given back
// then waits for its hole there, still held (counted in `used` and its
// client's part, never placed for another text, whose bytes a late punch
// would destroy), and is free once its hole is punched. Without it (the
// files alone, as in their tests) the hole is punched at once, on the
// thread that gives the stretch back.
//
// Thread-safety: every member may be called from any thread. `write` and
// `read` do disk work: call them off the I/O threads.
#ifndef MARNIVOLE_API_BUDGET_ANSWER_FILES_H_
#define MARNIVOLE_API_BUDGET_ANSWER_FILES_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace marnivole {

class AnswerFiles : public std::enable_shared_from_this<AnswerFiles> {
 public:
  // A stretch of the file holding one text; given back when it goes.
  class Extent {
   public:
    Extent() = default;
    Extent(Extent&& other) noexcept { *this = std::move(other); }
    Extent& operator=(Extent&& other) noexcept;
    Extent(const Extent&) = delete;
    Extent& operator=(const Extent&) = delete;
    ~Extent() { reset(); }

    explicit operator bool() const noexcept { return files_ != nullptr; }
    std::uint64_t size() const noexcept { return size_; }
    // Appends its `size` bytes at `offset` to `out` (AnswerFiles::read).
    bool read(std::uint64_t offset, std::size_t size, std::string& out) const {
      return files_ && files_->read(*this, offset, size, out);
    }
    // Gives the stretch back now.
    void reset() noexcept;

   private:
    friend class AnswerFiles;
    std::shared_ptr<AnswerFiles> files_;
    std::uint64_t offset_ = 0;
    std::uint64_t size_ = 0;
    std::string client_;
  };

  // Opens the file in `directory` (see ONE FILE), or says why not, in
  // words that follow the directory's name ("is a link", "is in memory
  // (tmpfs)", "cannot be made: its parent \"/srv\" does not exist", ...).
  // `limit`: the stretches' bound in bytes.
  static std::expected<std::shared_ptr<AnswerFiles>, std::string> open(const std::string& directory,
                                                                       std::uint64_t limit);
  ~AnswerFiles();
  AnswerFiles(const AnswerFiles&) = delete;
  AnswerFiles& operator=(const AnswerFiles&) = delete;

  // `texts`, one after the other, as one stretch of `client`'s; or why not
  // (the bound, the client's part, or the disk's error).
  std::expected<Extent, std::string> write(std::string_view client, std::span<const std::string_view> texts);
  // Appends the `size` bytes at `offset` of `extent` to `out` (within the
  // extent); false when the disk fails.
  bool read(const Extent& extent, std::uint64_t offset, std::size_t size, std::string& out) const;

  std::uint64_t limit() const noexcept { return limit_; }
  std::uint64_t client_part() const noexcept { return client_part_; }
  // Where holes are punched from now on (see PUNCHES): `post` hands each
  // function it is given to another thread to run there, never running it
  // itself, and must not throw; empty: at once, on the thread that gives a
  // stretch back. Setting it empty also punches, on this thread, every
  // hole still waiting: call it so before the threads `post` reaches end,
  // and no punch is lost.
  using Poster = std::function<void(std::move_only_function<void()>)>;
  void punch_elsewhere(Poster post);

  // The bytes of the stretches held (those waiting for their hole
  // included), in all and by `client`.
  std::uint64_t used() const;
  std::uint64_t used_by(std::string_view client) const;
  // Where the file is (its directory).
  const std::string& directory() const noexcept { return directory_; }

 private:
  AnswerFiles(int fd, std::string directory, std::uint64_t limit);
  // Under mutex_: a free stretch of `size` bytes (the file grows when none
  // fits), taken; `release` gives one back.
  std::uint64_t place(std::uint64_t size);
  void release(std::uint64_t offset, std::uint64_t size);
  // A stretch given back: its hole punched, then free.
  struct Given {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::string client;
  };
  void give_back(Given given) noexcept;
  void punch(const Given& given) noexcept;
  // Punches the hole that waits longest (false: none waits); all of them.
  bool punch_next() noexcept;
  void punch_waiting() noexcept;

  const int fd_;
  const std::string directory_;
  const std::uint64_t limit_;
  const std::uint64_t client_part_;
  mutable std::mutex mutex_;
  std::uint64_t used_ = 0;
  std::uint64_t end_ = 0;  // the file's end: past the last stretch placed
  std::map<std::string, std::uint64_t, std::less<>> clients_;
  // The free stretches before end_, by offset and by (size, offset).
  std::map<std::uint64_t, std::uint64_t> free_by_offset_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> free_by_size_;
  // Where punches go (see PUNCHES), and the stretches waiting for their
  // hole, in the order given back.
  Poster post_punches_;
  std::deque<Given> waiting_punch_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_BUDGET_ANSWER_FILES_H_
