// The platform layer's file services: whole-file replacement (modes and links included),
// owner-only files and folders, and file stamps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "os/files.h"
#include "support/temp_dir.h"

using namespace quellion::os;
using quellion::testing::read_text;
using quellion::testing::TempDir;
using quellion::testing::write_text;
namespace fs = std::filesystem;

// While set, runs after each hard link this test program makes (the fallback of rename_new):
// another writer's moment between the fallback's link and its removal of the old name.
std::function<void()> after_link;

// Takes the place of the C library's linkat in this program; the link itself is the system's.
extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to,
                      int flags) noexcept {
  const int rc = static_cast<int>(::syscall(SYS_linkat, from_dir, from, to_dir, to, flags));
  if (rc == 0 && after_link) std::exchange(after_link, nullptr)();
  return rc;
}

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets the process's umask for one scope.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

std::vector<fs::path> names_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::ranges::sort(out);
  return out;
}

}  // namespace

TEST(ReplaceFile, WritesTheWholeNewContentOwnerOnly) {
  TempDir tmp;
  const std::string binary("a\0b\xff", 4);
  const std::string cases[] = {"first", "a longer second version", "",
                               binary,  std::string(1 << 20, 'x'), "short"};
  auto target = tmp / "doc.json";
  for (const auto& bytes : cases) {
    ASSERT_TRUE(replace_file(target, bytes, FileAccess::owner_only, "json.tmp"));
    EXPECT_EQ(read_text(target), bytes);
    EXPECT_FALSE(fs::exists(tmp / "doc.json.tmp"));
    EXPECT_EQ(mode_of(target), 0600u);
  }
}

TEST(ReplaceFile, ReadersSeeTheOldOrTheNewFileNeverAMix) {
  TempDir tmp;
  auto target = tmp / "doc";
  const std::string a(64 << 10, 'a'), b(96 << 10, 'b');
  ASSERT_TRUE(replace_file(target, a));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto text = read_file(target);
      if (!text || (*text != a && *text != b)) ++torn;
    }
  });
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(replace_file(target, i % 2 ? a : b));
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(ReplaceFile, FailureKeepsTheTargetAndRemovesTheTemporary) {
  TempDir tmp;
  // A folder that is not empty cannot be replaced by a file.
  fs::create_directories(tmp / "busy" / "inside");
  auto failed = replace_file(tmp / "busy", "new");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  EXPECT_TRUE(fs::is_directory(tmp / "busy" / "inside"));
  EXPECT_FALSE(fs::exists(tmp / "busy.tmp"));

  // The temporary cannot be made (a folder holds its name): the target is untouched.
  write_text(tmp / "kept", "old");
  fs::create_directories(tmp / "kept.tmp" / "inside");
  EXPECT_FALSE(replace_file(tmp / "kept", "new"));
  EXPECT_EQ(read_text(tmp / "kept"), "old");
  EXPECT_TRUE(fs::is_directory(tmp / "kept.tmp" / "inside"));
}

TEST(ReplaceFile, ANewFileHasTheModeItsAccessAsksFor) {
  struct Case {
    FileAccess access;
    mode_t umask;
    unsigned mode;
  };
  const Case cases[] = {
      // Secrets and stores: owner-only whatever the umask.
      {FileAccess::owner_only, 022, 0600},
      {FileAccess::owner_only, 077, 0600},
      {FileAccess::owner_only, 000, 0600},
      // The user's documents and desktop entries: as the umask says.
      {FileAccess::user_default, 022, 0644},
      {FileAccess::user_default, 077, 0600},
      {FileAccess::user_default, 002, 0664},
      {FileAccess::user_default, 000, 0666},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    // A temporary left behind by a crash, with a mode of its own, is not reused.
    write_text(tmp / "doc.tmp", "stale");
    fs::permissions(tmp / "doc.tmp", fs::perms::all);
    {
      UmaskScope scope(c.umask);
      ASSERT_TRUE(replace_file(tmp / "doc", "new", c.access));
    }
    EXPECT_EQ(mode_of(tmp / "doc"), c.mode) << "umask " << std::oct << c.umask;
    EXPECT_EQ(read_text(tmp / "doc"), "new");
    EXPECT_EQ(names_in(tmp.path()), std::vector<fs::path>{"doc"});
  }
}

