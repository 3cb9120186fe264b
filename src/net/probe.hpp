#pragma once

// One connection made step by step, each step on its own and on the
// caller's thread, so that a diagnosis can time them and tell which one
// fails: name resolution, TCP connect, TLS handshake, one HTTP exchange.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/cert_check.hpp"
#include "net/http.hpp"

namespace tw::net {

struct TlsPeer {
  std::string protocol;  // "TLSv1.3"
  CertChain chain;       // as the server sent it, leaf first
};

struct HttpHead {
  int status = 0;
  std::vector<Header> headers;
  std::chrono::system_clock::time_point receivedAt;
};

class Probe {
 public:
  // Each step gives up after stepLimit.
  explicit Probe(Duration stepLimit);
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // The host's addresses, as text.
  Result<std::vector<std::string>> resolve(std::string_view host, std::uint16_t port);
  // Connects to the first of the resolved addresses that answers; returns
  // it ("127.0.0.1:8443", "[::1]:8443").
  Result<std::string> connect();
  // TLS 1.2 or later with any certificate: the chain is the caller's to
  // check (checkChain). host goes out as the server name unless it is an
  // address.
  Result<TlsPeer> handshake(std::string_view host);
  // Sends the request line and headers (no body) over the connection, TLS
  // if handshake ran, and reads the answer's head.
  Result<HttpHead> head(std::string_view method, std::string_view target,
                        const std::vector<Header>& headers);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::net
