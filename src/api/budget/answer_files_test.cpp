#include "api/budget/answer_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace marnivole {
namespace answer_files_test {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1 << 20;

// A fresh directory under the system's temporary one, removed afterwards.
struct TempRoot {
  fs::path path;
  TempRoot() {
    std::string name = (fs::temp_directory_path() / "answer-files-test-XXXXXX").string();
    path = ::mkdtemp(name.data());
  }
  ~TempRoot() {
    std::error_code ignored;
    fs::permissions(path, fs::perms::owner_all, ignored);
    fs::remove_all(path, ignored);
  }
};

// What /proc says of the descriptors open on files in `directory`.
std::vector<std::string> open_files_in(const fs::path& directory) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (!error && target.string().starts_with(directory.string() + "/")) found.push_back(target.string());
  }
  return found;
}

std::optional<struct stat> stat_of_file_in(const fs::path& directory) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (error || !target.string().starts_with(directory.string() + "/")) continue;
    struct stat seen {};
    if (::stat(entry.path().c_str(), &seen) == 0) return seen;
  }
  return std::nullopt;
}

std::string text_of(char fill, std::size_t size) { return std::string(size, fill); }

// A system call refused on one thread: `number` fails with `error` when its
// argument `argument` (its low 32 bits) masked with `mask` is `value`.
struct RefusedCall {
  long number;
  unsigned argument;
  std::uint32_t mask;
  std::uint32_t value;
  int error;
};

// Runs `work` on a thread of its own, with `call` refused there (a seccomp
// filter, which holds for that thread alone); false when no filter can be
// set here (`work` is not run).
bool with_call_refused(const RefusedCall& call, const std::function<void()>& work) {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  bool filtered = false;
  std::thread thread([&] {
    // On a little-endian machine an argument's low half comes first.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 6),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call.number), 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                 static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * call.argument)),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, call.mask),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call.value, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(call.error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    filtered = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
               ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
    if (filtered) work();
  });
  thread.join();
  return filtered;
}

TEST(AnswerFiles, TheDirectoryIsTheServerUsersAloneAndOnDisk) {
  struct Case {
    const char* name;
    // Prepares the directory under `root` and answers its path.
    std::function<fs::path(const fs::path& root)> prepare;
    std::string refusal;  // empty: accepted; "$ROOT" stands for the root
  };
  const auto private_directory = [](const fs::path& path) {
    fs::create_directory(path);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  };
  const std::vector<Case> cases = {
      {"missing: made with mode 0700", [](const fs::path& root) { return root / "answers"; }, ""},
      {"missing, named with a slash after it",
       [](const fs::path& root) { return fs::path(root.string() + "/answers/"); }, ""},
      {"present with mode 0700", [&](const fs::path& root) { return private_directory(root / "answers"); }, ""},
      {"others may enter",
       [](const fs::path& root) {
         fs::create_directory(root / "answers");
         fs::permissions(root / "answers", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec);
         return root / "answers";
       },
       "may be entered by others (mode 0755, wanted 0700)"},
      {"a link to a private directory",
       [&](const fs::path& root) {
         fs::create_directory_symlink(private_directory(root / "real"), root / "answers");
         return root / "answers";
       },
       "is a link"},
      {"a link to nowhere",
       [](const fs::path& root) {
         fs::create_directory_symlink(root / "nowhere", root / "answers");
         return root / "answers";
       },
       "is a link"},
      {"a file",
       [](const fs::path& root) {
         std::FILE* file = std::fopen((root / "answers").c_str(), "w");
         std::fclose(file);
         return root / "answers";
       },
       "is not a directory"},
      // Only the last component is made: a missing parent is named.
      {"its parent missing", [](const fs::path& root) { return root / "no" / "answers"; },
       R"(cannot be made: its parent "$ROOT/no" does not exist)"},
      {"its parent's parent missing", [](const fs::path& root) { return root / "af" / "nope" / "deeper"; },
       R"(cannot be made: its parent "$ROOT/af/nope" does not exist)"},
      {"its parent a file",
       [](const fs::path& root) {
         std::FILE* file = std::fopen((root / "file").c_str(), "w");
         std::fclose(file);
         return root / "file" / "answers";
       },
       R"(cannot be made: its parent "$ROOT/file" is not a directory)"},
      {"empty", [](const fs::path&) { return fs::path(); }, "is not set"},
  };
  for (const Case& c : cases) {
    TempRoot root;
    const fs::path directory = c.prepare(root.path);
    const bool existed = fs::exists(fs::symlink_status(directory));
    auto files = AnswerFiles::open(directory.string(), kMiB);
    if (c.refusal.empty()) {
      ASSERT_TRUE(files) << c.name << ": " << files.error();
      EXPECT_EQ(fs::status(directory).permissions() & fs::perms::all, fs::perms::owner_all) << c.name;
    } else {
      std::string refusal = c.refusal;
      if (const std::size_t at = refusal.find("$ROOT"); at != std::string::npos) {
        refusal.replace(at, 5, root.path.string());
      }
      ASSERT_FALSE(files) << c.name;
      EXPECT_EQ(files.error(), refusal) << c.name;
      // A refusal makes nothing.
      EXPECT_EQ(fs::exists(fs::symlink_status(directory)), existed) << c.name;
    }
  }
}

