#include "tunnel/relay_stream.h"

#include <algorithm>

namespace quellion::tunnel {

using boost::system::error_code;

bool FrameScanner::feed(const std::uint8_t* data, std::size_t size) {
  static constexpr char kHeadEnd[] = "\r\n\r\n";
  std::size_t i = 0;
  while (i < size) {
    switch (mode_) {
      case Mode::head: {
        auto c = static_cast<char>(data[i++]);
        if (c == kHeadEnd[head_end_matched_]) {
          if (++head_end_matched_ == 4) mode_ = Mode::frame_header;
        } else {
          head_end_matched_ = c == '\r' ? 1 : 0;
        }
        break;
      }
      case Mode::frame_header: {
        header_[header_size_++] = data[i++];
        if (header_size_ < 2) break;
        const unsigned len7 = header_[1] & 0x7f;
        const std::size_t needed = 2 +
                                   (len7 == 126   ? 2
                                    : len7 == 127 ? 8
                                                  : 0) +
                                   ((header_[1] & 0x80) ? 4 : 0);
        if (header_size_ < needed) break;
        std::uint64_t len = len7;
        if (len7 == 126) {
          len = (std::uint64_t{header_[2]} << 8) | header_[3];
        } else if (len7 == 127) {
          len = 0;
          for (int k = 0; k < 8; ++k) len = (len << 8) | header_[2 + k];
        }
        header_size_ = 0;
        if (len > max_frame_) return false;
        payload_left_ = len;
        if (len > 0) mode_ = Mode::payload;
        break;
      }
      case Mode::payload: {
        auto take = std::min<std::uint64_t>(payload_left_, size - i);
        i += take;
        payload_left_ -= take;
        if (payload_left_ == 0) mode_ = Mode::frame_header;
        break;
      }
    }
  }
  return true;
}

void RelayStream::close() {
  error_code ignored;
  socket().shutdown(tcp::socket::shutdown_both, ignored);
  socket().close(ignored);
}

void apply_relay_settings(WsConnection& ws) {
  ws.read_message_max(kMaxMessageBytes);
  ws.write_buffer_bytes(kBufferBytes);
  ws.auto_fragment(false);
  websocket::permessage_deflate no_compression;
  no_compression.client_enable = false;
  no_compression.server_enable = false;
  ws.set_option(no_compression);
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
}

}  // namespace quellion::tunnel
