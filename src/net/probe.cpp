#include "net/probe.hpp"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <optional>

#include "base/text.hpp"
#include "net/internal/socket_error.hpp"
#include "net/rootstore.hpp"

namespace tw::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Probe::Impl {
  explicit Impl(Duration limit) : limit(limit) {}

  // Runs one asynchronous step to its end or the limit; a step over its
  // limit is cancelled by closing the socket.
  template <class Start>
  error_code run(Start start) {
    std::optional<error_code> result;
    start([&](error_code ec, auto&&...) { result = ec; });
    io.restart();
    io.run_for(limit);
    if (!result) {
      error_code ignored;
      resolver.cancel();
      socket.close(ignored);
      io.restart();
      io.run();
      return asio::error::timed_out;
    }
    return *result;
  }

  Error describe(std::string_view step, const error_code& ec) {
    if (ec == asio::error::timed_out) {
      return Error(std::string(step) + ": no answer within " + formatDuration(limit));
    }
    if (ec.category() == boost::system::system_category()) {
      return wrap(step, socketError(ec.value()));
    }
    return Error(std::string(step) + ": " + ec.message());
  }

  Duration limit;
  asio::io_context io;
  tcp::resolver resolver{io};
  tcp::socket socket{io};
  tcp::resolver::results_type endpoints;
  ssl::context tls{ssl::context::tls_client};
  std::optional<ssl::stream<tcp::socket&>> secure;
  beast::flat_buffer buffer;
};

Probe::Probe(Duration stepLimit) : impl_(std::make_unique<Impl>(stepLimit)) {}
Probe::~Probe() = default;

Result<std::vector<std::string>> Probe::resolve(std::string_view host, std::uint16_t port) {
  Impl& p = *impl_;
  error_code ec = p.run([&](auto done) {
    p.resolver.async_resolve(std::string(host), std::to_string(port),
                             [&p, done](error_code e, tcp::resolver::results_type r) mutable {
                               p.endpoints = std::move(r);
                               done(e);
                             });
  });
  if (ec) return Unexpected(p.describe("resolve " + std::string(host), ec));
  std::vector<std::string> addresses;
  for (const auto& entry : p.endpoints) addresses.push_back(entry.endpoint().address().to_string());
  return addresses;
}

Result<std::string> Probe::connect() {
  Impl& p = *impl_;
  tcp::endpoint reached;
  error_code ec = p.run([&](auto done) {
    asio::async_connect(p.socket, p.endpoints,
                        [&reached, done](error_code e, tcp::endpoint at) mutable {
                          reached = at;
                          done(e);
                        });
  });
  if (ec) return Unexpected(p.describe("connect", ec));
  const auto address = reached.address();
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(reached.port());
}

Result<TlsPeer> Probe::handshake(std::string_view host) {
  Impl& p = *impl_;
  p.tls.set_verify_mode(ssl::verify_none);
  SSL_CTX_set_min_proto_version(p.tls.native_handle(), TLS1_2_VERSION);
  p.secure.emplace(p.socket, p.tls);
  SSL* ssl = p.secure->native_handle();
  error_code parsed;
  asio::ip::make_address(std::string(host), parsed);
  if (parsed) SSL_set_tlsext_host_name(ssl, std::string(host).c_str());
  error_code ec =
      p.run([&](auto done) { p.secure->async_handshake(ssl::stream_base::client, done); });
  if (ec) {
    p.secure.reset();
    return Unexpected(p.describe("tls handshake", ec));
  }
  return TlsPeer{SSL_get_version(ssl), chainOf(SSL_get_peer_cert_chain(ssl))};
}

Result<HttpHead> Probe::head(std::string_view method, std::string_view target,
                             const std::vector<Header>& headers) {
  Impl& p = *impl_;
  http::request<http::empty_body> req{http::string_to_verb(method), std::string(target), 11};
  for (const auto& h : headers) req.set(h.name, h.value);
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // the head is all a probe reads
  auto exchange = [&](auto& stream) -> Result<HttpHead> {
    error_code ec = p.run([&](auto done) { http::async_write(stream, req, done); });
    if (ec) return Unexpected(p.describe("send", ec));
    ec = p.run([&](auto done) { http::async_read_header(stream, p.buffer, parser, done); });
    if (ec) return Unexpected(p.describe("answer", ec));
    HttpHead out;
    out.receivedAt = std::chrono::system_clock::now();
    out.status = parser.get().result_int();
    for (const auto& field : parser.get()) {
      out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    return out;
  };
  if (p.secure) return exchange(*p.secure);
  return exchange(p.socket);
}

}  // namespace tw::net
