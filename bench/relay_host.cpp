// Runs the tunnel's two relays towards a given gateway, for benchmarks that drive them from
// outside (bench/relays.mjs). Prints "sip_port=N turn_port=M hop_port=K" once listening and runs
// until its standard input ends.
//
// hop_port is not the program's: a bare TCP forwarder to the gateway, two blocking threads per
// connection copying bytes, no WebSocket at all. It shows what any extra process on the path
// costs on this machine, the least a relay could add.
//
//   quellion_relay_host ws://127.0.0.1:18081/ [token]
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "lib/log.h"
#include "tunnel/tunnel.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void copy_bytes(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::array<char, 128 * 1024> buffer;
  boost::system::error_code ec;
  for (;;) {
    const auto n = from->read_some(asio::buffer(buffer), ec);
    if (ec || asio::write(*to, asio::buffer(buffer.data(), n), ec) != n || ec) break;
  }
  to->shutdown(tcp::socket::shutdown_send, ec);
}

// Accepts for ever on its own thread; returns the port.
unsigned start_bare_forwarder(asio::io_context& io, const std::string& gateway_url) {
  // ws://HOST:PORT/...
  const auto authority = gateway_url.substr(5, gateway_url.find('/', 5) - 5);
  const auto colon = authority.rfind(':');
  const auto target =
      *tcp::resolver(io).resolve(authority.substr(0, colon), authority.substr(colon + 1)).begin();
  auto acceptor =
      std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread([&io, acceptor, target] {
    for (;;) {
      auto page = std::make_shared<tcp::socket>(acceptor->accept());
      auto gateway = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      gateway->connect(target.endpoint(), ec);
      if (ec) continue;
      page->set_option(tcp::no_delay(true));
      gateway->set_option(tcp::no_delay(true));
      std::thread(copy_bytes, page, gateway).detach();
      std::thread(copy_bytes, gateway, page).detach();
    }
  }).detach();
  return acceptor->local_endpoint().port();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s GATEWAY_URL [TOKEN]\n", argv[0]);
    return 2;
  }
  // One line per relay that fails would only disturb the figures' output.
  quellion::log::set_writer(
      [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });
  auto tunnel = quellion::tunnel::start_tunnel(argv[1], argc > 2 ? argv[2] : "bench-token");
  if (!tunnel) {
    std::fprintf(stderr, "cannot start the relays: %s\n", tunnel.error().c_str());
    return 1;
  }
  asio::io_context io;
  const unsigned hop_port = start_bare_forwarder(io, argv[1]);
  std::printf("sip_port=%u turn_port=%u hop_port=%u\n", unsigned{(*tunnel)->sip_port()},
              unsigned{(*tunnel)->turn_port()}, hop_port);
  std::fflush(stdout);
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
