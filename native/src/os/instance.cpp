// The single-instance message, the same on every platform.
#include "os/instance.h"

#include <algorithm>
#include <cstdint>

namespace quellion::os {
namespace {

constexpr std::string_view kMagic = "CVI1";

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

class Reader {
 public:
  explicit Reader(std::string_view buf) : buf_(buf) {}
  // nullopt when the buffer ends first.
  std::optional<std::uint32_t> u32() {
    if (buf_.size() - pos_ < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v |= static_cast<std::uint32_t>(static_cast<unsigned char>(buf_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return v;
  }
  std::optional<std::string> text() {
    auto n = u32();
    if (!n || buf_.size() - pos_ < *n) return std::nullopt;
    std::string s(buf_.substr(pos_, *n));
    pos_ += *n;
    return s;
  }

 private:
  std::string_view buf_;
  size_t pos_ = 0;
};

}  // namespace

std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds::zero());
}

std::string encode_instance_message(const InstanceMessage& message) {
  std::string out(kMagic);
  put_u32(out, static_cast<std::uint32_t>(message.args.size()));
  for (const auto& a : message.args) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  put_u32(out, static_cast<std::uint32_t>(message.cwd.size()));
  out += message.cwd;
  return out;
}

std::expected<std::optional<InstanceMessage>, std::string> decode_instance_message(
    std::string_view buffer) {
  if (buffer.size() > kMaxInstanceMessageBytes)
    return std::unexpected(std::string("the message is too long"));
  size_t head = std::min(buffer.size(), kMagic.size());
  if (buffer.substr(0, head) != kMagic.substr(0, head))
    return std::unexpected(std::string("not an instance message"));
  Reader r(buffer.substr(head));
  if (head < kMagic.size()) return std::optional<InstanceMessage>();
  auto count = r.u32();
  if (!count) return std::optional<InstanceMessage>();
  if (*count > kMaxInstanceMessageBytes / 4)
    return std::unexpected(std::string("the message is too long"));
  InstanceMessage message;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto a = r.text();
    if (!a) return std::optional<InstanceMessage>();
    message.args.push_back(std::move(*a));
  }
  auto cwd = r.text();
  if (!cwd) return std::optional<InstanceMessage>();
  message.cwd = std::move(*cwd);
  return std::optional<InstanceMessage>(std::move(message));
}

}  // namespace quellion::os
