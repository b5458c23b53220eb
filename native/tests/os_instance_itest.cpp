// The single-instance socket: hand-over, stale sockets, simultaneous starts and the folder checks.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "os/instance.h"
#include "support/temp_dir.h"

using namespace quellion::os;
using quellion::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Serves `count` hand-overs on a listening socket, the way the running instance does.
std::vector<InstanceMessage> serve(int listen_fd, int count) {
  std::vector<InstanceMessage> got;
  while (static_cast<int>(got.size()) < count) {
    pollfd p{listen_fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    EXPECT_EQ(*peer_uid(fd), ::getuid());
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      auto decoded = decode_instance_message(buf);
      EXPECT_TRUE(decoded);
      if (decoded && *decoded) {
        got.push_back(**decoded);
        ::send(fd, &kInstanceAck, 1, MSG_NOSIGNAL);
        break;
      }
    }
    ::close(fd);
  }
  return got;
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

TEST(SingleInstance, LaterStartHandsOverItsArgumentsAndFolder) {
  TempDir tmp;
  auto first = claim_instance(tmp.path(), {{"prog"}, "/"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_FALSE(first->handed_over);
  ASSERT_GE(first->listen_fd, 0);
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "instance.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);

  std::vector<InstanceMessage> got;
  std::thread server([&] { got = serve(first->listen_fd, 1); });
  InstanceMessage second_msg{{"prog", "tel:100"}, "/work"};
  auto second = claim_instance(tmp.path(), second_msg);
  server.join();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->handed_over);
  EXPECT_EQ(second->listen_fd, -1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], second_msg);
  ::close(first->listen_fd);
}

TEST(SingleInstance, StaleSocketIsReplaced) {
  TempDir tmp;
  // A socket file left behind by an instance that died: bound, then closed.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (tmp / "instance.sock").string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(path));

  auto claim = claim_instance(tmp.path(), {{"prog"}, "/"});
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_FALSE(claim->handed_over);
  EXPECT_GE(claim->listen_fd, 0);
  ::close(claim->listen_fd);
}

TEST(SingleInstance, SimultaneousStartsMakeExactlyOneRunningInstance) {
  TempDir tmp;
  constexpr int kStarts = 6;
  std::atomic<int> primaries{0};
  std::mutex m;
  std::vector<InstanceMessage> delivered;
  std::vector<std::thread> starts;
  for (int i = 0; i < kStarts; ++i) {
    starts.emplace_back([&, i] {
      auto claim = claim_instance(tmp.path(), {{"prog", std::to_string(i)}, "/"});
      ASSERT_TRUE(claim) << claim.error();
      if (!claim->handed_over) {
        ++primaries;
        auto got = serve(claim->listen_fd, kStarts - 1);
        std::lock_guard lock(m);
        delivered = std::move(got);
        ::close(claim->listen_fd);
      }
    });
  }
  for (auto& t : starts) t.join();
  EXPECT_EQ(primaries.load(), 1);
  EXPECT_EQ(delivered.size(), static_cast<size_t>(kStarts - 1));
}

TEST(SingleInstance, FolderMustBeThisUsersOwnPrivateFolder) {
  TempDir tmp;
  auto open_dir = tmp / "open";
  fs::create_directory(open_dir);
  fs::permissions(open_dir, fs::perms::all);
  ASSERT_TRUE(ensure_private_dir(open_dir));
  EXPECT_EQ(fs::status(open_dir).permissions() & fs::perms::all, fs::perms::owner_all);

  quellion::testing::write_text(tmp / "file", "x");
  EXPECT_FALSE(ensure_private_dir(tmp / "file"));
  fs::create_directory_symlink(open_dir, tmp / "link");
  EXPECT_FALSE(ensure_private_dir(tmp / "link"));

  if (::getuid() == 0) {
    auto foreign = tmp / "foreign";
    fs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    auto r = ensure_private_dir(foreign);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("another user"), std::string::npos);
  }
}

TEST(SingleInstance, RuntimeFolderOrPrivateTmpFallback) {
  TempDir tmp;
  auto runtime = tmp / "run";
  fs::create_directory(runtime, tmp.path());
  fs::permissions(runtime, fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  auto dir = instance_dir("com.corvanta.phone.test");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, runtime / "com.corvanta.phone.test");

  ::unsetenv("XDG_RUNTIME_DIR");
  dir = instance_dir("com.corvanta.phone.test");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, fs::path("/tmp") / ("com.corvanta.phone.test-" + std::to_string(::getuid())));
  EXPECT_EQ(fs::status(*dir).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::remove_all(*dir);
}
