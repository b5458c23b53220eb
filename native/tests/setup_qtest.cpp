// Parts of set-up: the data folder, and the background tasks it starts, which may outlive the
// application.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/app_state.h"
#include "app/setup.h"
#include "context/app_context.h"
#include "context/page_assets.h"
#include "framework/application.h"
#include "lib/runtime.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using quellion::testing::LogCapture;
using quellion::testing::TempDir;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::unique_ptr<quellion::framework::App> build_app() {
  static int argc = 1;
  static char arg0[] = "setup_qtest";
  static char* argv[] = {arg0, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  quellion::framework::Builder builder;
  auto app = builder.build(
      argc, argv, quellion::context::build_app_context(quellion::context::make_page_assets()));
  if (!app) throw std::runtime_error(app.error());
  return std::move(*app);
}

}  // namespace

TEST(DataFolder, MadeOwnerOnlyAndAnOpenOneClosedWithOneWarning) {
  TempDir tmp;
  LogCapture logs;
  const auto made = tmp / "share" / "com.corvanta.phone";
  ASSERT_TRUE(quellion::app::prepare_data_dir(made).has_value());
  EXPECT_EQ(mode_of(made), 0700u);

  const auto open = tmp / "open";
  fs::create_directory(open);
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  ASSERT_TRUE(quellion::app::prepare_data_dir(open).has_value());
  EXPECT_EQ(mode_of(open), 0700u);
  ASSERT_TRUE(quellion::app::prepare_data_dir(open).has_value());
  EXPECT_EQ(logs.matching({"WARN", open.string(), "0755"}).size(), 1u) << logs.all();
  EXPECT_EQ(logs.matching({"WARN"}).size(), 1u) << logs.all();
}

// The tasks keep running after the application has gone (at the end of the program, at an
// update's restart): what they send events through must be the application's detachable sink,
// never a plain pointer to the application.
TEST(BackgroundTasks, EachHoldsTheApplicationsDetachableSink) {
  TempDir data;
  auto app = build_app();
  quellion::app::AppState state;
  state.provisioning =
      std::make_shared<quellion::service::Provisioning>(data / "account.json", nullptr);
  state.contact_store = quellion::contacts::load_contact_store(data.path());
  state.data_dir = data.path();
  std::shared_ptr<quellion::EventSink> sink = app->event_sink();
  quellion::app::start_background_tasks(*app, state);
  app.reset();
  // Besides this test's own: the contact synchronisation's and the update check's.
  EXPECT_EQ(sink.use_count(), 3);
  quellion::rt::shutdown();
}
