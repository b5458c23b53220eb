// This process and the ones it starts: other programs, a fresh start of itself, a thread with a
// stack of a chosen size, and its standard output.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellion::os {

struct ProcessExit {
  bool signaled = false;  // ended by a signal (never on Windows)
  int code = 0;           // the exit status, or the signal's number
  bool operator==(const ProcessExit&) const = default;
};

struct SpawnError {
  bool started = false;    // the program ran but was lost while being waited for, or stopped
  bool timed_out = false;  // it was still running when the time limit passed, and was killed
  std::string message;     // the system's text
};

// This platform's name where update addresses and release manifests name it: "linux" or
// "windows".
std::string_view platform_name();

// Keeps the environment this process was started with, before the program changes its own for
// the libraries it loads (which it does only while it has one thread). Every program it starts
// (spawn_and_wait, exec_self, the desktop's opener) gets the kept one. The first call keeps;
// later calls do nothing.
void keep_given_environment();

// The kept environment as "NAME=value" entries; without one kept, the current environment.
std::vector<std::string> given_environment();

// Runs `program` with `args` after its own path and with the given environment (above), and waits
// for it to end. When it has not ended within the time limit it is killed (on Linux with
// everything it started: it runs in a process group of its own) and the error has timed_out.
std::expected<ProcessExit, SpawnError> spawn_and_wait(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// Replaces this process with a fresh start of the program's own file, with `args` after its
// path and the given environment (above). Returns only when that failed, with the reason.
std::string exec_self(const std::vector<std::string>& args);

// Runs `fn` on a new thread whose stack holds `stack_bytes` and waits for it to return.
std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                          const std::function<void()>& fn);

// Makes a write to a pipe whose reader has gone fail with an error instead of ending the process,
// as it would when standard output is a pipe that nobody reads any more. Programs that this
// process starts get the default back. Called first thing at start, before any other thread.
void ignore_broken_pipes();

// Writes all of `bytes` to standard output without buffering. A failure is not reported: there
// is nowhere left to report it.
void write_stdout(std::string_view bytes);

}  // namespace quellion::os