TEST(AnswerFiles, RefusesADirectoryOfAnotherUserAndOneInMemory) {
  if (::geteuid() == 0) {
    TempRoot root;
    fs::create_directory(root.path / "answers");
    fs::permissions(root.path / "answers", fs::perms::owner_all);
    ASSERT_EQ(::chown((root.path / "answers").c_str(), 65534, 65534), 0);
    auto files = AnswerFiles::open((root.path / "answers").string(), kMiB);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error(), "is not owned by the server's user");
  }
  if (fs::is_directory("/dev/shm")) {
    // Missing: not made, its parent being in memory; present: refused.
    const fs::path in_memory = "/dev/shm/answer-files-test-" + std::to_string(::getpid());
    auto files = AnswerFiles::open(in_memory.string(), kMiB);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error(), "is in memory (tmpfs), where a file saves no memory");
    EXPECT_FALSE(fs::exists(in_memory));
    fs::create_directory(in_memory);
    fs::permissions(in_memory, fs::perms::owner_all);
    files = AnswerFiles::open(in_memory.string(), kMiB);
    std::error_code ignored;
    fs::remove(in_memory, ignored);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error(), "is in memory (tmpfs), where a file saves no memory");
  }
}

// The directory is held from its checks to the file made in it: its name
// swapped again and again for a link to a directory in memory (as another
// user may, where others may write its parent) never puts the file there.
TEST(AnswerFiles, TheFileIsMadeInTheDirectoryChecked) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no directory in memory at /dev/shm";
  TempRoot root;
  std::string memory_name = "/dev/shm/answer-files-test-XXXXXX";
  ASSERT_NE(::mkdtemp(memory_name.data()), nullptr);
  const fs::path memory = memory_name;
  const fs::path answers = root.path / "answers";
  const fs::path swap = root.path / "swap";
  fs::create_directory(answers);
  fs::permissions(answers, fs::perms::owner_all);
  fs::create_directory_symlink(memory, swap);
  std::atomic<bool> done{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!done.load()) {
      if (::renameat2(AT_FDCWD, answers.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0) swaps++;
    }
  });
  int opened = 0;
  int in_memory = 0;
  for (int attempt = 0; attempt < 20000; ++attempt) {
    auto files = AnswerFiles::open(answers.string(), kMiB);
    if (!files) {
      EXPECT_EQ(files.error(), "is a link");
      continue;
    }
    ++opened;
    if (!open_files_in(memory).empty()) ++in_memory;
  }
  done = true;
  swapper.join();
  std::error_code ignored;
  fs::remove_all(memory, ignored);
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(opened, 0);
  EXPECT_EQ(in_memory, 0) << "of " << opened;
}

