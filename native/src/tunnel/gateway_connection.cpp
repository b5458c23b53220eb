#include "tunnel/gateway_connection.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "context/root_certificates.h"
#include "lib/runtime.h"
#include "service/http_client.h"
#include "service/restricted_roots.h"

namespace quellion::tunnel {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

std::string gateway_endpoint(std::string_view gateway_url, std::string_view path) {
  while (gateway_url.ends_with('/')) gateway_url.remove_suffix(1);
  std::string out(gateway_url);
  out += path;
  return out;
}

namespace {

// The request line carries the target as it is: a blank, control or non-ASCII byte in it would
// break the line (or add a header), so such bytes are percent-encoded, as URL parsers do.
std::string request_target(std::string_view tail) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = tail.empty() || tail.front() == '?' ? "/" : "";
  for (unsigned char c : tail) {
    if (c > 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

std::expected<GatewayAddress, std::string> parse_gateway_address(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0)
    return std::unexpected("URL error: not an absolute ws:// or wss:// address");
  GatewayAddress out;
  for (char c : url.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::unexpected("URL error: invalid scheme");
    out.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  auto rest = url.substr(sep + 3);
  auto authority_end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, authority_end);
  auto tail =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  out.target = request_target(tail);

  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  std::string_view host, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("URL error: invalid IPv6 address");
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':'))
      return std::unexpected("URL error: invalid port number");
    if (!after.empty()) port = after.substr(1);
  } else {
    auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected("URL error: empty host");
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7f || c == '%' || c == '\\')
      return std::unexpected("URL error: invalid domain character");
  out.host = std::string(host);
  out.authority = std::string(authority);
  if (!port.empty()) {
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::unexpected("URL error: invalid port number");
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 65535) return std::unexpected("URL error: invalid port number");
    }
    out.port = static_cast<std::uint16_t>(value);
  } else if (authority.ends_with(':')) {
    out.authority.pop_back();  // "host:" names no port
  }
  return out;
}

std::optional<GatewayRefusal> gateway_refusal(const GatewayAddress& address) {
  if (address.scheme != "ws" && address.scheme != "wss") return GatewayRefusal::scheme;
  // The token travels in the opening request: in the clear only to this machine.
  if (address.scheme == "ws" && !service::is_loopback_host(address.host))
    return GatewayRefusal::in_the_clear;
  return std::nullopt;
}