TEST(ReplaceFile, AReplacedFileKeepsItsModeAndAnOwnerOnlyOneStaysSo) {
  struct Case {
    FileAccess access;
    unsigned before;
    mode_t umask;
    unsigned after;
  };
  const Case cases[] = {
      {FileAccess::user_default, 0640, 022, 0640}, {FileAccess::user_default, 0600, 000, 0600},
      {FileAccess::user_default, 0444, 022, 0444}, {FileAccess::user_default, 0664, 077, 0664},
      {FileAccess::owner_only, 0600, 000, 0600},   {FileAccess::owner_only, 0640, 022, 0600},
      {FileAccess::owner_only, 0400, 022, 0400},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    write_text(tmp / "doc", "old");
    fs::permissions(tmp / "doc", static_cast<fs::perms>(c.before));
    {
      UmaskScope scope(c.umask);
      ASSERT_TRUE(replace_file(tmp / "doc", "new", c.access));
    }
    EXPECT_EQ(mode_of(tmp / "doc"), c.after) << "mode before " << std::oct << c.before;
    EXPECT_EQ(read_text(tmp / "doc"), "new");
  }
}

TEST(ReplaceFile, ALinkIsWrittenThroughToItsFileAndStaysALink) {
  struct Case {
    std::string name;
    // Makes `link` in tmp/config lead to the file in tmp/dotfiles; answers that file.
    std::function<fs::path(const TempDir&)> make;
    bool existed;
  };
  const Case cases[] = {
      {"absolute link",
       [](const TempDir& t) {
         fs::create_symlink(t / "dotfiles" / "list", t / "config" / "list");
         return t / "dotfiles" / "list";
       },
       true},
      {"relative link",
       [](const TempDir& t) {
         fs::create_symlink("../dotfiles/list", t / "config" / "list");
         return t / "dotfiles" / "list";
       },
       true},
      {"chain of links",
       [](const TempDir& t) {
         fs::create_symlink("list", t / "dotfiles" / "hop");
         fs::create_symlink(t / "dotfiles" / "hop", t / "config" / "list");
         return t / "dotfiles" / "list";
       },
       true},
      {"link to a file not made yet",
       [](const TempDir& t) {
         fs::create_symlink("../dotfiles/later", t / "config" / "list");
         return t / "dotfiles" / "later";
       },
       false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    fs::create_directories(tmp / "config");
    fs::create_directories(tmp / "dotfiles");
    write_text(tmp / "dotfiles" / "list", "old");
    fs::permissions(tmp / "dotfiles" / "list", static_cast<fs::perms>(0640));
    const fs::path file = c.make(tmp);
    const fs::path link = tmp / "config" / "list";
    const fs::path leads_to = fs::read_symlink(link);
    {
      UmaskScope scope(022);
      ASSERT_TRUE(replace_file(link, "new", FileAccess::user_default, "list.tmp")) << c.name;
    }
    EXPECT_TRUE(fs::is_symlink(link)) << c.name;
    EXPECT_EQ(fs::read_symlink(link), leads_to) << c.name;
    EXPECT_EQ(read_text(file), "new") << c.name;
    EXPECT_EQ(mode_of(file), c.existed ? 0640u : 0644u) << c.name;
    // No temporary is left in either folder.
    for (const auto& dir : {tmp / "config", tmp / "dotfiles"})
      for (const auto& name : names_in(dir))
        EXPECT_FALSE(name.string().ends_with(".tmp")) << c.name << ": " << name;
  }
}

TEST(ReadPrivateFile, OnlyARegularFileNobodyElseMayRead) {
  TempDir tmp;
  write_text(tmp / "private", "secret");
  fs::permissions(tmp / "private", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(tmp / "private", tmp / "link");
  fs::create_directory(tmp / "folder");
  fs::permissions(tmp / "folder", fs::perms::owner_all);
  struct Case {
    std::string name;
    unsigned mode;  // 0: as created above
    std::string error;
  };
  const Case cases[] = {
      {"group", 0640,
       "group is readable by other users (mode 640); refused, make it private "
       "(chmod 600)"},
      {"others", 0604,
       "others is readable by other users (mode 604); refused, make it private "
       "(chmod 600)"},
      {"link", 0, "cannot read link: Too many levels of symbolic links"},
      {"folder", 0, "folder is not a regular file"},
      {"missing", 0, "cannot read missing: No such file or directory"},
  };
  for (const auto& c : cases) {
    if (c.mode) {
      write_text(tmp / c.name, "secret");
      fs::permissions(tmp / c.name, static_cast<fs::perms>(c.mode));
    }
    auto read = read_private_file(tmp / c.name);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.error);
  }
  auto read = read_private_file(tmp / "private");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "secret");
}

