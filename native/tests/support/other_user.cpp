/*
 * Runs a one-shot TCP client under another uid in a forked child and hands the bytes it receives
 * back to the parent over a pipe. The child connects to loopback, writes the request, and copies
 * every reply byte into the pipe until the server closes or its 10-second receive limit runs out.
 * The parent collects from the pipe for at most 15 seconds, kills the child at that deadline, and
 * throws unless the child exited with status 0.
 */
#include "support/other_user.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace quellion::testing {

bool running_as_root() {
  return ::geteuid() == 0;
}

std::string exchange_as_user(unsigned uid, std::uint16_t port, std::string_view bytes) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    // Only async-signal-safe calls from here: the parent has threads.
    ::close(pipe_fds[0]);
    // The group is changed first, because after setuid the process may no longer change it; the
    // same number serves as uid and gid. Exit codes 2 to 4 show which step failed in the status
    // the parent reports.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    if (::write(fd, bytes.data(), bytes.size()) < 0) ::_exit(4);
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      if (::write(pipe_fds[1], buffer, static_cast<std::size_t>(n)) < 0) break;
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The parent's copy of the write end is closed above, so a read returns 0 once the child has
  // exited and no writer is left.
  std::string received;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    // Polls in 200 ms steps so the deadline is checked even while the child sends nothing.
    if (::poll(&p, 1, 200) > 0) {
      const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      break;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // status is the raw wait status and is printed as it is.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the other user's client failed (status " + std::to_string(status) +
                             ")");
  return received;
}

}  // namespace quellion::testing
