// The platform layer's process services: running a program and waiting for it (with a time
// limit), a fresh start of this program, and a thread with a large stack.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "os/process.h"
#include "support/eventually.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"

using namespace quellion::os;
using quellion::testing::eventually;
using quellion::testing::read_text;
using quellion::testing::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr const char* kProbeStage = "CORVANTA_EXEC_SELF_STAGE";
constexpr const char* kProbeReport = "CORVANTA_EXEC_SELF_REPORT";

// The arguments of this process after the program's path.
std::vector<std::string> own_arguments() {
  auto args = quellion::testing::own_command_line();
  args.erase(args.begin());
  return args;
}

// This test program, started by the exec_self test below, runs here before any test: in the
// first stage it replaces its own file, as an update's installer does, and restarts itself with
// the arguments it was given; in the second it reports its arguments, one a line, and ends.
const bool exec_self_probe = [] {
  const char* stage = std::getenv(kProbeStage);
  const char* report = std::getenv(kProbeReport);
  if (!stage || !report) return false;
  std::ofstream out(report, std::ios::app);
  if (std::string_view(stage) == "replace") {
    auto exe = fs::read_symlink("/proc/self/exe");
    fs::copy_file(exe, exe.string() + ".new");
    fs::rename(exe.string() + ".new", exe);
    ::setenv(kProbeStage, "restarted", 1);
    out << "restarting\n" << std::flush;
    out << "failed: " << exec_self(own_arguments()) << std::endl;
    std::_Exit(1);
  }
  out << "restarted " << fs::read_symlink("/proc/self/exe").string() << "\n";
  for (const auto& a : own_arguments()) out << a << "\n";
  out.close();
  std::_Exit(0);
}();

// Gone, or a zombie that only waits to be reaped by whoever inherited it.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string fields;
  if (!std::getline(stat, fields)) return true;
  auto state = fields.rfind(") ");
  return state != std::string::npos && fields.compare(state + 2, 1, "Z") == 0;
}

}  // namespace

TEST(SpawnAndWait, PassesArgumentsAsTheyAreAndReportsHowTheProgramEnded) {
  TempDir tmp;
  auto out = (tmp / "args").string();
  // Prints each argument on its own line, then ends as the first one says.
  const std::string script = "printf '%s\\n' \"$@\" > '" + out + "'; eval \"$1\"";
  struct Case {
    std::vector<std::string> args;
    ProcessExit exit;
  };
  const Case cases[] = {
      {{"exit 0", "plain"}, {false, 0}},
      {{"exit 3", "with space", "", "quote\"s 'and' $HOME `x` \\"}, {false, 3}},
      {{"kill -TERM $$"}, {true, 15}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-c", script, "sh"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto ended = spawn_and_wait("/bin/sh", args);
    ASSERT_TRUE(ended) << ended.error().message;
    EXPECT_EQ(*ended, c.exit) << c.args[0];
    std::string expected;
    for (const auto& a : c.args) expected += a + "\n";
    EXPECT_EQ(read_text(out), expected);
  }
}

TEST(SpawnAndWait, AProgramPastItsTimeLimitIsKilledWithWhatItStarted) {
  TempDir tmp;
  auto child = (tmp / "child").string();
  struct Case {
    std::string script;
    std::chrono::milliseconds limit;
    std::optional<ProcessExit> exit;  // none: stopped at the limit
  };
  const Case cases[] = {
      {"exit 4", std::chrono::seconds(30), ProcessExit{false, 4}},
      {"kill -TERM $$", std::chrono::seconds(30), ProcessExit{true, 15}},
      // Long enough for the shell to note its child even on a busy machine.
      {"sleep 600 & echo $! > '" + child + "'; wait", std::chrono::seconds(3), {}},
      {"trap '' TERM; while :; do sleep 1; done", std::chrono::milliseconds(300), {}},
  };
  for (const auto& c : cases) {
    auto ended = spawn_and_wait("/bin/sh", {"-c", c.script}, c.limit);
    if (c.exit) {
      ASSERT_TRUE(ended) << c.script << ": " << ended.error().message;
      EXPECT_EQ(*ended, *c.exit) << c.script;
      continue;
    }
    ASSERT_FALSE(ended) << c.script;
    EXPECT_TRUE(ended.error().started);
    EXPECT_TRUE(ended.error().timed_out);
    EXPECT_FALSE(ended.error().message.empty());
  }
  // The program's own child went with it.
  ASSERT_TRUE(fs::exists(child));
  const pid_t pid = std::stoi(read_text(child));
  EXPECT_TRUE(eventually([pid] { return process_gone(pid); })) << pid;
}

TEST(SpawnAndWait, AProgramThatCannotStartIsReportedAsNotStarted) {
  TempDir tmp;
  const std::filesystem::path cases[] = {tmp / "missing", tmp.path()};
  for (const auto& program : cases) {
    auto ended = spawn_and_wait(program, {});
    ASSERT_FALSE(ended) << program;
    EXPECT_FALSE(ended.error().started);
    EXPECT_FALSE(ended.error().message.empty());
  }
}

TEST(RunOnThreadWithStack, RunsOnAnotherThreadWithTheStackAskedFor) {
  constexpr std::size_t kStack = 8u * 1024 * 1024;
  std::thread::id ran_on;
  std::size_t stack = 0;
  auto done = run_on_thread_with_stack(kStack, [&] {
    ran_on = std::this_thread::get_id();
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(done) << done.error();
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_GE(stack, kStack);
}

TEST(ExecSelf, StartsTheReplacedProgramFileAfreshWithTheArgumentsGiven) {
  ASSERT_FALSE(exec_self_probe);
  TempDir tmp;
  auto program = tmp / "phone";
  fs::copy_file("/proc/self/exe", program);
  auto report = tmp / "report";
  ::setenv(kProbeStage, "replace", 1);
  ::setenv(kProbeReport, report.c_str(), 1);
  auto ended = spawn_and_wait(program, {"--minimized", "with space", "", "tel:100"});
  ::unsetenv(kProbeStage);
  ::unsetenv(kProbeReport);
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_EQ(*ended, (ProcessExit{false, 0}));
  // The new file at the old path, not the deleted one, with the arguments exactly as given
  // (which of them a restart passes on is the program's choice).
  EXPECT_EQ(read_text(report),
            "restarting\nrestarted " + program.string() + "\n--minimized\nwith space\n\ntel:100\n");
}
