// Loaded into the program with LD_PRELOAD by the end-to-end tests: notes every change of the
// process's environment (setenv, unsetenv, putenv, clearenv) with the number of threads the
// process had at that moment, one line each in the file CORVANTA_ENV_PROBE_LOG names:
// "<pid> <threads> <call> <name>". A call that leaves the environment as it was (the same value
// set again, a variable that is not there removed) is not a change and is not noted.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

int log_fd = -1;

__attribute__((constructor)) void open_log() {
  if (const char* path = std::getenv("CORVANTA_ENV_PROBE_LOG"))
    log_fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// The "Threads:" count of /proc/self/status; 0 when it cannot be read.
int thread_count() {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  const char* at = std::strstr(buf, "\nThreads:");
  return at ? std::atoi(at + 9) : 0;
}

void note(const char* call, const char* name, size_t name_length) {
  if (log_fd < 0) return;
  char line[512];
  int n = std::snprintf(line, sizeof line, "%d %d %s %.*s\n", static_cast<int>(::getpid()),
                        thread_count(), call, static_cast<int>(name_length), name);
  if (n > 0) (void)!::write(log_fd, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line);
}

template <typename Fn>
Fn next(const char* symbol) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, symbol));
}

}  // namespace

extern "C" {

int setenv(const char* name, const char* value, int overwrite) {
  static auto real = next<int (*)(const char*, const char*, int)>("setenv");
  const char* before = std::getenv(name);
  if (!before || (overwrite && std::strcmp(before, value) != 0))
    note("setenv", name, std::strlen(name));
  return real(name, value, overwrite);
}

int unsetenv(const char* name) {
  static auto real = next<int (*)(const char*)>("unsetenv");
  if (std::getenv(name)) note("unsetenv", name, std::strlen(name));
  return real(name);
}

int putenv(char* entry) {
  static auto real = next<int (*)(char*)>("putenv");
  const char* eq = std::strchr(entry, '=');
  size_t length = eq ? static_cast<size_t>(eq - entry) : std::strlen(entry);
  char name[256];
  if (length < sizeof name) {
    std::memcpy(name, entry, length);
    name[length] = '\0';
    const char* before = std::getenv(name);
    if (eq ? (!before || std::strcmp(before, eq + 1) != 0) : before != nullptr)
      note("putenv", entry, length);
  } else {
    note("putenv", entry, length);
  }
  return real(entry);
}

int clearenv() {
  static auto real = next<int (*)()>("clearenv");
  if (environ && *environ) note("clearenv", "", 0);
  return real();
}

}  // extern "C"
