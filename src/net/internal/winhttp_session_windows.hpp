#pragma once

// Private to the Windows HTTP client: sessions, one per way out (direct or
// through one proxy), and the settings every request handle gets.

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/internal/proxy.hpp"
#include "net/tls.hpp"

namespace tw::net::winhttp {

struct HandleCloser {
  void operator()(HINTERNET h) const noexcept { WinHttpCloseHandle(h); }
};
// A session or connection handle; these start no I/O of their own.
using UniqueHandle = std::unique_ptr<void, HandleCloser>;
using SharedHandle = std::shared_ptr<void>;

// The proxy as WinHTTP names it, "host:port"; a bare "host:port" counts as
// http, and WinHTTP speaks to a proxy in plain HTTP alone.
Result<std::string> sessionProxy(const ProxyChoice& proxy);

// An asynchronous WinHTTP session that reports to AsyncState, connecting
// through proxy ("host:port") or directly when it is empty. TLS versions
// below minTls are not offered.
Result<SharedHandle> openSession(std::string_view proxy, TlsVersion minTls);

// Prepares a request handle: time limits (none when zero: the caller's
// context governs), no cookies and no automatic logon, no redirects
// followed by WinHTTP (the client follows them itself), and, with custom
// anchors, the unknown-CA check left to checkServer.
Error configureRequest(HINTERNET request, std::chrono::milliseconds timeout,
                       const RootStore* roots);

}  // namespace tw::net::winhttp
