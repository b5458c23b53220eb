// The threads that run the relays. Each relayed connection runs wholly on one of them, chosen in
// turn: its socket is read, its handlers run and its next operation starts on the thread that
// saw the socket ready, with no hand-over between threads (a hand-over per message cost more
// than the relaying itself on a busy machine).
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace quellion::tunnel {

// The executor of the next relay thread (started on first use, running until the process ends).
boost::asio::any_io_executor next_relay_executor();

}  // namespace quellion::tunnel
