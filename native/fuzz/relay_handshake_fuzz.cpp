// The page's opening request as the relay reads it: Beast's request parser, then the sub-protocol
// offer check on what it found, compared with a plain reading of the comma list.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "tunnel/relay_connection.h"

namespace {

namespace http = boost::beast::http;

bool offers_sip_reference(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] != ',') continue;
    std::string_view item = value.substr(start, i - start);
    auto first = item.find_first_not_of(" \t");
    auto last = item.find_last_not_of(" \t");
    if (first != std::string_view::npos && item.substr(first, last - first + 1) == "sip")
      return true;
    start = i + 1;
  }
  return false;
}

void check_offer(std::string_view value) {
  quellion::fuzz::check(quellion::tunnel::offers_sip(value) == offers_sip_reference(value),
                        "the sub-protocol check reads the offer as a trimmed comma list", value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quellion::fuzz::as_text(data, size);
  // The input as a header value by itself.
  check_offer(text);

  // And as a whole opening request, read the way the relay reads one.
  http::request_parser<http::empty_body> parser;
  parser.header_limit(8192);
  std::string_view rest = text;
  while (!parser.is_done()) {
    boost::system::error_code ec;
    std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    if (ec == http::error::need_more && used > 0) {
      rest.remove_prefix(used);
      continue;
    }
    if (ec) return 0;
    rest.remove_prefix(used);
    if (used == 0) return 0;
  }
  const auto& request = parser.get();
  for (const auto& field : request) {
    if (field.name() == http::field::sec_websocket_protocol) check_offer(field.value());
  }
  check_offer(request[http::field::sec_websocket_protocol]);
  return 0;
}
