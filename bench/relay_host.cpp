// Runs the tunnel's two relays towards a given gateway, for benchmarks that drive them from
// outside (bench/relays.mjs). Prints "sip_port=N turn_port=M" once listening and runs until its
// standard input ends.
//
//   quellion_relay_host ws://127.0.0.1:18081/ [token]
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "lib/log.h"
#include "tunnel/tunnel.h"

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
  std::printf("sip_port=%u turn_port=%u\n", unsigned{(*tunnel)->sip_port()},
              unsigned{(*tunnel)->turn_port()});
  std::fflush(stdout);
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
