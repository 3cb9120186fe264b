#include "support/tls_ws_server.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/ws_server_impl.hpp"

namespace tw::testing {

namespace {

namespace ssl = boost::asio::ssl;

struct TlsTraits {
  using Next = ssl::stream<boost::beast::tcp_stream>;
  std::shared_ptr<ssl::context> ctx;
  Next makeStream(boost::asio::ip::tcp::socket socket) {
    return Next(boost::beast::tcp_stream(std::move(socket)), *ctx);
  }
  template <class Handler>
  void handshake(Next& stream, Handler&& handler) {
    stream.async_handshake(ssl::stream_base::server, std::forward<Handler>(handler));
  }
};

}  // namespace

std::unique_ptr<WsTestServer> startTlsWsServer(const TlsServerOptions& options,
                                               WsServerOptions wsOptions) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain_file(options.certChainFile);
  ctx->use_private_key_file(options.keyFile, ssl::context::pem);
  SSL_CTX* raw = ctx->native_handle();
  SSL_CTX_set_min_proto_version(
      raw, options.offer == TlsOffer::tls13Only ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(
      raw, options.offer == TlsOffer::tls12Only ? TLS1_2_VERSION : TLS1_3_VERSION);
  auto impl =
      std::make_unique<wsimpl::Server<TlsTraits>>(TlsTraits{ctx}, wsOptions, "wss", "localhost");
  return std::make_unique<WsTestServer>(std::move(impl));
}

}  // namespace tw::testing
