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
// HOLES NOT PUNCHED. A hole the file system refuses to punch (a full disk
// may refuse to split the blocks around it) leaves its blocks held: its
// stretch is not free, and its bytes count within `limit` still, though no
// longer in its client's part, until a later punch succeeds: each stretch
// whose hole is punched after it, and each write the bound would refuse,
// tries those again (once each, in the order refused, until one is refused
// again). So the bound never counts as free room that the disk still
// holds.
//
// GIVING BACK. An extent gives its stretch back however it goes (its
// destructor, a move over it): without allocating, so that giving back
// never fails. Everything a stretch needs to be given back (its place in
// the queue of holes to punch, its entries among the free stretches) is
// allocated when it is written. Handing its punch to another thread may
// fail (`post` may throw when its queue cannot grow): the hole is then
// punched at once, on the giving thread.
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
#include <expected>
#include <functional>
#include <list>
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
  using FreeByOffset = std::map<std::uint64_t, std::uint64_t>;
  using FreeBySize = std::set<std::pair<std::uint64_t, std::uint64_t>>;
  // A stretch placed for a text, with its entries among the free ones made
  // ahead (see GIVING BACK); a list node, moved between the lists below
  // without allocating.
  struct Stretch {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::string client;
    FreeByOffset::node_type by_offset;
    FreeBySize::node_type by_size;
  };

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
    std::uint64_t size() const noexcept { return stretch_.empty() ? 0 : stretch_.front().size; }
    // Appends its `size` bytes at `offset` to `out` (AnswerFiles::read).
    bool read(std::uint64_t offset, std::size_t size, std::string& out) const {
      return files_ && files_->read(*this, offset, size, out);
    }
    // Gives the stretch back now.
    void reset() noexcept;

   private:
    friend class AnswerFiles;
    std::shared_ptr<AnswerFiles> files_;
    std::list<Stretch> stretch_;  // one, while held
  };

  // Opens the file in `directory` (see ONE FILE), or says why not, in
  // words that follow the directory's name ("is a link", "is in memory
  // (tmpfs)", "cannot be made: its parent \"/srv\" does not exist", ...).
  // `limit`: the stretches' bound in bytes.
  static std::expected<std::shared_ptr<AnswerFiles>, std::string> open(const std::string& directory,
                                                                       std::uint64_t limit);
  // Removes the directory when `open` made it (it was missing) and it is
  // empty: for a start that ends without serving (api/server_startup.h).
  // The file, unnamed, is no entry of it; whatever else was put there
  // meanwhile stays, and so does the directory then.
  void remove_made_directory() const noexcept;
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
  // itself; should it throw, the hole is punched at once (see GIVING
  // BACK); empty: at once, on the thread that gives a stretch back. Setting it empty also punches, on this thread, every
  // hole still waiting: call it so before the threads `post` reaches end,
  // and no punch is lost.
  using Poster = std::function<void(std::move_only_function<void()>)>;
  void punch_elsewhere(Poster post);

  // The bytes of the stretches held (those waiting for their hole
  // included, and in all those whose hole was refused), in all and by
  // `client`.
  std::uint64_t used() const;
  std::uint64_t used_by(std::string_view client) const;
  // Where the file is (its directory).
  const std::string& directory() const noexcept { return directory_; }

 private:
  using Stretches = std::list<Stretch>;

  AnswerFiles(int fd, std::string directory, std::uint64_t limit, bool made_directory);
  // Under mutex_: a free stretch of `size` bytes (the file grows when none
  // fits) placed for `stretch`; `release` gives one back, its entries
  // among the free ones those it brought.
  void place(Stretch& stretch);
  void release(Stretch& stretch) noexcept;
  // `given` (one stretch) is given back: queued for its hole, or its hole
  // punched at once; `punch` punches it and frees it (or, refused, keeps
  // it among those not punched); `punch_refused` tries those again.
  void give_back(Stretches& given) noexcept;
  void punch(Stretches& given) noexcept;
  void punch_refused() noexcept;
  // Punches the hole that waits longest (false: none waits); all of them.
  bool punch_next() noexcept;
  void punch_waiting() noexcept;
  // The file system's hole punch over `stretch`: 0, or its error.
  int punch_hole(const Stretch& stretch) const noexcept;

  const int fd_;
  const std::string directory_;
  const std::uint64_t limit_;
  const std::uint64_t client_part_;
  const bool made_directory_;
  mutable std::mutex mutex_;
  std::uint64_t used_ = 0;
  std::uint64_t end_ = 0;  // the file's end: past the last stretch placed
  std::map<std::string, std::uint64_t, std::less<>> clients_;
  // The free stretches before end_, by offset and by (size, offset).
  FreeByOffset free_by_offset_;
  FreeBySize free_by_size_;
  // Where punches go (see PUNCHES), and the stretches waiting for their
  // hole, in the order given back; those whose hole was refused (see
  // HOLES NOT PUNCHED), in the order refused.
  Poster post_punches_;
  Stretches waiting_punch_;
  Stretches not_punched_;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_BUDGET_ANSWER_FILES_H_
