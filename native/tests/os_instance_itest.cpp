// The single-instance channel: hand-over, stale sockets, simultaneous starts, stalled and
// foreign later starts, and the checks of the socket's folder.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "os/instance.h"
#include "support/temp_dir.h"

using namespace quellion::os;
using quellion::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Collects what a running instance reports.
struct Received {
  std::mutex mutex;
  std::vector<InstanceMessage> messages;
  std::vector<std::string> warnings;

  InstanceEvents events() {
    InstanceEvents e;
    e.message = [this](InstanceMessage m) {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(m));
    };
    e.warning = [this](std::string_view w) {
      std::lock_guard lock(mutex);
      warnings.emplace_back(w);
    };
    return e;
  }
  size_t message_count() {
    std::lock_guard lock(mutex);
    return messages.size();
  }
  bool warned(std::string_view part) {
    std::lock_guard lock(mutex);
    for (const auto& w : warnings)
      if (w.find(part) != std::string::npos) return true;
    return false;
  }
};

// Runs the running instance's side the way an event loop does: waits for its descriptor and
// processes, until `done` or a bounded time has passed.
template <typename Done>
void serve_until(InstanceListener& listener, Done done,
                 std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto fd = listener.descriptor();
  ASSERT_TRUE(fd);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{*fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) listener.process();
  }
}

// A fresh runtime folder per test, so tests that run side by side never meet.
class Instance : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(tmp_fallback()); }

  fs::path tmp_fallback() const {
    return fs::path("/tmp") / (id + "-" + std::to_string(::getuid()));
  }

  TempDir tmp;
  fs::path runtime = tmp / "run";
  std::string id = "com.corvanta.phone.test-" + std::to_string(::getpid());
  fs::path dir = runtime / id;
};

// A connection to the running instance's socket, as a later start makes it.
int connect_to(const fs::path& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.native().size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST(InstanceMessage, RoundTripsInAnyNumberOfPieces) {
  InstanceMessage m{{"/usr/bin/corvanta-phone", "tel:+1 555 0100", "", std::string("a\0b", 3)},
                    "/home/u/\xC3\xA9"};
  std::string wire = encode_instance_message(m);
  for (size_t cut = 0; cut < wire.size(); ++cut) {
    auto partial = decode_instance_message(std::string_view(wire).substr(0, cut));
    ASSERT_TRUE(partial) << cut;
    EXPECT_FALSE(*partial) << cut;
  }
  auto whole = decode_instance_message(wire);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ(**whole, m);
}

TEST(InstanceMessage, RefusesForeignAndOversizedInput) {
  EXPECT_FALSE(decode_instance_message("GET / HTTP/1.1\r\n"));
  EXPECT_FALSE(decode_instance_message("X"));
  std::string huge = "CVI1";
  huge += std::string("\xff\xff\xff\x7f", 4);  // a count no sender would use
  EXPECT_FALSE(decode_instance_message(huge));
  EXPECT_FALSE(decode_instance_message(std::string(kMaxInstanceMessageBytes + 1, 'C')));
}

TEST_F(Instance, LaterStartHandsOverItsArgumentsAndFolder) {
  Received first_got;
  auto first = claim_instance(id, {{"prog"}, "/"}, first_got.events());
  ASSERT_TRUE(first) << first.error();
  ASSERT_FALSE(first->handed_over);
  ASSERT_TRUE(first->listener);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "instance.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  std::atomic<bool> done{false};
  std::thread server([&] { serve_until(*first->listener, [&] { return done.load(); }); });
  InstanceMessage second_msg{{"prog", "tel:100"}, "/work"};
  Received second_got;
  auto second = claim_instance(id, second_msg, second_got.events());
  done = true;
  server.join();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->handed_over);
  EXPECT_FALSE(second->listener);
  // The running instance had the whole message before it confirmed.
  EXPECT_TRUE(second_got.warnings.empty()) << second_got.warnings.front();
  ASSERT_EQ(first_got.messages.size(), 1u);
  EXPECT_EQ(first_got.messages[0], second_msg);
}

// A running instance that holds the socket but does not confirm (hung: it never reads; or it
// reads and hangs up without answering) is reported within the time limit, whatever the size of
// the message, and keeps its socket: the later start neither succeeds nor takes over.
TEST_F(Instance, AnInstanceThatDoesNotConfirmIsReportedInTime) {
  struct Case {
    const char* what;
    std::size_t arg_bytes;
    bool reads;  // reads the whole message, then hangs up without the confirmation
  };
  const Case cases[] = {{"never reads, short message", 10, false},
                        {"never reads, message larger than the socket buffer", 900'000, false},
                        {"reads and hangs up", 10, true}};
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all);
  const fs::path socket_path = dir / "instance.sock";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The hung instance: a socket that listens and does no more than the case says.
    fs::remove(socket_path);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.native().size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    std::thread server([&] {
      if (!c.reads) return;
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return;
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string buf;
      char chunk[4096];
      for (;;) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        auto decoded = decode_instance_message(buf);
        if (!decoded || *decoded) break;
      }
      ::close(fd);
    });
    InstanceMessage message{{"prog", std::string(c.arg_bytes, '5')}, "/"};
    auto start = std::chrono::steady_clock::now();
    auto claim = claim_instance(id, message, {});
    auto took = std::chrono::steady_clock::now() - start;
    server.join();
    ::close(listener);
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_TRUE(claim->unconfirmed);
    EXPECT_FALSE(claim->handed_over);
    EXPECT_FALSE(claim->listener);
    EXPECT_LT(took, std::chrono::seconds(20));
    // The running instance's socket was left in place for it.
    struct stat st {};
    EXPECT_EQ(::stat(socket_path.c_str(), &st), 0);
  }
}

