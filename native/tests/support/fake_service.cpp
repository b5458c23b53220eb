/*
 * Runs the fake phone service's Python script as a forked child and drives it through HTTP control
 * routes with libcurl. The constructor forks, execs the interpreter with the token, and takes the
 * port from the first line the child writes to stdout through a pipe. Every control call builds
 * its URL from that port, and the JSON helpers each wrap one control() request. wait_for_requests
 * polls requests() until enough matches appear. The destructor stops and reaps the child, so each
 * object owns one process.
 */
#include "support/fake_service.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace quellion::testing {
namespace {

// An environment variable naming the source directory wins; otherwise four parent_path() steps
// from this file's compile-time path reach support, tests, native, then the repository root.
std::string server_script() {
  if (const char* src = std::getenv("CORVANTA_SOURCE_DIR"); src && *src)
    return std::string(src) + "/testing/fake_service/server.py";
  // native/tests/support/fake_service.cpp -> repository root
  auto root =
      std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
  return (root / "testing/fake_service/server.py").string();
}

// Only these two fixed paths are tried, and PATH is not searched, so construction throws when
// neither is executable.
std::string python() {
  for (const char* p : {"/usr/bin/python3", "/usr/local/bin/python3"})
    if (::access(p, X_OK) == 0) return p;
  throw std::runtime_error("python3 not found");
}

// libcurl write callback: appends each chunk to the std::string given as WRITEDATA and returns the
// full size, because returning less makes curl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

FakeService::FakeService(std::string token) : token_(std::move(token)) {
  std::string py = python();
  std::string script = server_script();
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The server must not outlive a test process that dies.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent exited between fork and prctl, the death signal can never fire, so the child
    // quits rather than run orphaned.
    if (::getppid() != parent) ::_exit(1);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    // -u keeps Python's stdout unbuffered, so the port line reaches the pipe as soon as the server
    // prints it.
    const char* argv[] = {py.c_str(), "-u", script.c_str(), "--token", token_.c_str(), nullptr};
    ::execv(py.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  // Only turns a server that never starts into a failure: a starved machine (ThreadSanitizer on
  // two busy processors) can take many seconds to start the interpreter.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // Reads until the first newline. Because the parent closed its copy of the write end, a child
  // that exits makes read() return 0 and ends the loop early.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[64];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // atoi takes the leading digits, so "41235\n" gives 41235; empty or non-numeric output gives 0
  // and counts as a failed start.
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the fake phone service did not start");
  }
}

FakeService::~FakeService() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // After SIGTERM, checks up to 50 times 20 ms apart (about one second), then SIGKILLs; waitpid
  // also reaps the child.
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string FakeService::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string FakeService::control(const char* method, std::string_view path,
                                 const std::string& body) {
  CURL* curl = curl_easy_init();
  std::string url = base_url() + std::string(path);
  std::string response;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 120'000L);  // only a hang fails here
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  // Non-GET bodies carry an explicit size, so package bytes containing NUL are sent whole.
  if (std::string_view(method) != "GET") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // Only transport failures throw; an HTTP error status still returns its body, since no
  // fail-on-error option is set.
  if (rc != CURLE_OK)
    throw std::runtime_error(std::string("control request failed: ") + curl_easy_strerror(rc));
  return response;
}

void FakeService::script(const nlohmann::json& s) {
  control("POST", "/_control/script", s.dump());
}

void FakeService::release(std::string_view hold) {
  control("POST", "/_control/release", nlohmann::json{{"hold", hold}}.dump());
}

nlohmann::json FakeService::requests() {
  return nlohmann::json::parse(control("GET", "/_control/requests"));
}

bool FakeService::wait_for_requests(std::string_view method, std::string_view target,
                                    std::size_t count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::size_t seen = 0;
    for (const auto& r : requests())
      if (r["method"] == method && r["target"] == target) ++seen;
    // Counts exact method and target matches over the whole list, so more than count also
    // succeeds. The list is fetched again every 10 ms until the deadline.
    if (seen >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

nlohmann::json FakeService::contacts() {
  return nlohmann::json::parse(control("GET", "/_control/contacts"));
}

void FakeService::set_contacts(const nlohmann::json& contacts) {
  control("PUT", "/_control/contacts", contacts.dump());
}

nlohmann::json FakeService::texting() {
  return nlohmann::json::parse(control("GET", "/_control/texting"));
}

void FakeService::set_texting(const nlohmann::json& texting) {
  control("PUT", "/_control/texting", texting.dump());
}

void FakeService::set_update(const nlohmann::json& update) {
  control("PUT", "/_control/update", update.dump());
}

void FakeService::put_package(std::string_view name, const std::string& bytes) {
  control("PUT", "/_control/packages/" + std::string(name), bytes);
}

void FakeService::reset() {
  control("POST", "/_control/reset");
}

// Binding to port 0 lets the kernel choose a free loopback port. getsockname reads it back, and
// the socket closes at once, so nothing is left listening.
int unused_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace quellion::testing
