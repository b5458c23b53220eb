// A network on which no name is ever resolved: the system's resolver asks a DNS server on
// loopback that takes every question and answers none, as on a captive or broken network.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace quellion::testing {

class NeverAnsweringDns {
 public:
  // Moves this process into a network and a mount namespace of its own (only loopback, up) whose
  // /etc/resolv.conf names the silent server, with the longest waits the resolver allows, so a
  // lookup of a name that /etc/hosts lacks lasts minutes. Needs root, and a process that has not
  // started a thread yet (a death test's child); the error says why it could not.
  static std::expected<std::unique_ptr<NeverAnsweringDns>, std::string> install();
  ~NeverAnsweringDns();
  NeverAnsweringDns(const NeverAnsweringDns&) = delete;
  NeverAnsweringDns& operator=(const NeverAnsweringDns&) = delete;

  // The names asked about so far, in the order the questions arrived (repeats included).
  std::vector<std::string> names();

 private:
  explicit NeverAnsweringDns(int fd) : fd_(fd) {}
  int fd_;
  std::vector<std::string> names_;
};

}  // namespace quellion::testing