TEST_F(Instance, StaleSocketIsReplaced) {
  // A socket file left behind by an instance that died: bound, then closed.
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir / "instance.sock").string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(path));

  auto claim = claim_instance(id, {{"prog"}, "/"}, {});
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_FALSE(claim->handed_over);
  EXPECT_TRUE(claim->listener);
}

TEST_F(Instance, SimultaneousStartsMakeExactlyOneRunningInstance) {
  constexpr int kStarts = 6;
  std::atomic<int> primaries{0};
  std::atomic<int> handed_over{0};
  Received got;
  std::vector<std::thread> starts;
  for (int i = 0; i < kStarts; ++i) {
    starts.emplace_back([&, i] {
      auto claim = claim_instance(id, {{"prog", std::to_string(i)}, "/"}, got.events());
      ASSERT_TRUE(claim) << claim.error();
      if (claim->handed_over) {
        ++handed_over;
        return;
      }
      ++primaries;
      serve_until(*claim->listener, [&] { return got.message_count() == kStarts - 1; });
    });
  }
  for (auto& t : starts) t.join();
  EXPECT_EQ(primaries.load(), 1);
  EXPECT_EQ(handed_over.load(), kStarts - 1);
  EXPECT_EQ(got.message_count(), static_cast<size_t>(kStarts - 1));
}

TEST_F(Instance, StalledAndMalformedLaterStartsAreDroppedAndOthersStillServed) {
  Received got;
  auto running = claim_instance(id, {{"prog"}, "/"}, got.events());
  ASSERT_TRUE(running) << running.error();
  ASSERT_FALSE(running->handed_over);
  auto& listener = *running->listener;

  // One sends half a message and stalls; one sends something that is no message at all.
  int stalled = connect_to(dir / "instance.sock");
  ASSERT_GE(stalled, 0);
  std::string half = encode_instance_message({{"prog", "tel:1"}, "/"}).substr(0, 9);
  ASSERT_EQ(::send(stalled, half.data(), half.size(), MSG_NOSIGNAL), ssize_t(half.size()));
  int foreign = connect_to(dir / "instance.sock");
  ASSERT_GE(foreign, 0);
  ASSERT_EQ(::send(foreign, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);

  // A proper later start is served meanwhile.
  std::atomic<bool> second_done{false};
  std::expected<InstanceClaim, std::string> second;
  std::thread later([&] {
    second = claim_instance(id, {{"prog", "tel:2"}, "/"}, {});
    second_done = true;
  });
  serve_until(listener, [&] { return second_done.load() && got.message_count() == 1; });
  later.join();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->handed_over);
  ASSERT_EQ(got.message_count(), 1u);
  EXPECT_EQ(got.messages[0].args.back(), "tel:2");
  EXPECT_TRUE(got.warned("dropped a message from a later start: not an instance message"));

  // The stalled one is closed once its time is up: its end sees the connection end.
  serve_until(listener, [&] { return got.warned("did not send its arguments in time"); });
  EXPECT_TRUE(got.warned("did not send its arguments in time"));
  pollfd p{stalled, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char byte = 0;
  EXPECT_EQ(::recv(stalled, &byte, 1, 0), 0);
  ::close(stalled);
  ::close(foreign);
}

TEST_F(Instance, OpenFolderIsClosedToOthersAndUnusableFoldersFallBackToPrivateTmp) {
  // An existing folder open to everyone is made private and used.
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::all);
  {
    auto claim = claim_instance(id, {{"prog"}, "/"}, {});
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_TRUE(fs::exists(dir / "instance.sock"));
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  fs::remove_all(dir);

  // A file or a link in its place is refused; the socket then lives in a private /tmp folder.
  auto elsewhere = tmp / "elsewhere";
  fs::create_directory(elsewhere);
  const std::function<void()> blockers[] = {
      [&] { quellion::testing::write_text(dir, "x"); },
      [&] { fs::create_directory_symlink(elsewhere, dir); },
  };
  for (const auto& block : blockers) {
    block();
    Received got;
    auto claim = claim_instance(id, {{"prog"}, "/"}, got.events());
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_TRUE(got.warned("using /tmp instead"));
    EXPECT_TRUE(fs::exists(tmp_fallback() / "instance.sock"));
    EXPECT_FALSE(fs::exists(elsewhere / "instance.sock"));
    EXPECT_EQ(fs::status(tmp_fallback()).permissions() & fs::perms::all, fs::perms::owner_all);
    claim->listener.reset();
    fs::remove_all(tmp_fallback());
    fs::remove(dir);
  }

  if (::getuid() == 0) {
    fs::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    Received got;
    auto claim = claim_instance(id, {{"prog"}, "/"}, got.events());
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_TRUE(got.warned("belongs to another user"));
    EXPECT_TRUE(fs::exists(tmp_fallback() / "instance.sock"));
  }
}

TEST_F(Instance, PrivateTmpFolderWithoutARuntimeFolder) {
  ::unsetenv("XDG_RUNTIME_DIR");
  auto claim = claim_instance(id, {{"prog"}, "/"}, {});
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_TRUE(fs::exists(tmp_fallback() / "instance.sock"));
  EXPECT_EQ(fs::status(tmp_fallback()).permissions() & fs::perms::all, fs::perms::owner_all);
}
