/*
 * Tests AnswerFiles against the real file system: which directories open() accepts, how write()
 * and read() treat stretches of text, and how the bounds are counted. Space is held by the Extent
 * that write() answers and is given back when that is reset or destroyed, so the tests steer usage
 * through the lifetime of extents and compare it with used(). The helpers look into /proc/self/fd,
 * since the file has no name to find it by. Each directory is a new temporary one, apart from the
 * one tried in /dev/shm.
 */
#include "api/routes/answer_files.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace marnivole {
namespace answer_files_test {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1 << 20;

// A fresh directory under the system's temporary one, removed afterwards.
struct TempRoot {
  fs::path path;
  TempRoot() {
    // Kept in a string that can be written to, as mkdtemp replaces the X's in place.
    std::string name = (fs::temp_directory_path() / "answer-files-test-XXXXXX").string();
    path = ::mkdtemp(name.data());
  }
  ~TempRoot() {
    std::error_code ignored;
    // Owner access is restored first, so that a directory whose mode a test has narrowed can still
    // be emptied. Errors are ignored because a destructor must not throw.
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

// Answers for the first matching descriptor, or nothing if there is none.
std::optional<struct stat> stat_of_file_in(const fs::path& directory) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (error || !target.string().starts_with(directory.string() + "/")) continue;
    // stat() through the /proc entry reaches the open file even after it was unlinked, where the
    // path read from the link would no longer work.
    struct stat seen {};
    if (::stat(entry.path().c_str(), &seen) == 0) return seen;
  }
  return std::nullopt;
}

std::string text_of(char fill, std::size_t size) { return std::string(size, fill); }

TEST(AnswerFiles, TheDirectoryIsTheServerUsersAloneAndOnDisk) {
  struct Case {
    const char* name;
    // Prepares the directory under `root` and answers its path.
    std::function<fs::path(const fs::path& root)> prepare;
    const char* refusal;  // nullptr: accepted
  };
  // Modes are set explicitly, as create_directory alone leaves them to the process's umask. The
  // link case points at a directory with mode 0700, so being a link is the only ground for
  // refusing it. The case with a missing parent shows that open() makes one level and not the
  // whole path.
  const std::vector<Case> cases = {
      {"missing: made with mode 0700", [](const fs::path& root) { return root / "answers"; }, nullptr},
      {"present with mode 0700",
       [](const fs::path& root) {
         fs::create_directory(root / "answers");
         fs::permissions(root / "answers", fs::perms::owner_all);
         return root / "answers";
       },
       nullptr},
      {"others may enter",
       [](const fs::path& root) {
         fs::create_directory(root / "answers");
         fs::permissions(root / "answers", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec);
         return root / "answers";
       },
       "may be entered by others (mode 0755, wanted 0700)"},
      {"a link to a private directory",
       [](const fs::path& root) {
         fs::create_directory(root / "real");
         fs::permissions(root / "real", fs::perms::owner_all);
         fs::create_directory_symlink(root / "real", root / "answers");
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
      {"its parent missing", [](const fs::path& root) { return root / "no" / "answers"; },
       "cannot be created: No such file or directory"},
      {"empty", [](const fs::path&) { return fs::path(); }, "is not set"},
  };
  for (const Case& c : cases) {
    // A new root per case, so that "answers" left by one case is not met by the next.
    TempRoot root;
    const fs::path directory = c.prepare(root.path);
    auto files = AnswerFiles::open(directory.string(), kMiB);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(files) << c.name << ": " << files.error();
      // Also checks the mode of the directory that open() made itself: exactly 0700, with no
      // further bits.
      EXPECT_EQ(fs::status(directory).permissions() & fs::perms::all, fs::perms::owner_all) << c.name;
    } else {
      ASSERT_FALSE(files) << c.name;
      EXPECT_EQ(files.error(), c.refusal) << c.name;
    }
  }
}

TEST(AnswerFiles, RefusesADirectoryOfAnotherUserAndOneInMemory) {
  // Giving a directory to another user needs root, so this half is skipped for an ordinary user.
  // The mode is 0700, which leaves the owner as the only reason to refuse.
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
    // The process id keeps test processes that run at the same time apart.
    const fs::path in_memory = "/dev/shm/answer-files-test-" + std::to_string(::getpid());
    auto files = AnswerFiles::open(in_memory.string(), kMiB);
    std::error_code ignored;
    // Removed before the assertion, because a failing ASSERT leaves the test at once and the
    // directory would stay behind.
    fs::remove(in_memory, ignored);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error(), "is in memory (tmpfs), where a file saves no memory");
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
  // Linux adds " (deleted)" to the link text of a descriptor whose file has no name any more.
  EXPECT_TRUE(open.front().ends_with(" (deleted)")) << open.front();
  const auto held = stat_of_file_in(root.path / "answers");
  ASSERT_TRUE(held);
  // st_blocks counts units of 512 bytes, so 8 MiB are at least 16384 of them. This measures space
  // really taken on disk, not just the file's length.
  EXPECT_GE(static_cast<std::uint64_t>(held->st_blocks) * 512, 8 * kMiB);
  // The file must stay open afterwards, as the next stat still looks for it, yet its blocks must
  // be gone: the space returns to the disk and not only to the counter.
  extent->reset();
  const auto freed = stat_of_file_in(root.path / "answers");
  ASSERT_TRUE(freed);
  EXPECT_LT(static_cast<std::uint64_t>(freed->st_blocks) * 512, kMiB);
  EXPECT_EQ((*files)->used(), 0u);
}

// Random stretches written, read back in slices and given back: each reads
// back as written, whatever was given back around it, and the stretches
// counted are those held.
TEST(AnswerFiles, StretchesReadBackAsWrittenWhileOthersComeAndGo) {
  TempRoot root;
  auto opened = AnswerFiles::open((root.path / "answers").string(), 64 * kMiB);
  ASSERT_TRUE(opened) << opened.error();
  AnswerFiles& files = **opened;
  // A fixed seed makes each run take the same steps, so a failure can be repeated.
  std::mt19937 random(7);
  struct Held {
    AnswerFiles::Extent extent;
    std::string text;
  };
  // Keyed by the step that wrote the text, which the failure message names. `sum` is the test's
  // own count of the bytes held, to be compared with used() after each step.
  std::map<int, Held> held;
  std::uint64_t sum = 0;
  for (int step = 0; step < 400; ++step) {
    // About one step in three gives a stretch back, so holes of varied size open up between those
    // still held.
    if (!held.empty() && random() % 3 == 0) {
      auto victim = held.begin();
      std::advance(victim, random() % held.size());
      // Subtracted before the erase, which destroys the text along with its extent.
      sum -= victim->second.text.size();
      held.erase(victim);
    } else {
      std::string text;
      // Sizes run from 1 to 70000, so 400 steps write at most 28,000,000 bytes. That is below even
      // one client's half of the 64 MiB bound, and no write may be refused for space.
      const std::size_t size = 1 + random() % 70000;
      for (std::size_t i = 0; i < size; ++i) text.push_back(static_cast<char>('a' + random() % 26));
      // The cut may be 0, which makes the first part empty; a stretch must read back as the parts
      // joined.
      const std::size_t cut = random() % size;
      const std::string_view parts[] = {std::string_view(text).substr(0, cut), std::string_view(text).substr(cut)};
      auto extent = files.write("c" + std::to_string(step % 3), parts);
      ASSERT_TRUE(extent) << extent.error();
      // Counted before the move on the next line takes the text away.
      sum += text.size();
      held.emplace(step, Held{std::move(*extent), std::move(text)});
    }
    EXPECT_EQ(files.used(), sum);
  }
  for (const auto& [step, one] : held) {
    std::string back;
    // read() appends to `back`, so the slices add up to the whole text. The last one is cut to
    // what is left: 10000 bytes are read as 4096, 4096 and 1808.
    for (std::uint64_t at = 0; at < one.text.size(); at += 4096) {
      ASSERT_TRUE(files.read(one.extent, at, std::min<std::uint64_t>(4096, one.text.size() - at), back));
    }
    EXPECT_EQ(back, one.text) << "stretch " << step;
  }
  std::string beyond;
  // Starting at 1 with the full length asks for one byte past the end, which must be refused even
  // though the start lies inside the stretch.
  EXPECT_FALSE(files.read(held.begin()->second.extent, 1, held.begin()->second.text.size(), beyond));
  held.clear();
  EXPECT_EQ(files.used(), 0u);
}

// The bound in all and each client's part (half of it, but for one text
// that alone needs more), a share of no client without a part.
TEST(AnswerFiles, TextsStayWithinTheBoundAndTheirClientsPart) {
  TempRoot root;
  // With a bound of 1000, a client's part is 500.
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
  // In all, 710 would still fit under 1000, so only the client's part can refuse this.
  auto second = write("a", 10);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "its client's part of the answer files is taken");
  // 700 and 300 fill the bound exactly, which is allowed; the single byte of "c" is then one too
  // many, though "c" itself holds nothing.
  auto other = write("b", 300);
  ASSERT_TRUE(other) << other.error();
  auto over = write("c", 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "the answer files' bound is reached");
  EXPECT_EQ(files.used_by("a"), 700u);
  alone->reset();
  auto no_client = write("", 600);
  ASSERT_TRUE(no_client) << no_client.error();
  // 600 and 100 together exceed 500 and would be refused for a named client. With the 300 of "b"
  // they reach 1000 again.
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
  // Writing past the file size limit raises SIGXFSZ, which ends the process by default. Ignored,
  // it lets the write fail with an error that the code under test can report.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  struct rlimit small = before;
  // Only the soft limit is lowered; the hard one stays, so the process may raise the soft limit
  // again without special rights.
  small.rlim_cur = kMiB;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string text = text_of('z', 2 * kMiB);
  const std::string_view parts[] = {text};
  // Limit and signal action belong to the whole process, so both are put back before any assertion
  // on the result can leave the test.
  auto refused = (*opened)->write("a", parts);
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("the answer files cannot grow")) << refused.error();
  EXPECT_EQ((*opened)->used(), 0u);
  // The same text must fit once the limit is back: the refusal has to leave the files usable.
  auto fits = (*opened)->write("a", parts);
  EXPECT_TRUE(fits) << fits.error();
}

}  // namespace answer_files_test
}  // namespace marnivole
