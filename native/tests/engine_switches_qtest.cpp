#include "framework/engine_switches.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quellion::framework {
namespace {

// The switches as one line, for comparing with a table.
std::string switches(std::string_view existing, std::string_view app, bool dark) {
  std::string line;
  for (const auto& s : engine_switches(existing, app, dark)) line += (line.empty() ? "" : " ") + s;
  return line;
}

constexpr const char* kApp =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
    "--disable-background-timer-throttling --disable-renderer-backgrounding "
    "--disable-backgrounding-occluded-windows";

TEST(EngineSwitches, MergesEveryFeatureListIntoOneSwitchEach) {
  struct Case {
    const char* existing;
    bool dark;
    const char* expected;
  };
  const Case cases[] = {
      {"", false,
       "--disable-background-timer-throttling --disable-renderer-backgrounding "
       "--disable-backgrounding-occluded-windows "
       "--enable-features=RunVideoCaptureServiceInBrowserProcess "
       "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,AudioServiceOutOfProcess"},
      // A user's own switches and feature lists come first and are kept.
      {"--use-fake-device-for-media-stream --disable-features=Foo --enable-features=Bar", true,
       "--use-fake-device-for-media-stream --disable-background-timer-throttling "
       "--disable-renderer-backgrounding --disable-backgrounding-occluded-windows "
       "--force-dark-mode --enable-features=Bar,RunVideoCaptureServiceInBrowserProcess "
       "--disable-features=Foo,msWebOOUI,msPdfOOUI,msSmartScreenProtection,"
       "AudioServiceOutOfProcess"},
      // A feature the user named the other way round is left as the user wants it.
      {"--enable-features=AudioServiceOutOfProcess "
       "--disable-features=RunVideoCaptureServiceInBrowserProcess",
       false,
       "--disable-background-timer-throttling --disable-renderer-backgrounding "
       "--disable-backgrounding-occluded-windows --enable-features=AudioServiceOutOfProcess "
       "--disable-features=RunVideoCaptureServiceInBrowserProcess,msWebOOUI,msPdfOOUI,"
       "msSmartScreenProtection"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(switches(c.existing, kApp, c.dark), c.expected) << c.existing;
  }
}

TEST(EngineSwitches, AValueSetInTheEnvironmentIsKept) {
  constexpr const char* app = "--autoplay-policy=no-user-gesture-required --js-flags=--no-opt";
  struct Case {
    const char* existing;
    const char* expected;
  };
  const Case cases[] = {
      {"",
       "--autoplay-policy=no-user-gesture-required --js-flags=--no-opt "
       "--enable-features=RunVideoCaptureServiceInBrowserProcess "
       "--disable-features=AudioServiceOutOfProcess"},
      // The engine would read the last --js-flags: the program's would silently replace the user's.
      {"--js-flags=--trace-gc",
       "--js-flags=--trace-gc --autoplay-policy=no-user-gesture-required "
       "--enable-features=RunVideoCaptureServiceInBrowserProcess "
       "--disable-features=AudioServiceOutOfProcess"},
      // Only the same name counts, not a longer one that begins alike.
      {"--js-flags-extra=1",
       "--js-flags-extra=1 --autoplay-policy=no-user-gesture-required "
       "--js-flags=--no-opt "
       "--enable-features=RunVideoCaptureServiceInBrowserProcess "
       "--disable-features=AudioServiceOutOfProcess"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(switches(c.existing, app, false), c.expected) << c.existing;
  }
}

TEST(EngineSwitches, SwitchesGivenAlreadyAreNotAddedTwice) {
  std::string first = switches("--use-fake-ui-for-media-stream", kApp, true);
  EXPECT_EQ(switches(first, kApp, true), first);
}

// The user's line is split as the engine splits QTWEBENGINE_CHROMIUM_FLAGS: each switch becomes
// one argument, a quoted value with its blanks in it and without the quotes.
TEST(EngineSwitches, TheUsersLineIsSplitAsTheEngineSplitsIt) {
  const std::vector<std::string> expected = {
      "--user-agent=Corvanta Desk 1", "--lang=de", "--js-flags=--trace-gc --max-old-space-size=64",
      "--enable-features=RunVideoCaptureServiceInBrowserProcess",
      "--disable-features=AudioServiceOutOfProcess"};
  EXPECT_EQ(engine_switches("  --user-agent=\"Corvanta Desk 1\"   --lang=de "
                            "\"--js-flags=--trace-gc --max-old-space-size=64\"",
                            "--js-flags=--no-opt", false),
            expected);
}

}  // namespace
}  // namespace quellion::framework
