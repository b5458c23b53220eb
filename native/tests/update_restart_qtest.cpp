// The restart after an installed update: the first start's options come along, its link or call
// command does not, it gets the environment the first start was given, and a restart that cannot
// happen ends the process with the reason and a non-zero exit code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "app/update_commands.h"
#include "os/process.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"

using quellion::app::restart_arguments;
using quellion::os::ProcessExit;
using quellion::os::spawn_and_wait;
using quellion::testing::own_command_line;
using quellion::testing::read_text;
using quellion::testing::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr const char* kStage = "CORVANTA_RESTART_STAGE";
constexpr const char* kReport = "CORVANTA_RESTART_REPORT";
constexpr const char* kChanged = "CORVANTA_RESTART_CHANGED";

// A copy of this test program, started by the tests below, runs here before any test. Stage
// "restart": restarts as the program does after an update, with the arguments it was started
// with, after changing its own environment (as the program does for Qt and the engine); the
// restarted copy (a marker file tells it apart) reports the arguments it got, one a line, and
// whether that change reached it. Stage "lost": its file is gone, so the restart fails; what it
// writes to standard error goes to the report.
const bool restart_probe = [] {
  const char* stage = std::getenv(kStage);
  const char* report = std::getenv(kReport);
  if (!stage || !report) return false;
  const std::string_view s(stage);
  const fs::path started = std::string(report) + ".started";
  if ((s == "restart" || s == "lost") && !fs::exists(started)) {
    std::ofstream(started).close();
    if (s == "lost") {
      fs::remove(fs::read_symlink("/proc/self/exe"));
      int fd = ::open(report, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(fd, STDERR_FILENO);
    }
    quellion::os::keep_given_environment();
    ::setenv(kChanged, "1", 1);
    quellion::app::restart_program(own_command_line());
  }
  std::ofstream out(report);
  auto args = own_command_line();
  for (std::size_t i = 1; i < args.size(); ++i) out << args[i] << "\n";
  if (std::getenv(kChanged)) out << "(the environment as the first start changed it)\n";
  out.close();
  std::_Exit(0);
}();

TEST(RestartArguments, OptionsComeAlongButNoLinkOrCallCommand) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {{"/opt/phone"}, {}},
      {{"/opt/phone", "--minimized"}, {"--minimized"}},
      {{"/opt/phone", "--minimized", "tel:100"}, {"--minimized"}},
      {{"/opt/phone", "sip:alice@example.com", "--minimized"}, {"--minimized"}},
      {{"/opt/phone", "/answer", "/hangup", "5551234", "callto:200"}, {}},
      {{"/opt/phone", "-v", "--option=value", "", " --spaced", "\"--quoted\""},
       {"-v", "--option=value"}},
  };
  for (const auto& c : cases) EXPECT_EQ(restart_arguments(c.args), c.kept) << c.args.size();
}

class Restart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(restart_probe);
    fs::copy_file("/proc/self/exe", program);
  }
  // Runs the copy at `stage` with `args`.
  ProcessExit run(const char* stage, const std::vector<std::string>& args) {
    ::setenv(kStage, stage, 1);
    ::setenv(kReport, report.c_str(), 1);
    auto ended = spawn_and_wait(program, args, std::chrono::seconds(60));
    ::unsetenv(kStage);
    ::unsetenv(kReport);
    EXPECT_TRUE(ended) << ended.error().message;
    return ended.value_or(ProcessExit{true, -1});
  }
  TempDir tmp;
  fs::path program = tmp / "phone";
  fs::path report = tmp / "report";
};

TEST_F(Restart, StartsAgainWithTheOptionsOnlyAndTheGivenEnvironment) {
  EXPECT_EQ(run("restart", {"--minimized", "tel:100", "-x"}), (ProcessExit{false, 0}));
  EXPECT_EQ(read_text(report), "--minimized\n-x\n");
}

TEST_F(Restart, ARestartThatFailsEndsWithTheReasonAndAnErrorCode) {
  EXPECT_EQ(run("lost", {"--minimized"}), (ProcessExit{false, 101}));
  EXPECT_EQ(read_text(report), "cannot restart after the update: No such file or directory\n");
}

}  // namespace
