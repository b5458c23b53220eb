/*
 * Checks how a recording's file name is cleaned and where and how the recording is then written.
 * clean_recording_name is tested alone on a table of raw names. save_recording is driven through a
 * fixture whose DocumentsDir callback returns a folder inside a fresh temporary directory, so
 * every file it writes lands there. The save tests cover percent-encoded name and folder headers,
 * replacing a file of the same name, the file mode, writing through a symlink, failures that must
 * leave the older file whole, and folder errors reported as text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "recordings/recordings.h"
#include "support/temp_dir.h"

using quellion::recordings::clean_recording_name;
using quellion::recordings::DocumentsDir;
using quellion::recordings::save_recording;
using quellion::testing::read_text;
using quellion::testing::TempDir;
using quellion::testing::write_text;
namespace fs = std::filesystem;

// Each row pairs a raw name with the exact cleaned result. A character outside the kept set
// becomes one underscore, and so do path separators, so a name never leaves its folder. Leading
// dots and spaces are dropped: "  . . " leaves nothing and falls back to recording.wav. A repeated
// lower-case .wav collapses to one, but Call.WAV keeps its own suffix and gains another. A
// multi-byte sequence that is not kept, valid or not, becomes a single underscore, not one per
// byte.
TEST(RecordingName, CleansIntoASafeWavName) {
  struct Case {
    std::optional<std::string> in;
    std::string out;
  };
  // 130 bytes exceeds the length cap, so the expected name keeps 120 of them before the suffix.
  const std::string a130(130, 'a');
  // 60 two-byte sequences make 120 bytes, so "a" plus these is 121 bytes, one over the cap.
  std::string e60;
  for (int i = 0; i < 60; ++i) e60 += "\xC3\xA9";
  // 118 bytes is 59 whole pairs: cutting "a" plus e60 to 120 bytes would split a pair, so the
  // expected name backs off to 119 bytes instead.
  std::string e59 = e60.substr(0, 118);
  const Case cases[] = {
      {"2025-03-01 14-05-09 +15550100.wav", "2025-03-01 14-05-09 +15550100.wav"},
      {"alice@pbx:5060.wav", "alice_pbx_5060.wav"},
      {"../notes.wav", "_notes.wav"},
      {"a/b\\c.wav", "a_b_c.wav"},
      {"rec.wav.wav", "rec.wav"},
      {"Call.WAV", "Call.WAV.wav"},
      {"  . . ", "recording.wav"},
      {"", "recording.wav"},
      {std::nullopt, "recording.wav"},
      {".wav", "wav.wav"},  // the leading dot goes first, so nothing is left to strip
      {"\xC3\xA9t\xC3\xA9.wav", "\xC3\xA9t\xC3\xA9.wav"},
      {"\xE2\x82\xAC.wav", "_.wav"},
      {"tab\there", "tab_here.wav"},
      {"\xEF\xBF\xBD", "_.wav"},
      {"\xFF.wav", "_.wav"},
      // Letters and numbers of other scripts, letter numbers and other numbers stay.
      {"\xD0\x96\xE0\xA5\xA9\xE2\x85\xA2\xC2\xBD", "\xD0\x96\xE0\xA5\xA9\xE2\x85\xA2\xC2\xBD.wav"},
      {a130, std::string(120, 'a') + ".wav"},
      {"a" + e60, "a" + e59 + ".wav"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_recording_name(c.in), c.out) << c.in.value_or("<none>");
  }
}

// Members initialise in declaration order, so tmp must come before docs and default_dir. The
// lambda captures this and reads docs only when save_recording calls it. default_dir is where a
// save lands when the folder header is absent, empty, blank or unusable.
class SaveRecording : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path docs = tmp / "Documents";
  DocumentsDir documents = [this]() -> std::expected<fs::path, std::string> { return docs; };
  fs::path default_dir = docs / "Corvanta Phone" / "Recordings";
};

// Both headers are percent-decoded before use: %20 becomes a space in the name. A folder header is
// trimmed of surrounding whitespace after decoding, so the leading %20 and trailing %09 vanish
// while the inner %20 stays as a space. A folder header holding a raw byte above 0x7E counts as
// absent, like the name header.
TEST_F(SaveRecording, NamesAndFoldersFromTheHeaders) {
  struct Case {
    std::optional<std::string> name, dir;
    fs::path expected;
  };
  const Case cases[] = {
      {"call%201.wav", std::nullopt, default_dir / "call 1.wav"},
      {"%C3%A9t%C3%A9.wav", "", default_dir / "\xC3\xA9t\xC3\xA9.wav"},
      {"%E2%82%AC.wav", "   ", default_dir / "_.wav"},
      // A raw byte above 0x7E makes the header count as absent.
      {"\xC3\xA9t\xC3\xA9.wav", std::nullopt, default_dir / "recording.wav"},
      {std::nullopt, (tmp / "mine").string(), tmp / "mine" / "recording.wav"},
      {"x.wav", "%20" + (tmp / "sp%20ace").string() + "%09", tmp / "sp ace" / "x.wav"},
      {"y.wav", (tmp / "raw\xC3\xA9").string(), default_dir / "y.wav"},
  };
  for (const auto& c : cases) {
    auto saved = save_recording("RIFF", c.name, c.dir, documents);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, c.expected);
    EXPECT_EQ(read_text(*saved), "RIFF");
  }
}

// The same cleaned name maps to the same path, so the second save overwrites the first rather than
// picking a new name.
TEST_F(SaveRecording, SameNameReplacesTheFirst) {
  auto first = save_recording("one", "a.wav", std::nullopt, documents);
  auto second = save_recording("two", "a.wav", std::nullopt, documents);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(read_text(*second), "two");
}

TEST_F(SaveRecording, ARecordingIsTheUsersDocument) {
  // New recordings are as readable as the umask makes the user's other files; one saved again
  // keeps the mode the user gave it; a name that links elsewhere is written through.
  struct Case {
    mode_t umask;
    std::optional<unsigned> before;
    unsigned after;
  };
  // A new file gets 0666 masked by the umask: with 022 that is 0644, with 077 0600. An existing
  // file keeps its mode, so 0640 survives a umask that would give 0644.
  const Case cases[] = {
      {022, std::nullopt, 0644},
      {077, std::nullopt, 0600},
      {022, 0640, 0640},
      {077, 0644, 0644},
  };
  for (const auto& c : cases) {
    // Each row starts from an empty folder, so rows without a before mode really create a new
    // file.
    fs::remove_all(default_dir);
    fs::create_directories(default_dir);
    if (c.before) {
      write_text(default_dir / "a.wav", "older");
      fs::permissions(default_dir / "a.wav", static_cast<fs::perms>(*c.before));
    }
    // The umask is process-wide. It is restored straight after the call and before any ASSERT,
    // which could return early and leave it changed.
    const mode_t old_mask = ::umask(c.umask);
    auto saved = save_recording("RIFF", "a.wav", std::nullopt, documents);
    ::umask(old_mask);
    ASSERT_TRUE(saved) << saved.error();
    struct stat st {};
    ASSERT_EQ(::stat(saved->c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits from st_mode, leaving only the permission bits.
    EXPECT_EQ(st.st_mode & 07777, c.after) << "umask " << std::oct << c.umask;
    EXPECT_EQ(read_text(*saved), "RIFF");
  }

  fs::create_directories(tmp / "archive");
  write_text(tmp / "archive" / "kept.wav", "older");
  // default_dir still exists from the last loop row, so the link can be placed there directly.
  fs::create_symlink(tmp / "archive" / "kept.wav", default_dir / "kept.wav");
  auto saved = save_recording("RIFF", "kept.wav", std::nullopt, documents);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(fs::is_symlink(default_dir / "kept.wav"));
  EXPECT_EQ(read_text(tmp / "archive" / "kept.wav"), "RIFF");
}

// The blocking folder's name shows that the temporary sibling is the target's name plus ".tmp".
TEST_F(SaveRecording, FailuresKeepTheOlderFileAndLeaveNoPartialFile) {
  fs::create_directories(default_dir);
  write_text(default_dir / "a.wav", "older");
  // A folder where the temporary sibling must go makes the write fail.
  fs::create_directories(default_dir / "a.wav.tmp");
  auto saved = save_recording("newer", "a.wav", std::nullopt, documents);
  ASSERT_FALSE(saved);
  // rfind with position 0 is a prefix test: the message starts with "Cannot save", the target path
  // and ": ", followed by the system's error text.
  EXPECT_EQ(saved.error().rfind("Cannot save " + (default_dir / "a.wav").string() + ": ", 0), 0u)
      << saved.error();
  EXPECT_EQ(read_text(default_dir / "a.wav"), "older");
  fs::remove(default_dir / "a.wav.tmp");

  // A read-only folder: nothing is written at all.
  if (::geteuid() != 0) {
    fs::permissions(default_dir, fs::perms::owner_read | fs::perms::owner_exec);
    saved = save_recording("newer", "a.wav", std::nullopt, documents);
    // Permissions are restored before the ASSERT so that the listing below and the TempDir cleanup
    // still work if it fails.
    fs::permissions(default_dir, fs::perms::owner_all);
    ASSERT_FALSE(saved);
    EXPECT_EQ(read_text(default_dir / "a.wav"), "older");
  }
  // Only a.wav may remain, which shows that neither failure left a temporary file behind.
  std::vector<fs::path> left;
  for (auto& e : fs::directory_iterator(default_dir)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"a.wav"});
}

TEST_F(SaveRecording, FolderErrors) {
  write_text(tmp / "file", "x");
  struct Case {
    std::string dir_header;
    std::string expected;
  };
  const Case cases[] = {
      {(tmp / "file" / "sub").string(),
       "Cannot create " + (tmp / "file" / "sub").string() + ": Not a directory"},
      {(tmp / "nul").string() + "%00x",
       "Cannot create " + (tmp / "nul").string() + std::string("\0x", 2) + ": Invalid argument"},
  };
  for (const auto& c : cases) {
    auto saved = save_recording("RIFF", "a.wav", c.dir_header, documents);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.expected);
  }
  // The NUL case must not create the folder named by the part of the path before the NUL.
  EXPECT_FALSE(fs::exists(tmp / "nul"));

  DocumentsDir none = []() -> std::expected<fs::path, std::string> {
    return std::unexpected(std::string("no documents folder"));
  };
  // With no folder header, a failing DocumentsDir callback's own error text is returned unchanged.
  auto saved = save_recording("RIFF", "a.wav", std::nullopt, none);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "no documents folder");
}