// A file system that lacks what the files need, as the kernel says it (a
// filter on the opening thread's system calls): without O_TMPFILE the file
// is named and unlinked at once; one that cannot reserve a block or punch
// a hole is refused at the start, the directory made for it removed again.
TEST(AnswerFiles, AFileSystemThatCannotPunchHolesIsRefused) {
  constexpr std::uint32_t kTmpfile = O_TMPFILE & ~O_DIRECTORY;
  struct Case {
    const char* name;
    RefusedCall call;
    const char* refusal;  // nullptr: opened
  };
  const Case cases[] = {
      {"no O_TMPFILE", {SYS_openat, 2, kTmpfile, kTmpfile, EOPNOTSUPP}, nullptr},
      {"no punching",
       {SYS_fallocate, 1, FALLOC_FL_PUNCH_HOLE, FALLOC_FL_PUNCH_HOLE, EOPNOTSUPP},
       "is on a file system that cannot punch holes in a file (Operation not supported), where the files would "
       "keep every block they ever held"},
      {"no reserving", {SYS_fallocate, 1, FALLOC_FL_PUNCH_HOLE, 0, ENOSPC},
       "is on a file system that cannot reserve blocks for the files (No space left on device)"},
  };
  for (const Case& c : cases) {
    TempRoot root;
    const fs::path directory = root.path / "answers";
    std::optional<std::expected<std::shared_ptr<AnswerFiles>, std::string>> files;
    if (!with_call_refused(c.call, [&] { files = AnswerFiles::open(directory.string(), kMiB); })) {
      GTEST_SKIP() << "no system call filter here";
    }
    ASSERT_TRUE(files) << c.name;
    if (c.refusal != nullptr) {
      ASSERT_FALSE(*files) << c.name;
      EXPECT_EQ(files->error(), c.refusal) << c.name;
      EXPECT_FALSE(fs::exists(directory)) << c.name;
      continue;
    }
    ASSERT_TRUE(*files) << c.name << ": " << files->error();
    EXPECT_TRUE(fs::is_empty(directory)) << c.name;
    const std::vector<std::string> open = open_files_in(directory);
    ASSERT_EQ(open.size(), 1u) << c.name;
    EXPECT_TRUE(open.front().ends_with(" (deleted)")) << open.front();
    const std::string text = text_of('t', 10000);
    const std::string_view parts[] = {text};
    auto extent = (**files)->write("c", parts);
    ASSERT_TRUE(extent) << extent.error();
    std::string back;
    ASSERT_TRUE(extent->read(0, text.size(), back));
    EXPECT_EQ(back, text) << c.name;
  }
}

TEST(AnswerFiles, TheFileHasNoNameAndGivesItsBlocksBack) {
  TempRoot root;
  auto files = AnswerFiles::open((root.path / "answers").string(), 64 * kMiB);
  ASSERT_TRUE(files) << files.error();
  const std::string text = text_of('a', 8 * kMiB);
  const std::string_view parts[] = {text};
  auto extent = (*files)->write("client", parts);
  ASSERT_TRUE(extent) << extent.error();
  // No entry in the directory, the one descriptor on an unlinked file.
  EXPECT_TRUE(fs::is_empty(root.path / "answers"));
  const std::vector<std::string> open = open_files_in(root.path / "answers");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_TRUE(open.front().ends_with(" (deleted)")) << open.front();
  const auto held = stat_of_file_in(root.path / "answers");
  ASSERT_TRUE(held);
  EXPECT_GE(static_cast<std::uint64_t>(held->st_blocks) * 512, 8 * kMiB);
  extent->reset();
  const auto freed = stat_of_file_in(root.path / "answers");
  ASSERT_TRUE(freed);
  EXPECT_LT(static_cast<std::uint64_t>(freed->st_blocks) * 512, kMiB);
  EXPECT_EQ((*files)->used(), 0u);
}

