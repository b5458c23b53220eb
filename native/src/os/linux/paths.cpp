/*
 * Finds the user's folders and the program's own file on Linux: the XDG variables with HOME
 * fallbacks for data and config, the /proc link for the executable, and a child run of
 * xdg-user-dir for Documents, whose output is read back through a pipe. Every failure comes back
 * as a display text, never as an exception.
 */
#include "os/paths.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "os/linux/environment.h"
#include "os/linux/xdg.h"

namespace quellion::os {
namespace {

std::expected<std::filesystem::path, std::string> xdg_home(const char* var, const char* fallback) {
  // Only an absolute value counts, so an empty or relative setting falls back: XDG_DATA_HOME=data
  // with HOME=/home/u gives /home/u/.local/share.
  if (const char* v = std::getenv(var); v && *v == '/') return std::filesystem::path(v);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::unexpected(std::string("HOME is not set"));
  return std::filesystem::path(home) / fallback;
}

}  // namespace

namespace xdg {

std::expected<std::filesystem::path, std::string> config_home() {
  return xdg_home("XDG_CONFIG_HOME", ".config");
}

std::expected<std::filesystem::path, std::string> data_home() {
  return xdg_home("XDG_DATA_HOME", ".local/share");
}

}  // namespace xdg

std::expected<std::filesystem::path, std::string> data_dir(std::string_view identifier) {
  auto base = xdg::data_home();
  // The XDG lookup's reason is kept after a prefix, so the caller can show why no folder was
  // found.
  if (!base) return std::unexpected("cannot determine the data folder: " + base.error());
  return *base / std::string(identifier);
}

std::expected<std::filesystem::path, std::string> executable_path() {
  std::error_code ec;
  // The error_code overload turns a failed readlink into error text instead of throwing.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return p;
}

std::expected<std::filesystem::path, std::string> documents_dir() {
  int out[2];
  // Close-on-exec keeps the pipe out of the child; dup2 puts a copy of the write end on its
  // standard output, and that copy stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char prog[] = "xdg-user-dir";
  char arg[] = "DOCUMENTS";
  char* argv[] = {prog, arg, nullptr};
  posix_spawnattr_t attr;
  init_spawn_attributes(&attr, 0);
  pid_t pid = 0;
  // The p variant searches PATH for the helper; the child gets the kept environment and a default
  // SIGPIPE.
  int rc = posix_spawnp(&pid, prog, &actions, &attr, argv, given_environ());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // rc is the spawn's own error number, not errno, so it goes to strerror directly.
  if (rc != 0) {
    ::close(out[0]);
    return std::unexpected(
        fmt::format("Cannot determine the Documents folder: {}", std::strerror(rc)));
  }
  // The parent's write end is already closed, so the read ends at end of file once the child
  // closes its standard output.
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // Reaps the child and retries when a signal interrupts the wait.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // A failed run, an empty answer or a relative one is refused; "/home/u/Documents\n" has already
  // lost its newline here.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty() || text.front() != '/')
    return std::unexpected(std::string("Cannot determine the Documents folder"));
  return std::filesystem::path(text);
}

}  // namespace quellion::os
