// Events to the page, from any thread; they reach the page in the order they were sent. Payload
// objects keep their members in the order they were put in.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace quellion {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace quellion
