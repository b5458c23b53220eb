#include "framework/engine_switches.h"

#include <gtest/gtest.h>

namespace quellion::framework {
namespace {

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
    EXPECT_EQ(engine_switches(c.existing, kApp, c.dark), c.expected) << c.existing;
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
    EXPECT_EQ(engine_switches(c.existing, app, false), c.expected) << c.existing;
  }
}

TEST(EngineSwitches, SwitchesGivenAlreadyAreNotAddedTwice) {
  std::string first = engine_switches("--use-fake-ui-for-media-stream", kApp, true);
  EXPECT_EQ(engine_switches(first, kApp, true), first);
}

}  // namespace
}  // namespace quellion::framework
