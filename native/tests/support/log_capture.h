// Collects the log lines written while it lives (instead of standard output).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quellion::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // Lines that contain every one of the given parts.
  std::vector<std::string> matching(std::initializer_list<std::string_view> parts) const;
  std::string all() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace quellion::testing
