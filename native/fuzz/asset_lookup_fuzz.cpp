// The page's asset lookup: whatever path a request asks for, what is served is one of the files
// of the embedded table, with that file's own bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "context/page_assets.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace qx = quellion::context;
  using quellion::fuzz::check;
  static const qx::PageAssets assets = qx::make_page_assets();
  static constexpr std::string_view kPolicy = "default-src 'self'; img-src 'self' data:";
  const std::string_view path = quellion::fuzz::as_text(data, size);

  auto direct = assets.get_asset(path);
  bool in_table = false;
  for (const auto& file : assets.files) in_table = in_table || path == file.path;
  check(direct.has_value() == in_table, "a path is found exactly when the table holds it");

  auto served = qx::serve_asset(assets, path, kPolicy);
  check(served.has_value(), "every request is answered (the page is the fallback)");
  bool known = false;
  for (const auto& file : assets.files) known = known || served->path == file.path;
  check(known, "a served path is a file of the table", served->path);
  auto stored = assets.get_asset(served->path);
  check(stored.has_value(), "a served file unpacks");
  if (served->policy)
    check(served->bytes.size() > stored->size(), "a document gains its policy");
  else
    check(served->bytes == *stored, "a served file has its own bytes", served->path);
  return 0;
}