// With its punches posted elsewhere, a stretch given back is held until its
// hole is punched there: counted in the bound and its client's part, and
// never placed for another text, whose bytes the late punch would zero.
// Taking the poster away punches what still waits, at once; a function
// posted for it and run late, or never run, costs nothing, and so does a
// poster that cannot take it.
TEST(AnswerFiles, AStretchGivenBackIsHeldUntilItsHoleIsPunched) {
  TempRoot root;
  auto opened = AnswerFiles::open((root.path / "answers").string(), 8 * kMiB);
  ASSERT_TRUE(opened) << opened.error();
  AnswerFiles& files = **opened;
  const auto write = [&files](std::string_view client, const std::string& text) {
    const std::string_view parts[] = {text};
    return files.write(client, parts);
  };
  std::vector<std::move_only_function<void()>> posted;
  files.punch_elsewhere([&posted](std::move_only_function<void()> punch) { posted.push_back(std::move(punch)); });
  auto first = write("a", text_of('a', 6 * kMiB));
  ASSERT_TRUE(first) << first.error();
  first->reset();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(files.used(), 6 * kMiB);
  EXPECT_EQ(files.used_by("a"), 6 * kMiB);
  auto over = write("b", text_of('b', 4 * kMiB));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "the answer files' bound is reached");
  const std::string text = text_of('b', 2 * kMiB);
  auto second = write("b", text);
  ASSERT_TRUE(second) << second.error();
  for (auto& punch : std::exchange(posted, {})) punch();
  EXPECT_EQ(files.used(), 2 * kMiB);
  EXPECT_EQ(files.used_by("a"), 0u);
  std::string back;
  ASSERT_TRUE(second->read(0, text.size(), back));
  EXPECT_TRUE(back == text);
  const auto held = stat_of_file_in(root.path / "answers");
  ASSERT_TRUE(held);
  EXPECT_LT(static_cast<std::uint64_t>(held->st_blocks) * 512, 3 * kMiB);
  // Given back, then the poster taken away: punched there and then.
  second->reset();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(files.used(), 2 * kMiB);
  files.punch_elsewhere(nullptr);
  EXPECT_EQ(files.used(), 0u);
  posted.front()();
  EXPECT_EQ(files.used(), 0u);
  // Without a poster, at once.
  auto third = write("c", text_of('c', kMiB));
  ASSERT_TRUE(third) << third.error();
  third->reset();
  EXPECT_EQ(files.used(), 0u);
  // A function posted and never run holds nothing once it goes.
  files.punch_elsewhere([&posted](std::move_only_function<void()> punch) { posted.push_back(std::move(punch)); });
  auto fourth = write("d", text_of('d', kMiB));
  ASSERT_TRUE(fourth) << fourth.error();
  fourth->reset();
  EXPECT_EQ(posted.size(), 2u);
  files.punch_elsewhere(nullptr);
  EXPECT_EQ(files.used(), 0u);
  posted.clear();
  // A poster that cannot take the punch (it throws, as a queue that cannot
  // grow does) costs nothing: the hole is punched at once, on the thread
  // that gives the stretch back.
  files.punch_elsewhere([](std::move_only_function<void()>) { throw std::bad_alloc(); });
  auto fifth = write("e", text_of('e', 4 * kMiB));
  ASSERT_TRUE(fifth) << fifth.error();
  fifth->reset();
  EXPECT_EQ(files.used(), 0u);
  const auto freed = stat_of_file_in(root.path / "answers");
  ASSERT_TRUE(freed);
  EXPECT_LT(static_cast<std::uint64_t>(freed->st_blocks) * 512, kMiB);
  files.punch_elsewhere(nullptr);
  EXPECT_EQ(opened->use_count(), 1);
}

