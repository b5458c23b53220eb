// The texting path from the service's response to the text the page receives: the reply is built
// from any status and body, then written the way the command bridge writes it.
#include <fuzzer/FuzzedDataProvider.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "sms/sms_gateway.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quellion::fuzz::check;
  using quellion::sms::Json;
  using quellion::sms::OrderedJson;
  FuzzedDataProvider in(data, size);
  static constexpr int kStatuses[] = {200, 201, 204, 299, 400, 401, 403, 404, 422, 500, 503};
  const int status =
      in.ConsumeBool() ? in.PickValueInArray(kStatuses) : in.ConsumeIntegralInRange<int>(100, 599);
  const bool has_body = in.ConsumeIntegralInRange<int>(0, 15) != 0;
  const std::string body = in.ConsumeRemainingBytesAsString();

  auto reply = quellion::sms::texting_reply(
      status, has_body ? std::optional<std::string_view>(body) : std::nullopt);
  // What the command bridge hands to the page.
  const std::string payload = reply ? reply->dump() : Json(reply.error()).dump();

  // Read back in order: the page must get the service's members in the service's order.
  const OrderedJson back = OrderedJson::parse(payload, nullptr, false);
  check(!back.is_discarded(), "the page receives one JSON text", payload);
  if (reply) {
    check(status >= 200 && status <= 299, "only a 2xx status answers with a value");
    check(back == *reply, "the page receives the value the service sent");
  } else {
    check(status < 200 || status > 299, "a 2xx status is never an error");
    // The service's own message passes as it is, even empty; any other failure has words.
    check(back.is_string(), "an error reaches the page as text");
    const Json sent = has_body ? Json::parse(body, nullptr, false) : Json();
    const bool service_message = sent.is_object() && sent.contains("message") &&
                                 sent["message"].is_string() &&
                                 sent["message"].get<std::string>() == back.get<std::string>();
    check(service_message || !back.get<std::string>().empty(),
          "an error without the service's message is never empty");
  }
  return 0;
}