TEST(WritePrivateProgram, NewOwnerOnlyProgramsOnly) {
  TempDir tmp;
  ASSERT_TRUE(write_private_program(tmp / "installer", "#!/bin/sh\n"));
  EXPECT_EQ(read_text(tmp / "installer"), "#!/bin/sh\n");
  EXPECT_EQ(mode_of(tmp / "installer"), 0700u);

  // Neither an existing file nor a link is ever written through.
  EXPECT_FALSE(write_private_program(tmp / "installer", "other"));
  EXPECT_EQ(read_text(tmp / "installer"), "#!/bin/sh\n");
  write_text(tmp / "target", "kept");
  fs::create_symlink(tmp / "target", tmp / "link");
  EXPECT_FALSE(write_private_program(tmp / "link", "other"));
  EXPECT_EQ(read_text(tmp / "target"), "kept");
}

TEST(CreateTempDir, FreshOwnerOnlyFoldersInTheTemporaryFolder) {
  TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  auto a = create_temp_dir("corvanta-update-");
  auto b = create_temp_dir("corvanta-update-");
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE(*a, *b);
  for (const auto& dir : {*a, *b}) {
    EXPECT_EQ(dir.parent_path(), tmp.path());
    EXPECT_TRUE(dir.filename().string().starts_with("corvanta-update-")) << dir;
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_EQ(mode_of(dir), 0700u);
  }
}

TEST(CreatePrivateDir, CreatesParentsAndAcceptsAFolderThatExists) {
  TempDir tmp;
  auto dir = tmp / "a" / "b" / "data";
  {
    // Owner-only even when the umask takes nothing away.
    UmaskScope scope(000);
    ASSERT_TRUE(create_private_dir(dir));
  }
  EXPECT_EQ(mode_of(dir), 0700u);
  write_text(dir / "kept", "x");
  ASSERT_TRUE(create_private_dir(dir));
  EXPECT_EQ(read_text(dir / "kept"), "x");

  write_text(tmp / "file", "x");
  auto failed = create_private_dir(tmp / "file");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Not a directory");
}

TEST(CreatePrivateDir, AFolderOthersMayUseIsClosedToThem) {
  struct Case {
    unsigned mode;
    bool opened;
    unsigned after;
  };
  for (const auto& c :
       {Case{0755, true, 0700}, Case{0770, true, 0700}, Case{0701, true, 0700},
        Case{01777, true, 01700}, Case{0700, false, 0700}, Case{0500, false, 0500}}) {
    TempDir tmp;
    auto dir = tmp / "data";
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    auto made = create_private_dir(dir);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->opened_mode.has_value(), c.opened) << std::oct << c.mode;
    if (c.opened) {
      EXPECT_EQ(*made->opened_mode, c.mode) << std::oct << c.mode;
    }
    EXPECT_FALSE(made->not_closed) << std::oct << c.mode;
    EXPECT_EQ(mode_of(dir) & 07777, c.after) << std::oct << c.mode;
    ::chmod(dir.c_str(), 0700);
  }
  // A folder made here reports nothing.
  TempDir tmp;
  auto made = create_private_dir(tmp / "new");
  ASSERT_TRUE(made);
  EXPECT_FALSE(made->opened_mode);
}

