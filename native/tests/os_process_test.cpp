// The platform layer's process services: running a program and waiting for it, and a thread
// with a large stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

#include "os/process.h"
#include "support/temp_dir.h"

using namespace quellion::os;
using quellion::testing::read_text;
using quellion::testing::TempDir;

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