bool valid_header_value(std::string_view value) {
  return std::ranges::none_of(value,
                              [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

namespace {

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A TLS configuration with the roots its verification reads: they live as long as it does.
struct TlsConfiguration {
  std::shared_ptr<asio::ssl::context> context;
  std::unique_ptr<std::vector<service::RestrictedRoot>> restricted;
};

std::expected<TlsConfiguration, std::string> build_tls_context(const GatewayOptions& options) {
  auto restricted = service::restricted_roots(options.extra_root_pem, options.extra_root_suffix);
  if (!restricted) return std::unexpected(restricted.error());
  TlsConfiguration built{
      std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client),
      std::make_unique<std::vector<service::RestrictedRoot>>(std::move(*restricted))};
  auto& ctx = *built.context;
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  error_code ec;
  auto roots = context::root_certificates_pem();
  ctx.add_certificate_authority(asio::buffer(roots.data(), roots.size()), ec);
  if (!ec && options.extra_root_pem)
    ctx.add_certificate_authority(asio::buffer(*options.extra_root_pem), ec);
  if (ec) return std::unexpected(ec.message());
  service::restrict_roots(ctx.native_handle(), built.restricted.get());
  return built;
}

// Checks the name the server's certificate must carry; an IP literal is matched as an address.
bool expect_server_name(SSL* ssl, const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

using Resolved = std::expected<tcp::resolver::results_type, error_code>;
using Lookup = asio::experimental::channel<void(error_code, Resolved)>;

// One lookup of a name under way at a time, on a thread of its own: a relay that needs a name
// already being looked up waits for that lookup's answer instead of starting another, so however
// many relays wait, a name is asked about once at a time; and a name that the network never
// answers holds up no relay to another name (nor the blocking pool's other work).
struct Waiter {
  std::weak_ptr<Lookup> into;
  Lookup::executor_type executor;
};

struct NameLookups {
  std::mutex mutex;
  // By name and port: the relays waiting for the lookup of it under way.
  std::map<std::pair<std::string, std::string>, std::vector<Waiter>> waiting;
};

NameLookups& name_lookups() {
  static auto* lookups = new NameLookups();  // never destroyed: lookups may outlive the program
  return *lookups;
}

void answer(std::vector<Waiter> waiters, const Resolved& resolved) {
  for (auto& waiter : waiters) {
    // By way of the runtime's own context: the relay's may have been destroyed meanwhile, and
    // the runtime's workers have ended before the shut-down destroys the relay threads'.
    asio::post(rt::io(), [waiter = std::move(waiter), resolved]() mutable {
      asio::post(waiter.executor,
                 [weak = std::move(waiter.into), resolved = std::move(resolved)]() mutable {
                   if (auto lookup = weak.lock())
                     lookup->try_send(error_code{}, std::move(resolved));
                 });
    });
  }
}

// The lookup's own thread: asks the system's resolver, which may take as long as the network
// makes it (a DNS server that never answers: minutes), then answers every relay that waited for
// it. Nothing joins the thread: the program's shut-down does not wait for a lookup.
void look_up(std::pair<std::string, std::string> name) {
  error_code ec;
  tcp::resolver resolver(rt::io());
  auto results = resolver.resolve(name.first, name.second, ec);
  const Resolved resolved = ec ? Resolved(std::unexpected(ec)) : Resolved(std::move(results));
  std::vector<Waiter> waiters;
  {
    auto& lookups = name_lookups();
    std::lock_guard lock(lookups.mutex);
    auto it = lookups.waiting.find(name);
    waiters = std::move(it->second);
    lookups.waiting.erase(it);
  }
  answer(std::move(waiters), resolved);
}

// Looks the name up off the runtime. The relay only waits on `into`, a channel it owns: its time
// limit cancels that wait, and the program's shut-down destroys the relay with its thread's
// context, without waiting for the lookup. A lookup that ends after its relay has gone drops its
// result.
void start_lookup(std::string host, std::string service, const std::shared_ptr<Lookup>& into) {
  auto& lookups = name_lookups();
  std::pair<std::string, std::string> name(std::move(host), std::move(service));
  std::unique_lock lock(lookups.mutex);
  auto [it, first] = lookups.waiting.try_emplace(name);
  it->second.push_back(Waiter{into, into->get_executor()});
  if (!first) return;  // that name's lookup is under way: its answer is this relay's too
  try {
    std::thread(&look_up, name).detach();
  } catch (const std::system_error& e) {
    auto waiters = std::move(it->second);
    lookups.waiting.erase(it);
    lock.unlock();
    answer(std::move(waiters), Resolved(std::unexpected(e.code())));
  }
}

}  // namespace

std::expected<std::shared_ptr<asio::ssl::context>, std::string> gateway_tls_context(
    const GatewayOptions& options) {
  // Kept for the life of the process. Only tests add an extra root, a few distinct ones a run.
  using Key = std::pair<std::optional<std::string>, std::optional<std::string>>;
  static std::mutex mutex;
  static auto* built = new std::map<Key, TlsConfiguration>();
  // Held while building, so that callers that meet here wait for one build instead of each
  // parsing the roots again.
  std::lock_guard lock(mutex);
  Key key{options.extra_root_pem, options.extra_root_suffix};
  if (auto found = built->find(key); found != built->end()) return found->second.context;
  auto made = build_tls_context(options);
  if (!made) return std::unexpected(made.error());
  auto ctx = made->context;
  built->emplace(std::move(key), std::move(*made));
  return ctx;
}

std::string websocket_accept(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(key);
  input += kGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_Digest(input.data(), input.size(), digest, &digest_size, EVP_sha1(), nullptr);
  return base64(digest, digest_size);
}

asio::awaitable<GatewayResult> connect_gateway(TunnelTarget target, std::string path,
                                               std::optional<std::string> protocol,
                                               GatewayOptions options) {
  auto address = parse_gateway_address(gateway_endpoint(target.gateway_url, path));
  if (!address) co_return std::unexpected(address.error());
  auto authorization = fmt::format("Bearer {}", target.token);
  if (!valid_header_value(authorization) || (protocol && !valid_header_value(*protocol)))
    co_return std::unexpected("invalid HTTP header value");
  const bool tls = address->scheme == "wss";
  if (auto refused = gateway_refusal(*address)) {
    if (*refused == GatewayRefusal::scheme)
      co_return std::unexpected("URL error: unsupported URL scheme");
    co_return std::unexpected(
        fmt::format("refused to send the credential over plain ws to {}: the gateway must use wss",
                    address->host));
  }
  const std::uint16_t port = address->port.value_or(tls ? 443 : 80);

  auto executor = co_await asio::this_coro::executor;
  auto token = asio::as_tuple(asio::use_awaitable);
  // Every step below ends with an error when the time limit passes: this closes what it waits on.
  auto lookup = std::make_shared<Lookup>(executor, 1);
  auto socket = std::make_shared<tcp::socket>(executor);
  std::shared_ptr<WsConnection> ws;
  Deadline deadline(executor, options.time_limit, [lookup, socket, &ws] {
    lookup->cancel();
    error_code ignored;
    socket->close(ignored);
    if (ws) ws->close();
  });
  const auto too_late = [&](std::string text) -> std::string {
    if (deadline.expired())
      return fmt::format(
          "the gateway did not answer within {} s",
          std::chrono::duration_cast<std::chrono::seconds>(options.time_limit).count());
    return text;
  };

  const auto fixed = options.host_addresses.find(address->host);
  const std::string& host = fixed != options.host_addresses.end() ? fixed->second : address->host;
  error_code not_an_address;
  asio::ip::make_address(host, not_an_address);
  Resolved resolved;
  if (!not_an_address) {
    // An address needs no lookup: taken here at once, so it never waits behind lookups that the
    // network does not answer on the blocking pool.
    error_code ec;
    tcp::resolver numeric(executor);
    auto results =
        numeric.resolve(host, std::to_string(port),
                        tcp::resolver::numeric_host | tcp::resolver::numeric_service, ec);
    resolved = ec ? Resolved(std::unexpected(ec)) : Resolved(std::move(results));
  } else {
    start_lookup(host, std::to_string(port), lookup);
    auto [wait_error, looked_up] = co_await lookup->async_receive(token);
    if (wait_error) co_return std::unexpected(too_late(wait_error.message()));
    resolved = std::move(looked_up);
  }
  if (!resolved) co_return std::unexpected(too_late(resolved.error().message()));
  auto [connect_error, endpoint] = co_await asio::async_connect(*socket, *resolved, token);
  if (connect_error) co_return std::unexpected(too_late(connect_error.message()));
  // Relayed messages go out as they come, not held back for Nagle's algorithm.
  error_code ignored;
  socket->set_option(tcp::no_delay(true), ignored);

  if (tls) {
    auto ctx = gateway_tls_context(options);
    if (!ctx) co_return std::unexpected(ctx.error());
    ws = std::make_shared<WsConnection>(std::move(*socket), *ctx, Role::client);
    auto* stream = ws->stream().tls();
    if (!expect_server_name(stream->native_handle(), address->host))
      co_return std::unexpected("TLS error: invalid server name");
    auto [tls_error] = co_await stream->async_handshake(asio::ssl::stream_base::client, token);
    if (tls_error) co_return std::unexpected(too_late(tls_error.message()));
  } else {
    ws = std::make_shared<WsConnection>(std::move(*socket), Role::client);
  }

  // The opening request: the standard headers, then the token and the sub-protocol.
  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) {
    ws->close();
    co_return std::unexpected("cannot draw the WebSocket key from the random generator");
  }
  const std::string key = base64(nonce, sizeof nonce);
  http::request<http::empty_body> request{http::verb::get, address->target, 11};
  request.set(http::field::host, address->authority);
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::sec_websocket_version, "13");
  request.set(http::field::sec_websocket_key, key);
  request.insert("authorization", authorization);
  if (protocol) request.set(http::field::sec_websocket_protocol, *protocol);
  auto [write_error, written] = co_await http::async_write(ws->stream(), request, token);
  if (write_error) co_return std::unexpected(too_late(write_error.message()));

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.header_limit(16 * 1024);
  auto [read_error, read] = co_await http::async_read_header(ws->stream(), buffer, parser, token);
  if (read_error) co_return std::unexpected(too_late(read_error.message()));
  deadline.disarm();
  const auto& answer = parser.get();
  if (answer.result() != http::status::switching_protocols) {
    ws->close();
    co_return std::unexpected(
        fmt::format("HTTP error: {} {}", answer.result_int(), std::string(answer.reason())));
  }
  std::optional<std::string> problem;
  // Exactly these values: a token list such as "websocket, other" is refused.
  if (!beast::iequals(answer[http::field::upgrade], "websocket") ||
      !beast::iequals(answer[http::field::connection], "Upgrade"))
    problem = "WebSocket protocol error: invalid Upgrade or Connection header";
  else if (answer[http::field::sec_websocket_accept] != websocket_accept(key))
    problem = "WebSocket protocol error: invalid Sec-WebSocket-Accept";
  auto answered = answer.find(http::field::sec_websocket_protocol);
  if (problem) {
  } else if (protocol && answered == answer.end()) {
    problem = "WebSocket protocol error: the server sent no subprotocol";
  } else if (protocol && answered->value() != *protocol) {
    problem = "WebSocket protocol error: the server sent an unexpected subprotocol";
  } else if (!protocol && answered != answer.end()) {
    problem = "WebSocket protocol error: the server sent a subprotocol but none was requested";
  }
  if (problem) {
    ws->close();
    co_return std::unexpected(*problem);
  }
  // Frames the gateway sent right behind its answer.
  const auto rest = buffer.data();
  ws->unread(
      std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(rest.data()), rest.size()));
  // Nothing else would notice a path that goes silent: neither end may have anything to send
  // for minutes, and TCP waits for ever on a connection that nothing is written to.
  ws->keep_alive(options.ping_interval);
  co_return ws;
}

}  // namespace quellion::tunnel
