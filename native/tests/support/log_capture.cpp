/*
 * Installs a log writer that appends each line to a mutex-guarded vector and clears the writer on
 * destruction. The lambda holds this, so logging must not reach it after the object is gone.
 * Readers work on a copy taken under the lock.
 */
#include "support/log_capture.h"

#include "lib/log.h"

namespace quellion::testing {

LogCapture::LogCapture() {
  log::set_writer([this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() {
  log::set_writer(nullptr);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::matching(std::initializer_list<std::string_view> parts) const {
  std::vector<std::string> out;
  for (const auto& line : lines()) {
    bool all = true;
    // With an empty parts list, every line matches.
    for (auto p : parts) all = all && line.find(p) != std::string::npos;
    if (all) out.push_back(line);
  }
  return out;
}

std::string LogCapture::all() const {
  std::string out;
  for (const auto& l : lines()) out += l + "\n";
  return out;
}

}  // namespace quellion::testing
