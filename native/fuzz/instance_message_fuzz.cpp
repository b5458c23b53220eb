// The message a later start hands to the running instance, read as the running one reads it: the
// bytes arrive in pieces of any size, and after each piece the buffer so far is decoded again.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "os/instance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace qo = quellion::os;
  using quellion::fuzz::check;
  FuzzedDataProvider in(data, size);
  std::uint32_t cut_seed = in.ConsumeIntegral<std::uint32_t>();
  const bool framed = in.ConsumeBool();
  std::string stream = in.ConsumeRemainingBytesAsString();
  if (framed) {
    // A well-framed message built from the input, so the decoder's success path is reached too.
    qo::InstanceMessage m;
    std::string_view rest = stream;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      m.args.emplace_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    if (!m.args.empty()) {
      m.cwd = m.args.back();
      m.args.pop_back();
    }
    stream = qo::encode_instance_message(m);
    auto whole = qo::decode_instance_message(stream);
    check(whole && *whole && **whole == m, "a message decodes back from its encoding");
  }

  // Past the size limit the whole stream is refused even when a prefix was a message.
  if (stream.size() > qo::kMaxInstanceMessageBytes) stream.resize(qo::kMaxInstanceMessageBytes);
  const auto whole = qo::decode_instance_message(stream);
  std::string buffer;
  std::size_t at = 0;
  while (at < stream.size()) {
    cut_seed = cut_seed * 1103515245u + 12345u;
    std::size_t n = std::min<std::size_t>(1 + (cut_seed >> 16) % 4096, stream.size() - at);
    buffer.append(stream, at, n);
    at += n;
    auto decoded = qo::decode_instance_message(buffer);
    if (!decoded) {
      // A refusal is final: more bytes could not have made the message good.
      check(!whole, "a prefix is refused only when the whole stream is");
      return 0;
    }
    if (*decoded) {
      check(whole && *whole && **whole == **decoded,
            "a message complete in a prefix is the message of the whole stream");
      auto again = qo::decode_instance_message(qo::encode_instance_message(**decoded));
      check(again && *again && **again == **decoded, "a decoded message encodes back to itself");
      return 0;
    }
  }
  check(whole && !*whole, "a stream that never completed is an incomplete message");
  return 0;
}
