// Log lines: formatting one (plain and coloured), a whole enabled call through the filter to the
// writer, and a call the filter turns away (the cost of a debug line left in a hot path).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/log.h"

namespace {

namespace lg = quellion::log;

constexpr std::string_view kTarget = "quellion_lib::tunnel";

void BM_LogFormatLine(benchmark::State& state) {
  const bool color = state.range(0) != 0;
  const auto now = std::chrono::system_clock::now();
  const std::vector<lg::Field> fields = {{"port", std::uint64_t{40213}},
                                         {"peer", std::string("127.0.0.1:51522")}};
  for (auto _ : state) {
    auto line = lg::format_line(now, lg::Level::warn, kTarget,
                                "tunnel connection ended: Connection reset by peer", fields, color);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_LogFormatLine)->ArgName("color")->Arg(0)->Arg(1);

// Installs the filter "info" once; lines go to a writer that drops them.
void quiet_subscriber() {
  static const bool installed = [] {
    lg::init_logging(false, lg::Filter::from_env("info"));
    lg::set_writer([](std::string_view line) { benchmark::DoNotOptimize(line.size()); });
    return true;
  }();
  benchmark::DoNotOptimize(installed);
}

void BM_LogInfoCall(benchmark::State& state) {
  quiet_subscriber();
  std::uint16_t port = 40213;
  for (auto _ : state) lg::info(kTarget, "tunnel relays listening on port {}", port);
}
BENCHMARK(BM_LogInfoCall);

void BM_LogFilteredOutCall(benchmark::State& state) {
  quiet_subscriber();
  std::size_t bytes = 1500;
  for (auto _ : state) lg::debug(kTarget, "relayed {} bytes", bytes);
}
BENCHMARK(BM_LogFilteredOutCall);

}  // namespace