// Both ways: the file system's own refusal, and the hard link taken where a file system cannot
// refuse a replacing rename.
TEST(RenameNew, NeverReplacesWhatIsThere) {
  using Rename = std::function<std::error_code(const fs::path&, const fs::path&)>;
  const std::pair<const char*, Rename> ways[] = {{"rename_new", &rename_new},
                                                 {"rename_new_by_link", &rename_new_by_link}};
  for (const auto& [way, rename] : ways) {
    TempDir tmp;
    write_text(tmp / "a", "first");
    write_text(tmp / "b", "kept");
    EXPECT_EQ(rename(tmp / "a", tmp / "b"), std::errc::file_exists) << way;
    EXPECT_EQ(read_text(tmp / "a"), "first") << way;
    EXPECT_EQ(read_text(tmp / "b"), "kept") << way;
    fs::create_directory(tmp / "dir");
    EXPECT_EQ(rename(tmp / "a", tmp / "dir"), std::errc::file_exists) << way;
    fs::create_symlink(tmp / "nowhere", tmp / "dangling");
    EXPECT_EQ(rename(tmp / "a", tmp / "dangling"), std::errc::file_exists) << way;
    EXPECT_EQ(fs::read_symlink(tmp / "dangling"), tmp / "nowhere") << way;
    EXPECT_FALSE(rename(tmp / "a", tmp / "c")) << way;
    EXPECT_EQ(read_text(tmp / "c"), "first") << way;
    EXPECT_FALSE(fs::exists(tmp / "a")) << way;
    EXPECT_EQ(rename(tmp / "missing", tmp / "d"), std::errc::no_such_file_or_directory) << way;
    // A link moves itself, not the file it leads to.
    fs::create_symlink(tmp / "c", tmp / "link");
    EXPECT_FALSE(rename(tmp / "link", tmp / "moved")) << way;
    EXPECT_TRUE(fs::is_symlink(tmp / "moved")) << way;
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "link"))) << way;
    EXPECT_EQ(read_text(tmp / "c"), "first") << way;
    EXPECT_EQ(names_in(tmp.path()).size(), 5u) << way;  // b, c, dangling, dir, moved
  }
}

// A file that appears at the target while the fallback moves another there is never replaced:
// of the two, exactly one gets the name, whichever comes first.
TEST(RenameNew, TheFallbackNeverReplacesAFileMadeMeanwhile) {
  TempDir tmp;
  const fs::path from = tmp / "calls.json", to = tmp / "calls.json.bad";
  for (int round = 0; round < 3000; ++round) {
    write_text(from, "damaged");
    std::atomic<int> ready{0};
    bool made = false;
    std::thread other([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd >= 0) {
        made = ::write(fd, "kept", 4) == 4;
        ::close(fd);
      }
    });
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    const std::error_code moved = rename_new_by_link(from, to);
    other.join();
    ASSERT_NE(!moved, made) << "round " << round << ": both took the name, one was replaced";
    ASSERT_EQ(read_text(to), made ? "kept" : "damaged") << "round " << round;
    fs::remove(to);
    fs::remove(from);
  }
}

// Another writer puts a file at the source's name, or removes the name, between the fallback's
// link and its removal of the old name: the file that was there keeps its new name, and the
// writer's file is not removed.
TEST(RenameNew, TheFallbackLeavesWhatAnotherWriterDidToTheSourceMeanwhile) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& from)> meanwhile;
    std::optional<std::string> source_after;  // nullopt: no file at the source's name
  };
  const Case cases[] = {
      {"replaced",
       [](const fs::path& from) {
         write_text(fs::path(from) += ".new", "new");
         fs::rename(fs::path(from) += ".new", from);
       },
       "new"},
      {"removed", [](const fs::path& from) { fs::remove(from); }, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path from = tmp / "calls.json", to = tmp / "calls.json.bad";
    write_text(from, "damaged");
    after_link = [&] { c.meanwhile(from); };
    EXPECT_FALSE(rename_new_by_link(from, to)) << c.what;
    after_link = nullptr;
    EXPECT_EQ(read_text(to), "damaged") << c.what;
    EXPECT_EQ(fs::exists(from), c.source_after.has_value()) << c.what;
    if (c.source_after) {
      EXPECT_EQ(read_text(from), *c.source_after) << c.what;
    }
  }
}

TEST(FileStamp, ChangesWithEveryNewVersionAndDescribesALinkItself) {
  TempDir tmp;
  auto file = tmp / "doc";
  EXPECT_FALSE(file_stamp(file).exists);
  write_text(file, "one");
  auto first = file_stamp(file);
  EXPECT_TRUE(first.exists);
  EXPECT_EQ(first.size, 3u);
  EXPECT_EQ(file_stamp(file), first);
  // Same size, replaced whole: another file as far as the stamp goes.
  ASSERT_TRUE(replace_file(file, "two"));
  EXPECT_NE(file_stamp(file), first);

  fs::create_symlink(file, tmp / "link");
  auto link = file_stamp(tmp / "link");
  EXPECT_TRUE(link.exists);
  EXPECT_TRUE(S_ISLNK(link.mode));
  EXPECT_NE(link, file_stamp(file));
}
