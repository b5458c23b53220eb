// The shared HTTP client on loopback. BM_SlowServiceRequestsAtOnce: N requests sent at once to a
// plain HTTP service that answers each after 1 s, timed until the last answer, against one
// request alone in the same iteration; "vs_one_request" near 1 means the requests waited for the
// service together, not for each other. BM_NewTlsConnectionsAtOnce: N requests at once to a TLS
// service that answers at once, each on a new connection (handshake and certificate check), with
// one plain request to another service sent right after them: the processor time the client's
// own thread spends per connection, and how long the plain request waits for its answer.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/runtime.h"
#include "service/http_client.h"
#include "support/delayed_http_server.h"
#include "support/temp_dir.h"
#include "support/tls_test_server.h"

namespace {

namespace qs = quellion::service;
using Clock = std::chrono::steady_clock;

double seconds_for(const std::shared_ptr<qs::HttpClient>& client, const std::string& url, int n) {
  std::vector<std::future<std::expected<qs::HttpResponse, qs::HttpError>>> answers;
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i)
    answers.push_back(boost::asio::co_spawn(quellion::rt::io(),
                                            qs::service_request(client, "GET", url).send(),
                                            boost::asio::use_future));
  for (auto& a : answers) {
    auto r = a.get();
    if (!r || r->status() != 200) throw std::runtime_error("a request failed");
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_SlowServiceRequestsAtOnce(benchmark::State& state) {
  quellion::testing::DelayedHttpServer server(
      [](const std::string&) { return std::optional(std::chrono::milliseconds(1000)); });
  auto client = *qs::build_http_client();
  const std::string url = server.url("/v1/slow");
  const int n = static_cast<int>(state.range(0));
  double batch = 0, single = 0;
  for (auto _ : state) {
    single += seconds_for(client, url, 1);
    const double s = seconds_for(client, url, n);
    batch += s;
    state.SetIterationTime(s);
  }
  state.counters["vs_one_request"] = batch / single;
}
BENCHMARK(BM_SlowServiceRequestsAtOnce)
    ->ArgName("requests")
    ->Arg(50)
    ->Arg(200)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The ids of this process's threads.
std::set<long> thread_ids() {
  std::set<long> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(std::stol(entry.path().filename().string()));
  return ids;
}

// Processor time a thread of this process has used so far, in seconds (the scheduler's record).
double thread_cpu_seconds(long id) {
  std::ifstream in("/proc/self/task/" + std::to_string(id) + "/schedstat");
  long long ns = 0;
  if (!(in >> ns)) throw std::runtime_error("no scheduler record of the client's thread");
  return static_cast<double>(ns) / 1e9;
}

void BM_NewTlsConnectionsAtOnce(benchmark::State& state) {
  quellion::testing::TempDir dir;
  auto pki = quellion::testing::make_test_pki(dir / "pki", "Bench Root");
  // The server closes every connection, so each request makes a new one.
  quellion::testing::TlsTestServer server(pki, quellion::testing::TlsTestServer::Mode::answer);
  quellion::testing::DelayedHttpServer plain(
      [](const std::string&) { return std::optional(std::chrono::milliseconds(0)); });
  qs::HttpClientOptions options;
  options.total_timeout = std::chrono::seconds(60);
  options.extra_root_pem = pki.ca_pem;
  // The client's thread is the one thread that building it starts.
  quellion::rt::io();
  const auto before = thread_ids();
  auto client = *qs::build_http_client(options);
  std::vector<long> started;
  for (long id : thread_ids())
    if (!before.contains(id)) started.push_back(id);
  if (started.size() != 1) throw std::runtime_error("the client's thread was not found");
  const long client_thread = started.front();

  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/v1/x";
  const int n = static_cast<int>(state.range(0));
  double cpu = 0, plain_wait = 0;
  for (auto _ : state) {
    const double cpu_before = thread_cpu_seconds(client_thread);
    std::vector<std::future<std::expected<qs::HttpResponse, qs::HttpError>>> answers;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i)
      answers.push_back(boost::asio::co_spawn(quellion::rt::io(),
                                              qs::service_request(client, "GET", url).send(),
                                              boost::asio::use_future));
    plain_wait += seconds_for(client, plain.url("/v1/plain"), 1);
    for (auto& a : answers) {
      auto r = a.get();
      if (!r || r->status() != 200) throw std::runtime_error("a request failed");
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    cpu += thread_cpu_seconds(client_thread) - cpu_before;
  }
  const double iterations = static_cast<double>(state.iterations());
  // An inverted rate: seconds over (requests / 1000), which is milliseconds per request.
  state.counters["ms_per_connection"] =
      benchmark::Counter(static_cast<double>(n) * iterations / 1000.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["cpu_ms_per_connection"] = cpu * 1000.0 / (static_cast<double>(n) * iterations);
  state.counters["plain_answer_ms"] = plain_wait * 1000.0 / iterations;
}
BENCHMARK(BM_NewTlsConnectionsAtOnce)
    ->ArgName("requests")
    ->Arg(1)
    ->Arg(100)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