// A hole the file system refuses to punch (here ENOSPC, as a full disk
// that cannot split the blocks around it gives) keeps its blocks, and so
// its room in the bound, though no longer in its client's part: its
// stretch is never placed for another text. Each later punch that succeeds
// tries such holes again, once each, and frees those it punches.
TEST(AnswerFiles, AHoleNotPunchedKeepsItsRoomCountedUntilALaterPunch) {
  TempRoot root;
  const fs::path directory = root.path / "answers";
  auto opened = AnswerFiles::open(directory.string(), 8 * kMiB);
  ASSERT_TRUE(opened) << opened.error();
  AnswerFiles& files = **opened;
  const auto write = [&files](std::string_view client, const std::string& text) {
    const std::string_view parts[] = {text};
    return files.write(client, parts);
  };
  const auto disk_bytes = [&directory] {
    const auto seen = stat_of_file_in(directory);
    return seen ? static_cast<std::uint64_t>(seen->st_blocks) * 512 : 0;
  };
  const RefusedCall refused_punch{SYS_fallocate, 1, FALLOC_FL_PUNCH_HOLE, FALLOC_FL_PUNCH_HOLE, ENOSPC};
  const auto give_back_refused = [&](std::optional<AnswerFiles::Extent>& extent) {
    return with_call_refused(refused_punch, [&] { extent.reset(); });
  };
  std::optional<AnswerFiles::Extent> first = *write("a", text_of('a', 3 * kMiB));
  std::optional<AnswerFiles::Extent> second = *write("a", text_of('b', kMiB));
  if (!give_back_refused(first)) GTEST_SKIP() << "no system call filter here";
  ASSERT_TRUE(give_back_refused(second));
  EXPECT_EQ(files.used(), 4 * kMiB);
  EXPECT_EQ(files.used_by("a"), 0u);
  EXPECT_GE(disk_bytes(), 4 * kMiB);
  // Placed beside the held blocks, never over them.
  const std::string text = text_of('d', 4 * kMiB);
  std::optional<AnswerFiles::Extent> third = *write("d", text);
  std::string back;
  ASSERT_TRUE(third->read(0, text.size(), back));
  EXPECT_TRUE(back == text);
  EXPECT_GE(disk_bytes(), 8 * kMiB);
  // A write the bound refuses tries them again; refused again, they stay.
  std::optional<std::expected<AnswerFiles::Extent, std::string>> over;
  ASSERT_TRUE(with_call_refused(refused_punch, [&] { over = write("e", text_of('e', 1)); }));
  ASSERT_FALSE(*over);
  EXPECT_EQ(over->error(), "the answer files' bound is reached");
  ASSERT_TRUE(give_back_refused(third));
  EXPECT_EQ(files.used(), 8 * kMiB);
  // Punched, they are free: for the write that needs them,
  std::optional<AnswerFiles::Extent> fourth = *write("e", text_of('e', 2 * kMiB));
  EXPECT_EQ(files.used(), 2 * kMiB);
  EXPECT_LT(disk_bytes(), 3 * kMiB);
  // and after any punch that succeeds.
  std::optional<AnswerFiles::Extent> fifth = *write("f", text_of('f', kMiB));
  ASSERT_TRUE(give_back_refused(fifth));
  EXPECT_EQ(files.used(), 3 * kMiB);
  fourth.reset();
  EXPECT_EQ(files.used(), 0u);
  EXPECT_LT(disk_bytes(), kMiB);
}

