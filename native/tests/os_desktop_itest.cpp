// Start at log-on and the link schemes as the desktop sees them, in a throw-away home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>

#include "os/desktop.h"
#include "os/paths.h"
#include "support/temp_dir.h"

using namespace quellion::os;
using quellion::testing::read_text;
using quellion::testing::TempDir;
using quellion::testing::write_text;
namespace fs = std::filesystem;

namespace {

// Each test gets a throw-away home: SetUp points HOME and the XDG variables into a TempDir, so
// entries, mimeapps.list and xdg-mime queries all stay inside it. XDG_CONFIG_DIRS and
// XDG_DATA_DIRS point at folders that are never made, so no system-wide defaults can change what
// the tests see.
class DesktopEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(config);
    fs::create_directories(data);
    ::setenv("HOME", tmp.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    // No system defaults in the way.
    ::setenv("XDG_CONFIG_DIRS", (tmp / "etc").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (tmp / "usr").c_str(), 1);
  }
  // tmp must stay declared before config and data, because members are initialized in declaration
  // order and both paths are built from it.
  TempDir tmp;
  fs::path config = tmp / "config";
  fs::path data = tmp / "data";
};

// Runs a shell command and gathers its whole standard output in 512-byte pieces. Trailing newlines
// are stripped so a one-line answer compares equal to a bare name. If popen fails, the result is
// an empty string, and standard error is never captured.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  std::array<char, 512> buf{};
  while (p && std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  if (p) ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

TEST_F(DesktopEntries, ExecQuotesEveryArgument) {
  struct Case {
    std::vector<std::string> argv;
    std::string exec;
  };
  const Case cases[] = {
      {{"/opt/corvanta/corvanta-phone", "--minimized"}, "/opt/corvanta/corvanta-phone --minimized"},
      {{"/opt/My Apps/phone", "%u"}, R"("/opt/My Apps/phone" %u)"},
      {{"/opt/100%/a$b`c\"d\\e"}, R"("/opt/100%%/a\\$b\\`c\\"d\\\\e")"},
      {{"/opt/100%/phone"}, "/opt/100%%/phone"},
  };
  const AutostartEntry entry{"com.corvanta.phone", "Corvanta Phone"};
  auto file = config / "autostart" / "com.corvanta.phone.desktop";
  for (const auto& c : cases) {
    ASSERT_TRUE(enable_autostart(entry, c.argv));
    std::string text = read_text(file);
    EXPECT_NE(text.find("\nExec=" + c.exec + "\n"), std::string::npos) << text;
  }
  // The entry is switched off first, so the last check shows that a refused argument containing a
  // newline leaves no file behind.
  ASSERT_TRUE(disable_autostart(entry));
  EXPECT_FALSE(enable_autostart(entry, {"/opt/a\nb"}));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(DesktopEntries, AutostartEntryOnOffAndSwitchedOffByTheDesktop) {
  const AutostartEntry entry{"com.corvanta.phone", "Corvanta Phone"};
  // With no file written yet, the entry reports off.
  EXPECT_FALSE(*autostart_enabled(entry));
  ASSERT_TRUE(enable_autostart(entry, {"/opt/corvanta/corvanta-phone", "--minimized"}));
  auto file = config / "autostart" / "com.corvanta.phone.desktop";
  std::string text = read_text(file);
  EXPECT_NE(text.find("\nName=Corvanta Phone\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=/opt/corvanta/corvanta-phone --minimized\n"), std::string::npos)
      << text;
  EXPECT_TRUE(*autostart_enabled(entry));

  // The file still exists in both cases, but either key, as the desktop writes it, makes the entry
  // report off.
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    write_text(file, "[Desktop Entry]\nType=Application\nName=Corvanta Phone\n" + std::string(off));
    EXPECT_FALSE(*autostart_enabled(entry)) << off;
  }
  // Enabling again rewrites the file the desktop switched off, and the entry reads as on once
  // more.
  ASSERT_TRUE(enable_autostart(entry, {"/p", "--minimized"}));
  EXPECT_TRUE(*autostart_enabled(entry));
  ASSERT_TRUE(disable_autostart(entry));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(*autostart_enabled(entry));
  // Disabling an entry that is already absent still succeeds.
  EXPECT_TRUE(disable_autostart(entry));  // already off
}

// The sip scheme already has another application as its default, so registering must take only tel
// and callto and keep the unrelated Added Associations line.
TEST_F(DesktopEntries, SchemesBecomeDefaultsOnlyWhereNoneIsSet) {
  fs::create_directories(data / "applications");
  write_text(data / "applications" / "other-phone.desktop",
             "[Desktop Entry]\nType=Application\nName=Other\nExec=true %u\n"
             "MimeType=x-scheme-handler/sip;\n");
  write_text(config / "mimeapps.list",
             "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
             "x-scheme-handler/sip=other-phone.desktop\n");
  ASSERT_TRUE(register_url_schemes(
      {"com.corvanta.phone", "Corvanta Phone", {"/usr/bin/env"}, {"sip", "tel", "callto"}}));
  // Each scheme appears as x-scheme-handler/<scheme> followed by a semicolon, and %u is appended
  // after the given argv.
  std::string desktop = read_text(data / "applications" / "com.corvanta.phone.desktop");
  EXPECT_NE(desktop.find("\nMimeType=x-scheme-handler/sip;x-scheme-handler/tel;"
                         "x-scheme-handler/callto;\n"),
            std::string::npos)
      << desktop;
  EXPECT_NE(desktop.find("\nExec=/usr/bin/env %u\n"), std::string::npos);

  std::string list = read_text(config / "mimeapps.list");
  EXPECT_NE(list.find("text/plain=editor.desktop;"), std::string::npos) << list;
  EXPECT_NE(list.find("x-scheme-handler/sip=other-phone.desktop"), std::string::npos);
  EXPECT_EQ(list.find("x-scheme-handler/sip=com.corvanta.phone.desktop"), std::string::npos);

  // What the desktop's own tool answers.
  EXPECT_EQ(run("xdg-mime query default x-scheme-handler/tel"), "com.corvanta.phone.desktop");
  // xdg-mime reads the same mimeapps.list through XDG_CONFIG_HOME, so its answers confirm the file
  // is in a form the desktop tools understand.
  EXPECT_EQ(run("xdg-mime query default x-scheme-handler/callto"), "com.corvanta.phone.desktop");
  EXPECT_EQ(run("xdg-mime query default x-scheme-handler/sip"), "other-phone.desktop");

  // Registering again adds nothing twice.
  ASSERT_TRUE(register_url_schemes(
      {"com.corvanta.phone", "Corvanta Phone", {"/p"}, {"sip", "tel", "callto"}}));
  // A byte-for-byte comparison shows that a second registration, even with a different Exec,
  // leaves mimeapps.list untouched.
  std::string again = read_text(config / "mimeapps.list");
  EXPECT_EQ(again, list);
}

TEST_F(DesktopEntries, EntriesFollowTheUmaskAndALinkedMimeappsListStaysALink) {
  // The user keeps mimeapps.list with their dotfiles and links it into the configuration.
  fs::create_directories(tmp / "dotfiles");
  write_text(tmp / "dotfiles" / "mimeapps.list",
             "[Default Applications]\ntext/plain=editor.desktop\n");
  fs::permissions(tmp / "dotfiles" / "mimeapps.list", static_cast<fs::perms>(0640));
  // The relative target is resolved from config, so it leads to tmp/dotfiles/mimeapps.list.
  fs::create_symlink("../dotfiles/mimeapps.list", config / "mimeapps.list");

  // The umask is restored before any ASSERT can return, so a failure cannot leave the process
  // umask changed for the tests that follow.
  const mode_t old_mask = ::umask(022);
  auto registered = register_url_schemes(
      {"com.corvanta.phone", "Corvanta Phone", {"/usr/bin/env"}, {"sip", "tel"}});
  auto enabled = enable_autostart({"com.corvanta.phone", "Corvanta Phone"}, {"/p", "--minimized"});
  ::umask(old_mask);
  ASSERT_TRUE(registered) << registered.error();
  ASSERT_TRUE(enabled) << enabled.error();

  EXPECT_TRUE(fs::is_symlink(config / "mimeapps.list"));
  std::string list = read_text(tmp / "dotfiles" / "mimeapps.list");
  EXPECT_NE(list.find("text/plain=editor.desktop\n"), std::string::npos) << list;
  EXPECT_NE(list.find("x-scheme-handler/tel=com.corvanta.phone.desktop\n"), std::string::npos)
      << list;
  EXPECT_EQ(run("xdg-mime query default x-scheme-handler/tel"), "com.corvanta.phone.desktop");

  struct Case {
    fs::path file;
    unsigned mode;
  };
  // The replaced list keeps its 0640 rather than the umask's result, while new files get 0666 &
  // ~022 = 0644.
  const Case cases[] = {
      {tmp / "dotfiles" / "mimeapps.list", 0640},  // replaced: keeps its mode
      {data / "applications" / "com.corvanta.phone.desktop", 0644},
      {config / "autostart" / "com.corvanta.phone.desktop", 0644},
  };
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(::stat(c.file.c_str(), &st), 0) << c.file;
    // Masking with 07777 keeps the permission and special bits and drops the file-type bits.
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.file;
  }
}

TEST_F(DesktopEntries, DocumentsFolderFromTheUsersDirs) {
  // $HOME expands to the TempDir that SetUp put in HOME, so the expected folder is tmp/Papers.
  write_text(config / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
  auto docs = documents_dir();
  ASSERT_TRUE(docs) << docs.error();
  EXPECT_EQ(*docs, tmp / "Papers");
}

TEST_F(DesktopEntries, DataFolderFromTheBaseDirectories) {
  auto dir = data_dir("com.corvanta.phone");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, data / "com.corvanta.phone");

  // A relative XDG_DATA_HOME is ignored, as the base-directory rules ask.
  ::setenv("XDG_DATA_HOME", "relative/share", 1);
  dir = data_dir("com.corvanta.phone");
  ASSERT_TRUE(dir) << dir.error();
  // A relative XDG_DATA_HOME falls back to HOME/.local/share.
  EXPECT_EQ(*dir, tmp / ".local" / "share" / "com.corvanta.phone");

  ::unsetenv("HOME");
  dir = data_dir("com.corvanta.phone");
  ASSERT_FALSE(dir);
  // Without HOME there is no fallback left, and the exact error text is checked.
  EXPECT_EQ(dir.error(), "cannot determine the data folder: HOME is not set");
}
