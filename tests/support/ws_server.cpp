#include "support/ws_server.hpp"

#include "support/ws_server_impl.hpp"

namespace tw::testing {

namespace {

struct PlainTraits {
  using Next = boost::beast::tcp_stream;
  Next makeStream(boost::asio::ip::tcp::socket socket) { return Next(std::move(socket)); }
  template <class Handler>
  void handshake(Next&, Handler&& handler) {
    handler(boost::system::error_code());
  }
};

}  // namespace

WsTestServer::WsTestServer(WsServerOptions options)
    : impl_(std::make_unique<wsimpl::Server<PlainTraits>>(PlainTraits{}, options, "ws",
                                                          "127.0.0.1")) {}

WsTestServer::WsTestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsTestServer::~WsTestServer() = default;

std::uint16_t WsTestServer::port() const { return impl_->port; }

std::string WsTestServer::url(std::string_view target) const {
  return impl_->base + std::string(target);
}

std::shared_ptr<WsServerConn> WsTestServer::accept(TestDuration timeout) {
  return impl_->accept(timeout);
}

std::size_t WsTestServer::failedHandshakes() const { return impl_->failedHandshakes(); }

std::vector<RecordedRequest> WsTestServer::plainRequests() const { return impl_->plainRequests(); }

}  // namespace tw::testing
