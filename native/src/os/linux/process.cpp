/*
 * Starts, replaces and waits for processes on Linux, always passing the environment kept at
 * start-up. keep_given_environment copies environ once into a record that lives for the whole
 * process; given_environ and given_environment read it, or the live environment before it exists.
 * init_spawn_attributes resets SIGPIPE in every child, undoing ignore_broken_pipes. Also runs a
 * function on a thread with a chosen stack size and writes unbuffered to standard output.
 */
#include "os/process.h"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "os/linux/environment.h"
#include "os/paths.h"

extern char** environ;

namespace quellion::os {
namespace {

// The pthread entry point: arg is the caller's std::function, which stays alive because the caller
// joins before returning.
void* call_function(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

struct KeptEnvironment {
  std::vector<std::string> entries;
  // Filled only after every entry is added, because growing entries could move the strings'
  // characters.
  std::vector<char*> pointers;  // into entries, ended by a null pointer
};

std::once_flag kept_once;
// Null until the first keep; stored only once the record is complete, so a reader never sees a
// half-built one.
std::atomic<const KeptEnvironment*> kept{nullptr};

}  // namespace

void keep_given_environment() {
  std::call_once(kept_once, [] {
    // Never deleted, so the pointers stay valid for every later spawn or exec.
    auto* env = new KeptEnvironment();  // lives as long as the process
    for (char** e = environ; e && *e; ++e) env->entries.emplace_back(*e);
    for (auto& entry : env->entries) env->pointers.push_back(entry.data());
    env->pointers.push_back(nullptr);
    kept.store(env);
  });
}

char* const* given_environ() {
  const KeptEnvironment* env = kept.load();
  return env ? env->pointers.data() : environ;
}

// Without POSIX_SPAWN_SETSIGDEF the default-signal set is ignored, so it is added to whatever
// flags the caller passes.
void init_spawn_attributes(posix_spawnattr_t* attr, short flags) {
  ::posix_spawnattr_init(attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(attr, &defaults);
  ::posix_spawnattr_setflags(attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF));
}

std::vector<std::string> given_environment() {
  // Returns a copy; the kept record itself never changes.
  if (const KeptEnvironment* env = kept.load()) return env->entries;
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return entries;
}

std::string_view platform_name() {
  return "linux";
}

std::expected<ProcessExit, SpawnError> spawn_and_wait(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    std::optional<std::chrono::milliseconds> time_limit) {
  std::string path = program.string();
  std::vector<std::string> owned(args);
  // argv needs mutable char pointers, so path and the copied args own the strings until the call
  // returns; the program's path comes first.
  std::vector<char*> argv{path.data()};
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  // A group of its own, so that a program that overstays is stopped with its children.
  init_spawn_attributes(&attr, time_limit ? POSIX_SPAWN_SETPGROUP : 0);
  // Group 0 makes the child's own pid its group id, which kill(-pid) targets below.
  if (time_limit) ::posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  // Starting at ETXTBSY enters the loop; at most 20 tries 50 ms apart, about a second in all.
  int rc = ETXTBSY;
  // Another thread's fork may briefly hold a just-closed write descriptor of the program; that
  // passes.
  for (int attempt = 0; attempt < 20 && rc == ETXTBSY; ++attempt) {
    rc = ::posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), given_environ());
    if (rc == ETXTBSY) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(SpawnError{false, false, std::strerror(rc)});
  int status = 0;
  if (time_limit) {
    const auto deadline = std::chrono::steady_clock::now() + *time_limit;
    // The poll interval doubles 1, 2, 4 … 64, then stays at 100 ms, and no sleep runs past the
    // deadline.
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      pid_t ended = ::waitpid(pid, &status, WNOHANG);
      if (ended == pid) break;
      // An interrupted wait just polls again; any other failure means the child is lost, so
      // started is set.
      if (ended < 0 && errno != EINTR)
        return std::unexpected(SpawnError{true, false, std::strerror(errno)});
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        ::kill(-pid, SIGKILL);
        // Waits for the killed child so that it does not remain a zombie.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(SpawnError{true, true, "it did not end in time and was killed"});
      }
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
  } else {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return std::unexpected(SpawnError{true, false, std::strerror(errno)});
    }
  }
  if (WIFEXITED(status)) return ProcessExit{false, WEXITSTATUS(status)};
  // Not exited normally means a signal ended it; its number goes in code.
  return ProcessExit{true, WTERMSIG(status)};
}

std::string exec_self(const std::vector<std::string>& args) {
  auto exe = executable_path();
  if (!exe) return exe.error();
  // A replaced program file leaves the link naming the old image as "(deleted)".
  std::string path = exe->string();
  constexpr std::string_view kDeleted = " (deleted)";
  // "/opt/q/bin/q (deleted)" becomes "/opt/q/bin/q", the file now at that path.
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  std::vector<std::string> owned(args);
  std::vector<char*> argv{path.data()};
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execve(path.c_str(), argv.data(), given_environ());
  // execve returns only on failure, leaving the reason in errno.
  return std::strerror(errno);
}

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                          const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A size the system rejects skips thread creation, and its error is returned.
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (rc == 0)
    rc = pthread_create(&thread, &attr, &call_function,
                        const_cast<void*>(static_cast<const void*>(&fn)));
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  // Joining keeps fn and its captures alive for the whole call.
  pthread_join(thread, nullptr);
  return {};
}

void ignore_broken_pipes() {
  ::signal(SIGPIPE, SIG_IGN);
}

void write_stdout(std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  // A short write advances through the rest; an error or a zero-byte write stops silently.
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace quellion::os