// Random stretches written, read back in slices and given back: each reads
// back as written, whatever was given back around it, and the stretches
// counted are those held.
TEST(AnswerFiles, StretchesReadBackAsWrittenWhileOthersComeAndGo) {
  TempRoot root;
  auto opened = AnswerFiles::open((root.path / "answers").string(), 64 * kMiB);
  ASSERT_TRUE(opened) << opened.error();
  AnswerFiles& files = **opened;
  std::mt19937 random(7);
  struct Held {
    AnswerFiles::Extent extent;
    std::string text;
  };
  std::map<int, Held> held;
  std::uint64_t sum = 0;
  for (int step = 0; step < 400; ++step) {
    if (!held.empty() && random() % 3 == 0) {
      auto victim = held.begin();
      std::advance(victim, random() % held.size());
      sum -= victim->second.text.size();
      held.erase(victim);
    } else {
      std::string text;
      const std::size_t size = 1 + random() % 70000;
      for (std::size_t i = 0; i < size; ++i) text.push_back(static_cast<char>('a' + random() % 26));
      const std::size_t cut = random() % size;
      const std::string_view parts[] = {std::string_view(text).substr(0, cut), std::string_view(text).substr(cut)};
      auto extent = files.write("c" + std::to_string(step % 3), parts);
      ASSERT_TRUE(extent) << extent.error();
      sum += text.size();
      held.emplace(step, Held{std::move(*extent), std::move(text)});
    }
    EXPECT_EQ(files.used(), sum);
  }
  for (const auto& [step, one] : held) {
    std::string back;
    for (std::uint64_t at = 0; at < one.text.size(); at += 4096) {
      ASSERT_TRUE(files.read(one.extent, at, std::min<std::uint64_t>(4096, one.text.size() - at), back));
    }
    EXPECT_EQ(back, one.text) << "stretch " << step;
  }
  std::string beyond;
  EXPECT_FALSE(files.read(held.begin()->second.extent, 1, held.begin()->second.text.size(), beyond));
  held.clear();
  EXPECT_EQ(files.used(), 0u);
}

// The bound in all and each client's part (half of it, but for one text
// that alone needs more), a share of no client without a part.
TEST(AnswerFiles, TextsStayWithinTheBoundAndTheirClientsPart) {
  TempRoot root;
  auto opened = AnswerFiles::open((root.path / "answers").string(), 1000);
  ASSERT_TRUE(opened) << opened.error();
  AnswerFiles& files = **opened;
  const auto write = [&files](std::string_view client, std::size_t size) {
    const std::string text = text_of('x', size);
    const std::string_view parts[] = {text};
    return files.write(client, parts);
  };
  auto alone = write("a", 700);  // more than a's part, but a holds nothing else
  ASSERT_TRUE(alone) << alone.error();
  auto second = write("a", 10);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "its client's part of the answer files is taken");
  auto other = write("b", 300);
  ASSERT_TRUE(other) << other.error();
  auto over = write("c", 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "the answer files' bound is reached");
  EXPECT_EQ(files.used_by("a"), 700u);
  alone->reset();
  auto no_client = write("", 600);
  ASSERT_TRUE(no_client) << no_client.error();
  auto no_client_more = write("", 100);
  EXPECT_TRUE(no_client_more) << no_client_more.error();
  EXPECT_EQ(files.used(), 1000u);
}

// A disk that refuses to grow (here the process's file size limit) refuses
// the text at once and keeps nothing of it.
TEST(AnswerFiles, AFullDiskRefusesTheTextAndHoldsNothingOfIt) {
  TempRoot root;
  auto opened = AnswerFiles::open((root.path / "answers").string(), 64 * kMiB);
  ASSERT_TRUE(opened) << opened.error();
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  struct rlimit small = before;
  small.rlim_cur = kMiB;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string text = text_of('z', 2 * kMiB);
  const std::string_view parts[] = {text};
  auto refused = (*opened)->write("a", parts);
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("the answer files cannot grow")) << refused.error();
  EXPECT_EQ((*opened)->used(), 0u);
  auto fits = (*opened)->write("a", parts);
  EXPECT_TRUE(fits) << fits.error();
}

}  // namespace answer_files_test
}  // namespace marnivole
