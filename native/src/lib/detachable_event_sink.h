// An event sink that hands events on to another one until that one goes away. Tasks hold this
// rather than the application itself, which they may outlive.
#pragma once

#include <mutex>
#include <string_view>

#include "lib/event_sink.h"

namespace quellion {

class DetachableEventSink : public EventSink {
 public:
  explicit DetachableEventSink(EventSink* target) : target_(target) {}

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    if (target_) target_->emit(event, payload);
  }

  // Later events are dropped. Waits for an event being handed on at this moment, so the target
  // is never used once this returns.
  void detach() {
    std::lock_guard lock(mutex_);
    target_ = nullptr;
  }

 private:
  std::mutex mutex_;
  EventSink* target_;
};

}  // namespace quellion
