// The texting routes the page may ask for: an allowed path stays under the service's texting
// prefix and can never climb out of it or hide a fragment.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "sms/sms_gateway.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quellion::fuzz::check;
  FuzzedDataProvider in(data, size);
  static constexpr const char* kMethods[] = {"GET", "POST", "PUT", "DELETE", "get", ""};
  const std::string method =
      in.ConsumeBool() ? in.PickValueInArray(kMethods) : in.ConsumeRandomLengthString(8);
  const std::string path = in.ConsumeRemainingBytesAsString();
  if (!quellion::sms::is_allowed_texting_request(method, path)) return 0;
  check(path.starts_with(quellion::sms::kPathPrefix), "an allowed route is under the prefix", path);
  // A query may hold ".." (its characters include "."), but never "/", so it cannot form a dot
  // segment; the path before it holds neither.
  const std::string_view route = std::string_view(path).substr(0, path.find('?'));
  check(route.find("..") == std::string::npos, "an allowed route holds no \"..\"", path);
  check(path.find('/', route.size()) == std::string::npos, "a query holds no \"/\"", path);
  check(path.find("//") == std::string::npos, "an allowed route holds no \"//\"", path);
  check(path.find('#') == std::string::npos, "an allowed route holds no \"#\"", path);
  check(method == "GET" || method == "POST", "an allowed request is a GET or a POST", method);
  for (unsigned char c : path)
    check(c > 0x20 && c < 0x7f, "an allowed route is visible ASCII", path);
  return 0;
}
