// The threads that run the relays. Each relayed connection runs wholly on one of them, chosen in
// turn: its socket is read, its handlers run and its next operation starts on the thread that
// saw the socket ready, with no hand-over between threads (a hand-over per message cost more
// than the relaying itself on a busy machine).
//
// They end with the runtime (rt::shutdown()): every relay still open is ended there, its sockets
// closed, and the threads are joined, so no relay runs while the process tears down. Nothing on
// them waits for the system's resolver (a relay's gateway name is looked up on the runtime's
// blocking pool), so joining them never waits for the network.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace quellion::tunnel {

// The executor of the next relay thread (started on first use, running until rt::shutdown()).
// After the shut-down it is one that never runs.
boost::asio::any_io_executor next_relay_executor();

}  // namespace quellion::tunnel
