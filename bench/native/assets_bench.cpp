// The embedded page: finding a stored file and unpacking it, as the app:// handler does for every
// request. Bytes count the unpacked output.
#include <benchmark/benchmark.h>

#include <string>

#include "context/app_context.h"
#include "context/page_assets.h"

namespace {

namespace ctx = quellion::context;

// The page's main script: the largest stored ".js" file.
std::string main_script(const ctx::PageAssets& assets) {
  const ctx::EmbeddedFile* best = nullptr;
  for (const auto& f : assets.files)
    if (std::string_view(f.path).ends_with(".js") && (!best || f.size > best->size)) best = &f;
  return best ? best->path : "";
}

void BM_AssetMainScript(benchmark::State& state) {
  const auto assets = ctx::make_page_assets();
  const auto path = main_script(assets);
  if (path.empty()) {
    state.SkipWithError("no script in the embedded page");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto js = assets.get_asset(path);
    bytes = js ? js->size() : 0;
    benchmark::DoNotOptimize(js);
  }
  state.SetLabel(path + ", " + std::to_string(bytes / 1024) + " KiB unpacked");
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_AssetMainScript);

// The document as served: lookup with fallback, unpacking and the policy put into its head.
void BM_ServeIndexDocument(benchmark::State& state) {
  const auto context = ctx::build_app_context(ctx::make_page_assets());
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto served = ctx::serve_asset(context.assets, "/", context.config.content_security_policy);
    bytes = served ? served->bytes.size() : 0;
    benchmark::DoNotOptimize(served);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_ServeIndexDocument);

}  // namespace
