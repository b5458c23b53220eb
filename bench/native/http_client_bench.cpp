// The shared HTTP client on loopback. BM_SlowServiceRequestsAtOnce: N requests sent at once to a
// plain HTTP service that answers each after 1 s, timed until the last answer, against one
// request alone in the same iteration; "vs_one_request" near 1 means the requests waited for the
// service together, not for each other. BM_NewTlsConnectionsAtOnce: N requests at once to a TLS
// service that answers at once, each on a new connection (handshake and certificate check).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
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

void BM_NewTlsConnectionsAtOnce(benchmark::State& state) {
  quellion::testing::TempDir dir;
  auto pki = quellion::testing::make_test_pki(dir / "pki", "Bench Root");
  // The server closes every connection, so each request makes a new one.
  quellion::testing::TlsTestServer server(pki, quellion::testing::TlsTestServer::Mode::answer);
  qs::HttpClientOptions options;
  options.total_timeout = std::chrono::seconds(60);
  options.extra_root_pem = pki.ca_pem;
  auto client = *qs::build_http_client(options);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/v1/x";
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) state.SetIterationTime(seconds_for(client, url, n));
  // An inverted rate: seconds over (requests / 1000), which is milliseconds per request.
  state.counters["ms_per_connection"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()) / 1000.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NewTlsConnectionsAtOnce)
    ->ArgName("requests")
    ->Arg(1)
    ->Arg(50)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
